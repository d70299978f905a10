// The inventory's manifest ("inventory.json" in the inventory zip) and the printer rules that
// collection and deployment share: which printers are acceptable and how a port is shown.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/uploadapi/device.h"

namespace inventory {

// A printer and its TCP/IP port are the records the portal hands back in assignments.
using Printer = uploadapi::Printer;
using Port = uploadapi::Port;

// A device bound to a collected driver package.
struct BoundDevice {
  std::string Name;        // "name"
  std::string HardwareID;  // "hardwareId", left out when empty
  std::string Class;       // "class", left out when empty
  bool operator==(const BoundDevice&) const = default;
};

// One published driver package (oemN.inf) and its folder in the zip.
struct Driver {
  std::string PublishedName;         // "publishedName": oem12.inf
  std::string Dir;                   // "dir": "drivers/oem12"
  std::string Inf;                   // "inf": the INF's name inside its driver-store folder
  std::vector<BoundDevice> Devices;  // "devices", left out when empty
  bool operator==(const Driver&) const = default;
};

struct Manifest {
  std::string Computer;               // "computer"
  std::string OS;                     // "os"
  std::string Arch;                   // "arch": "amd64"
  std::string ClientVersion;          // "clientVersion"
  base::Time CollectedAt;             // "collectedAt", UTC
  std::vector<Driver> Drivers;        // "drivers", null when none
  std::vector<Printer> Printers;      // "printers", null when none
  std::vector<std::string> Warnings;  // "warnings", left out when empty
  bool operator==(const Manifest&) const = default;
};

base::Json ToJson(const BoundDevice& r);
base::Status FromJson(const base::Json& j, BoundDevice& r);
base::Json ToJson(const Driver& r);
base::Status FromJson(const base::Json& j, Driver& r);
base::Json ToJson(const Manifest& r);
base::Status FromJson(const base::Json& j, Manifest& r);

// The text of "inventory.json": the manifest indented with two blanks per level.
std::string ManifestText(const Manifest& m);

// Refuses a printer that cannot be recreated elsewhere: "printer without a name, driver or
// address", "printer %q: unknown port protocol %q", "printer %q: bad port number" (a raw port
// outside 1 to 65535; an LPR port's number is not looked at).
base::Status Validate(const Printer& p);

// "host (LPR queue q)" for an LPR port, "host:port" otherwise.
std::string Address(const Port& p);

}  // namespace inventory
