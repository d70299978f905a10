// plyx mount's reading of outside input: an image file opened for random access (its headers,
// manifest and chain checks), reads of its disk at a few places, sequential ones among them so
// that read-ahead runs, each checked piece by piece; and the partitions it shows, from the
// metadata's "partitions" or from the disk's own partition table.
#include <cstdlib>

#include "base/json.h"
#include "testing/fuzz/fuzz.h"
#include "tools/plyx/diskread.h"
#include "tools/plyx/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int64_t diskSize = in.take<uint32_t>();
  auto rest = in.rest();
  {
    const std::string path = "C:\\image.plyx";
    fuzz::MemFiles files;
    files.files[path].assign(rest.begin(), rest.end());
    plyxtool::DiskReaderOptions o;
    o.Threads = 1;
    o.CacheBytes = 0;  // the smallest cache there is
    o.ReadAhead = 2;
    if (auto r = plyxtool::DiskReader::Open(files, {path}, o)) {
      std::vector<std::byte> buf(70000);
      for (int64_t off : {int64_t(0), int64_t(70000), (*r)->Size() / 2, (*r)->Size() - 10, (*r)->Size()}) {
        if (auto n = (*r)->Read(buf, off); n && *n > buf.size()) std::abort();
      }
      if (auto meta = (*r)->Top().meta) {
        if (auto p = plyxtool::PartitionsFromMeta(*meta, (*r)->Size())) {
          for (const auto& s : *p) {
            if (s.Offset < 0 || s.Length <= 0 || s.Offset + s.Length > (*r)->Size()) std::abort();
          }
        }
      }
    }
  }
  for (const auto& s : plyxtool::PartitionsFromTable(rest, diskSize)) {
    if (s.Offset < 0 || s.Length <= 0 || s.Offset > diskSize - s.Length) std::abort();
  }
  if (auto j = base::ParseJSON(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()))) {
    (void)plyxtool::PartitionsFromMeta(*j, diskSize);
  }
  return 0;
}
