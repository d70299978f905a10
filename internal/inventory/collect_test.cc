/*
 * Runs collectInventory whole against a prepared PC: a scripted reply of the collection script,
 * INF files and driver store folders under drives/c, and a portal that keeps the uploaded zips.
 * Each test sets up the script's output and the files first, runs the collection, then checks the
 * summary, the unpacked zip, the manifest's exact JSON and the progress texts. The failure tests
 * expect no upload to be kept, and all but the bad-reply test also look at the work folder, which
 * must be empty afterwards.
 */
#include "internal/inventory/collect.h"

#include "base/json.h"
#include "internal/inventory/testportal.h"

namespace inventory {
namespace {

using namespace std::chrono_literals;

const uploadapi::DeviceInfo kPC{.Computer = "PC1", .OS = "Windows 11 Pro 23H2 (build 22631.2861)", .ClientVersion = "0.16.2"};

// Gathers the progress texts in the order they arrive, over one client and one prepared host. The
// list is not cleared between runs, so a test that compares it whole runs the collection once.
class Collect : public PortalTest {
 protected:
  base::Result<std::string> run(const base::Context& ctx = base::Background()) {
    return collectInventory(ctx, client, [this](const std::string& t) { progress.push_back(t); }, kPC, h.host());
  }
  std::vector<std::string> progress;
};

TEST_F(Collect, EmptyPCSendsTheManifestAlone) {
  // The warning line ahead of the reply must be skipped: the reader looks for the line that starts
  // with "JSON ", not for the first line.
  Script("inventory", "WARNING: something else first\r\nJSON {\"Devices\":[],\"Printers\":[]}\r\n");
  auto t0 = base::Time::NowUTC();
  auto sum = run();
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ(*sum, "0 drivers, 0 TCP/IP printers, 0 MB, 0 warnings");
  ASSERT_EQ(portal->Inventories().size(), 1u);
  auto entries = zipEntries(portal->Inventories()[0]);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "inventory.json");
  auto j = base::ParseJSON(entries[0].second);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["computer"], "PC1");
  EXPECT_EQ((*j)["os"], kPC.OS);
  EXPECT_EQ((*j)["arch"], "amd64");
  EXPECT_EQ((*j)["clientVersion"], "0.16.2");
  // Empty lists are written as null, not as [], while the warnings member is left out altogether
  // when there are none.
  EXPECT_TRUE((*j)["drivers"].is_null());
  EXPECT_TRUE((*j)["printers"].is_null());
  EXPECT_FALSE(j->contains("warnings"));
  std::string at = (*j)["collectedAt"];
  EXPECT_TRUE(at.ends_with("Z")) << at;
  // The stamp must be taken during the run, so it may not lie before the time noted ahead of it.
  EXPECT_GE(*base::ParseRFC3339(at), t0);
  EXPECT_TRUE(entries[0].second.starts_with("{\n  \"computer\": \"PC1\",\n"));
  EXPECT_EQ(progress, (std::vector<std::string>{"Collecting drivers and printers: listing devices and printers",
                                                "Collecting drivers and printers: uploading 0 MB"}));
  EXPECT_TRUE(workFiles().empty());
}

TEST_F(Collect, PackagesPrintersAndWarnings) {
  // oem3.inf is prn.inf in the store; oem5.inf has no store folder.
  std::string inf = "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Printer\r\n";
  h.Write("drives/c/Windows/INF/oem3.inf", inf);
  h.Write("drives/c/Windows/INF/oem5.inf", "[Version]\r\n; nowhere\r\n");
  // An INF without the oem prefix is no published package: it is neither counted among the drivers
  // nor reported as missing from the store.
  h.Write("drives/c/Windows/INF/ntprint.inf", "[Version]\r\n");
  std::string store = "drives/c/Windows/System32/DriverStore/FileRepository/prn.inf_amd64_9f/";
  h.Write(store + "prn.inf", inf);
  h.Write(store + "amd64/prn.dll", std::string(3000, 'd'));
  // Spelled in capitals where the folder on disk is in small letters, so that linking a printer to
  // its package has to ignore case.
  const char* storeDir = "C:\\Windows\\System32\\DriverStore\\FileRepository\\PRN.INF_amd64_9f";
  // The reply mixes the cases to tell apart: member names in another case ("devices", "name"), a
  // device whose oem9.inf is not published and is therefore dropped, and OEM3.INF, which must join
  // the devices of oem3.inf. Of the printers, one has a ticket and a package, one an empty ticket,
  // one is LPR with port 0, and one is raw with port 0.
  base::Json reply = {
      {"devices",
       {{{"Name", "Printer A"}, {"HardwareID", "USBPRINT\\A"}, {"Class", "Printer"}, {"Inf", "oem3.inf"}},
        {{"Name", "Other"}, {"HardwareID", "X"}, {"Class", "System"}, {"Inf", "oem9.inf"}},
        {{"name", "Printer B"}, {"HardwareID", ""}, {"Class", ""}, {"Inf", "OEM3.INF"}}}},
      {"Printers",
       {{{"Name", "Front"}, {"DriverName", "Prn"}, {"PortName", "IP_10.0.0.5"}, {"DriverInf", std::string(storeDir) + "\\prn.inf"},
         {"Host", "10.0.0.5"}, {"PortNumber", 9100}, {"Protocol", 1}, {"SNMPEnabled", true}, {"SNMPCommunity", "public"},
         {"SNMPIndex", 1}, {"Ticket", "<ticket>0</ticket>"}},
        {{"Name", "Inbox"}, {"DriverName", "MS"}, {"PortName", "P2"}, {"DriverInf", "C:\\Windows\\INF\\ntprint.inf"},
         {"Host", "10.0.0.6"}, {"PortNumber", 9100}, {"Protocol", 1}, {"Ticket", ""}},
        {{"Name", "Queue"}, {"DriverName", "Prn"}, {"PortName", "LPR1"}, {"Host", "lp.example"}, {"PortNumber", 0},
         {"Protocol", 2}, {"Queue", "q1"}, {"ByteCounting", true}, {"Location", "Hall"}, {"Ticket", "<ticket>2</ticket>"}},
        {{"Name", "Broken"}, {"DriverName", "Prn"}, {"PortName", "P4"}, {"Host", "10.0.0.7"}, {"PortNumber", 0},
         {"Protocol", 1}, {"Ticket", "<ticket>3</ticket>"}}}}};
  Script("inventory", "JSON " + reply.dump() + "\n");
  auto sum = run();
  ASSERT_TRUE(sum) << sum.error();
  // Two INFs are published but only oem3.inf has a store folder, hence 1 driver. Four printers are
  // listed and one is refused, hence 3. The warnings are the missing folder, the missing ticket
  // and the refused printer.
  EXPECT_EQ(*sum, "1 drivers, 3 TCP/IP printers, 0 MB, 3 warnings");

  ASSERT_EQ(portal->Inventories().size(), 1u);
  auto entries = zipEntries(portal->Inventories()[0]);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.first);
  // The manifest comes last, after the files it refers to. A ticket's file carries its printer's
  // index, so the printer without one leaves a gap: 0.xml, then 2.xml.
  EXPECT_EQ(names, (std::vector<std::string>{"drivers/oem3/amd64/prn.dll", "drivers/oem3/prn.inf", "printers/0.xml",
                                             "printers/2.xml", "inventory.json"}));
  EXPECT_EQ(entries[0].second, std::string(3000, 'd'));
  EXPECT_EQ(entries[2].second, "<ticket>0</ticket>");
  EXPECT_EQ(entries[3].second, "<ticket>2</ticket>");

  auto j = base::ParseJSON(entries[4].second);
  ASSERT_TRUE(j);
  // Both devices sit under one package in the script's order. The second has an empty hardware ID
  // and class, and empty members are left out.
  EXPECT_EQ((*j)["drivers"].dump(),
            R"([{"publishedName":"oem3.inf","dir":"drivers/oem3","inf":"prn.inf","devices":[)"
            R"({"name":"Printer A","hardwareId":"USBPRINT\\A","class":"Printer"},{"name":"Printer B"}]}])");
  const base::Json& p = (*j)["printers"];
  ASSERT_EQ(p.size(), 3u);
  // The package is found through the printer's DriverInf: its store folder is the one that
  // oem3.inf was matched to.
  EXPECT_EQ(p[0].dump(),
            R"({"name":"Front","driverName":"Prn","driverPackage":"oem3.inf","port":{"name":"IP_10.0.0.5","host":"10.0.0.5",)"
            R"("portNumber":9100,"protocol":"raw","snmpEnabled":true,"snmpCommunity":"public","snmpIndex":1},"settings":"printers/0.xml"})");
  // No driverPackage, because ntprint.inf belongs to Windows, and no settings, because the ticket
  // was empty. The printer itself is kept.
  EXPECT_EQ(p[1].dump(),
            R"({"name":"Inbox","driverName":"MS","port":{"name":"P2","host":"10.0.0.6","portNumber":9100,"protocol":"raw"}})");
  // Port number 0 is accepted for LPR and left out of the JSON, whereas the same 0 refuses the raw
  // printer "Broken".
  EXPECT_EQ(p[2].dump(),
            R"({"name":"Queue","driverName":"Prn","port":{"name":"LPR1","host":"lp.example","protocol":"lpr","queue":"q1",)"
            R"("lprByteCounting":true},"location":"Hall","settings":"printers/2.xml"})");
  ASSERT_EQ((*j)["warnings"].size(), 3u);
  // Only the start is compared. The warnings follow the order of the work: packages first, then
  // printers as listed.
  EXPECT_TRUE(std::string((*j)["warnings"][0]).starts_with("oem5.inf: driver store folder not found: ")) << (*j)["warnings"][0];
  EXPECT_EQ((*j)["warnings"][1], "printer Inbox: Windows returned no preferences (print ticket)");
  EXPECT_EQ((*j)["warnings"][2], "printer \"Broken\": bad port number");

  // The refused printer gets no progress line; the numbers count the script's list.
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "Collecting drivers and printers: listing devices and printers",
                          "Collecting drivers and printers: driver 1 of 2",
                          "Collecting drivers and printers: driver 2 of 2",
                          "Collecting drivers and printers: printer 1 of 4",
                          "Collecting drivers and printers: printer 2 of 4",
                          "Collecting drivers and printers: printer 3 of 4",
                          "Collecting drivers and printers: uploading 0 MB",
                      }));
  EXPECT_TRUE(workFiles().empty());
}

TEST_F(Collect, Failures) {
  struct Case {
    std::string out;
    uint32_t code;
    std::string err;  // the whole text, or its start when it ends with "…"
  } cases[] = {
      {"nothing here\r\n", 0, "no reply from the collection script: nothing here"},
      {"JSON {\"Devices\":", 0, "reading the collection script's reply: …"},
      {"JSON [1]", 0, "reading the collection script's reply: json: expected an object"},
      {"JSON {\"Devices\":[{\"Name\":5}]}", 0, "reading the collection script's reply: json: member \"Devices\": …"},
      {"JSON {\"Devices\":[],\"Printers\":[]}\nboom", 1, "powershell: exit status 1: JSON {\"Devices\":[],\"Printers\":[]}\nboom"},
  };
  // The last case holds a complete reply but exit code 1: the exit code decides, and the reply is
  // not used.
  for (const auto& c : cases) {
    Script("inventory", c.out, c.code);
    auto r = run();
    ASSERT_FALSE(r) << c.out;
    if (c.err.ends_with("…")) {
      // The closing "…" takes three bytes in UTF-8, hence the 3 cut off before the start is
      // compared.
      EXPECT_TRUE(r.error().Text().starts_with(c.err.substr(0, c.err.size() - 3))) << r.error();
    } else {
      EXPECT_EQ(base::TrimSpace(r.error().Text()), c.err);
    }
  }
  EXPECT_TRUE(portal->Inventories().empty());
}

TEST_F(Collect, TheZipGoesAlsoWhenTheUploadFails) {
  // One complete package, so that the run has driver files to pack before the upload is refused.
  h.Write("drives/c/Windows/INF/oem1.inf", "x");
  h.Write("drives/c/Windows/System32/DriverStore/FileRepository/a.inf_1/a.inf", "x");
  Script("inventory", "JSON {\"Devices\":[],\"Printers\":[]}");
  portal->FailNext(1, 500, "", "inventory");
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(workFiles().empty());
  // Only the zip is removed; the work folder itself stays.
  EXPECT_TRUE(h.Exists("drives/c/ProgramData/ferrowick/work"));

  // A run cancelled while the packages are collected fails with the context's error.
  h.Write("drives/c/Windows/INF/oem2.inf", "y");
  h.Write("drives/c/Windows/System32/DriverStore/FileRepository/b.inf_1/b.inf", "y");
  // Cancelled from inside the progress callback, which puts the cancellation at a fixed point, the
  // first of two packages, without depending on timing.
  base::Context ctx = base::WithCancel(base::Background());
  r = collectInventory(ctx, client, [&](const std::string& t) {
        if (t.ends_with("driver 1 of 2")) ctx.Cancel();
      }, kPC, h.host());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error();
  // The context's error comes back without a prefix, so the caller can match both its kind and its
  // text.
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_TRUE(workFiles().empty());
  EXPECT_EQ(portal->Inventories().size(), 0u);
}

}  // namespace
}  // namespace inventory
