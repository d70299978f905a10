// plyx verify: reads each image of a chain once and checks everything the format promises,
// then the chain itself (CheckChain, the rules restore holds a chain to as well).
#include <cstdio>

#include <fmt/format.h>

#include "internal/plyx/capture.h"
#include "tools/plyx/commands.h"
#include "tools/plyx/image.h"

namespace plyxtool {

namespace {
constexpr size_t kMaxLines = 1000;
}  // namespace

int Verify(win::Files& files, const std::vector<std::string>& args) {
  if (args.empty()) {
    fmt::print(stderr, "usage: plyx verify IMAGE [PARENT ...]\n");
    return 2;
  }
  // chain[0] is the oldest parent, chain.back() the image itself.
  std::vector<std::string> paths;
  for (size_t i = 1; i < args.size(); i++) paths.push_back(ArgPath(args[i]));
  paths.push_back(ArgPath(args[0]));
  std::vector<Image> chain;
  ScanOptions opts;
  opts.decode = true;
  for (const std::string& p : paths) {
    auto img = Scan(files, p, opts);
    if (!img) {
      fmt::print(stderr, "plyx: {}\n", img.error());
      return 1;
    }
    chain.push_back(std::move(*img));
  }

  size_t problems = 0;
  auto report = [&](const Image& img, const std::string& what) {
    if (problems++ < kMaxLines) fmt::print("{}: {}\n", img.path, what);
  };
  CheckChain(chain);
  for (const Image& img : chain) {
    for (const std::string& p : img.problems) report(img, p);
  }
  const Image& top = chain.back();
  if (top.ParentOf() && chain.size() == 1) {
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
