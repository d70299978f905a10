// The stand-in PC's drivers, devices and printers as they are now. host.json's members
// ("driverPackages", "devices", "printers", "printerPorts", "printerDrivers", hostdesc.h) describe
// the PC as it was set up; the live state is kept in "drivers-printers.json" of the host folder,
// in the same members, so that every process of the host (the service is a child process) sees
// the same PC and what pnputil or a printer script changed is there for the next run.
//
// Seeding: when a host is loaded and the state file is missing, or was seeded from other
// host.json members than the present ones, the state is made from the description anew and each
// described package is put on the C: drive as Windows keeps it:
//   C:\Windows\System32\DriverStore\FileRepository\<storeFolder>\   the package's files: those of
//       its "files" member, files a test planted there before (kept), and, when the folder has
//       none yet, its INF written from the description (below)
//   C:\Windows\INF\<publishedName>                                   a copy of that INF
// A package's INF written from the description:
//   [Version]  Signature, Class (className), Provider, DriverVer (version)
//   [Manufacturer]  "<provider>" = Models,NTamd64
//   [Models.NTamd64]  one line per hardware ID: "<provider> device" = Install, <ID>
//                     one line per printer driver: "<driver>" = Install, <generated ID>
//   [Install]  Reboot, when "needsRestart"
//
// The INF convention the stand-in reads (ParseInf): [Version] must be there; its Class names the
// setup class and Provider the provider (%strings% resolved from [Strings]). Each [Manufacturer]
// line "name = Section, deco1, deco2" names the models sections Section, Section.deco1 … Every
// line of a models section, "Description" = InstallSection, ID1, ID2 …, lists the hardware or
// compatible IDs the package drives; in an INF of Class Printer each such description is the name
// of a printer driver the package declares. A line "Reboot" or "Restart" in an install section a
// model line names makes installing it need a restart.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/standin/hostdesc.h"
#include "platform/standin/standin.h"

namespace standin {

// What the stand-in reads from an INF.
struct InfInfo {
  std::string className, provider, driverVer;
  struct Model {
    std::string description;
    std::vector<std::string> ids;
    bool reboot = false;
  };
  std::vector<Model> models;
  bool printer() const;
  // The printer drivers it declares (the model descriptions of a Printer INF).
  std::vector<std::string> PrinterDrivers() const;
  // Whether it lists `id` (without regard to case).
  const Model* Matching(std::string_view id) const;
};

// Parses an INF's text (UTF-8, or UTF-16 with its byte-order mark). Fails with
// "no [Version] section" when there is none.
base::Result<InfInfo> ParseInf(std::string_view text);

// The INF a described package is seeded with.
std::string DescribedInf(const DriverPackageDescription& p);

// The live state: read (seeding it first when needed). A host without a folder has its
// description's.
FleetDescription ReadFleet(Host& host);
// Changes the live state under the state's lock: `change` gets the state as it is now and
// returns whether it changed it; a changed state is written back.
void UpdateFleet(Host& host, const std::function<bool(FleetDescription&)>& change);
// Seeds the state and the package files from host.json when the state is missing or was seeded
// from other members (Host::Load calls it).
void SeedFleet(Host& host);

// Where a package lies in the driver store: the folder's Windows path, and its INF's.
std::string StoreFolderPath(Host& host, const DriverPackageDescription& p);
std::string StoreInfPath(Host& host, const DriverPackageDescription& p);
// The Windows INF folder ("C:\Windows\INF").
std::string InfFolderPath(Host& host);

}  // namespace standin
