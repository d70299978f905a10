// The stand-in PC's drivers, devices and printers: host.json's members, the live state, the
// scripts that read and change it, and pnputil.
#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "platform/standin/fleet.h"
#include "platform/standin/tools.h"
#include "testing/testhost/testhost.h"

namespace standin {
namespace {

// The path is relative to the host's folder, where drive C: lives under drives/c. It ends in a
// slash so that a package's storeFolder can be appended directly. The Windows spelling of the same
// place is C:\Windows\System32\DriverStore\FileRepository.
constexpr std::string_view kStore = "drives/c/Windows/System32/DriverStore/FileRepository/";

// Runs a script of the program's with the stand-in's powershell.exe, with `env` added to the
// host's environment.
win::ProcessOutput RunScript(Host& host, std::string_view name, const std::vector<std::string>& env = {}) {
  // The text holds a first line naming the script and a two-line preamble, with no body. What
  // comes back therefore depends on the name in that first line, and a changed prefix would no
  // longer select the script.
  std::string script = "# quillmoor: " + std::string(name) +
                       "\r\n$ErrorActionPreference = 'Stop'\r\n[Console]::OutputEncoding = [System.Text.Encoding]::UTF8\r\n";
  std::string bytes;
  // PowerShell's -EncodedCommand takes Base64 of UTF-16 little-endian text, so the low byte of a
  // unit goes first: '#' (0x23) becomes the bytes 23 00.
  for (char16_t c : base::ToUTF16(script)) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  win::ProcessSpec spec;
  spec.program = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  spec.args = {"-NoProfile", "-EncodedCommand", base::Base64(bytes)};
  // Scripts get their parameters as QX_ variables in the environment, because the command line
  // carries nothing but the encoded script. The host's own variables come first and the additions
  // after them.
  auto all = host.system().Environ();
  all.insert(all.end(), env.begin(), env.end());
  spec.env = all;
  win::ProcessOutput out;
  // A true result means the process could be run, not that it succeeded: callers that provoke an
  // error get exit code 1 through here and check it themselves.
  EXPECT_TRUE(host.processes().Run(base::Background(), spec, out));
  return out;
}

win::ProcessOutput Pnputil(Host& host, std::vector<std::string> args) {
  win::ProcessSpec spec;
  spec.program = "C:\\Windows\\System32\\pnputil.exe";
  spec.args = std::move(args);
  win::ProcessOutput out;
  EXPECT_TRUE(host.processes().Run(base::Background(), spec, out));
  return out;
}

// The JSON of a "JSON " reply line.
base::Json Reply(const win::ProcessOutput& out) {
  // These checks are EXPECT rather than ASSERT because ASSERT can't be used in a function that
  // returns a value. A bad reply is thus reported here and the function still goes on to return
  // something.
  EXPECT_EQ(out.exit_code, 0u) << out.err;
  EXPECT_TRUE(out.out.starts_with("JSON ")) << out.out;
  EXPECT_TRUE(out.out.ends_with("\r\n")) << out.out;
  // substr throws when its start lies past the end, so the start is capped at the output's length:
  // an empty output gives substr(0) and a failed parse instead of an exception. TrimSpace takes
  // off the closing line break.
  auto j = base::ParseJSON(base::TrimSpace(std::string_view(out.out).substr(std::min<size_t>(5, out.out.size()))));
  EXPECT_TRUE(j) << out.out;
  // A reply that doesn't parse becomes a null value, so the caller's own comparison fails too
  // instead of dereferencing an empty result.
  return j ? *j : base::Json();
}

// Feeds ReadHostDescription one faulty description after another and compares the whole message,
// including the path to the member, such as driverPackages[0].hardwareIds[1]. Rewording a message
// or changing how a path is written means changing this table.
TEST(FleetDescription, BadMembersAreClearErrors) {
  // Wraps extra members in a package that already has a valid publishedName and inf, so the error
  // can come from the extra member alone. The text passed in has to begin with a comma.
  auto pkg = [](std::string members) {
    return R"({"driverPackages":[{"publishedName":"oem3.inf","inf":"net.inf")" + members + "}]}";
  };
  // A list with the one port IP_1, put in front of the printers cases so that a printer's port
  // resolves and the fault under test is the one reported. The case with IP_2 uses it to show a
  // port that isn't listed.
  auto port = R"("printerPorts":[{"name":"IP_1"}])";
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"driverPackages":{}})", "driverPackages: must be a list, not an object"},
      {R"({"driverPackages":[7]})", "driverPackages[0]: must be an object, not 7"},
      {R"({"driverPackages":[{"publishedName":"net.inf","inf":"net.inf"}]})",
       R"(driverPackages[0].publishedName: must be a published INF name such as "oem3.inf", not "net.inf")"},
      {R"({"driverPackages":[{"publishedName":"oem.inf"}]})",
       R"(driverPackages[0].publishedName: must be a published INF name such as "oem3.inf", not "oem.inf")"},
      {R"({"driverPackages":[{"publishedName":"oem3.inf"}]})", R"(driverPackages[0].inf: must be an INF file name, not "")"},
      {R"({"driverPackages":[{"publishedName":"oem3.inf","inf":"x\\net.inf"}]})",
       R"(driverPackages[0].inf: must be an INF file name, not "x\\net.inf")"},
      {pkg(R"(,"storeFolder":"a/b")"), R"(driverPackages[0].storeFolder: must be a folder name, not "a/b")"},
      {pkg(R"(,"hardwareIds":["PCI\\X",1])"), "driverPackages[0].hardwareIds[1]: must be a text, not 1"},
      {pkg(R"(,"printerDrivers":"HP")"), R"(driverPackages[0].printerDrivers: must be a list, not "HP")"},
      {pkg(R"(,"needsRestart":"yes")"), R"(driverPackages[0].needsRestart: must be true or false, not "yes")"},
      {pkg(R"(,"files":{"..\\x.sys":"MZ"})"), R"(driverPackages[0].files: "..\\x.sys" is not a path inside the package)"},
      {pkg(R"(,"files":{"C:x.sys":"MZ"})"), R"(driverPackages[0].files: "C:x.sys" is not a path inside the package)"},
      {pkg(R"(,"files":{"x.sys":5})"), "driverPackages[0].files.x.sys: must be a text, not 5"},
      {R"({"driverPackages":[{"publishedName":"oem3.inf","inf":"a.inf"},{"publishedName":"OEM3.inf","inf":"b.inf"}]})",
       R"(driverPackages[1].publishedName: "OEM3.inf" is published twice)"},
      {R"({"devices":[{"name":"x"}]})", "devices[0].instanceId: must name the device instance"},
      {R"({"devices":[{"instanceId":"PCI\\1","problem":100}]})",
       "devices[0].problem: must be a whole number from 0 to 99, not 100"},
      {R"({"devices":[{"instanceId":"PCI\\1","problem":28,"inf":"oem1.inf"}]})",
       "devices[0].inf: must be empty for a device without a driver (problem 28)"},
      {R"({"devices":[{"instanceId":"PCI\\1","compatibleIds":"PCI\\CC_02"}]})",
       R"(devices[0].compatibleIds: must be a list, not "PCI\\CC_02")"},
      {R"({"printerPorts":[{"hostAddress":"10.0.0.7"}]})", "printerPorts[0].name: must name the port"},
      {R"({"printerPorts":[{"name":"IP_1","protocol":"ipp"}]})", R"(printerPorts[0].protocol: must be "raw" or "lpr", not "ipp")"},
      {R"({"printerPorts":[{"name":"IP_1","portNumber":70000}]})",
       "printerPorts[0].portNumber: must be a whole number from 0 to 65535, not 70000"},
      {R"({"printerPorts":[{"name":"IP_1","class":""}]})",
       R"(printerPorts[0].class: must be a CIM class name such as "MSFT_TcpIpPrinterPort")"},
      {R"({"printerPorts":[{"name":"IP_1","snmpEnabled":1}]})", "printerPorts[0].snmpEnabled: must be true or false, not 1"},
      {"{" + std::string(port) + R"(,"printers":[{"name":"P","port":"IP_1"}]})", "printers[0].driver: must name the printer driver"},
      {"{" + std::string(port) + R"(,"printers":[{"driver":"D","port":"IP_1"}]})", "printers[0].name: must name the printer"},
      {"{" + std::string(port) + R"(,"printers":[{"name":"P","driver":"D","port":"IP_1","type":"Shared"}]})",
       R"(printers[0].type: must be "Local" or "Connection", not "Shared")"},
      {"{" + std::string(port) + R"(,"printers":[{"name":"P","driver":"D","port":"IP_2"}]})",
       R"(printers[0].port: "IP_2" is not a port of printerPorts)"},
      {"{" + std::string(port) + R"(,"printers":[{"name":"P","driver":"D","port":"IP_1","ticket":{}}]})",
       "printers[0].ticket: must be a text, not an object"},
      {R"({"printerDrivers":{"HP":5}})", "printerDrivers.HP: must be a text naming the driver's INF, not 5"},
      {R"({"printerDrivers":{"HP":"oem9.inf"}})",
       R"(printerDrivers.HP: "oem9.inf" is neither an INF's full path nor a package of driverPackages)"},
  };
  // A text that isn't JSON at all is a mistake in the table and ends the test, while a wrong
  // verdict of the reader is recorded and the loop goes on to the next case.
  for (const auto& c : cases) {
    auto doc = base::ParseJSON(c.text);
    ASSERT_TRUE(doc) << c.text;
    auto r = ReadHostDescription(*doc);
    // An accepted description has no error to read, so this case is reported and left before
    // r.error() is reached.
    if (r) {
      ADD_FAILURE() << "accepted: " << c.text;
      continue;
    }
    EXPECT_EQ(r.error().Text(), c.want) << c.text;
  }
  // What is left out takes its default; members are found without regard to case.
  auto ok = ReadHostDescription(*base::ParseJSON(
      R"({"DriverPackages":[{"publishedName":"oem3.inf","inf":"hp.inf","printerDrivers":["HP"]}],
          "printerPorts":[{"name":"LPT1:","class":"MSFT_LocalPrinterPort"}],
          "printers":[{"name":"P","driver":"HP","port":"lpt1:"}],"printerDrivers":{"HP":"oem3.inf"}})"));
  ASSERT_TRUE(ok) << ok.error();
  // The defaults checked from here on hold for a local port as well: LPT1: gets port number 9100
  // and protocol "raw" although its class is MSFT_LocalPrinterPort. The printer naming "lpt1:" was
  // accepted, so port names are matched without regard to case too.
  EXPECT_EQ(ok->fleet.driverPackages[0].provider, "Quillmoor Test");
  EXPECT_EQ(ok->fleet.printerPorts[0].portNumber, 9100u);
  EXPECT_EQ(ok->fleet.printerPorts[0].protocol, "raw");
  EXPECT_EQ(ok->fleet.printers[0].type, "Local");
}

// A PC with an Ethernet adapter on a package, a printer package, a device without a driver and
// three printers (one TCP/IP, one LPR, one shared from another PC) and a USB one.
class FleetTest : public ::testing::Test {
 protected:
  // Tests address these entries by position, so the order matters: driverPackages[0] is oem3.inf
  // and [1] is oem7.inf, and the printers are Front desk, Back office, Boss and Desk USB.
  // Published numbers 3 and 7 leave oem0.inf free for the pnputil tests.
  void SetUp() override {
    h_.AddDriverPackage("oem3.inf", "e2f68.inf", {{"e2f68.sys", "MZ-ethernet"}, {"x64/e2f68.dll", "MZ-helper"}},
                        {"PCI\\VEN_8086&DEV_15F3"});
    // Naming a printer driver here makes the package's INF one of class Printer, which the driver
    // listing and the INF checks rely on.
    h_.AddDriverPackage("oem7.inf", "hpcu255u.inf", {{"hpcu255u.gpd", "*GPD"}}, {}, {"HP Universal Printing PCL 6"});
    h_.AddDevice("PCI\\VEN_8086&DEV_15F3&SUBSYS_00008086\\3&11583659&0&FE", "Intel(R) Ethernet Controller I225-V", "Net",
                 {"PCI\\VEN_8086&DEV_15F3&SUBSYS_00008086", "PCI\\VEN_8086&DEV_15F3"}, {"PCI\\CC_020000"}, "oem3.inf");
    // This device runs on pci.inf, which is no published oem package. It lets the tests show that
    // the inventory leaves such a device out while pnputil still lists it.
    h_.AddDevice("ACPI\\PNP0A08\\0", "PCI Express Root Complex", "System", {"ACPI\\PNP0A08"}, {}, "pci.inf");
    // No INF is given, so the device has problem 28. Its last compatible ID, PCI\CC_0C80, is what
    // the "by a compatible ID" install matches.
    h_.AddDevice("PCI\\VEN_8086&DEV_A0E8&SUBSYS_00000000\\3&1", "", "", {"PCI\\VEN_8086&DEV_A0E8&SUBSYS_00000000", "PCI\\VEN_8086&DEV_A0E8"},
                 {"PCI\\VEN_8086&CC_0C8000", "PCI\\VEN_8086", "PCI\\CC_0C80"});
    h_.AddPrinter("Front desk", "HP Universal Printing PCL 6",
                  {{"name", "IP_10.0.0.7"}, {"hostAddress", "10.0.0.7"}, {"portNumber", 9100}, {"snmpEnabled", true},
                   {"snmpCommunity", "public"}, {"snmpIndex", 1}},
                  {{"location", "Hall"}, {"comment", "A4 & letter"}, {"ticket", "<psf:PrintTicket version='1'/>"}}, "oem7.inf");
    // The address is given as hostIp instead of hostAddress, and no INF is named for the driver,
    // which then resolves to C:\Windows\INF\ntprint.inf.
    h_.AddPrinter("Back office", "Generic / Text Only",
                  {{"name", "LPR_queue"}, {"hostIp", "10.0.0.9"}, {"protocol", "lpr"}, {"portNumber", 515}, {"queue", "lp1"},
                   {"byteCounting", true}});
    // Reuses the port of Front desk by name, so the four printers stand on three ports. Later
    // counts of ports start from that three.
    h_.AddPrinter("Boss", "HP Universal Printing PCL 6", {{"name", "IP_10.0.0.7"}}, {{"type", "Connection"}});
    h_.AddPrinter("Desk USB", "Generic / Text Only", {{"name", "USB001"}, {"class", "MSFT_LocalPrinterPort"}});
  }

  // Reads the state at the moment of the call. A description taken before a script or pnputil ran
  // doesn't show its changes, so tests call this again after each step they want to check.
  FleetDescription State() { return ReadFleet(h_.host()); }

  // GoogleTest builds a new fixture object for every test, so each one starts with its own host
  // and changes don't carry over between tests.
  testhost::TempHost h_;
};

TEST_F(FleetTest, PackagesAreOnTheDriveAsWindowsKeepsThem) {
  FleetDescription f = State();
  ASSERT_EQ(f.driverPackages.size(), 2u);
  const std::string folder = f.driverPackages[0].storeFolder;
  EXPECT_TRUE(folder.starts_with("e2f68.inf_amd64_")) << folder;
  // The INF's name and architecture are followed by 16 more characters: "e2f68.inf_amd64_" is 16
  // long, so the whole folder name is 32.
  EXPECT_EQ(folder.size(), std::string("e2f68.inf_amd64_").size() + 16);
  EXPECT_EQ(h_.Read(std::string(kStore) + folder + "/e2f68.sys"), "MZ-ethernet");
  EXPECT_EQ(h_.Read(std::string(kStore) + folder + "/x64/e2f68.dll"), "MZ-helper");
  std::string inf = h_.Read(std::string(kStore) + folder + "/e2f68.inf");
  EXPECT_NE(inf.find("PCI\\VEN_8086&DEV_15F3"), std::string::npos) << inf;
  // The published copy has the same text as the one in the store; only the file name differs.
  EXPECT_EQ(h_.Read("drives/c/Windows/INF/oem3.inf"), inf);
  // The program finds the store's copy through the published name.
  auto loc = h_.host().system().SetupGetInfDriverStoreLocation("oem3.inf");
  ASSERT_TRUE(loc) << loc.error();
  EXPECT_EQ(*loc, "C:\\Windows\\System32\\DriverStore\\FileRepository\\" + folder + "\\e2f68.inf");
  // The printer package's INF declares its driver; the short INF name became the store's path.
  auto parsed = ParseInf(h_.Read("drives/c/Windows/INF/oem7.inf"));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->className, "Printer");
  EXPECT_EQ(parsed->PrinterDrivers(), std::vector<std::string>{"HP Universal Printing PCL 6"});
  // Drivers are listed once even when several printers use them: the four printers name two
  // drivers. The entries pair a driver's name with the full path of its INF.
  ASSERT_EQ(f.printerDrivers.size(), 2u);
  EXPECT_EQ(f.printerDrivers[0].second, StoreInfPath(h_.host(), f.driverPackages[1]));
  EXPECT_EQ(f.printerDrivers[1], (std::pair<std::string, std::string>{"Generic / Text Only", "C:\\Windows\\INF\\ntprint.inf"}));
}

TEST_F(FleetTest, InventoryReply) {
  // The raw output is kept because parsing turns the escapes back into plain characters, after
  // which the two text checks could no longer see them.
  auto out = RunScript(h_.host(), "inventory");
  // ConvertTo-Json's escapes of <, >, & and '.
  EXPECT_NE(out.out.find(R"("Ticket":"\u003cpsf:PrintTicket version=\u00271\u0027/\u003e")"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find(R"("Comment":"A4 \u0026 letter")"), std::string::npos) << out.out;
  base::Json j = Reply(out);
  FleetDescription f = State();
  // Of three devices one is expected, the one on a published package: pci.inf isn't one, and the
  // third device has no driver. Of four printers two are expected, since Boss is a connection and
  // Desk USB is on a local port. Class is upper-cased, HardwareID is the first of the device's
  // hardware IDs, and Protocol is 1 for raw and 2 for lpr.
  base::Json want = {
      {"Devices",
       {{{"Name", "Intel(R) Ethernet Controller I225-V"}, {"HardwareID", "PCI\\VEN_8086&DEV_15F3&SUBSYS_00008086"},
         {"Class", "NET"}, {"Inf", "oem3.inf"}}}},
      {"Printers",
       {{{"Name", "Front desk"}, {"DriverName", "HP Universal Printing PCL 6"}, {"PortName", "IP_10.0.0.7"},
         {"Location", "Hall"}, {"Comment", "A4 & letter"}, {"DriverInf", StoreInfPath(h_.host(), f.driverPackages[1])},
         {"Host", "10.0.0.7"}, {"PortNumber", 9100}, {"Protocol", 1}, {"Queue", ""}, {"ByteCounting", false},
         {"SNMPEnabled", true}, {"SNMPCommunity", "public"}, {"SNMPIndex", 1}, {"Ticket", "<psf:PrintTicket version='1'/>"}},
        {{"Name", "Back office"}, {"DriverName", "Generic / Text Only"}, {"PortName", "LPR_queue"}, {"Location", ""},
         {"Comment", ""}, {"DriverInf", "C:\\Windows\\INF\\ntprint.inf"}, {"Host", "10.0.0.9"}, {"PortNumber", 515},
         {"Protocol", 2}, {"Queue", "lp1"}, {"ByteCounting", true}, {"SNMPEnabled", false}, {"SNMPCommunity", ""},
         {"SNMPIndex", 0}, {"Ticket", ""}}}}};
  EXPECT_EQ(j, want) << j.dump(2);

  // A PC without packages or printers answers empty lists.
  testhost::TempHost empty;
  // Compared as raw text so that the empty case is fixed to the byte: an empty list must be
  // written as [], not left out or written as null.
  EXPECT_EQ(RunScript(empty.host(), "inventory").out, "JSON {\"Devices\":[],\"Printers\":[]}\r\n");
  EXPECT_EQ(RunScript(empty.host(), "missing-devices").out, "JSON {\"Devices\":[]}\r\n");
}

TEST_F(FleetTest, MissingDevicesReply) {
  base::Json j = Reply(RunScript(h_.host(), "missing-devices"));
  // IDs holds the hardware IDs followed by the compatible IDs, both in the described order. The
  // device's empty name and class are still written as empty strings.
  base::Json want = {{"Devices",
                      {{{"InstanceID", "PCI\\VEN_8086&DEV_A0E8&SUBSYS_00000000\\3&1"}, {"Name", ""}, {"Class", ""},
                        {"IDs", {"PCI\\VEN_8086&DEV_A0E8&SUBSYS_00000000", "PCI\\VEN_8086&DEV_A0E8", "PCI\\VEN_8086&CC_0C8000",
                                 "PCI\\VEN_8086", "PCI\\CC_0C80"}}}}}};
  EXPECT_EQ(j, want) << j.dump(2);
}

// A package of its own in D:\pkg: an INF for the device without a driver, a file beside it and
// one in a subfolder.
std::string SerialIoInf(bool reboot, std::string id = "PCI\\VEN_8086&DEV_A0E8") {
  // The INF makes the parser work for its values: the provider is a %Intel% token resolved in
  // [Strings], the models are in a decorated section, and the device ID is followed by a comment
  // that must not become part of it. With `reboot` the install section gains the Reboot line that
  // leads to exit code 3010.
  return "; Serial IO\r\n[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=System\r\nProvider=%Intel%\r\n"
         "DriverVer=03/15/2023,30.100.2311.1\r\n\r\n[Manufacturer]\r\n%Intel%=Intel,NTamd64.10.0\r\n\r\n"
         "[Intel.NTamd64.10.0]\r\n\"Intel(R) Serial IO I2C Host Controller - A0E8\" = Install, " +
         id + " ; the second controller\r\n\r\n[Install]\r\nCopyFiles=Files\r\n" + (reboot ? "Reboot\r\n" : "") +
         "\r\n[Strings]\r\nIntel=\"Intel Corporation\"\r\n";
}

TEST_F(FleetTest, PnputilAddsAndInstalls) {
  struct Case {
    std::string name;
    std::string inf;      // "" no INF at all
    bool elevated = true;
    uint32_t code;
    std::string says;     // a line of its output
    bool bound;           // the device without a driver has one afterwards
  } cases[] = {
      {"installed", SerialIoInf(false), true, 0, "Driver package installed on matching devices.", true},
      {"by a compatible ID", SerialIoInf(false, "PCI\\CC_0C80"), true, 0, "Driver package installed on matching devices.", true},
      {"restart", SerialIoInf(true), true, 3010, "System reboot is needed to complete install operations!", true},
      {"no device", SerialIoInf(false, "PCI\\VEN_1234&DEV_5678"), true, 259, "Driver package added successfully.", false},
      {"missing", "", true, 2, "Failed to add driver package: The system cannot find the file specified.", false},
      {"no version", "[Manufacturer]\r\nx=y\r\n", true, 0xE0000100,
       "Failed to add driver package: The style of the INF is different than what was requested.", false},
      {"not elevated", SerialIoInf(false), false, 5, "Failed to add driver package: Access is denied.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one host, so the traces of the previous one are removed first. Otherwise the
    // second case could find oem0.inf taken, or the device already bound to a driver by the first.
    testhost::RemoveAll(h_.Path(std::string(kStore)));
    testhost::RemoveAll(h_.Path("drives/c/Windows/INF"));
    testhost::RemoveAll(h_.Path("drives/d/pkg"));
    testhost::RemoveAll(h_.Path("drivers-printers.json"));
    // For the case without an INF nothing is written, and as the folder was removed above, the
    // path given to pnputil leads nowhere.
    if (!c.inf.empty()) {
      h_.Write("drives/d/pkg/iaLPSS2_I2C.inf", c.inf);
      h_.Write("drives/d/pkg/iaLPSS2_I2C.sys", "MZ-i2c");
      h_.Write("drives/d/pkg/sub/readme.txt", "read me");
    }
    // The description is read back and one member is set, which keeps the packages, devices and
    // printers of SetUp. Setting it in every round also keeps the unelevated case from affecting
    // another one.
    base::Json desc = *base::ParseJSON(h_.Read("host.json"));
    desc["elevated"] = c.elevated;
    h_.Write("host.json", desc.dump());
    h_.Reload();  // described anew: the state file was removed
    auto out = Pnputil(h_.host(), {"/add-driver", "D:\\pkg\\iaLPSS2_I2C.inf", "/install"});
    EXPECT_EQ(out.exit_code, c.code) << out.out;
    // The banner and the line with the INF's bare file name are expected in failing runs as well;
    // the reason for a failure comes after them.
    EXPECT_TRUE(out.out.starts_with("Microsoft PnP Utility\r\n\r\nAdding driver package:  iaLPSS2_I2C.inf\r\n")) << out.out;
    EXPECT_NE(out.out.find(c.says + "\r\n"), std::string::npos) << out.out;
    FleetDescription f = State();
    // Exit code 259 counts as added: the package is in the store although no device matched it.
    // Codes 2, 5 and 0xE0000100 leave the two packages of SetUp as they were.
    bool added = c.code == 0 || c.code == 259 || c.code == 3010;
    ASSERT_EQ(f.driverPackages.size(), added ? 3u : 2u);
    // The two lists are read together because a successful install moves the device from one to
    // the other: it leaves missing-devices and appears in the inventory under its new INF.
    auto missing = Reply(RunScript(h_.host(), "missing-devices"))["Devices"];
    auto devices = Reply(RunScript(h_.host(), "inventory"))["Devices"];
    // A refused package must leave no published copy behind, and the device stays without a
    // driver. The checks below need a third package, so the case ends here.
    if (!added) {
      EXPECT_FALSE(h_.Exists("drives/c/Windows/INF/oem0.inf"));
      EXPECT_EQ(missing.size(), 1u);
      continue;
    }
    // Published as the first free number, with the INF's text; the whole folder in the store.
    const DriverPackageDescription& p = f.driverPackages[2];
    EXPECT_EQ(p.publishedName, "oem0.inf");
    EXPECT_NE(out.out.find("Published Name:         oem0.inf\r\n"), std::string::npos) << out.out;
    EXPECT_EQ(p.provider, "Intel Corporation");
    // The date and the version of DriverVer are joined with a space: "03/15/2023,30.100.2311.1"
    // becomes "03/15/2023 30.100.2311.1".
    EXPECT_EQ(p.version, "03/15/2023 30.100.2311.1");
    EXPECT_EQ(h_.Read("drives/c/Windows/INF/oem0.inf"), c.inf);
    std::string store = std::string(kStore) + p.storeFolder;
    // The folder's name is in lower case, while the INF inside it keeps the spelling
    // iaLPSS2_I2C.inf, as the located path below shows.
    EXPECT_TRUE(p.storeFolder.starts_with("ialpss2_i2c.inf_amd64_")) << p.storeFolder;
    EXPECT_EQ(h_.Read(store + "/iaLPSS2_I2C.sys"), "MZ-i2c");
    EXPECT_EQ(h_.Read(store + "/sub/readme.txt"), "read me");
    auto loc = h_.host().system().SetupGetInfDriverStoreLocation("oem0.inf");
    ASSERT_TRUE(loc) << loc.error();
    EXPECT_TRUE(loc->ends_with(p.storeFolder + "\\iaLPSS2_I2C.inf")) << *loc;
    if (c.bound) {
      EXPECT_TRUE(missing.empty()) << missing.dump();
      ASSERT_EQ(devices.size(), 2u) << devices.dump();
      // The device had no name or class of its own: the name comes from the INF's model line and
      // the class from [Version]. HardwareID stays the device's first ID, not the shorter or
      // compatible one that the INF matched. It is entry 1 because the Ethernet adapter is
      // described before it.
      EXPECT_EQ(devices[1], (base::Json{{"Name", "Intel(R) Serial IO I2C Host Controller - A0E8"},
                                        {"HardwareID", "PCI\\VEN_8086&DEV_A0E8&SUBSYS_00000000"},
                                        {"Class", "SYSTEM"},
                                        {"Inf", "oem0.inf"}}));
    } else {
      EXPECT_EQ(missing.size(), 1u);
      EXPECT_EQ(devices.size(), 1u);
    }
    // The same INF again keeps its published name and adds nothing.
    auto again = Pnputil(h_.host(), {"/add-driver", "D:\\pkg\\iaLPSS2_I2C.inf", "/install"});
    EXPECT_NE(again.out.find("(Already exists in the system)"), std::string::npos) << again.out;
    EXPECT_EQ(again.exit_code, 259u);  // nothing left to install it on, or nothing to match
    EXPECT_EQ(State().driverPackages.size(), 3u);
  }
  // Every run is on record with its exit code.
  std::string log = h_.Read("processes.log");
  // The log isn't among the files removed between cases, so after the loop it holds the runs of
  // every case. It is searched as raw text, hence the doubled backslashes of JSON in the pattern.
  EXPECT_NE(log.find(R"("program":"C:\\Windows\\System32\\pnputil.exe","args":["/add-driver")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("exitCode":3010)"), std::string::npos);
}

TEST_F(FleetTest, StateIsSharedAndKeptUntilTheDescriptionChanges) {
  h_.Write("drives/d/pkg/iaLPSS2_I2C.inf", SerialIoInf(false));
  // The install has to succeed first: without a bound device the checks on the second host and
  // after the reload would have no change to see.
  ASSERT_EQ(Pnputil(h_.host(), {"/add-driver", "D:\\pkg\\iaLPSS2_I2C.inf", "/install"}).exit_code, 0u);
  // Another process (a host loaded from the same folder) sees the installed device.
  auto other = Host::Load(h_.folder());
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(Reply(RunScript(**other, "missing-devices"))["Devices"].empty());
  // The second host is let go before the first one reloads. With host.json unchanged, the reload
  // keeps the state, so the third package is still there.
  other->reset();
  h_.Reload();
  EXPECT_EQ(State().driverPackages.size(), 3u);
  // A changed description describes the PC anew.
  h_.AddDevice("USB\\VID_1234&PID_0001\\1", "", "", {"USB\\VID_1234&PID_0001"});
  FleetDescription f = State();
  // The installed package is gone and the device it served is without a driver again. With the USB
  // device added, that makes four devices, two of them missing a driver.
  EXPECT_EQ(f.driverPackages.size(), 2u);
  EXPECT_EQ(f.devices.size(), 4u);
  EXPECT_EQ(Reply(RunScript(h_.host(), "missing-devices"))["Devices"].size(), 2u);
}

// An INF at a drive's root takes only the files beside it into the store, never the drive's
// folders (the store itself among them when the drive is C:).
TEST_F(FleetTest, PnputilTakesOnlyTheFilesOfADriveRoot) {
  h_.Write("drives/c/root.inf", SerialIoInf(false));
  h_.Write("drives/c/root.sys", "MZ-root");
  auto out = Pnputil(h_.host(), {"/add-driver", "C:\\root.inf", "/install"});
  // Exit code 0 rather than 259 shows that the INF was not just stored but also installed on the
  // device without a driver.
  EXPECT_EQ(out.exit_code, 0u) << out.out;
  FleetDescription f = State();
  ASSERT_EQ(f.driverPackages.size(), 3u);
  std::string store = std::string(kStore) + f.driverPackages[2].storeFolder;
  EXPECT_EQ(h_.Read(store + "/root.sys"), "MZ-root");
  EXPECT_FALSE(h_.Exists(store + "/Windows"));
  EXPECT_FALSE(h_.Exists(store + "/ProgramData"));
}

TEST_F(FleetTest, PnputilListings) {
  auto drivers = Pnputil(h_.host(), {"/enum-drivers"});
  EXPECT_EQ(drivers.exit_code, 0u);
  FleetDescription f = State();
  // The whole text is fixed, with its column widths and blank lines. The class shown is that of
  // the package's INF, not of the device using it: oem3.inf is listed under System devices
  // although the Ethernet adapter is of class Net.
  EXPECT_EQ(drivers.out,
            "Microsoft PnP Utility\r\n\r\n"
            "Published Name:     oem3.inf\r\n"
            "Original Name:      e2f68.inf\r\n"
            "Provider Name:      Quillmoor Test\r\n"
            "Class Name:         System devices\r\n"
            "Class GUID:         {4d36e97d-e325-11ce-bfc1-08002be10318}\r\n"
            "Driver Version:     01/01/2024 1.0.0.0\r\n"
            "Signer Name:        Microsoft Windows Hardware Compatibility Publisher\r\n\r\n"
            "Published Name:     oem7.inf\r\n"
            "Original Name:      hpcu255u.inf\r\n"
            "Provider Name:      Quillmoor Test\r\n"
            "Class Name:         Printers\r\n"
            "Class GUID:         {4d36e979-e325-11ce-bfc1-08002be10318}\r\n"
            "Driver Version:     01/01/2024 1.0.0.0\r\n"
            "Signer Name:        Microsoft Windows Hardware Compatibility Publisher\r\n\r\n");

  auto problem = Pnputil(h_.host(), {"/enum-devices", "/drivers", "/problem"});
  EXPECT_EQ(problem.exit_code, 0u);
  // With /problem only the device without a driver is listed. Its empty name and manufacturer are
  // printed as blank values, whereas the class lines are left out. The code is shown in decimal
  // and hexadecimal: 28 is 0x1C, 16 + 12.
  EXPECT_EQ(problem.out,
            "Microsoft PnP Utility\r\n\r\n"
            "Instance ID:                PCI\\VEN_8086&DEV_A0E8&SUBSYS_00000000\\3&1\r\n"
            "Device Description:         \r\n"
            "Manufacturer Name:          \r\n"
            "Status:                     Problem\r\n"
            "Problem Code:               28 (0x1C) [CM_PROB_FAILED_INSTALL]\r\n\r\n");

  auto all = Pnputil(h_.host(), {"/enum-devices", "/drivers"});
  EXPECT_EQ(all.exit_code, 0u);
  // Fragments are looked for one by one, so this doesn't check the order of the devices or the
  // lines between the fragments. A fragment of several lines does fix those lines next to each
  // other.
  for (std::string_view line : {"Instance ID:                PCI\\VEN_8086&DEV_15F3&SUBSYS_00008086\\3&11583659&0&FE\r\n"
                                "Device Description:         Intel(R) Ethernet Controller I225-V\r\n"
                                "Class Name:                 Net\r\n"
                                "Class GUID:                 {4d36e972-e325-11ce-bfc1-08002be10318}\r\n",
                                "Status:                     Started\r\nDriver Name:                oem3.inf\r\nMatching Drivers:\r\n"
                                "    Driver Name:            oem3.inf\r\n    Original Name:          e2f68.inf\r\n",
                                "    Original Name:          pci.inf\r\n    Provider Name:          Microsoft\r\n",
                                "Problem Code:               28 (0x1C)"}) {
    EXPECT_NE(all.out.find(line), std::string::npos) << line << "\n" << all.out;
  }
  // A switch pnputil doesn't know is refused with exit code 87 instead of being ignored.
  EXPECT_EQ(Pnputil(h_.host(), {"/enum-devices", "/everything"}).exit_code, 87u);
}

// Builds the variables printer-install reads. The positions are part of the contract: tests
// replace entry 4 (QX_PORTNUM), 11 (QX_LOCATION) and 12 (QX_COMMENT), and read the printer's name
// from entry 0. New variables belong at the end.
std::vector<std::string> PrinterEnv(std::string name, std::string driver, std::string port, std::string host,
                                    std::string proto = "raw", std::string snmp = "0") {
  return {"QX_NAME=" + name, "QX_DRIVER=" + driver, "QX_PORT=" + port, "QX_HOST=" + host, "QX_PORTNUM=9100",
          "QX_PROTO=" + proto, "QX_QUEUE=lp1", "QX_BYTES=1", "QX_SNMP=" + snmp, "QX_SNMPINDEX=1",
          "QX_COMMUNITY=private", "QX_LOCATION=", "QX_COMMENT="};
}

TEST_F(FleetTest, PrinterScriptPortRules) {
  const std::string hp = "HP Universal Printing PCL 6";
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string want;        // the whole output
    std::string port;        // the port the printer is on afterwards
  } cases[] = {
      {"same port, same host", PrinterEnv("Front desk", hp, "IP_10.0.0.7", "10.0.0.7"),
       "NOTE updated the existing printer Front desk\r\nOK\r\n", "IP_10.0.0.7"},
      {"same port name, other host", PrinterEnv("Second", hp, "IP_10.0.0.7", "10.0.0.8"),
       "NOTE added port IP_10.0.0.7_qx\r\nNOTE added printer Second\r\nOK\r\n", "IP_10.0.0.7_qx"},
      {"the _qx port is there now", PrinterEnv("Third", hp, "IP_10.0.0.7", "10.0.0.99"),
       "NOTE added printer Third\r\nOK\r\n", "IP_10.0.0.7_qx"},
      {"a local port of that name", PrinterEnv("Fourth", hp, "USB001", "10.0.0.5"),
       "NOTE added port USB001_qx\r\nNOTE added printer Fourth\r\nOK\r\n", "USB001_qx"},
      {"a new LPR port", PrinterEnv("Fifth", "Generic / Text Only", "LPR_new", "10.0.0.6", "lpr"),
       "NOTE added port LPR_new\r\nNOTE added printer Fifth\r\nOK\r\n", "LPR_new"},
      {"a new port with SNMP", PrinterEnv("Sixth", hp, "IP_10.0.0.10", "10.0.0.10", "raw", "1"),
       "NOTE added port IP_10.0.0.10\r\nNOTE added printer Sixth\r\nOK\r\n", "IP_10.0.0.10"},
      {"a TCP/IP port with only an IP address is used", PrinterEnv("Seventh", hp, "lpr_QUEUE", "printer.example"),
       "NOTE added printer Seventh\r\nOK\r\n", "LPR_queue"},
  };
  for (const auto& c : cases) {
    auto out = RunScript(h_.host(), "printer-install", c.env);
    EXPECT_EQ(out.exit_code, 0u) << c.name << out.err;
    EXPECT_EQ(out.out, c.want) << c.name;
    FleetDescription f = State();
    // The name is what follows "QX_NAME=", which is 8 characters long. The search is exact, so the
    // printer must have been stored under the name as given.
    auto p = std::find_if(f.printers.begin(), f.printers.end(), [&](auto& x) { return x.name == c.env[0].substr(8); });
    ASSERT_NE(p, f.printers.end()) << c.name;
    // This is the port's own spelling, not the requested one: Seventh asks for lpr_QUEUE and ends
    // up on LPR_queue. That port has hostIp and no hostAddress, and it is used although the
    // requested host differs.
    EXPECT_EQ(p->port, c.port) << c.name;
  }
  FleetDescription f = State();
  // Returns a copy of the port with that exact name. The result of the search is dereferenced
  // directly, so the name must be one the cases above have left in the state.
  auto port = [&](std::string n) { return *std::find_if(f.printerPorts.begin(), f.printerPorts.end(), [&](auto& x) { return x.name == n; }); };
  EXPECT_EQ(port("IP_10.0.0.7").hostAddress, "10.0.0.7");  // the existing port is used unchanged
  EXPECT_EQ(port("IP_10.0.0.7_qx").hostAddress, "10.0.0.8");
  auto lpr = port("LPR_new");
  // QX_PROTO, QX_QUEUE and QX_BYTES arrive in the port as protocol, queue and byte counting, so an
  // LPR port is not just a raw one under another name.
  EXPECT_EQ(lpr.protocol, "lpr");
  EXPECT_EQ(lpr.queue, "lp1");
  EXPECT_TRUE(lpr.byteCounting);
  auto snmp = port("IP_10.0.0.10");
  EXPECT_TRUE(snmp.snmpEnabled);
  EXPECT_EQ(snmp.snmpCommunity, "private");
  EXPECT_EQ(snmp.snmpIndex, 1u);
  EXPECT_FALSE(port("IP_10.0.0.7_qx").snmpEnabled);
  // The printers it added are in the next inventory, a Windows default ticket with them.
  auto inv = Reply(RunScript(h_.host(), "inventory"))["Printers"];
  // Eight are the two printers listed from the start and the six added here, Second to Seventh.
  // The first case updated Front desk and added none.
  ASSERT_EQ(inv.size(), 8u) << inv.dump(2);  // Fourth's port is TCP/IP, Boss is still a connection
  // Added printers follow the described ones: Front desk is 0, Back office 1, Second 2 and Third
  // 3. Its host is the one stored in the shared _qx port, not the one it asked for.
  EXPECT_EQ(inv[3]["Name"], "Third");
  EXPECT_EQ(inv[3]["Host"], "10.0.0.8");
  EXPECT_NE(inv[3]["Ticket"].get<std::string>().find("<psf:PrintTicket"), std::string::npos);
}

TEST_F(FleetTest, PrinterScriptDriversLocationAndRefusal) {
  // A driver neither installed nor in the store: the ERR line, exit code 0, nothing changed.
  auto env = PrinterEnv("Label", "Zebra ZDesigner", "IP_10.0.0.20", "10.0.0.20");
  auto out = RunScript(h_.host(), "printer-install", env);
  EXPECT_EQ(out.exit_code, 0u);
  EXPECT_EQ(out.out,
            "ERR the printer driver \"Zebra ZDesigner\" is not on this PC and could not be added: The specified driver "
            "does not exist in the driver store.\r\n");
  // The driver is dealt with before the port and the printer, so a refusal at that step leaves the
  // four printers of SetUp alone.
  EXPECT_EQ(State().printers.size(), 4u);

  // A driver the store's Printer INF declares is added from there, with its INF path.
  h_.AddDriverPackage("oem9.inf", "zdesigner.inf", {}, {}, {"Zebra ZDesigner"});
  // The same variables are reused with a location and a comment filled in, so the driver now being
  // in the store is what turns the refusal into a success.
  env[11] = "QX_LOCATION=Shipping";
  env[12] = "QX_COMMENT=Labels 4x6 ü";
  out = RunScript(h_.host(), "printer-install", env);
  // The order of the lines is the order of the work: the driver must exist before the printer can
  // use it, and so must the port.
  EXPECT_EQ(out.out, "NOTE added printer driver Zebra ZDesigner\r\nNOTE added port IP_10.0.0.20\r\nNOTE added printer Label\r\nOK\r\n");
  auto inv = Reply(RunScript(h_.host(), "inventory"))["Printers"];
  auto label = std::find_if(inv.begin(), inv.end(), [](auto& p) { return p["Name"] == "Label"; });
  ASSERT_NE(label, inv.end());
  EXPECT_EQ((*label)["Location"], "Shipping");
  EXPECT_EQ((*label)["Comment"], "Labels 4x6 ü");  // through UTF-8, as the script sets it
  FleetDescription f = State();
  // The package added in this test is the third, after oem3.inf and oem7.inf, hence index 2. The
  // driver is registered with its INF in the store, not with the published name oem9.inf.
  EXPECT_EQ((*label)["DriverInf"], StoreInfPath(h_.host(), f.driverPackages[2]));

  // A port number that is no number fails Add-PrinterPort as PowerShell does.
  auto bad = PrinterEnv("Broken", "Zebra ZDesigner", "IP_x", "10.0.0.21");
  bad[4] = "QX_PORTNUM=91x";
  out = RunScript(h_.host(), "printer-install", bad);
  // Failures come out in two ways: a driver that can't be added is an ERR line with exit code 0,
  // while an error that stops the script gives exit code 1 and a message on the error output. A
  // caller has to look at both.
  EXPECT_EQ(out.exit_code, 1u);
  EXPECT_TRUE(out.err.starts_with("Add-PrinterPort : Cannot process argument transformation on parameter 'PortNumber'.")) << out.err;
  // An empty port name is refused before any port is made.
  bad = PrinterEnv("Broken", "Zebra ZDesigner", "", "10.0.0.21");
  out = RunScript(h_.host(), "printer-install", bad);
  EXPECT_EQ(out.exit_code, 1u);
  EXPECT_TRUE(out.err.starts_with("Add-PrinterPort : Cannot validate argument on parameter 'Name'.")) << out.err;
  EXPECT_EQ(State().printerPorts.size(), 4u);  // the three described and IP_10.0.0.20
}

// Two processes (hosts of the same folder) changing the PC at once lose none of the changes.
TEST_F(FleetTest, ConcurrentChangesAreAllKept) {
  // The second host is loaded from the same folder and has its own objects, so the two share the
  // state through the files there, as separate processes would.
  auto other = Host::Load(h_.folder());
  ASSERT_TRUE(other) << other.error();
  // Names, ports and addresses are made from `who` and the counter, so no two runs ask for the
  // same port name and each run should add exactly one port and one printer. A smaller total then
  // means a change was overwritten.
  auto add = [](Host& host, std::string who) {
    for (int i = 0; i < 10; ++i) {
      std::string n = who + std::to_string(i);
      auto out = RunScript(host, "printer-install", PrinterEnv(n, "Generic / Text Only", "IP_" + n, "10.1.0." + std::to_string(i)));
      // The last four characters are compared because NOTE lines come before the closing OK.
      EXPECT_EQ(out.out.substr(out.out.size() - 4), "OK\r\n") << out.out;
    }
  };
  std::thread a([&] { add(h_.host(), "a"); });
  std::thread b([&] { add(**other, "b"); });
  // Both threads must be done before the state is read, and `other` must outlive the thread that
  // uses it.
  a.join();
  b.join();
  FleetDescription f = State();
  // The 4 printers of SetUp and 2 × 10 new ones make 24; the 3 ports and 20 new ones make 23.
  EXPECT_EQ(f.printers.size(), 24u);
  EXPECT_EQ(f.printerPorts.size(), 23u);
}

TEST_F(FleetTest, PrinterSettings) {
  // The text starts with the three bytes of the UTF-8 mark, which must not end up in the stored
  // ticket.
  const std::string ticket = "\xEF\xBB\xBF<psf:PrintTicket version=\"1\"><psf:Feature name=\"psk:PageMediaSize\"/></psf:PrintTicket>";
  h_.Write("drives/c/ProgramData/work/deploy-1/ticket.xml", ticket);
  auto run = [&](std::string printer, std::string path) {
    return RunScript(h_.host(), "printer-settings", {"QX_NAME=" + printer, "QX_TICKET=" + path});
  };
  auto ok = run("Back office", "C:\\ProgramData\\work\\deploy-1\\ticket.xml");
  EXPECT_EQ(ok.exit_code, 0u) << ok.err;
  EXPECT_EQ(ok.out, "OK\r\n");
  auto inv = Reply(RunScript(h_.host(), "inventory"))["Printers"];
  EXPECT_EQ(inv[1]["Ticket"], ticket.substr(3));  // read as UTF-8, without its mark

  // The error names the command that failed: a missing file stops Get-Content before the printer
  // is looked at, while an unknown printer and a file that is no ticket are refused by
  // Set-PrintConfiguration.
  struct Case {
    std::string printer, path, err;
  } cases[] = {
      {"Back office", "C:\\ProgramData\\work\\none.xml",
       "Get-Content : Cannot find path 'C:\\ProgramData\\work\\none.xml' because it does not exist.\r\n"},
      {"Nobody", "C:\\ProgramData\\work\\deploy-1\\ticket.xml", "Set-PrintConfiguration : The printer name is invalid.\r\n"},
      {"Back office", "C:\\ProgramData\\work\\deploy-1\\plain.txt", "Set-PrintConfiguration : The data is invalid.\r\n"},
  };
  h_.Write("drives/c/ProgramData/work/deploy-1/plain.txt", "not a ticket");
  for (const auto& c : cases) {
    auto out = run(c.printer, c.path);
    EXPECT_EQ(out.exit_code, 1u) << c.err;
    // The closing OK must not appear after an error, since a reader of the output would take it
    // for success.
    EXPECT_EQ(out.out, "");
    EXPECT_TRUE(out.err.starts_with(c.err)) << out.err;
  }
  // A printer whose driver refuses every ticket.
  h_.AddPrinter("Picky", "Generic / Text Only", {{"name", "IP_10.0.0.30"}, {"hostAddress", "10.0.0.30"}},
                {{"refuseTickets", true}, {"ticket", "<old/>"}});
  // The same file was accepted for Back office, so this refusal is due to the printer's
  // refuseTickets and not to the ticket.
  auto refused = run("Picky", "C:\\ProgramData\\work\\deploy-1\\ticket.xml");
  EXPECT_EQ(refused.exit_code, 1u);
  EXPECT_NE(refused.err.find("HRESULT 0x8007000d,Set-PrintConfiguration"), std::string::npos) << refused.err;
  FleetDescription f = State();
  // Picky was added last, so it is the last printer. A refused ticket leaves the old one in place.
  EXPECT_EQ(f.printers.back().ticket, "<old/>");
}

TEST(FleetInf, Models) {
  // One INF brings together the awkward forms: a UTF-8 mark, a comment after a value, a semicolon
  // inside a quoted name, a plain and a decorated models section, a name given as a token and an
  // empty ID.
  auto inf = ParseInf(
      "\xEF\xBB\xBF[Version]\r\nSignature=\"$Windows NT$\"\r\nClass = Printer ; printers\r\nProvider=%HP%\r\n"
      "DriverVer = 06/21/2023,61.295.4.24567\r\n[Manufacturer]\r\n%HP% = HP, NTamd64, NTamd64.6.0\r\n"
      "[HP]\r\n\"HP Old\" = Old, USBPRINT\\HPOld\r\n"
      "[HP.NTamd64.6.0]\r\n\"HP LaserJet; Pro\" = Inst, USBPRINT\\Hewlett-PackardHP_LaJ, WSDPRINT\\HPLaJ\r\n"
      "%Uni% = Inst, ,LPTENUM\\HPUni\r\n[Inst]\r\nCopyFiles=x\r\nReboot\r\n[Strings]\r\nHP=\"HP Inc.\"\r\nUni=\"HP Universal\"\r\n");
  ASSERT_TRUE(inf) << inf.error();
  EXPECT_EQ(inf->className, "Printer");
  EXPECT_EQ(inf->provider, "HP Inc.");
  EXPECT_EQ(inf->driverVer, "06/21/2023 61.295.4.24567");
  // Models are gathered across the manufacturer's sections, the plain [HP] before
  // [HP.NTamd64.6.0]. NTamd64 is announced but has no section, which is no error and adds nothing.
  // The semicolon within quotes belongs to the name.
  EXPECT_EQ(inf->PrinterDrivers(), (std::vector<std::string>{"HP Old", "HP LaserJet; Pro", "HP Universal"}));
  ASSERT_EQ(inf->models.size(), 3u);
  // The flag comes from the install section a model names: [Inst] has a Reboot line, whereas Old
  // has no section at all and counts as needing no restart.
  EXPECT_FALSE(inf->models[0].reboot);
  EXPECT_TRUE(inf->models[1].reboot);
  EXPECT_EQ(inf->models[1].ids, (std::vector<std::string>{"USBPRINT\\Hewlett-PackardHP_LaJ", "WSDPRINT\\HPLaJ"}));
  // The empty place between the two commas is dropped instead of being kept as an empty ID.
  EXPECT_EQ(inf->models[2].ids, std::vector<std::string>{"LPTENUM\\HPUni"});
  // IDs are compared without regard to case and any ID of a model will do; here it is the second.
  // The result points into inf->models, so it is valid only as long as `inf` is. No match gives a
  // null pointer.
  EXPECT_EQ(inf->Matching("wsdprint\\hplaj"), &inf->models[1]);
  EXPECT_EQ(inf->Matching("PCI\\VEN_1"), nullptr);
  // UTF-16 with its mark reads the same; without [Version] it is no INF pnputil takes.
  std::string utf16 = "\xFF\xFE";
  // Adding a zero byte after an ASCII character gives its UTF-16 little-endian form, which agrees
  // with the mark FF FE in front.
  for (char c : std::string("[Version]\r\nClass=Net\r\n")) utf16 += std::string{c, '\0'};
  auto w = ParseInf(utf16);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->className, "Net");
  EXPECT_FALSE(w->printer());
  auto none = ParseInf("[Strings]\r\nA=b\r\n");
  ASSERT_FALSE(none);
  // An INF without [Version] comes back as an error rather than as an empty result, so the caller
  // can tell it from an INF that merely has no models, like the UTF-16 one above.
  EXPECT_EQ(none.error().Text(), "no [Version] section");
}

}  // namespace
}  // namespace standin
