// win::System: facts about the running system and process — environment variables, the
// executable's own path, the system Windows folder, the version, firmware tables, the driver
// store, the computer's names, execution state and domain join.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/win/types.h"

namespace win {

// RTL_OSVERSIONINFOEXW as RtlGetVersion fills it (dwOSVersionInfoSize 284).
struct OSVersionInfo {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t platform_id = 2;  // VER_PLATFORM_WIN32_NT
  std::string csd_version;
  uint16_t service_pack_major = 0;
  uint16_t service_pack_minor = 0;
  uint16_t suite_mask = 0;
  uint8_t product_type = 1;  // VER_NT_WORKSTATION
};

// SetThreadExecutionState flags.
inline constexpr uint32_t ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr uint32_t ES_CONTINUOUS = 0x80000000;
// NETSETUP_JOIN_STATUS of NetGetJoinInformation.
inline constexpr uint32_t NetSetupUnknownStatus = 0;
inline constexpr uint32_t NetSetupUnjoined = 1;
inline constexpr uint32_t NetSetupWorkgroupName = 2;
inline constexpr uint32_t NetSetupDomainName = 3;

// COMPUTER_NAME_FORMAT of GetComputerNameExW.
inline constexpr uint32_t ComputerNameNetBIOS = 0;
inline constexpr uint32_t ComputerNameDnsHostname = 1;
inline constexpr uint32_t ComputerNameDnsDomain = 2;
inline constexpr uint32_t ComputerNameDnsFullyQualified = 3;
inline constexpr uint32_t ComputerNamePhysicalNetBIOS = 4;
inline constexpr uint32_t ComputerNamePhysicalDnsHostname = 5;
inline constexpr uint32_t ComputerNamePhysicalDnsDomain = 6;
inline constexpr uint32_t ComputerNamePhysicalDnsFullyQualified = 7;

// GetSystemFirmwareTable provider signatures.
inline constexpr uint32_t FIRMWARE_RSMB = 0x52534D42;  // 'RSMB', the raw SMBIOS table

class System {
 public:
  virtual ~System() = default;

  // GetEnvironmentVariableW: the value, or std::nullopt when it is not set. Names ignore case.
  virtual std::optional<std::string> Getenv(std::string_view name) = 0;
  // GetEnvironmentStringsW: every "NAME=value" entry of the process.
  virtual std::vector<std::string> Environ() = 0;
  // GetModuleFileNameW(NULL): the full Windows path of the running executable.
  virtual base::Result<std::string> ExecutablePath() = 0;
  // GetCurrentProcessId.
  virtual uint32_t ProcessId() = 0;
  // GetSystemWindowsDirectoryW: "C:\\Windows".
  virtual base::Result<std::string> SystemWindowsDirectory() = 0;
  // GetSystemDirectoryW: "C:\\Windows\\System32", where diskpart.exe and the other tools are.
  // (Not pure: a test double without it fails with ERROR_CALL_NOT_IMPLEMENTED.)
  virtual base::Result<std::string> GetSystemDirectory();
  // RtlGetVersion (it cannot fail).
  virtual OSVersionInfo RtlGetVersion() = 0;
  // GetSystemFirmwareTable(provider, table, buf): the table's size; when `buf` is too small
  // (or empty) nothing is copied and the size needed is returned; 0 on failure, including a
  // failure to find the function in kernel32.dll.
  virtual uint32_t GetSystemFirmwareTable(uint32_t provider, uint32_t table, std::span<std::byte> buf) = 0;
  // SetupGetInfDriverStoreLocationW(inf, NULL, NULL, buffer of 32,768 characters): where the INF
  // lives in the driver store; the system error when it fails or setupapi.dll lacks the function.
  virtual base::Result<std::string> SetupGetInfDriverStoreLocation(std::string_view inf) = 0;
  // GetComputerNameExW(format): the computer's name of that COMPUTER_NAME_FORMAT, as it is in
  // effect now (a name set with SetComputerNameExW applies at the next start). The DNS host name
  // (ComputerNamePhysicalDnsHostname) keeps its case and length; the NetBIOS name (and
  // %COMPUTERNAME%) is normally its upper-case form cut to 15 characters. The domain is empty
  // outside a DNS domain. ERROR_INVALID_PARAMETER for an unknown format.
  virtual base::Result<std::string> GetComputerNameEx(uint32_t format) = 0;
  // SetComputerNameExW(format, name): sets a name of that COMPUTER_NAME_FORMAT for the next
  // start; GetComputerNameEx keeps answering the name in effect until then. With
  // ComputerNamePhysicalDnsHostname the DNS host name ("NV Hostname" under
  // HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters) and the NetBIOS name (its first
  // 15 characters, in "ComputerName" under ...\Control\ComputerName\ComputerName) are set. Needs
  // an administrator (ERROR_ACCESS_DENIED); ERROR_INVALID_PARAMETER for a format that cannot be
  // set or a name that is not a valid computer name.
  virtual base::Status SetComputerNameEx(uint32_t format, std::string_view name) = 0;
  // SetThreadExecutionState for the calling thread: the previous state, 0 on failure.
  virtual uint32_t SetThreadExecutionState(uint32_t flags) = 0;
  // NetGetJoinInformation(NULL) of netapi32.dll (the name it returns is freed with
  // NetApiBufferFree): the NETSETUP_JOIN_STATUS, or the system error.
  virtual base::Result<uint32_t> NetGetJoinInformation() = 0;
};

}  // namespace win
