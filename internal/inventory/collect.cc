/*
 * Gathers the PC's published driver packages and TCP/IP printers into one zip and uploads it. A
 * PowerShell script replies with a single JSON line, which is read into the ps records; the driver
 * folders are then copied into the zip, the printers are matched to those packages, and the
 * manifest goes in last, once its contents are settled. A driver or printer that cannot be taken
 * becomes a warning in the manifest, while a failure of the script, the zip's own entries or the
 * upload ends the run. The zip is deleted on every way out after its creation.
 */
#include "internal/inventory/collect.h"

#include <algorithm>
#include <map>

#include "base/record.h"
#include "base/scope.h"
#include "base/text.h"
#include "internal/app/powershell.h"
#include "internal/inventory/archive.h"
#include "internal/inventory/manifest.h"
#include "internal/winsys/powershell.h"
#include "internal/winsys/version.h"

namespace inventory {

// Devices bound to the published packages, then the local TCP/IP printers with their ports,
// driver INF and print ticket. PowerShell's $host is its own, so the printer's address is
// $address here.
const std::string_view kInventoryScript = R"ps(# quillmoor: inventory

$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
# The console output is UTF-8 already (the runner's first lines see to that).
$devices = @(Get-CimInstance -ClassName Win32_PnPSignedDriver | Where-Object { $_.InfName -like 'oem*.inf' } | ForEach-Object {
  [ordered]@{ Name = [string]$_.DeviceName; HardwareID = [string]$_.HardWareID; Class = [string]$_.DeviceClass; Inf = [string]$_.InfName }
})
$ports = @{}
foreach ($p in @(Get-PrinterPort)) {
  if ($p.CimClass.CimClassName -eq 'MSFT_TcpIpPrinterPort') { $ports[[string]$p.Name] = $p }
}
$printers = @(Get-Printer | Where-Object { [string]$_.Type -ne 'Connection' -and $ports.ContainsKey([string]$_.PortName) } | ForEach-Object {
  $printer = $_
  $port = $ports[[string]$printer.PortName]
  $inf = ''
  try { $inf = [string](Get-PrinterDriver -Name $printer.DriverName).InfPath } catch { $inf = '' }
  $ticket = ''
  try { $ticket = [string](Get-PrintConfiguration -PrinterName $printer.Name).PrintTicketXML } catch { $ticket = '' }
  $address = [string]$port.PrinterHostAddress
  if ($address -eq '') { $address = [string]$port.PrinterHostIP }
  [ordered]@{
    Name = [string]$printer.Name; DriverName = [string]$printer.DriverName; PortName = [string]$printer.PortName
    Location = [string]$printer.Location; Comment = [string]$printer.Comment; DriverInf = $inf; Host = $address
    PortNumber = [int]$port.PortNumber; Protocol = [int]$port.Protocol; Queue = [string]$port.LprQueueName
    ByteCounting = [bool]$port.LprByteCounting; SNMPEnabled = [bool]$port.SNMPEnabled
    SNMPCommunity = [string]$port.SNMPCommunity; SNMPIndex = [int]$port.SNMPIndex; Ticket = $ticket
  }
})
'JSON ' + (ConvertTo-Json -InputObject ([ordered]@{ Devices = $devices; Printers = $printers }) -Depth 4 -Compress)
)ps";

namespace {

// The strings in these tables are the JSON keys and have to match the names the script gives its
// properties.
constexpr base::Field<psDevice> kPsDevice[] = {
    base::F<&psDevice::Name>("Name"), base::F<&psDevice::HardwareID>("HardwareID"),
    base::F<&psDevice::Class>("Class"), base::F<&psDevice::Inf>("Inf")};
constexpr base::Field<psPrinter> kPsPrinter[] = {
    base::F<&psPrinter::Name>("Name"),
    base::F<&psPrinter::DriverName>("DriverName"),
    base::F<&psPrinter::PortName>("PortName"),
    base::F<&psPrinter::Location>("Location"),
    base::F<&psPrinter::Comment>("Comment"),
    base::F<&psPrinter::DriverInf>("DriverInf"),
    base::F<&psPrinter::Host>("Host"),
    base::F<&psPrinter::PortNumber>("PortNumber"),
    base::F<&psPrinter::Protocol>("Protocol"),
    base::F<&psPrinter::Queue>("Queue"),
    base::F<&psPrinter::ByteCounting>("ByteCounting"),
    base::F<&psPrinter::SNMPEnabled>("SNMPEnabled"),
    base::F<&psPrinter::SNMPCommunity>("SNMPCommunity"),
    base::F<&psPrinter::SNMPIndex>("SNMPIndex"),
    base::F<&psPrinter::Ticket>("Ticket")};
constexpr base::Field<psInventory> kPsInventory[] = {base::F<&psInventory::Devices>("Devices"),
                                                     base::F<&psInventory::Printers>("Printers")};

}  // namespace

QM_JSON_RECORD(psDevice, kPsDevice)
QM_JSON_RECORD(psPrinter, kPsPrinter)
QM_JSON_RECORD(psInventory, kPsInventory)

base::Result<psInventory> readInventoryReply(std::string_view output) {
  std::string line = winsys::ReplyLine(output, {"JSON "});
  if (line.empty()) return base::Fail("no reply from the collection script: {}", base::TrimSpace(output));
  // Skips the five characters of "JSON ".
  auto j = base::ParseJSON(std::string_view(line).substr(5));
  psInventory r;
  base::Status st = j ? FromJson(*j, r) : base::Status(base::Fail(j.error()));
  // Covers a value that is valid JSON but no object, should FromJson let it pass. `st` is only
  // good when parsing worked, so j can be dereferenced.
  if (st && !j->is_object()) st = base::Fail("json: expected an object");
  if (!st) return base::Fail(base::Errorf("reading the collection script's reply: {}", st.error()));
  return r;
}

namespace {

constexpr int64_t kMiB = 1 << 20;

// The published packages in the Windows INF folder: oem*.inf in name order (Windows matches the
// pattern without regard to case). A folder that cannot be listed has none.
std::vector<std::string> publishedPackages(win::Host& host) {
  std::vector<std::string> out;
  auto windows = host.system().SystemWindowsDirectory();
  if (!windows) return out;
  auto list = host.files().ListDirectory(win::PathJoin(*windows, "INF"));
  if (!list) return out;
  for (const auto& e : *list) {
    // Lower case serves the comparison only; the list keeps the name as the folder spells it.
    std::string lower = base::ToLowerASCII(e.name);
    if (!e.IsDirectory() && lower.starts_with("oem") && lower.ends_with(".inf")) out.push_back(e.name);
  }
  // Plain text order, so "oem10.inf" comes before "oem2.inf".
  std::sort(out.begin(), out.end());
  return out;
}

// The package's folder name inside the zip: "OEM12.INF" becomes "oem12". A name without the
// extension is only lowered.
std::string withoutInf(std::string_view published) {
  std::string lower = base::ToLowerASCII(published);
  if (lower.ends_with(".inf")) lower.resize(lower.size() - 4);
  return lower;
}

// The callback is optional; an empty one is skipped.
void report(const Progress& progress, const std::string& text) {
  if (progress) progress("Collecting drivers and printers: " + text);
}

}  // namespace

// Returns a one-line summary for display. The steps run in a fixed order: script, drivers,
// printers, manifest, close, upload. Printers need the packages recorded by the driver loop, and
// the manifest needs the results of both.
base::Result<std::string> collectInventory(const base::Context& ctx, const cloud::Client& client,
                                           const Progress& progress, const uploadapi::DeviceInfo& pc, win::Host& host,
                                           const collectOptions& opts) {
  win::Files& files = host.files();
  std::string work = workDir(host);
  if (auto st = win::CreateDirectories(files, work); !st) return base::Fail(st.error());

  Manifest m;
  m.Computer = pc.Computer;
  m.OS = pc.OS;
  m.Arch = "amd64";
  m.ClientVersion = pc.ClientVersion;
  m.CollectedAt = base::Time::NowUTC();

  report(progress, "listing devices and printers");
  // Runs before the zip is created, so a script that fails or gives no usable reply leaves no file
  // to remove.
  auto out = app::runPowerShell(ctx, kInventoryScript, opts.ScriptLimit, host);
  if (!out) return base::Fail(out.error());
  auto reply = readInventoryReply(*out);
  if (!reply) return base::Fail(reply.error());

  // The clock's tick count in the name keeps one run from meeting the zip of another.
  std::string zipPath = win::PathJoin(
      work, "inventory-" + std::to_string(base::Time::NowUTC().utc.time_since_epoch().count()) + ".zip");
  auto zw = ZipWriter::Create(files, zipPath, opts.Threads);
  if (!zw) return base::Fail(zw.error());
  // Nothing of the inventory stays on the PC, whichever way this ends.
  auto removeZip = base::ScopeExit([&] {
    // Destroys the writer first, because Windows does not normally delete a file that is still
    // open. The reference z is dead from here on.
    zw->reset();
    base::Ignore(files.DeleteFile(zipPath));  // nothing to do about a file that cannot go
  });
  ZipWriter& z = **zw;

  std::map<std::string, std::string> packageOfFolder;  // lower-case store folder -> published name
  std::vector<std::string> packages = publishedPackages(host);
  for (size_t i = 0; i < packages.size(); ++i) {
    const std::string& name = packages[i];
    // Cancellation is looked at once per package, since zipDir is not given the context.
    if (auto e = ctx.Err()) return base::Fail(*e);
    report(progress, "driver " + std::to_string(i + 1) + " of " + std::to_string(packages.size()));
    auto storeInf = winsys::DriverStoreINF(name, host);
    if (!storeInf) {
      m.Warnings.push_back(name + ": driver store folder not found: " + storeInf.error().Text());
      continue;
    }
    std::string folder(win::PathDir(*storeInf));
    std::string dir = "drivers/" + withoutInf(name);
    if (auto st = zipDir(z, folder, dir, files); !st) {
      // A cancel that came during the copy ends the run instead of being noted as a warning about
      // this driver.
      if (auto e = ctx.Err()) return base::Fail(*e);
      m.Warnings.push_back(name + ": copying " + folder + ": " + st.error().Text());
      continue;
    }
    // Recorded only after the copy succeeded, so a printer never points to a package that failed
    // to get into the zip.
    packageOfFolder[base::ToLowerASCII(folder)] = name;
    Driver d{.PublishedName = name, .Dir = dir, .Inf = std::string(win::PathBase(*storeInf))};
    for (const auto& dev : reply->Devices) {
      // Devices name their package by its published name, whose case may differ from the INF
      // folder's. Several devices can share one package, and a package without devices is still
      // listed.
      if (base::EqualFoldASCII(dev.Inf, name)) d.Devices.push_back({dev.Name, dev.HardwareID, dev.Class});
    }
    m.Drivers.push_back(std::move(d));
  }

  for (size_t i = 0; i < reply->Printers.size(); ++i) {
    const psPrinter& r = reply->Printers[i];
    Printer p;
    p.Name = r.Name;
    p.DriverName = r.DriverName;
    p.Location = r.Location;
    p.Comment = r.Comment;
    p.Port = {.Name = r.PortName,
              .Host = r.Host,
              .PortNumber = r.PortNumber,
              .Protocol = r.Protocol == 2 ? "lpr" : "raw",
              .Queue = r.Queue,
              .LprByteCounting = r.ByteCounting,
              .SNMPEnabled = r.SNMPEnabled,
              .SNMPCommunity = r.SNMPCommunity,
              .SNMPIndex = r.SNMPIndex};
    if (!r.DriverInf.empty()) {
      // Printer and package meet by driver store folder, compared in lower case because Windows
      // paths ignore case. A driver whose folder was not copied, such as one that comes with
      // Windows, finds no match and DriverPackage stays unset.
      auto it = packageOfFolder.find(base::ToLowerASCII(win::PathDir(r.DriverInf)));
      if (it != packageOfFolder.end()) p.DriverPackage = it->second;
    }
    // Checked before the ticket is added, so a refused printer leaves no stray entry in the zip.
    if (auto st = Validate(p); !st) {
      m.Warnings.push_back(st.error().Text());
      continue;
    }
    report(progress, "printer " + std::to_string(i + 1) + " of " + std::to_string(reply->Printers.size()));
    if (!r.Ticket.empty()) {
      // Numbered by position in the reply, not in the manifest, so gaps are normal: if the second
      // of three printers is refused, the entries are printers/0.xml and printers/2.xml.
      std::string entry = "printers/" + std::to_string(i) + ".xml";
      if (auto st = z.AddBytes(entry, r.Ticket); !st) return base::Fail(st.error());
      p.Settings = entry;
    } else {
      // The printer is kept all the same, with no Settings entry.
      m.Warnings.push_back("printer " + p.Name + ": Windows returned no preferences (print ticket)");
    }
    m.Printers.push_back(std::move(p));
  }

  // Written after both loops, so it holds every warning and names only entries already added.
  if (auto st = z.AddBytes("inventory.json", ManifestText(m)); !st) return base::Fail(st.error());
  // A zip's directory is written at its end, so the file has to be closed before its size is read
  // or it is uploaded.
  if (auto st = z.Close(); !st) return base::Fail(st.error());

  auto info = files.GetFileInfo(zipPath);
  if (!info) return base::Fail(info.error());
  // Whole mebibytes, rounded down: a zip of 1.9 MiB is reported as 1 MB and one under 1 MiB as 0
  // MB.
  int64_t mb = static_cast<int64_t>(info->size) / kMiB;
  report(progress, "uploading " + std::to_string(mb) + " MB");
  if (auto st = client.UploadInventory(ctx, zipPath, files); !st) return base::Fail(st.error());
  // Counts what the manifest holds, so skipped drivers and printers show up only among the
  // warnings.
  return std::to_string(m.Drivers.size()) + " drivers, " + std::to_string(m.Printers.size()) + " TCP/IP printers, " +
         std::to_string(mb) + " MB, " + std::to_string(m.Warnings.size()) + " warnings";
}

}  // namespace inventory
