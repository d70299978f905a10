// plyx verify: reads each image of a chain once and checks everything the format promises,
// then the chain itself (CheckChain, the rules restore holds a chain to as well); as text, or
// with --json as one JSON document for scripts.
#include <cstdio>

#include <fmt/format.h>

#include "base/json.h"
#include "internal/plyx/capture.h"
#include "tools/plyx/commands.h"
#include "tools/plyx/image.h"

namespace plyxtool {

namespace {
constexpr size_t kMaxLines = 1000;
constexpr const char* kVerifyUsage = "usage: plyx verify [--json] IMAGE [PARENT ...]   (parents oldest first)\n";
constexpr base::Option kVerifyOptions[] = {{"json", false}};
}  // namespace

int Verify(win::Files& files, const std::vector<std::string>& args) {
  int exit = 0;
  auto a = CommandArgs(args, kVerifyOptions, kVerifyUsage, &exit);
  if (!a) return exit;
  if (a->Operands.empty()) {
    fmt::print(stderr, "{}", kVerifyUsage);
    return 2;
  }
  const bool json = a->Has("json");
  // chain[0] is the oldest parent, chain.back() the image itself.
  std::vector<std::string> paths;
  for (size_t i = 1; i < a->Operands.size(); i++) paths.push_back(ArgPath(a->Operands[i]));
  paths.push_back(ArgPath(a->Operands[0]));
  std::vector<Image> chain;
  ScanOptions opts;
  opts.decode = true;
  for (const std::string& p : paths) {
    auto img = Scan(files, p, opts);
    if (!img) {
      fmt::print(stderr, "plyx: {}\n", img.error());
      if (json) fmt::print("{}\n", base::DumpJSON(base::Json{{"ok", false}, {"error", img.error().Text()}}));
      return 1;
    }
    chain.push_back(std::move(*img));
  }
  CheckChain(chain);
  size_t problems = 0;
  for (const Image& img : chain) problems += img.problems.size();
  const Image& top = chain.back();
  const bool partial = top.ParentOf() && chain.size() == 1;

  if (json) {
    // As in the text, the first kMaxLines problems are listed; "problems" counts them all.
    base::Json images = base::Json::array();
    size_t listed = 0;
    for (const Image& img : chain) {
      base::Json list = base::Json::array();
      for (const std::string& p : img.problems) {
        if (listed++ < kMaxLines) list.push_back(p);
      }
      images.push_back({{"path", img.path},
                        {"ok", img.problems.empty()},
                        {"records", img.records.size()},
                        {"manifestEntries", img.manifest.size()},
                        {"sha256", img.DigestHex()},
                        {"problems", list}});
    }
    // "parentsChecked" is false for an incremental image given alone: the pieces it leaves out
    // were not looked at.
    fmt::print("{}\n", base::DumpJSONIndented(base::Json{
                           {"ok", problems == 0}, {"problems", problems}, {"parentsChecked", !partial}, {"images", images}}));
    if (problems > 0) fmt::print(stderr, "plyx: verify failed: {} problem{}\n", problems, problems == 1 ? "" : "s");
    return problems == 0 ? 0 : 1;
  }
  size_t shown = 0;
  for (const Image& img : chain) {
    for (const std::string& p : img.problems) {
      if (shown++ < kMaxLines) fmt::print("{}: {}\n", img.path, p);
    }
  }
  if (partial) {
    fmt::print(stderr, "note: {} is incremental; give its parents to check the pieces it leaves out\n", top.path);
  }
  if (problems > kMaxLines) fmt::print("… and {} more problems\n", problems - kMaxLines);
  if (problems > 0) {
    fmt::print(stderr, "plyx: verify failed: {} problem{}\n", problems, problems == 1 ? "" : "s");
    return 1;
  }
  for (const Image& img : chain) {
    fmt::print("{}: ok ({} records, {} manifest entries, sha256 {})\n", img.path, img.records.size(),
               img.manifest.size(), img.DigestHex());
  }
  return 0;
}

}  // namespace plyxtool
