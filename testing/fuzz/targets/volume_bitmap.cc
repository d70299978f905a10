// The FSCTL_GET_VOLUME_BITMAP replies of a volume, fetched in pages.
#include <cstdlib>

#include "internal/sysdisk/plan.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // The remainder is 0 to 1048575, so adding 1 gives 1 to 1048576 clusters and never an empty
  // volume.
  int64_t total = in.take<uint32_t>() % (1 << 20) + 1;  // clusters
  fuzz::MemFiles files;
  while (in.left() > 0 && files.replies.size() < 64) {
    uint8_t more = in.take<uint8_t>();
    auto b = in.piece();
    files.replies.push_back({{b.begin(), b.end()}, (more & 1) ? win::ERROR_MORE_DATA : 0u});
  }
  {
    // `vol` lives in this inner block so that it is destroyed before the open handles are counted.
    win::FileHandle vol(&files, *files.CreateFile("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1", 0, 0,
                                                  win::OPEN_EXISTING, 0));
    if (auto bm = sysdisk::volumeBitmap(vol, total)) {
      // One bit per cluster, rounded up to whole bytes: 8 clusters need 1 byte, 9 need 2.
      if (static_cast<int64_t>(bm->size()) != (total + 7) / 8) std::abort();
    }
  }
  if (files.open != 0) std::abort();
  return 0;
}
