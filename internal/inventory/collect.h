// Collecting the PC's driver and printer inventory: the published driver packages (oem*.inf)
// with the devices bound to them and the locally installed TCP/IP printers with their ports and
// saved preferences, packed into one zip with its manifest and uploaded to the portal.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "internal/cloud/client.h"
#include "internal/uploadapi/device.h"
#include "platform/win/host.h"

namespace inventory {

// The text of the task in progress, as the agent shows it.
using Progress = std::function<void(const std::string&)>;

// The collection script: it answers "JSON " and {"Devices":[…],"Printers":[…]}.
extern const std::string_view kInventoryScript;

// The script's reply, matched by field name without regard to case.
struct psDevice {
  std::string Name;
  std::string HardwareID;
  std::string Class;
  std::string Inf;
  bool operator==(const psDevice&) const = default;
};
struct psPrinter {
  std::string Name;
  std::string DriverName;
  std::string PortName;
  std::string Location;
  std::string Comment;
  std::string DriverInf;
  std::string Host;
  int64_t PortNumber = 0;
  int64_t Protocol = 0;  // 1 raw, 2 LPR
  std::string Queue;
  bool ByteCounting = false;
  bool SNMPEnabled = false;
  std::string SNMPCommunity;
  int64_t SNMPIndex = 0;
  std::string Ticket;
  bool operator==(const psPrinter&) const = default;
};
struct psInventory {
  std::vector<psDevice> Devices;
  std::vector<psPrinter> Printers;
};

// The reply in the script's whole output: "no reply from the collection script: %s" without a
// "JSON " line, "reading the collection script's reply: %w" when it does not decode.
base::Result<psInventory> readInventoryReply(std::string_view output);

struct collectOptions {
  base::Duration ScriptLimit = std::chrono::minutes(5);
  int Threads = 0;  // deflate workers of the zip; 0: one per processor, at most 8
};

// Collects, zips and uploads the inventory: the summary "%d drivers, %d TCP/IP printers, %d MB,
// %d warnings". The manifest's computer, Windows text and version come from `pc`, the device
// record the service sends the portal. The zip ("inventory-<ns>.zip" in workDir) is removed on
// every way out.
base::Result<std::string> collectInventory(const base::Context& ctx, const cloud::Client& client,
                                           const Progress& progress, const uploadapi::DeviceInfo& pc, win::Host& host,
                                           const collectOptions& opts = {});

}  // namespace inventory
