// The stand-in host's description: host.json read once into typed records, every member checked.
// Members are found without regard to case, unknown members are ignored and a null member counts
// as absent; anything else of the wrong type or out of range is an error that names the member:
//   "disks[0].sectorSize: must be 512 or 4096, not -512"
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace standin {

// Names and values in the order they were set; names compare without regard to case, as Windows
// environment names do, and a name set again keeps its first spelling.
class Environment {
 public:
  void Set(std::string_view name, std::string value);
  std::optional<std::string> Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::unordered_map<std::string, size_t> index_;  // lower-case name -> position in entries_
};

// The highest STORAGE_BUS_TYPE the stand-in names (BusTypeUfs).
inline constexpr uint32_t kMaxBusType = 19;
// The STORAGE_BUS_TYPE names, indexed by value ("" for BusTypeUnknown).
extern const char* const kBusNames[kMaxBusType + 1];

struct DiskDescription {
  std::string image;  // as written: relative to the host folder or absolute
  std::string vendor, model, serial, revision = "1.0";
  uint32_t bus = 0;  // STORAGE_BUS_TYPE
  bool removable = false;
  uint32_t sectorSize = 512;          // 512 or 4096
  uint32_t physicalSectorSize = 512;  // a power of two, at least sectorSize; sectorSize when absent
  std::map<uint32_t, std::vector<std::string>> mounts;  // partition number -> mount paths as written
};

// The SMBIOS system record served when the machine's own table is not used.
struct FirmwareDescription {
  bool useMachineTable = true;
  std::string manufacturer = "Quillmoor", product = "Stand-in PC", version = "1.0", serial = "QM-STANDIN-0001";
  std::string uuid = "5155494C-4C4D-4F4F-5253-54414E44494E";  // 32 hexadecimal digits, dashes anywhere
  std::string sku, family;
};

// The values the registry's CurrentVersion key is seeded with.
struct WindowsDescription {
  std::string productName = "Windows 10 Pro", editionId = "Professional", displayVersion = "23H2";
  uint32_t major = 10, minor = 0, build = 22631, ubr = 4602;
};

struct ShadowCopyDescription {
  uint32_t createReturnValue = 0;  // not 0: every creation fails with this Win32_ShadowCopy.Create value
  bool createAfterKill = false;
};

struct BootEntryDescription {
  std::string identifier, description;
};

struct HostDescription {
  std::optional<std::string> computerName, hostName;
  bool elevated = false;
  bool declineElevation = true;
  bool domainJoined = false;
  std::string currentDirectory = "C:\\";
  std::optional<std::string> executablePath, systemRoot, windowsRE;
  Environment environment;  // the entries of "environment" only
  std::map<char, std::string> drives;  // upper-case letter -> folder as written
  std::vector<DiskDescription> disks;
  FirmwareDescription firmware;
  WindowsDescription windows;
  base::Json registry = base::Json::object();  // keys and values merged over the default registry
  ShadowCopyDescription shadowCopy;
  std::optional<std::vector<BootEntryDescription>> firmwareBootEntries;
};

// Reads a parsed host.json. Errors name the member ("environment.PATH: must be a text, not 1") or,
// for the document itself, say what it must be.
base::Result<HostDescription> ReadHostDescription(const base::Json& doc);

}  // namespace standin
