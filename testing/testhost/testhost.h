// A fresh stand-in host folder per test, removed when the test is done, so tests never share
// state.
//
//   testhost::TempHost h;                        // drives C: (Windows, ProgramData …) and D:
//   h.Write("drives/c/ProgramData/x.txt", "…");  // plant files by their host-folder path
//   win::Files& f = h.host().files();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/standin/standin.h"

namespace testhost {

class TempHost {
 public:
  // `extra` members are merged into the default host.json (computer name "TESTPC", elevated,
  // drives C: and D:).
  explicit TempHost(const base::Json& extra = base::Json::object());
  ~TempHost();
  TempHost(const TempHost&) = delete;
  TempHost& operator=(const TempHost&) = delete;

  const std::string& folder() const { return folder_; }
  standin::Host& host() { return *host_; }
  // Reloads host.json after a test changed it.
  void Reload();
  // Writes a file given by its path relative to the host folder (folders are made as needed).
  void Write(const std::string& rel, const std::string& data) const;
  // Reads a file given by its path relative to the host folder ("" when it is missing).
  std::string Read(const std::string& rel) const;
  bool Exists(const std::string& rel) const;
  // The Linux path of a path relative to the host folder.
  std::string Path(const std::string& rel) const { return folder_ + "/" + rel; }

  // The PC's drivers, devices and printers (platform/standin/fleet.h). Each adds to host.json's
  // members and reloads the host, which describes the PC anew: changes that runs made to the live
  // state before are dropped, so describe the whole PC first, then run.
  //
  //   h.AddDriverPackage("oem3.inf", "e2f68.inf", {{"e2f68.sys", "MZ…"}}, {"PCI\\VEN_8086&DEV_15F3"});
  //   h.AddDevice("PCI\\VEN_8086&DEV_15F3\\3&1", "Intel Ethernet", "Net", {"PCI\\VEN_8086&DEV_15F3"}, {}, "oem3.inf");
  //   h.AddPrinter("Front desk", "HP Universal Printing PCL 6",
  //                {{"name", "IP_10.0.0.7"}, {"hostAddress", "10.0.0.7"}, {"portNumber", 9100}});
  //
  // A driver package published as `published` ("oemN.inf") whose INF is called `inf`: `files`
  // (path inside the package -> content) go into its driver-store folder; without an entry for
  // `inf` its INF is written from the description, listing `hardwareIds` and declaring
  // `printerDrivers` (then of class Printer).
  void AddDriverPackage(const std::string& published, const std::string& inf,
                        const std::map<std::string, std::string>& files, const std::vector<std::string>& hardwareIds,
                        const std::vector<std::string>& printerDrivers = {});
  // A device; with `driver` (the published name of a package, or an inbox INF such as
  // "machine.inf") it works with that driver, without one it has problem 28 (no driver).
  void AddDevice(const std::string& instanceId, const std::string& name, const std::string& cls,
                 const std::vector<std::string>& hardwareIds, const std::vector<std::string>& compatibleIds = {},
                 const std::string& driver = "");
  // A printer on `port` (a "printerPorts" object, its "name" included; added unless a port of
  // that name is described). `extra` holds further printer members ("location", "comment",
  // "ticket", "type", "refuseTickets"). The printer driver is made installed too, with its INF
  // at `driverInf` when given (a full path, or a package's published name).
  void AddPrinter(const std::string& name, const std::string& driver, const base::Json& port,
                  const base::Json& extra = base::Json::object(), const std::string& driverInf = "");
  // An installed printer driver and its INF (a full path, or a package's published name).
  void AddPrinterDriver(const std::string& name, const std::string& inf);

 private:
  // Applies `edit` to host.json and reloads.
  void Describe(const std::function<void(base::Json&)>& edit);

  std::string folder_;
  std::unique_ptr<standin::Host> host_;
};

// A new empty temporary folder (removed by the caller, or by RemoveAll).
std::string MakeTempDir(const std::string& prefix = "qm-test-");
void RemoveAll(const std::string& path);

}  // namespace testhost
