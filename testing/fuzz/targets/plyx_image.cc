// The plyx tool's reading of a ".plyx" file, as verify and restore do it: one decoding pass over
// the whole file, the header-only pass a capture takes its previous image from, and the checks of
// a chain of one.
#include <cstdlib>

#include "testing/fuzz/fuzz.h"
#include "tools/plyx/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = "C:\\image.plyx";
  fuzz::MemFiles files;
  auto in = fuzz::Input(data, size).rest();
  files.files[path].assign(in.begin(), in.end());

  plyxtool::ScanOptions opts;
  opts.decode = true;
  opts.piece = [](const plyxtool::DataRecord& d, std::span<const std::byte> raw) -> base::Status {
    if (!d.decoded) std::abort();  // only records that decoded well are handed on
    (void)raw;
    return {};
  };
  if (auto img = plyxtool::Scan(files, path, opts)) {
    std::vector<plyxtool::Image> chain;
    chain.push_back(std::move(*img));
    plyxtool::CheckChain(chain);
    (void)plyxtool::DiskSize(chain[0]);
    (void)chain[0].DigestHex();
  }
  if (auto img = plyxtool::ScanHeaders(files, path)) {
    plyxtool::CheckConsistency(*img, true);
    (void)img->ParentOf();
  }
  if (files.open != 0) std::abort();  // every handle is closed
  return 0;
}
