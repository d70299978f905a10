// The PC's two hardware identities, by which the agent notices that a restored system now runs
// on other hardware: the firmware's system UUID and an identity of the system disk.
#pragma once

#include <string>
#include <utility>

#include "internal/sysdisk/disk.h"
#include "platform/win/host.h"

namespace inventory {

// The machine UUID (SMBIOS system record; "" when the firmware gives none, or all zeros or all
// 0xFF bytes) and the disk identity: the system disk's serial number, trimmed, or "model/size"
// (the size in bytes) when the disk has no serial; "" when the system disk cannot be found.
// Never fails.
std::pair<std::string, std::string> hardwareIDs(win::Host& host, const sysdisk::storageCalls& calls);

}  // namespace inventory
