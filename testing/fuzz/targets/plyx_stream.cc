// The streaming check a receiver makes of a ".plyx" file as it arrives, fed in pieces whose sizes
// the input chooses. What it accepts must also be whole for the tool's reader.
#include <cstdlib>

#include "internal/plyx/check.h"
#include "testing/fuzz/fuzz.h"
#include "tools/plyx/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t cuts[4];
  for (auto& c : cuts) c = in.take<uint8_t>();
  auto file = in.rest();

  plyx::StreamCheck check;
  size_t at = 0, i = 0;
  bool ok = true;
  while (at < file.size() && ok) {
    size_t n = std::min<size_t>(file.size() - at, size_t{cuts[i++ % 4]} * 7 + 1);
    ok = check.Feed(file.subspan(at, n)).has_value();
    at += n;
  }
  if (!ok) return 0;
  auto trailer = check.Finish();
  if (!trailer) return 0;
  if (check.Size() != static_cast<int64_t>(file.size())) std::abort();

  // Accepted: the reader finds the same framing, digest and trailer.
  fuzz::MemFiles files;
  files.files["C:\\in.plyx"].assign(file.begin(), file.end());
  plyxtool::ScanOptions opts;
  opts.decode = false;
  auto img = plyxtool::Scan(files, "C:\\in.plyx", opts);
  if (!img || !img->framingOK || !img->digestOK || !img->trailer || *img->trailer != *trailer) std::abort();
  return 0;
}
