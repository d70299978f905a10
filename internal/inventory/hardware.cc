#include "internal/inventory/hardware.h"

#include <fmt/format.h>

#include "base/text.h"
#include "internal/winsys/version.h"

namespace inventory {

std::pair<std::string, std::string> hardwareIDs(win::Host& host, const sysdisk::storageCalls& calls) {
  std::string machine = winsys::SMBIOSSystem(host).UUID;
  auto sys = sysdisk::systemDisk(calls);
  if (!sys) return {std::move(machine), ""};
  const sysdisk::diskInfo& d = sys->second;
  std::string disk(base::TrimSpace(d.Serial));
  if (disk.empty()) disk = fmt::format("{}/{}", d.Model, d.Size);
  return {std::move(machine), std::move(disk)};
}

}  // namespace inventory
