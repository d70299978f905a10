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

// Each record below is one concern of the machine, read from the host.json members its fields
// name (the README's table). A new concern (devices with and without drivers, the driver store,
// printers) is a record of its own beside these, read by a reader of its own in hostdesc.cc.

// Who the PC is on the network.
struct IdentityDescription {
  std::optional<std::string> computerName, hostName;  // "computerName", "hostName"
  bool domainJoined = false;                          // "domainJoined"
};

// The program's own process, as Windows starts it.
struct ProcessDescription {
  bool elevated = false;                       // "elevated"
  bool declineElevation = true;                // "declineElevation": a "runas" request is declined
  std::string currentDirectory = "C:\\";      // "currentDirectory"
  std::optional<std::string> executablePath;   // "executablePath"; else the running program through Z:
  Environment environment;                     // the entries of "environment" only
};

// The installed Windows: where it is, and the values the registry's CurrentVersion key is seeded
// with.
struct WindowsDescription {
  std::optional<std::string> systemRoot;  // "systemRoot"; else C:\Windows
  // The "windows" member:
  std::string productName = "Windows 10 Pro", editionId = "Professional", displayVersion = "23H2";
  uint32_t major = 10, minor = 0, build = 22631, ubr = 4602;
};

// One disk of "disks".
struct DiskDescription {
  std::string image;  // as written: relative to the host folder or absolute
  std::string vendor, model, serial, revision = "1.0";
  uint32_t bus = 0;  // STORAGE_BUS_TYPE
  bool removable = false;
  uint32_t sectorSize = 512;          // 512 or 4096
  uint32_t physicalSectorSize = 512;  // a power of two, at least sectorSize; sectorSize when absent
  std::map<uint32_t, std::vector<std::string>> mounts;  // partition number -> mount paths as written
  std::optional<uint32_t> number;  // "number": the N of \\.\PhysicalDriveN; else the position in the list
  // "plugFile": a host-folder file; the disk is plugged in only while it exists (looked at on every
  // open and I/O), so a test in another process plugs a stick in and pulls it out.
  std::string plugFile;
  // "spans": partition number -> a piece of the same volume on another disk (a dynamic spanned volume).
  struct Span {
    uint32_t disk = 0;
    int64_t offset = 0, length = 0;
  };
  std::map<uint32_t, Span> spans;
  // "faults": what goes wrong with the disk.
  struct Faults {
    std::optional<int64_t> staleBlock;         // "staleBlock": byte offset of a 1 MiB block that keeps its old bytes
    std::optional<uint32_t> failWritesAfterMiB;  // "failWritesAfterMiB": writes past this many MiB fail (ERROR_IO_DEVICE)
    std::optional<uint32_t> vanishAfterMiB;      // "vanishAfterMiB": after this many MiB written the device is gone
    uint32_t zeroWriteAt = 0;     // "zeroWriteAt": the Kth write (from 1) reports 0 bytes written, once
    uint32_t zeroWriteEvery = 0;  // "zeroWriteEvery": every Nth write reports 0 bytes written
    bool diskpartDenied = false;  // "diskpartDenied": diskpart's clean answers "Access is denied."
    uint32_t ioDelayMs = 0;       // "ioDelayMs": every read and write of the disk first waits this long (a slow stick)
  } faults;
};

// The drive folders and the disks.
struct StorageDescription {
  std::map<char, std::string> drives;  // "drives": upper-case letter -> folder as written
  std::vector<DiskDescription> disks;  // "disks"
};

// The "firmware" member: the SMBIOS system record served when the machine's own table is not used.
struct FirmwareDescription {
  bool useMachineTable = true;
  std::string manufacturer = "Quillmoor", product = "Stand-in PC", version = "1.0", serial = "QM-STANDIN-0001";
  std::string uuid = "5155494C-4C4D-4F4F-5253-54414E44494E";  // 32 hexadecimal digits, dashes anywhere
  std::string sku, family;
};

// The "shadowCopy" member: how the snapshot service behaves.
struct ShadowCopyDescription {
  uint32_t createReturnValue = 0;  // not 0: every creation fails with this Win32_ShadowCopy.Create value
  bool createAfterKill = false;
};

struct BootEntryDescription {
  std::string identifier, description;
};

// What the Windows tools report about the boot set-up.
struct ToolsDescription {
  // "firmwareBootEntries", for bcdedit /enum firmware; std::nullopt: the tool's own default list.
  std::optional<std::vector<BootEntryDescription>> firmwareBootEntries;
  std::optional<std::string> windowsRE;  // "windowsRE", reagentc's status; else Disabled
  // "pingIntervalMs": the time between two of ping's echoes (0 to 60000), the clock of the waits
  // that cmd.exe builds from "ping -n N"; 1000 as on Windows, less in tests.
  uint32_t pingIntervalMs = 1000;
};

// The drivers, devices and printers of the PC ("driverPackages", "devices", "printers",
// "printerPorts", "printerDrivers"). The same members, written by FleetJson, make up the live
// state the stand-in keeps of them ("drivers-printers.json", fleet.h).

// A driver package added to Windows after its installation: published as "oemN.inf" in the INF
// folder, its files in the driver store's folder.
struct DriverPackageDescription {
  std::string publishedName;  // "publishedName": "oemN.inf" (required)
  std::string inf;            // "inf": the INF's file name inside the package (required)
  std::string storeFolder;    // "storeFolder": the folder in FileRepository; else <inf>_amd64_<16 hex>
  std::string provider = "Quillmoor Test";  // "provider"
  std::string className;      // "className": the INF's Class; else Printer with printer drivers, System without
  std::string version = "01/01/2024 1.0.0.0";  // "version": "MM/DD/YYYY a.b.c.d" as DriverVer has it
  std::string signer = "Microsoft Windows Hardware Compatibility Publisher";  // "signer"
  std::vector<std::string> hardwareIds;     // "hardwareIds": the IDs its INF lists
  std::vector<std::string> printerDrivers;  // "printerDrivers": the printer drivers its INF declares
  bool needsRestart = false;                // "needsRestart": its INF asks for a restart (Reboot)
  // "files": path inside the package -> text, written into the store folder when seeded.
  std::vector<std::pair<std::string, std::string>> files;
};

// A Plug and Play device.
struct DeviceDescription {
  std::string instanceId;  // "instanceId" (required)
  std::string name;        // "name"; "" is a device Windows gives no name
  std::string className;   // "class": the setup class name ("Net", "Printer" …)
  std::string manufacturer;                  // "manufacturer"
  std::vector<std::string> hardwareIds;      // "hardwareIds", in Windows' order
  std::vector<std::string> compatibleIds;    // "compatibleIds"
  uint32_t problem = 0;                      // "problem": 28 no driver installed, 0 working
  std::string inf;  // "inf": the INF its driver comes from (a package's "oemN.inf", or an inbox INF)
};

// A printer port.
struct PrinterPortDescription {
  std::string name;                              // "name" (required)
  std::string className = "MSFT_TcpIpPrinterPort";  // "class": the CIM class of Get-PrinterPort
  std::string hostAddress, hostIp;               // "hostAddress", "hostIp"
  uint32_t portNumber = 9100;                    // "portNumber"
  std::string protocol = "raw";                  // "protocol": "raw" or "lpr"
  std::string queue;                             // "queue": the LPR queue
  bool byteCounting = false;                     // "byteCounting"
  bool snmpEnabled = false;                      // "snmpEnabled"
  std::string snmpCommunity;                     // "snmpCommunity"
  uint32_t snmpIndex = 0;                        // "snmpIndex"
};

struct PrinterDescription {
  std::string name;             // "name" (required)
  std::string driver;           // "driver" (required): the printer driver's name
  std::string type = "Local";   // "type": "Local" or "Connection" (a shared printer of another PC)
  std::string port;             // "port" (required): a port of "printerPorts"
  std::string location, comment;  // "location", "comment"
  std::string ticket;           // "ticket": the print ticket XML of its preferences; "" none
  bool refuseTickets = false;   // "refuseTickets": Set-PrintConfiguration refuses every ticket
};

struct FleetDescription {
  std::vector<DriverPackageDescription> driverPackages;
  std::vector<DeviceDescription> devices;
  std::vector<PrinterDescription> printers;
  std::vector<PrinterPortDescription> printerPorts;
  // "printerDrivers": installed printer driver name -> its INF's full path (or the published
  // name of a described package, which stands for that package's INF in the driver store).
  std::vector<std::pair<std::string, std::string>> printerDrivers;
  bool empty() const {
    return driverPackages.empty() && devices.empty() && printers.empty() && printerPorts.empty() && printerDrivers.empty();
  }
};

// Reads the fleet members of a document (host.json or the live state). Errors name the member.
base::Result<FleetDescription> ReadFleetDescription(const base::Json& doc);
// The members ReadFleetDescription reads, written back (package "files" left out).
base::Json FleetJson(const FleetDescription& f);

struct HostDescription {
  IdentityDescription identity;
  ProcessDescription process;
  WindowsDescription windows;
  StorageDescription storage;
  FirmwareDescription firmware;
  ShadowCopyDescription shadowCopy;
  ToolsDescription tools;
  FleetDescription fleet;
  base::Json registry = base::Json::object();  // "registry": keys and values merged over the default registry
};

// Reads a parsed host.json. Errors name the member ("environment.PATH: must be a text, not 1") or,
// for the document itself, say what it must be.
base::Result<HostDescription> ReadHostDescription(const base::Json& doc);

// Reads the host.json file at `path`; errors begin with the path
// ("/srv/host/host.json: disks[0].sectorSize: must be 512 or 4096, not -512").
base::Result<HostDescription> ReadHostDescriptionFile(const std::string& path);

}  // namespace standin
