// What the system says about itself: the Windows version, the firmware's system record (SMBIOS
// type 1) and where an INF file lives in the driver store.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/win/host.h"

namespace winsys {

struct OSVersion {
  std::string ProductName;
  std::string EditionID;
  std::string DisplayVersion;
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Build = 0;
  uint64_t UBR = 0;

  // "Windows 11 Pro 23H2 (build 22631.4602)"; a build of 22000 or more turns a product name
  // beginning "Windows 10" into "Windows 11" (Windows 11 still reports the old name).
  std::string String() const;
  bool operator==(const OSVersion&) const = default;
};

base::Json ToJson(const OSVersion& v);
base::Status FromJson(const base::Json& j, OSVersion& v);
// The version in an object; what is absent or of the wrong type stays empty or zero.
OSVersion OSVersionFromJson(const base::Json& j);

// RtlGetVersion and the values of HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion; what
// cannot be read stays empty or zero.
OSVersion ReadOSVersion(win::Host& host);

// The firmware's System Information record.
struct SMBIOSRecord {
  std::string UUID;  // "%08X-%04X-%04X-%X-%X" in SMBIOS 2.6 byte order; "" for all-0x00 or all-0xFF
  std::string Serial;
  std::string Manufacturer;
  std::string Product;
  bool operator==(const SMBIOSRecord&) const = default;
};

// The record from raw SMBIOS data as GetSystemFirmwareTable('RSMB') returns it (8-byte header,
// then the structure table); all empty when there is none.
SMBIOSRecord ParseSMBIOS(std::span<const std::byte> raw);
// The record of this machine; all empty when the table is unavailable.
SMBIOSRecord SMBIOSSystem(win::Host& host);

// The path of an INF inside the driver store.
base::Result<std::string> DriverStoreINF(std::string_view inf, win::Host& host);

}  // namespace winsys
