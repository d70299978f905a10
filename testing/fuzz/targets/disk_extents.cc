// The VOLUME_DISK_EXTENTS reply of a volume.
#include <cstdlib>

#include "internal/windisk/windisk.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::MemFiles files;
  while (in.left() > 0) {
    uint8_t more = in.take<uint8_t>();
    auto b = in.piece();
    // An odd `more` pairs these bytes with ERROR_MORE_DATA, an even one with 0, so the input
    // decides after which replies the caller is told that more data is waiting.
    files.replies.push_back({{b.begin(), b.end()}, (more & 1) ? win::ERROR_MORE_DATA : 0u});
  }
  // Only that it returns matters.
  base::Ignore(windisk::VolumeDiskExtents("\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\", files));
  if (files.open != 0) std::abort();
  return 0;
}
