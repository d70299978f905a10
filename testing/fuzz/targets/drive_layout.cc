// The DRIVE_LAYOUT_INFORMATION_EX reply of a disk, as the disk model reads it.
#include <algorithm>
#include <cstdlib>

#include "internal/sysdisk/disk.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  sysdisk::diskInfo d;
  // The size can be any 64-bit value, negative and zero included, while both sector sizes stay
  // fixed, so the input varies only the size and the reply.
  d.Size = in.take<int64_t>();
  d.LogicalSectorSize = 512;
  d.PhysicalSectorSize = 4096;
  auto reply = in.rest();
  if (!sysdisk::parseLayout(d, reply)) return 0;
  if (!std::equal(d.LayoutRaw.begin(), d.LayoutRaw.end(), reply.begin(), reply.end())) std::abort();
  // The comparison is strict, so equal offsets count as sorted: 512, 512, 1024 passes, while 1024,
  // 512 aborts.
  if (!std::is_sorted(d.Partitions.begin(), d.Partitions.end(),
                      [](const auto& a, const auto& b) { return a.Offset < b.Offset; })) {
    std::abort();
  }
  base::Ignore(sysdisk::checkSupported(d));  // only that it returns matters
  (void)sysdisk::summary(d);
  for (const auto& p : d.Partitions) {
    (void)sysdisk::description(p);
    (void)sysdisk::displayName(p);
  }
  return 0;
}
