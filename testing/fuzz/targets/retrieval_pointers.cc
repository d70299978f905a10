// The FSCTL_GET_RETRIEVAL_POINTERS replies of a file, fetched in pages.
#include <cstdlib>

#include "internal/sysdisk/plan.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::MemFiles files;
  // At most 64 replies are queued; input left after that is ignored, which bounds the work of one
  // run.
  while (in.left() > 0 && files.replies.size() < 64) {
    uint8_t more = in.take<uint8_t>();
    auto b = in.piece();
    files.replies.push_back({{b.begin(), b.end()}, (more & 1) ? win::ERROR_MORE_DATA : 0u});
  }
  {
    // The inner block ends the life of `calls` and `runs` before the count of open handles is
    // checked below.
    sysdisk::storageCalls calls;
    calls.OpenFile = [&](std::string_view path, uint32_t access, uint32_t share,
                         uint32_t flags) -> base::Result<win::FileHandle> {
      auto h = files.CreateFile(path, access, share, win::OPEN_EXISTING, flags);
      if (!h) return base::Fail(h.error());
      return win::FileHandle(&files, *h);
    };
    if (auto runs = sysdisk::fileClusters(calls, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\pagefile.sys")) {
      for (const auto& r : *runs) {
        // A run must cover something: start 5 with end 6 passes, start 5 with end 5 aborts.
        if (r.Start < 0 || r.End <= r.Start) std::abort();
      }
    }
  }
  if (files.open != 0) std::abort();
  return 0;
}
