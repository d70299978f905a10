/*
 * Checks the deployment of drivers and printers with pnputil, PowerShell and the portal replaced
 * by scripted answers. Most tests go through deployAssignment, which also shows that the temporary
 * folder is gone afterwards; some call installPrinter or printerEnv directly to reach single
 * cases. Replies and exit codes are set before the call, and the recorded process specs and script
 * runs are examined after it. A last test ties the scripts' text to the names and environment
 * entries that the rest relies on.
 */
#include "internal/inventory/deploy.h"

#include <openssl/evp.h>

#include "base/text.h"
#include "internal/inventory/testportal.h"

namespace inventory {
namespace {

using namespace std::chrono_literals;

// Hex text of the digest, in the form the driver record carries it, so that a served package
// passes the download's check.
std::string sha256Hex(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

Printer frontDesk() {
  Printer p;
  p.Name = "Front Desk";
  p.DriverName = "HP Universal";
  p.Port = {.Name = "", .Host = "10.0.0.5", .PortNumber = 9100, .Protocol = "raw", .SNMPEnabled = true,
            .SNMPCommunity = "public", .SNMPIndex = 0};
  p.Location = "Hall";
  return p;
}

// Replaces pnputil for each test and keeps what it was called with. Nothing is installed, so the
// tests judge by the recorded command line and the returned Outcome.
class Deploy : public PortalTest {
 protected:
  void SetUp() override {
    PortalTest::SetUp();
    // The answer is read from the members at the time of the call, so a test can change the exit
    // code and output between two deployments.
    standin::OverrideTool(h.host(), "pnputil.exe",
                          [this](standin::Host&, const base::Context&, const win::ProcessSpec& spec,
                                 win::ProcessOutput& out) -> base::Status {
                            pnputilRuns.push_back(spec);
                            out.exit_code = pnputilExit;
                            out.out = pnputilOutput;
                            return {};
                          });
  }
  // A package "/pkg/1" holding hp.inf at its root and a folder with a driver file.
  uploadapi::DriverDownload servePackage() {
    std::string path = h.Path("pkg.zip");
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (auto [name, data] : {std::pair{"hp.inf", "[Version]"}, std::pair{"amd64/hp.dll", "dll"}}) {
      // The 0 tells libzip not to free the buffer. It is not copied either and is read only by
      // zip_close, which works here because the string literals outlive the archive.
      zip_file_add(z, name, zip_source_buffer(z, data, strlen(data), 0), 0);
    }
    zip_close(z);
    // Only after zip_close is the archive on disk, so reading it earlier would give no package.
    std::string bytes = h.Read("pkg.zip");
    portal->SetFile("/pkg/1", bytes);
    // The INF is given with a folder although the archive holds it at its root, which makes
    // installDriver cut the path down to "hp.inf". Size and checksum are taken from the very bytes
    // served.
    return {.ID = "d1", .Name = "HP Universal", .Inf = "drivers\\hp.inf", .URL = "/pkg/1", .SHA256 = sha256Hex(bytes),
            .Size = static_cast<int64_t>(bytes.size())};
  }
  // Runs with the default limits and adds to the progress list, which is not cleared between
  // calls.
  Outcome deploy(const uploadapi::Assignment& a) {
    return deployAssignment(base::Background(), client, a, [this](const std::string& t) { progress.push_back(t); },
                            h.host());
  }
  std::vector<win::ProcessSpec> pnputilRuns;
  // By default pnputil succeeds; a test sets these only for another outcome.
  uint32_t pnputilExit = 0;
  std::string pnputilOutput = "Microsoft PnP Utility\r\n\r\nDriver package added successfully.\r\n";
  std::vector<std::string> progress;
};

TEST_F(Deploy, PrinterOnlyRunsNoDownloadAndNoPnputil) {
  std::vector<standin::ScriptRun> runs;
  Script("printer-install", "NOTE added port IP_10.0.0.5\r\nNOTE added printer Front Desk\r\nOK\r\n", 0, &runs);
  // Taken just before the run, since the portal's count may already hold earlier requests.
  int requests = portal->GetStats().Requests;
  auto o = deploy({.ID = "a1", .Kind = "printer", .Printer = frontDesk()});
  ASSERT_TRUE(o.Err) << o.Err.error();
  EXPECT_EQ(o.Report, "Printer Front Desk installed (10.0.0.5:9100): added port IP_10.0.0.5; added printer Front Desk");
  EXPECT_TRUE(pnputilRuns.empty());
  EXPECT_EQ(portal->GetStats().Requests, requests);  // nothing downloaded
  EXPECT_EQ(progress, (std::vector<std::string>{"Installing printer Front Desk"}));
  ASSERT_EQ(runs.size(), 1u);
  // The values travel in the environment only, never in the script's text.
  EXPECT_EQ(runs[0].text.find("Front Desk"), std::string::npos);
  auto has = [&](const std::string& entry) {
    return std::find(runs[0].env.begin(), runs[0].env.end(), entry) != runs[0].env.end();
  };
  // Includes the defaults filled in by printerEnv (port name, SNMP index 1) and the empty entries,
  // which have to be present as well.
  for (const char* e : {"QX_NAME=Front Desk", "QX_DRIVER=HP Universal", "QX_PORT=IP_10.0.0.5", "QX_HOST=10.0.0.5",
                        "QX_PORTNUM=9100", "QX_PROTO=raw", "QX_QUEUE=", "QX_BYTES=0", "QX_SNMP=1", "QX_SNMPINDEX=1",
                        "QX_COMMUNITY=public", "QX_LOCATION=Hall", "QX_COMMENT="}) {
    EXPECT_TRUE(has(e)) << e;
  }
  EXPECT_TRUE(workFiles().empty());  // the temporary folder is gone
}

TEST_F(Deploy, PnputilExitCodes) {
  // 5 + 1995 bytes against a limit of 1500: the kept tail is all "x", so "start" must not show up
  // behind the "…".
  std::string longOut = "start" + std::string(1995, 'x');  // 2,000 bytes
  // A null err marks the codes that count as success. For the others the report is pnputil's
  // output alone, without the sentence about the driver.
  struct Case {
    uint32_t code;
    std::string out;
    std::string report;
    const char* err;
  } cases[] = {
      {0, "  Driver package added successfully.\r\n", "Driver HP Universal installed.\nDriver package added successfully.", nullptr},
      {259, "No devices match.", "Driver HP Universal added to the driver store (no device on this PC uses it yet).\nNo devices match.", nullptr},
      {3010, "Restart required.", "Driver HP Universal installed; Windows needs a restart to finish.\nRestart required.", nullptr},
      {5, "Access is denied.", "Access is denied.", "pnputil failed with exit code 5"},
      {1, longOut, "\xE2\x80\xA6" + std::string(1500, 'x'), "pnputil failed with exit code 1"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so the single recorded run below belongs to this exit code.
    pnputilRuns.clear();
    pnputilExit = c.code;
    pnputilOutput = c.out;
    auto o = deploy({.ID = "a1", .Kind = "driver", .Driver = servePackage()});
    EXPECT_EQ(o.Report, c.report) << c.code;
    if (c.err) {
      ASSERT_FALSE(o.Err);
      EXPECT_EQ(o.Err.error().Text(), c.err);
    } else {
      EXPECT_TRUE(o.Err) << o.Err.error();
    }
    ASSERT_EQ(pnputilRuns.size(), 1u);
    const auto& spec = pnputilRuns[0];
    EXPECT_EQ(spec.program, "C:\\Windows\\System32\\pnputil.exe");
    ASSERT_EQ(spec.args.size(), 3u);
    EXPECT_EQ(spec.args[0], "/add-driver");
    // The folder's digits are random, so only the parts around them are compared. The end shows
    // that the INF came from the package's root.
    EXPECT_TRUE(spec.args[1].starts_with("C:\\ProgramData\\ferrowick\\work\\deploy-")) << spec.args[1];
    EXPECT_TRUE(spec.args[1].ends_with("\\pkg\\hp.inf")) << spec.args[1];
    EXPECT_EQ(spec.args[2], "/install");
    EXPECT_TRUE(spec.hide_window);
    EXPECT_EQ(spec.creation_flags, win::CREATE_NO_WINDOW);
    EXPECT_TRUE(workFiles().empty());
  }
}

TEST_F(Deploy, DriverFailuresStopBeforeThePrinter) {
  // Shared by all cases of this test: one printer script run after any failed driver would show at
  // the end.
  std::vector<standin::ScriptRun> runs;
  Script("printer-install", "OK", 0, &runs);
  // A good record that the cases copy and spoil in one respect each, so the error can come only
  // from that change.
  uploadapi::DriverDownload d = servePackage();
  struct Case {
    uploadapi::DriverDownload d;
    std::string err;
  } cases[] = {
      {[&] { auto x = d; x.SHA256 = std::string(64, '0'); return x; }(),
       "downloading the driver: the downloaded file is damaged (size or checksum mismatch)"},
      {[&] { auto x = d; x.Inf = "other.inf"; return x; }(), "the package has no other.inf"},
      {[&] { auto x = d; x.Inf = ""; return x; }(), "the package has no "},
  };
  for (const auto& c : cases) {
    auto o = deploy({.ID = "a", .Kind = "driver", .Driver = c.d, .Printer = frontDesk()});
    ASSERT_FALSE(o.Err);
    // With an empty Inf the message ends in a blank, because the name it would give is empty.
    EXPECT_EQ(o.Err.error().Text(), c.err);
  }
  // A package that does not unpack.
  portal->SetFile("/pkg/bad", "not a zip");
  // The bytes served are no zip, so the download goes through and the failure has to come from
  // unpacking, as its prefix shows.
  auto o = deploy({.ID = "a", .Kind = "driver",
                   .Driver = uploadapi::DriverDownload{.Name = "X", .Inf = "x.inf", .URL = "/pkg/bad"}});
  ASSERT_FALSE(o.Err);
  EXPECT_TRUE(o.Err.error().Text().starts_with("unpacking the driver: ")) << o.Err.error();
  EXPECT_TRUE(runs.empty());
  EXPECT_TRUE(pnputilRuns.empty());
  EXPECT_TRUE(workFiles().empty());

  // Neither part is present, and the Kind text does not matter. This ends before a temporary
  // folder is made.
  o = deploy({.ID = "a", .Kind = "nothing"});
  ASSERT_FALSE(o.Err);
  EXPECT_EQ(o.Err.error().Text(), "the assignment has nothing to install");
}

TEST_F(Deploy, DriverThenPrinterReportsJoined) {
  Script("printer-install", "NOTE updated the existing printer Front Desk\r\nOK\r\n");
  pnputilExit = 0;
  pnputilOutput = "Added.";
  auto o = deploy({.ID = "a", .Kind = "both", .Driver = servePackage(), .Printer = frontDesk()});
  ASSERT_TRUE(o.Err) << o.Err.error();
  // The reports appear in the order of the steps, one newline between them, with pnputil's output
  // inside the driver's part.
  EXPECT_EQ(o.Report, "Driver HP Universal installed.\nAdded.\nPrinter Front Desk installed (10.0.0.5:9100): updated the existing printer Front Desk");
  EXPECT_EQ(progress, (std::vector<std::string>{"Installing HP Universal: downloading", "Installing printer Front Desk"}));

  // A failing printer keeps the driver's report before its own.
  Script("printer-install", "NOTE added printer driver HP Universal\r\nERR cannot add the port\r\n");
  // The note written before the "ERR" line must survive it: the driver really was added, and the
  // report has to say so although the assignment failed.
  o = deploy({.ID = "a", .Kind = "both", .Driver = servePackage(), .Printer = frontDesk()});
  ASSERT_FALSE(o.Err);
  EXPECT_EQ(o.Err.error().Text(), "cannot add the port");
  EXPECT_EQ(o.Report, "Driver HP Universal installed.\nAdded.\nadded printer driver HP Universal");
}

// Calls installPrinter directly, so the report holds the notes alone, without a driver's part or
// the trimming done at the end of deployAssignment.
TEST_F(Deploy, InstallPrinterReadsTheScriptsLines) {
  // The cases cover notes with blanks around them, a refusal, an end without "OK", 600 bytes of
  // which the last 500 are quoted, and an exit code of 1, which keeps the notes but reports the
  // process error.
  struct Case {
    std::string out;
    uint32_t code;
    std::string notes;
    std::string err;  // "" for success
  } cases[] = {
      {"NOTE added port IP_10.0.0.5_qx\r\n  NOTE added printer Front Desk  \r\nOK\r\n", 0,
       "added port IP_10.0.0.5_qx; added printer Front Desk", ""},
      {"ERR the printer driver \"HP Universal\" is not on this PC and could not be added: not found\r\n", 0, "",
       "the printer driver \"HP Universal\" is not on this PC and could not be added: not found"},
      {"NOTE added port P\r\nsomething else\r\n", 0, "added port P",
       "the printer script did not finish: NOTE added port P\r\nsomething else"},
      {std::string(600, 'y'), 0, "", "the printer script did not finish: \xE2\x80\xA6" + std::string(500, 'y')},
      {"NOTE added port P\r\n", 1, "added port P", "powershell: exit status 1: NOTE added port P "},
  };
  for (const auto& c : cases) {
    Script("printer-install", c.out, c.code);
    // The folder is not touched, since without a settings address there is no ticket to save.
    Outcome o = installPrinter(base::Background(), client, "C:\\tmp", frontDesk(), "", h.host());
    if (c.err.empty()) {
      ASSERT_TRUE(o.Err) << o.Err.error();
      EXPECT_EQ(o.Report, "Printer Front Desk installed (10.0.0.5:9100): " + c.notes);
    } else {
      ASSERT_FALSE(o.Err) << c.out;
      EXPECT_EQ(o.Err.error().Text(), c.err);
      EXPECT_EQ(o.Report, c.notes);
    }
  }
  // A refused printer runs no script.
  std::vector<standin::ScriptRun> runs;
  Script("printer-install", "OK", 0, &runs);
  Printer bad = frontDesk();
  // A raw port needs a number, so Validate refuses the printer before PowerShell is started.
  bad.Port.PortNumber = 0;
  Outcome o = installPrinter(base::Background(), client, "C:\\tmp", bad, "", h.host());
  ASSERT_FALSE(o.Err);
  EXPECT_EQ(o.Err.error().Text(), "printer \"Front Desk\": bad port number");
  EXPECT_TRUE(runs.empty());
}

TEST_F(Deploy, PrinterScriptKilledAtItsLimit) {
  standin::OverrideScript(h.host(), "printer-install",
                          [](standin::Host&, const base::Context& ctx, const standin::ScriptRun&, win::ProcessOutput& o) {
                            o.out = "NOTE added port P\r\n";
                            // Holds the script until its context ends. Without the limit set below
                            // the test would wait for the default of ten minutes.
                            base::WaitAny({&ctx.Done()});
                          });
  deployOptions opts;
  opts.PrinterLimit = 200ms;
  Outcome o = installPrinter(base::Background(), client, "C:\\tmp", frontDesk(), "", h.host(), opts);
  ASSERT_FALSE(o.Err);
  // The error must be that of the expired time, not the missing "OK", because the run's own error
  // is checked before the reply's.
  EXPECT_TRUE(o.Err.error().Text().starts_with("powershell: context deadline exceeded")) << o.Err.error();
}

TEST_F(Deploy, SavedPreferences) {
  Script("printer-install", "NOTE added printer Front Desk\r\nOK\r\n");
  portal->SetFile("/settings/a1", "<psf:PrintTicket/>");
  std::vector<standin::ScriptRun> runs;
  std::string ticketSeen;
  standin::OverrideScript(h.host(), "printer-settings",
                          [&](standin::Host& host, const base::Context&, const standin::ScriptRun& run, win::ProcessOutput& o) {
                            runs.push_back(run);
                            for (const auto& e : run.env) {
                              // Has to be read while the script runs: the ticket lies in the
                              // temporary folder, which is gone once deploy returns. The 10 is the
                              // length of "QX_TICKET=".
                              if (e.starts_with("QX_TICKET=")) ticketSeen = *win::ReadWholeFile(host.files(), e.substr(10));
                            }
                            o.out = "OK\r\n";
                          });
  auto o = deploy({.ID = "a1", .Kind = "printer", .Printer = frontDesk(), .SettingsURL = "/settings/a1"});
  ASSERT_TRUE(o.Err) << o.Err.error();
  EXPECT_EQ(o.Report, "Printer Front Desk installed (10.0.0.5:9100): added printer Front Desk; preferences restored");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(ticketSeen, "<psf:PrintTicket/>");
  // Compares beginnings only, since the ticket's path contains the random digits of the folder.
  auto has = [&](std::string_view prefix) {
    return std::any_of(runs[0].env.begin(), runs[0].env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_TRUE(has("QX_NAME=Front Desk"));
  EXPECT_TRUE(has("QX_TICKET=C:\\ProgramData\\ferrowick\\work\\deploy-"));

  struct Case {
    std::string out;
    uint32_t code;
    std::string tail;
  } cases[] = {
      {"", 1, "; saved preferences not applied: powershell: exit status 1:"},
      {std::string(400, 'z'), 0, "; saved preferences not applied: \xE2\x80\xA6" + std::string(300, 'z')},
  };
  for (const auto& c : cases) {
    // Takes the place of the recording override above, so runs and ticketSeen are checked before
    // this loop.
    Script("printer-settings", c.out, c.code);
    o = deploy({.ID = "a1", .Kind = "printer", .Printer = frontDesk(), .SettingsURL = "/settings/a1"});
    // Covers both ways to fail, a bad exit code and an exit code of 0 without "OK"; in the second
    // the last 300 of 400 bytes are quoted.
    ASSERT_TRUE(o.Err) << o.Err.error();  // the printer is installed all the same
    EXPECT_EQ(o.Report, "Printer Front Desk installed (10.0.0.5:9100): added printer Front Desk" + c.tail);
  }
  // A ticket that cannot be downloaded.
  o = deploy({.ID = "a1", .Kind = "printer", .Printer = frontDesk(), .SettingsURL = "/settings/none"});
  ASSERT_TRUE(o.Err);
  EXPECT_TRUE(o.Report.starts_with("Printer Front Desk installed (10.0.0.5:9100): added printer Front Desk; saved preferences not applied: "))
      << o.Report;
  EXPECT_TRUE(workFiles().empty());
}

// The counterpart of frontDesk: a given port name and an index of 7 pass unchanged, and byte
// counting becomes "1". SNMP is enabled but has no community, so QX_SNMP is "0".
TEST(PrinterEnv, PortDefaultsAndFlags) {
  Printer p;
  p.Name = "Q";
  p.DriverName = "D";
  p.Port = {.Name = "LPR_q", .Host = "lp", .PortNumber = 515, .Protocol = "lpr", .Queue = "q1", .LprByteCounting = true,
            .SNMPEnabled = true, .SNMPCommunity = "", .SNMPIndex = 7};
  auto env = printerEnv(p);
  // Compared as a whole list, so a new entry in printerEnv or a changed order has to be made here
  // too.
  EXPECT_EQ(env, (std::vector<std::string>{"QX_NAME=Q", "QX_DRIVER=D", "QX_PORT=LPR_q", "QX_HOST=lp", "QX_PORTNUM=515",
                                           "QX_PROTO=lpr", "QX_QUEUE=q1", "QX_BYTES=1", "QX_SNMP=0", "QX_SNMPINDEX=7",
                                           "QX_COMMUNITY=", "QX_LOCATION=", "QX_COMMENT="}));
}

}  // namespace
}  // namespace inventory

namespace inventory {
namespace {

// Guards the agreement between the scripts and their callers, which the compiler cannot check: the
// name that Script and OverrideScript go by, and the spelling of the environment entries.
TEST(Scripts, NameThemselvesAndReadTheEnvironment) {
  for (auto [script, name] : {std::pair{kInventoryScript, "inventory"}, std::pair{kPrinterInstallScript, "printer-install"},
                              std::pair{kPrinterSettingsScript, "printer-settings"}}) {
    EXPECT_EQ(standin::ScriptName(script), name);
    auto params = standin::ReadScriptParams(script);
    ASSERT_TRUE(params) << name;
    EXPECT_TRUE(params->entries().empty()) << name;  // no parameter block: inputs come from the environment
  }
  // The same thirteen names that printerEnv fills in. An entry renamed on one side only would
  // reach the script as an empty value, without an error of its own.
  for (const char* e : {"$env:QX_NAME", "$env:QX_DRIVER", "$env:QX_PORT", "$env:QX_HOST", "$env:QX_PORTNUM", "$env:QX_PROTO",
                        "$env:QX_QUEUE", "$env:QX_BYTES", "$env:QX_SNMP", "$env:QX_SNMPINDEX", "$env:QX_COMMUNITY",
                        "$env:QX_LOCATION", "$env:QX_COMMENT"}) {
    EXPECT_NE(kPrinterInstallScript.find(e), std::string_view::npos) << e;
  }
  // The ticket's path must be taken literally, not as a wildcard pattern.
  EXPECT_NE(kPrinterSettingsScript.find("-LiteralPath $env:QX_TICKET"), std::string_view::npos);
}

}  // namespace
}  // namespace inventory
