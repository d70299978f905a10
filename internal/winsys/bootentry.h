// Picking the network-boot entry out of the firmware boot list ("bcdedit /enum firmware").
#pragma once

#include <string>
#include <string_view>

namespace winsys {

// The identifier of the first IPv4 PXE/network entry, else of the first other network entry;
// entries for IPv6 or HTTP boot are never chosen. "" when there is none.
std::string NetworkBootEntry(std::string_view listing);

}  // namespace winsys
