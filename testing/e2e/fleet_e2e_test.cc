// The portal's fleet features end to end: the built program runs as the service "Quillmoor" on
// stand-in PCs with driver packages, devices and TCP/IP printers, against the fake portal.
//   - PC A is inventoried: its zip holds exactly its added packages' files, the print ticket and
//     the manifest; the summary reaches the local status.
//   - The portal assigns A's printer with its driver package to PC B, which installs both
//     (pnputil adds the package; printer, port and preferences appear in B's state) and reports;
//     B's own inventory then shows them.
//   - A device without a driver is reported, its approved driver suggested, asked for over the
//     local pipe by a standard user, assigned and installed; the device is no longer missing.
//   - Diagnostics read a log tail, a folder listing, pnputil's device list and a registry key,
//     and refuse what lies outside their folders and keys with the exact texts.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "platform/standin/fleet.h"
#include "platform/win/registry.h"
#include "testing/e2e/servicepc.h"
#include "testing/fakeportal/fakeportal.h"

namespace {

using namespace std::chrono_literals;
using e2e::kData;
using e2e::waitFor;
using Entries = std::vector<std::pair<std::string, std::string>>;

constexpr char kNicInf[] =
    "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=Net\r\nProvider=%Intel%\r\nDriverVer=03/14/2025,2.1.4.3\r\n\r\n"
    "[Manufacturer]\r\n%Intel%=Intel,NTamd64\r\n\r\n[Intel.NTamd64]\r\n"
    "\"Intel(R) Ethernet Controller I225-V\"=Install, PCI\\VEN_8086&DEV_15F3\r\n\r\n"
    "[Install]\r\nCopyFiles=Files\r\n\r\n[Strings]\r\nIntel=\"Intel\"\r\n";
constexpr char kPrinterInf[] =
    "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=Printer\r\nProvider=\"Acme\"\r\nDriverVer=06/01/2025,9.0.0.12\r\n\r\n"
    "[Manufacturer]\r\n\"Acme\"=Acme,NTamd64\r\n\r\n[Acme.NTamd64]\r\n"
    "\"Acme LaserJet 9000 PCL6\"=Install, ACME_LJ9000_PCL6\r\n\r\n[Install]\r\nCopyFiles=Files\r\n";
constexpr char kBluetoothInf[] =
    "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=Bluetooth\r\nProvider=%Mfg%\r\nDriverVer=05/04/2026,12.0.1.940\r\n\r\n"
    "[Manufacturer]\r\n%Mfg%=Models,NTamd64\r\n\r\n[Models.NTamd64]\r\n"
    "\"Broadcom Bluetooth adapter\"=Install, USB\\VID_0A5C&PID_21E8\r\n\r\n[Install]\r\nCopyFiles=Files\r\n\r\n"
    "[Strings]\r\nMfg=\"Broadcom\"\r\n";
constexpr char kTicket[] =
    "<?xml version=\"1.0\"?>\r\n<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" version=\"1\">"
    "<psf:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><psf:Option name=\"psk:TwoSidedLongEdge\"/></psf:Feature>"
    "</psf:PrintTicket>\r\n";
constexpr char kNicInstance[] = "PCI\\VEN_8086&DEV_15F3&SUBSYS_00008086&REV_03\\3&11583659&0&C8";
constexpr char kBtInstance[] = "USB\\VID_0A5C&PID_21E8\\5C93A2FF13B1";
constexpr char kFolders[] =
    "Windows\\Panther, Windows\\INF, Windows\\Logs, Windows\\Setup, Windows\\System32\\Sysprep\\Panther, "
    "Windows\\System32\\LogFiles\\Setupcln, Windows\\debug, ProgramData\\ferrowick\\logs, Drivers";
constexpr char kKeys[] =
    "SYSTEM\\Setup, SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion, SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup, "
    "SYSTEM\\CurrentControlSet\\Control\\Class, SYSTEM\\CurrentControlSet\\Services, SYSTEM\\DriverDatabase\\DriverPackages, "
    "SOFTWARE\\Policies\\Microsoft\\Windows\\DeviceInstall, SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DriverSearching";

// Printable file contents of n bytes (the stand-in's description holds package files as text).
std::string bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(' ' + (seed + i * 7 + (i >> 5)) % 95);
  return s;
}

std::vector<std::string> names(const Entries& e) {
  std::vector<std::string> out;
  for (const auto& [n, d] : e) out.push_back(n);
  return out;
}
std::string entry(const Entries& e, const std::string& name) {
  for (const auto& [n, d] : e) {
    if (n == name) return d;
  }
  ADD_FAILURE() << "no entry " << name;
  return "";
}
// The entries below a prefix, with the prefix removed: a package as the portal serves it.
Entries below(const Entries& e, const std::string& prefix) {
  Entries out;
  for (const auto& [n, d] : e) {
    if (n.starts_with(prefix)) out.emplace_back(n.substr(prefix.size()), d);
  }
  return out;
}

class FleetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = e2e::QuillmoorExe();
    if (exe_.empty()) GTEST_SKIP() << "quillmoor is not built";
    auto portal = fakeportal::Portal::Start({});
    ASSERT_TRUE(portal) << portal.error();
    portal_ = std::move(*portal);
  }
  void TearDown() override {
    pcs_.clear();  // the services stop before the portal does
    if (portal_) portal_->Stop();
  }

  // A PC named `name` without disks, whose agent neither backs up nor collects by itself: the
  // portal asks for everything here.
  e2e::ServicePC& newPC(const std::string& name) {
    auto& p = pcs_.emplace_back(std::make_unique<e2e::ServicePC>());
    p->host = std::make_unique<testhost::TempHost>(base::Json{
        {"computerName", name},
        {"hostName", name},
        {"environment", {{"QUILLMOOR_PORTAL_URL", portal_->URL()}, {"QUILLMOOR_PORTAL_PIN", portal_->Pin()}}}});
    p->host->Write(std::string(kData) + "state.json", R"({"initialDone":true,"collected":true})");
    return *p;
  }
  // Starts the service and waits for the PC's registration: its device record at the portal.
  fakeportal::Device run(e2e::ServicePC& pc, const std::string& name) {
    pc.install(exe_);
    pc.start();
    fakeportal::Device dev;
    EXPECT_TRUE(waitFor(
        [&] {
          for (const auto& d : portal_->Devices()) {
            if (d.Registration.Info.Computer == name) dev = d;
          }
          return !dev.Token.empty();
        },
        30s))
        << pc.output();
    return dev;
  }
  // The next inventory of a device, after `before` of its uploads.
  Entries inventory(e2e::ServicePC& pc, const fakeportal::Device& d, size_t before = 0) {
    std::string zip;
    EXPECT_TRUE(waitFor(
        [&] {
          size_t n = 0;
          for (const auto& u : portal_->InventoryUploads()) {
            if (u.Device == d.ID && n++ == before) zip = u.Zip;
          }
          return !zip.empty();
        },
        60s))
        << pc.output();
    auto e = fakeportal::ZipEntries(zip);
    EXPECT_TRUE(e) << (e ? "" : e.error().Text());
    return e ? *e : Entries{};
  }
  uploadapi::AssignmentResult assignmentResult(e2e::ServicePC& pc, const std::string& id) {
    uploadapi::AssignmentResult r;
    EXPECT_TRUE(waitFor(
        [&] {
          auto all = portal_->AssignmentReports();
          if (auto it = all.find(id); it != all.end()) r = it->second;
          return all.contains(id);
        },
        60s))
        << pc.output();
    return r;
  }
  base::Json manifest(const Entries& e) {
    auto j = base::ParseJSON(entry(e, "inventory.json"));
    EXPECT_TRUE(j);
    return j ? *j : base::Json::object();
  }

  std::string exe_;
  std::unique_ptr<fakeportal::Portal> portal_;
  std::vector<std::unique_ptr<e2e::ServicePC>> pcs_;
};

TEST_F(FleetE2E, InventoryOfOnePCDeployedToAnother) {
  // PC A: a network card's package with the device bound to it, a printer driver's package, a
  // TCP/IP printer with saved preferences, and a printer on a local port (not collected).
  e2e::ServicePC& a = newPC("PC-A");
  const Entries nic{{"e2f.cat", bytes(700, 'c')}, {"e2f.inf", kNicInf}, {"e2f.sys", bytes(40000, 's')},
                    {"x64/e2fmsg.dll", bytes(5000, 'm')}};
  const Entries lj{{"acmelj.dll", bytes(90000, 'd')}, {"acmelj.gpd", "*GPDFileVersion: \"1.0\"\r\n"}, {"acmelj.inf", kPrinterInf}};
  a.host->AddDriverPackage("oem3.inf", "e2f.inf", {nic.begin(), nic.end()}, {"PCI\\VEN_8086&DEV_15F3"});
  a.host->AddDriverPackage("oem7.inf", "acmelj.inf", {lj.begin(), lj.end()}, {}, {"Acme LaserJet 9000 PCL6"});
  a.host->AddDevice(kNicInstance, "Intel(R) Ethernet Controller I225-V", "Net",
                    {"PCI\\VEN_8086&DEV_15F3&SUBSYS_00008086&REV_03", "PCI\\VEN_8086&DEV_15F3"}, {"PCI\\CC_020000"}, "oem3.inf");
  a.host->AddPrinter("Microsoft Print to PDF", "Microsoft Print To PDF",
                     {{"name", "PORTPROMPT:"}, {"class", "MSFT_LocalPrinterPort"}}, {{"ticket", "<pdf/>"}},
                     "C:\\Windows\\INF\\ntprint.inf");
  a.host->AddPrinter("Front desk", "Acme LaserJet 9000 PCL6",
                     {{"name", "IP_10.0.0.7"}, {"hostAddress", "10.0.0.7"}, {"portNumber", 9100}},
                     {{"location", "Reception"}, {"comment", "Colour, duplex"}, {"ticket", kTicket}}, "oem7.inf");
  fakeportal::Device devA = run(a, "PC-A");
  ASSERT_FALSE(devA.Token.empty());

  portal_->QueueCommand({.ID = "inv-a", .Type = "inventory"}, devA.Token);
  Entries zipA = inventory(a, devA);
  std::vector<std::string> expected;
  for (const auto& [n, d] : nic) expected.push_back("drivers/oem3/" + n);
  for (const auto& [n, d] : lj) expected.push_back("drivers/oem7/" + n);
  expected.push_back("printers/0.xml");
  expected.push_back("inventory.json");
  EXPECT_EQ(names(zipA), expected);
  for (const auto& [n, d] : nic) EXPECT_TRUE(entry(zipA, "drivers/oem3/" + n) == d) << n;
  for (const auto& [n, d] : lj) EXPECT_TRUE(entry(zipA, "drivers/oem7/" + n) == d) << n;
  EXPECT_EQ(entry(zipA, "printers/0.xml"), kTicket);

  base::Json m = manifest(zipA);
  EXPECT_EQ(m["computer"], "PC-A");
  EXPECT_EQ(m["os"], devA.Registration.Info.OS);  // the service's device record
  EXPECT_FALSE(devA.Registration.Info.OS.empty());
  EXPECT_EQ(m["arch"], "amd64");
  EXPECT_EQ(m["clientVersion"], "0.16.2");
  EXPECT_FALSE(m.contains("warnings")) << m.dump();
  EXPECT_EQ(m["drivers"], base::Json::parse(R"([
    {"publishedName":"oem3.inf","dir":"drivers/oem3","inf":"e2f.inf",
     "devices":[{"name":"Intel(R) Ethernet Controller I225-V","hardwareId":"PCI\\VEN_8086&DEV_15F3&SUBSYS_00008086&REV_03","class":"NET"}]},
    {"publishedName":"oem7.inf","dir":"drivers/oem7","inf":"acmelj.inf"}])"))
      << m.dump(2);
  EXPECT_EQ(m["printers"], base::Json::parse(R"([
    {"name":"Front desk","driverName":"Acme LaserJet 9000 PCL6","driverPackage":"oem7.inf",
     "port":{"name":"IP_10.0.0.7","host":"10.0.0.7","portNumber":9100,"protocol":"raw"},
     "location":"Reception","comment":"Colour, duplex","settings":"printers/0.xml"}])"))
      << m.dump(2);
  // The summary, in the local status and the log; nothing of the zip stays on the PC.
  const std::string summary = "2 drivers, 1 TCP/IP printers, 0 MB, 0 warnings";
  ASSERT_TRUE(waitFor([&] { auto s = a.ask("status"); return s && s->Status.Gathered == summary; }, 10s)) << a.output();
  EXPECT_NE(a.log().find("drivers and printers uploaded: " + std::string(summary)), std::string::npos) << a.log();

  // The portal assigns A's printer with its driver package, and its preferences, to PC B.
  e2e::ServicePC& b = newPC("PC-B");
  fakeportal::Device devB = run(b, "PC-B");
  ASSERT_FALSE(devB.Token.empty());
  auto zip = fakeportal::MakeZip(below(zipA, "drivers/oem7/"));
  ASSERT_TRUE(zip) << zip.error();
  uploadapi::DriverDownload pkg =
      portal_->ServeDriver({.ID = "pkg-acme-lj", .Name = "Acme LaserJet 9000", .Inf = "acmelj.inf", .Zip = *zip});
  uploadapi::Printer printer;
  ASSERT_TRUE(uploadapi::Decode(m["printers"][0].dump(), printer));
  std::string settings = portal_->ServeSettings("front-desk", entry(zipA, "printers/0.xml"));
  portal_->Assign({.ID = "as-front-desk", .Kind = "printer", .Driver = pkg, .Printer = printer, .SettingsURL = settings},
                  devB.Token);
  uploadapi::AssignmentResult r = assignmentResult(b, "as-front-desk");
  EXPECT_TRUE(r.OK) << r.Message << "\n" << b.output();
  EXPECT_TRUE(r.Message.starts_with("Driver Acme LaserJet 9000 ")) << r.Message;
  EXPECT_NE(r.Message.find("\nPrinter Front desk installed (10.0.0.7:9100): added printer driver Acme LaserJet 9000 PCL6; "
                           "added port IP_10.0.0.7; added printer Front desk"),
            std::string::npos)
      << r.Message;
  EXPECT_TRUE(r.Message.ends_with("; preferences restored")) << r.Message;
  EXPECT_EQ(portal_->Downloads(pkg.URL), 1);
  EXPECT_EQ(portal_->Downloads(settings), 1);
  EXPECT_NE(b.log().find("installed printer Front desk: "), std::string::npos) << b.log();
  EXPECT_EQ(portal_->AssignmentReports().size(), 1u);  // reported once

  // B's state: the package in its driver store, the printer driver, port, printer and ticket.
  standin::FleetDescription fb = standin::ReadFleet(b.host->host());
  ASSERT_EQ(fb.driverPackages.size(), 1u);
  const standin::DriverPackageDescription& added = fb.driverPackages[0];
  EXPECT_EQ(added.inf, "acmelj.inf");
  EXPECT_TRUE(added.publishedName.starts_with("oem") && added.publishedName.ends_with(".inf")) << added.publishedName;
  EXPECT_TRUE(std::any_of(fb.printerDrivers.begin(), fb.printerDrivers.end(),
                          [](const auto& d) { return d.first == "Acme LaserJet 9000 PCL6"; }));
  ASSERT_EQ(fb.printerPorts.size(), 1u);
  EXPECT_EQ(fb.printerPorts[0].name, "IP_10.0.0.7");
  EXPECT_EQ(fb.printerPorts[0].hostAddress, "10.0.0.7");
  EXPECT_EQ(fb.printerPorts[0].portNumber, 9100u);
  EXPECT_EQ(fb.printerPorts[0].protocol, "raw");
  ASSERT_EQ(fb.printers.size(), 1u);
  EXPECT_EQ(fb.printers[0].name, "Front desk");
  EXPECT_EQ(fb.printers[0].driver, "Acme LaserJet 9000 PCL6");
  EXPECT_EQ(fb.printers[0].port, "IP_10.0.0.7");
  EXPECT_EQ(fb.printers[0].location, "Reception");
  EXPECT_EQ(fb.printers[0].comment, "Colour, duplex");
  EXPECT_EQ(fb.printers[0].ticket, kTicket);
  // Nothing of the deployment stays in the work folder.
  std::error_code ec;
  auto left = std::filesystem::directory_iterator(b.host->Path(std::string(kData) + "work"), ec);
  EXPECT_TRUE(ec || left == std::filesystem::directory_iterator()) << "the work folder is not empty";

  // B's own inventory shows what was deployed, the same files as on A.
  portal_->QueueCommand({.ID = "inv-b", .Type = "inventory"}, devB.Token);
  Entries zipB = inventory(b, devB);
  std::string dir = "drivers/" + added.publishedName.substr(0, added.publishedName.size() - 4) + "/";
  expected.clear();
  for (const auto& [n, d] : lj) expected.push_back(dir + n);
  expected.push_back("printers/0.xml");
  expected.push_back("inventory.json");
  EXPECT_EQ(names(zipB), expected);
  for (const auto& [n, d] : lj) EXPECT_TRUE(entry(zipB, dir + n) == d) << n;
  EXPECT_EQ(entry(zipB, "printers/0.xml"), kTicket);
  base::Json mb = manifest(zipB);
  EXPECT_EQ(mb["computer"], "PC-B");
  ASSERT_EQ(mb["printers"].size(), 1u) << mb.dump(2);
  EXPECT_EQ(mb["printers"][0]["driverPackage"], added.publishedName);
  EXPECT_EQ(mb["printers"][0]["port"], m["printers"][0]["port"]);
  ASSERT_EQ(mb["drivers"].size(), 1u) << mb.dump(2);
  EXPECT_EQ(mb["drivers"][0]["inf"], "acmelj.inf");
}

TEST_F(FleetE2E, ADeviceWithoutADriverGetsItsApprovedDriverAskedForOverThePipe) {
  e2e::ServicePC& pc = newPC("PC-C");
  // The adapter has no driver (problem 28); so has a sensor for which nothing is approved.
  pc.host->AddDevice(kBtInstance, "Bluetooth adapter", "Bluetooth", {"USB\\VID_0A5C&PID_21E8&REV_0112", "USB\\VID_0A5C&PID_21E8"},
                     {"USB\\Class_E0&SubClass_01", "USB\\Class_E0"});
  pc.host->AddDevice("ACPI\\QMS0001\\0", "Ambient light sensor", "Sensor", {"ACPI\\QMS0001"});
  auto zip = fakeportal::MakeZip({{"bcbt.inf", kBluetoothInf}, {"bcbt.sys", bytes(30000, 'b')}});
  ASSERT_TRUE(zip) << zip.error();
  portal_->ApproveDriver("usb\\vid_0a5c&pid_21e8", {.ID = "pkg-bt", .Name = "Broadcom Bluetooth", .Inf = "bcbt.inf",
                                                    .Version = "12.0.1.940", .Provider = "Broadcom", .Zip = *zip});
  fakeportal::Device dev = run(pc, "PC-C");
  ASSERT_FALSE(dev.Token.empty());

  // The first check reports both devices with every identifier a driver could match.
  ASSERT_TRUE(waitFor([&] { return !portal_->MissingReports().empty(); }, 30s)) << pc.output();
  auto report = portal_->MissingReports().front();
  ASSERT_EQ(report.Devices.size(), 2u);
  const uploadapi::MissingDevice* bt = nullptr;
  for (const auto& d : report.Devices) {
    if (d.InstanceID == kBtInstance) bt = &d;
  }
  ASSERT_NE(bt, nullptr);
  EXPECT_EQ(*bt, (uploadapi::MissingDevice{.InstanceID = kBtInstance, .Name = "Bluetooth adapter", .Class = "Bluetooth",
                                            .HardwareIDs = {"USB\\VID_0A5C&PID_21E8&REV_0112", "USB\\VID_0A5C&PID_21E8",
                                                            "USB\\Class_E0&SubClass_01", "USB\\Class_E0"}}));
  // The approved driver is offered to the PC's user.
  std::vector<uploadapi::DriverSuggestion> offered;
  ASSERT_TRUE(waitFor([&] {
    auto s = pc.ask("status");
    if (s) offered = s->Status.Suggestions;
    return !offered.empty();
  }, 10s)) << pc.output();
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0], (uploadapi::DriverSuggestion{.InstanceID = kBtInstance, .DeviceName = "Bluetooth adapter",
                                                     .PackageID = "pkg-bt", .PackageName = "Broadcom Bluetooth",
                                                     .Version = "12.0.1.940", .Provider = "Broadcom"}));

  // A standard user asks for it over the pipe; a package that is not offered is refused.
  auto no = pc.askAsUser({"install-driver", kBtInstance, "pkg-other"});
  ASSERT_TRUE(no) << no.error();
  EXPECT_EQ(no->Error, "that driver is not offered for this PC (any more)");
  EXPECT_TRUE(portal_->InstallRequests().empty());
  auto yes = pc.askAsUser({"install-driver", kBtInstance, "pkg-bt"});
  ASSERT_TRUE(yes) << yes.error();
  EXPECT_EQ(yes->Error, "");
  ASSERT_EQ(yes->Status.Suggestions.size(), 1u);
  EXPECT_TRUE(yes->Status.Suggestions[0].Pending);
  ASSERT_EQ(portal_->InstallRequests().size(), 1u);
  uploadapi::InstallRequest asked = portal_->InstallRequests()[0];
  EXPECT_EQ(asked.InstanceID, kBtInstance);
  EXPECT_EQ(asked.PackageID, "pkg-bt");
  if (::getuid() == 0) {
    EXPECT_EQ(asked.User, "PC-C\\nobody");
  }

  // The portal's assignment installs it: pnputil adds the package and binds the device.
  uploadapi::AssignmentResult r = assignmentResult(pc, "install-1");
  EXPECT_TRUE(r.OK) << r.Message << "\n" << pc.output();
  EXPECT_TRUE(r.Message.starts_with("Driver Broadcom Bluetooth installed.\n")) << r.Message;
  standin::FleetDescription f = standin::ReadFleet(pc.host->host());
  ASSERT_EQ(f.driverPackages.size(), 1u);
  EXPECT_EQ(f.driverPackages[0].inf, "bcbt.inf");
  for (const auto& d : f.devices) {
    if (d.instanceId == kBtInstance) {
      EXPECT_EQ(d.problem, 0u);
      EXPECT_EQ(d.inf, f.driverPackages[0].publishedName);
    }
  }
  // The check after the installation no longer reports the adapter, and nothing is offered.
  ASSERT_TRUE(waitFor([&] {
    auto all = portal_->MissingReports();
    return all.size() >= 2 && all.back().Devices.size() == 1;
  }, 30s)) << pc.output();
  EXPECT_EQ(portal_->MissingReports().back().Devices[0].InstanceID, "ACPI\\QMS0001\\0");
  ASSERT_TRUE(waitFor([&] { auto s = pc.ask("status"); return s && s->Status.Suggestions.empty(); }, 10s));
  // The package was downloaded once (served again here only to learn its path).
  EXPECT_EQ(portal_->Downloads(portal_->ServeDriver({.ID = "pkg-bt", .Zip = *zip}).URL), 1);
}

TEST_F(FleetE2E, DiagnosticsReadTheirFoldersAndKeysAndNothingElse) {
  e2e::ServicePC& pc = newPC("PC-D");
  pc.host->AddDriverPackage("oem3.inf", "e2f.inf", {{"e2f.inf", kNicInf}}, {"PCI\\VEN_8086&DEV_15F3"});
  pc.host->AddDevice(kNicInstance, "Intel(R) Ethernet Controller I225-V", "Net", {"PCI\\VEN_8086&DEV_15F3"}, {}, "oem3.inf");
  pc.host->AddDevice(kBtInstance, "Bluetooth adapter", "Bluetooth", {"USB\\VID_0A5C&PID_21E8"});
  // A setup log, a folder two levels deep, a secret outside the folders and a link to it.
  // Lines of an even length, so that a tail of whole lines starts at an even offset (a tail
  // always does, for UTF-16).
  std::vector<std::string> lines;
  for (int i = 1; i <= 40; ++i) {
    lines.push_back(fmt::format("2026-12-31 10:00:{:02}, {}  [setup] step {:03}\r\n", i, i % 9 == 0 ? "Error" : "Info ", i));
  }
  std::string logText;
  for (const auto& l : lines) logText += l;
  pc.host->Write("drives/c/Windows/Panther/setupact.log", logText);
  pc.host->Write("drives/c/Drivers/readme.txt", "12345");
  pc.host->Write("drives/c/Drivers/nic/e2f.inf", "abc");
  pc.host->Write("drives/c/Drivers/nic/x64/e2f.sys", "deep");
  pc.host->Write("drives/c/Users/Public/secret.txt", "top secret");
  std::filesystem::create_directories(pc.host->Path("drives/c/Windows/Logs"));
  std::filesystem::create_directory_symlink("../../Users/Public", pc.host->Path("drives/c/Windows/Logs/public"));
  // A registry key with values and two levels of subkeys.
  {
    win::Registry& reg = pc.host->host().registry();
    auto set = [&](const std::string& key, const std::string& name, uint32_t v) {
      auto k = reg.CreateKey(win::HKEY_LOCAL_MACHINE, key, win::KEY_ALL_ACCESS);
      ASSERT_TRUE(k) << k.error();
      win::KeyHandle kh(&reg, *k);
      ASSERT_TRUE(win::SetDWORDValue(reg, *k, name, v));
    };
    set("SOFTWARE\\Policies\\Microsoft\\Windows\\DeviceInstall", "AllowAdminInstall", 1);
    set("SOFTWARE\\Policies\\Microsoft\\Windows\\DeviceInstall\\Restrictions", "DenyRemovableDevices", 0);
    set("SOFTWARE\\Policies\\Microsoft\\Windows\\DeviceInstall\\Restrictions", "DenyDeviceIDs", 10);
    set("SOFTWARE\\Policies\\Microsoft\\Windows\\DeviceInstall\\Restrictions\\DenyDeviceIDs", "1", 7);
  }
  fakeportal::Device dev = run(pc, "PC-D");
  ASSERT_FALSE(dev.Token.empty());

  // The last three lines of the log, and its errors in any case.
  std::string tail3 = lines[37] + lines[38] + lines[39];
  ASSERT_EQ((logText.size() - tail3.size()) % 2, 0u);
  std::string errors;
  for (int i = 9; i <= 40; i += 9) errors += fmt::format("2026-12-31 10:00:{:02}, Error  [setup] step {:03}\n", i, i);
  auto lf = [](std::string s) { return std::regex_replace(s, std::regex("\r\n"), "\n"); };

  struct ask {
    uploadapi::Diagnostic d;
    bool ok;
    std::string output;  // exact; empty: checked below
  };
  std::vector<ask> asks{
      {{.ID = "tail", .Kind = "file", .Path = "%SystemRoot%\\Panther\\setupact.log", .Tail = static_cast<int64_t>(tail3.size())},
       true, fmt::format("(last {} of {} bytes)\n", tail3.size(), logText.size()) + lf(tail3)},
      {{.ID = "errors", .Kind = "file", .Path = "C:/Windows/Panther/setupact.log", .Pattern = "ERROR"}, true, errors},
      {{.ID = "list", .Kind = "list", .Path = "c:\\drivers"}, true, ""},
      {{.ID = "devices", .Kind = "devices"}, true, ""},
      {{.ID = "problems", .Kind = "devices", .Path = "Problem"}, true, ""},
      {{.ID = "registry", .Kind = "registry", .Path = "HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\\\DeviceInstall"}, true,
       "[HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\DeviceInstall]\n"
       "  AllowAdminInstall = 1 (0x1)\n"
       "[HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\DeviceInstall\\Restrictions]\n"
       "  DenyDeviceIDs = 10 (0xa)\n"
       "  DenyRemovableDevices = 0 (0x0)\n"
       "  subkeys: DenyDeviceIDs\n"},
      // Refused before anything is opened, with the exact texts.
      {{.ID = "outside", .Kind = "file", .Path = "C:\\Users\\Public\\secret.txt"}, false,
       std::string("C:\\Users\\Public\\secret.txt is not in a folder diagnostics may read (") + kFolders + ")"},
      {{.ID = "dotdot", .Kind = "list", .Path = "C:\\Windows\\Logs\\..\\..\\Users"}, false, "\"..\" is not allowed"},
      {{.ID = "drive", .Kind = "file", .Path = "D:\\Drivers\\x.txt"}, false, "only the system drive (C:) can be read"},
      {{.ID = "unc", .Kind = "list", .Path = "\\\\server\\share\\Drivers"}, false, "network and device paths are not allowed"},
      {{.ID = "hkcu", .Kind = "registry", .Path = "HKCU\\Software"}, false,
       std::string("HKLM\\HKCU\\Software is not a key diagnostics may read (") + kKeys + ")"},
      {{.ID = "kind", .Kind = "shell", .Path = "C:\\Windows\\Logs"}, false, "unknown diagnostic \"shell\""},
      // A link inside an allowed folder that leads out: a file below it is refused, and a listing
      // of it says so in place of its entries.
      {{.ID = "link", .Kind = "file", .Path = "C:\\Windows\\Logs\\public\\secret.txt"}, false,
       "C:\\Windows\\Logs\\public leads outside the folders diagnostics may read"},
      {{.ID = "linklist", .Kind = "list", .Path = "C:\\Windows\\Logs\\public"}, true,
       "C:\\Windows\\Logs\\public: C:\\Windows\\Logs\\public leads outside the folders diagnostics may read\n"},
  };
  for (const auto& a : asks) portal_->AskDiagnostic(a.d, dev.Token);
  ASSERT_TRUE(waitFor([&] { return portal_->DiagnosticReports().size() == asks.size(); }, 60s)) << pc.output();
  auto got = portal_->DiagnosticReports();
  for (const auto& a : asks) {
    const uploadapi::DiagnosticResult& r = got[a.d.ID];
    EXPECT_EQ(r.OK, a.ok) << a.d.ID << ": " << r.Output;
    EXPECT_FALSE(r.Truncated) << a.d.ID;
    EXPECT_EQ(r.Output.find("top secret"), std::string::npos) << a.d.ID;
    if (!a.output.empty()) {
      EXPECT_EQ(r.Output, a.output) << a.d.ID;
    }
  }

  // The listing: the folder's entries and its subfolders', the second level named, not entered.
  std::map<std::string, int64_t> listed;
  std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)  ( {0,11}\d+)  (.+))");
  std::string text = got["list"].Output;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    std::string l = text.substr(at, nl - at);
    std::smatch mt;
    EXPECT_TRUE(std::regex_match(l, mt, line)) << l;
    if (mt.size() == 4) listed[mt[3]] = std::stoll(mt[2]);
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  EXPECT_EQ(listed.size(), 4u) << text;
  EXPECT_EQ(listed["readme.txt"], 5);
  EXPECT_TRUE(listed.contains("nic\\")) << text;
  EXPECT_EQ(listed["nic\\e2f.inf"], 3);
  EXPECT_TRUE(listed.contains("nic\\x64\\")) << text;
  EXPECT_FALSE(listed.contains("nic\\x64\\e2f.sys")) << text;

  // pnputil's device list names both devices and the driver of the bound one; the problem list
  // only the one without a driver.
  std::string all = got["devices"].Output, problems = got["problems"].Output;
  EXPECT_NE(all.find(kNicInstance), std::string::npos) << all;
  EXPECT_NE(all.find(kBtInstance), std::string::npos) << all;
  EXPECT_NE(all.find("oem3.inf"), std::string::npos) << all;
  EXPECT_NE(problems.find(kBtInstance), std::string::npos) << problems;
  EXPECT_EQ(problems.find(kNicInstance), std::string::npos) << problems;
}

}  // namespace
