// plyx verify: reads each image of a chain once and checks everything the format promises,
// then the chain itself: each image names its parent's digest, and every piece an incremental
// image leaves out is found unchanged up the chain.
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
  for (size_t i = 0; i < chain.size(); i++) {
    Image& img = chain[i];
    auto parent = img.ParentOf();
    CheckConsistency(img, parent.has_value());
    for (const std::string& p : img.problems) report(img, p);
    if (!img.framingOK) continue;
    if (i == 0) {
      if (parent && chain.size() > 1) report(img, "is incremental, but its own parent was not given");
      continue;
    }
    const Image& up = chain[i - 1];
    if (!parent) {
      report(img, fmt::format("is a full image, but {} was given as its parent", up.path));
      continue;
    }
    if (parent->SHA256 != up.DigestHex()) {
      report(img, fmt::format("names the parent digest {}, but {} has the digest {}", parent->SHA256, up.path,
                              up.DigestHex()));
    }
    // Every piece without a record must be unchanged up the chain until an image holds it.
    for (const plyx::Piece& p : img.manifest) {
      if (img.RecordAt(p.Off) != nullptr) continue;
      bool found = false;
      for (size_t j = i; j-- > 0;) {
        if (!plyx::Unchanged(chain[j].manifest, p)) {
          report(img, fmt::format("disk offset {}: the piece without a record is not unchanged in {}", p.Off,
                                  chain[j].path));
          found = true;  // already reported
          break;
        }
        if (chain[j].RecordAt(p.Off) != nullptr) {
          found = true;
          break;
        }
      }
      if (!found) report(img, fmt::format("disk offset {}: no image of the chain holds the piece", p.Off));
    }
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
