#include "internal/install/install.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/app/folders.h"
#include "internal/install/enrolltag.h"
#include "platform/standin/standin.h"
#include "platform/win/registry.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace install {
namespace {

using namespace std::chrono_literals;

constexpr char kDownload[] = "C:\\Users\\User\\Downloads\\Quillmoor.exe";
constexpr char kDownloadRel[] = "drives/c/Users/User/Downloads/Quillmoor.exe";
constexpr char kInstalled[] = "C:\\Program Files\\ferrowick\\Quillmoor.exe";
constexpr char kInstalledRel[] = "drives/c/Program Files/ferrowick/Quillmoor.exe";

std::string helperPath() { return std::string(std::getenv("QM_BINARY_DIR")) + "/platform/standin/standin_service_helper"; }

std::string readLinux(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An enrollment tag with payload length `l` (a JSON object with `token`, padded with blanks).
std::string tagOf(const std::string& token, uint32_t l) {
  std::string p = "{\"enrollToken\":\"" + token + "\"}";
  p.resize(std::max<size_t>(l, p.size()), ' ');
  p.resize(l);
  std::string out = p;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((l >> (8 * i)) & 0xFF);
  return out + std::string(kEnrollMagic);
}

// A stand-in PC with a download of the program (the service-manager test helper, which runs as
// whatever service the manager starts it as) in the user's Downloads folder.
struct PC {
  testhost::TempHost th;
  std::string download;  // its bytes

  explicit PC(const std::string& tail = "", base::Json extra = base::Json::object())
      : th(merged(std::move(extra))) {
    download = readLinux(helperPath()) + tail;
    th.Write(kDownloadRel, download);
    th.Write("drives/c/Windows/Temp/.keep", "");
  }
  ~PC() { standin::ShutDownServices(th.host()); }

  static base::Json merged(base::Json extra) {
    base::Json j = {{"executablePath", kDownload}, {"environment", {{"QUILLMOOR_PORTAL_URL", "https://portal.test"}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    return j;
  }
  win::Host& host() { return th.host(); }
  base::Status run(bool quiet, std::string_view token, const StopTiming& stop = {}) {
    imaging::logger log;
    return install(quiet, token, log, host(), stop);
  }
  base::Json service() { return standin::ServiceEntry(th.host(), "Quillmoor"); }
  std::string runValue() {
    auto& reg = host().registry();
    auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, app::kRunKey, win::KEY_READ);
    if (!k) return "";
    win::KeyHandle key(&reg, *k);
    auto v = win::GetStringValue(reg, key.get(), app::kTrayValue);
    return v ? *v : "";
  }
  std::string enrollToken() {
    auto j = base::ParseJSON(th.Read("drives/c/ProgramData/ferrowick/state.json"));
    return j && j->contains("enrollToken") ? (*j)["enrollToken"].get<std::string>() : "";
  }
  uint32_t state() {
    auto& s = host().services();
    auto m = s.OpenSCManager(win::SC_MANAGER_CONNECT);
    if (!m) return 0;
    win::ServiceHandle scm(&s, *m);
    auto h = s.OpenService(scm.get(), kServiceName, win::SERVICE_QUERY_STATUS);
    if (!h) return 0;
    win::ServiceHandle svc(&s, *h);
    auto st = s.QueryServiceStatus(svc.get());
    return st ? st->current_state : 0;
  }
  // Plants the service "Quillmoor" as an earlier install (or another tool) left it.
  void plantService(const std::string& args, bool start) {
    auto& s = host().services();
    auto m = s.OpenSCManager(win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(m);
    win::ServiceHandle scm(&s, *m);
    win::ServiceConfig cfg;
    cfg.display_name = "Quillmoor, as renamed by the admin";
    cfg.description = "The admin's own words.";
    cfg.binary_path_name = "\"" + th.host().Unmap(helperPath()) + "\" " + args;
    auto c = s.CreateService(scm.get(), kServiceName, cfg);
    ASSERT_TRUE(c) << c.error();
    win::ServiceHandle svc(&s, *c);
    if (start) {
      ASSERT_TRUE(s.StartService(svc.get(), {}));
      ASSERT_TRUE(testwait::Until([&] { return state() == win::SERVICE_RUNNING; }, 10s, "the planted service runs"));
    }
  }
};

TEST(Install, TaggedDownloadInstallsWithoutTheTagAndWithTheTokenInTheState) {
  PC pc(tagOf("tok-from-download", 40));
  testhost::TempHost logHost;
  auto logp = imaging::newLogger("C:\\install.log", logHost.host().files());
  ASSERT_TRUE(install(true, "", *logp, pc.host()));
  logp->Close();

  std::string installed = pc.th.Read(kInstalledRel);
  EXPECT_EQ(installed.size() + 52, pc.download.size());
  EXPECT_EQ(installed, pc.download.substr(0, pc.download.size() - 52));
  EXPECT_EQ(enrollTag(pc.host().files(), kInstalled).second, 0u);
  EXPECT_EQ(pc.enrollToken(), "tok-from-download");

  base::Json svc = pc.service();
  ASSERT_TRUE(svc.is_object());
  EXPECT_EQ(svc["displayName"], "ferrowick Quillmoor");
  EXPECT_EQ(svc["description"], kServiceDescription);
  EXPECT_EQ(svc["serviceType"], win::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(svc["startType"], win::SERVICE_AUTO_START);
  EXPECT_EQ(svc["delayedAutoStart"], true);
  EXPECT_EQ(svc["errorControl"], 0);
  EXPECT_EQ(svc["serviceStartName"], "");
  EXPECT_EQ(svc["binaryPathName"], "\"C:\\Program Files\\ferrowick\\Quillmoor.exe\" service");
  EXPECT_EQ(svc["failureActions"], base::Json::parse(R"([{"type":1,"delayMs":10000},{"type":1,"delayMs":30000},
                                                         {"type":1,"delayMs":120000}])"));
  EXPECT_EQ(svc["failureResetSeconds"], 86400);
  EXPECT_EQ(svc["preshutdownTimeoutMs"], 30000);
  EXPECT_EQ(pc.runValue(), "\"C:\\Program Files\\ferrowick\\Quillmoor.exe\" tray");
  // StartService returns once the service process runs; it reports running a moment later.
  EXPECT_TRUE(testwait::Until([&] { return pc.state() == win::SERVICE_RUNNING; }, 10s, "the installed service runs"));
  // Quiet: no tray started through the shell.
  EXPECT_EQ(pc.th.Read("processes.log").find("explorer.exe"), std::string::npos);

  std::string log = logHost.Read("drives/c/install.log");
  EXPECT_NE(log.find("installing Quillmoor 0.16.2 from C:\\Users\\User\\Downloads\\Quillmoor.exe (enrollment token: true)\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("service started\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-from-download"), std::string::npos) << "the token is never logged";
}

TEST(Install, NoTagMeansNothingIsCut) {
  struct Case {
    const char* name;
    std::string tail;
  };
  std::string zero = std::string(40, ' ') + std::string("\0\0\0\0", 4) + "QXENROL1";
  std::string big = std::string(5000, ' ') + std::string("\x88\x13\0\0", 4) + "QXENROL1";
  const Case cases[] = {{"L = 0", zero}, {"L = 5000", big}, {"no tag at all", ""}};
  for (const auto& c : cases) {
    PC pc(c.tail);
    ASSERT_TRUE(pc.run(true, "")) << c.name;
    EXPECT_EQ(pc.th.Read(kInstalledRel), pc.download) << c.name;
    EXPECT_FALSE(pc.th.Exists("drives/c/ProgramData/ferrowick/state.json")) << c.name;
  }
}

TEST(Install, TokenGivenByHandWinsAndTheTagIsStillCut) {
  PC pc(tagOf("tok-from-download", 60));
  ASSERT_TRUE(pc.run(true, "tok-by-hand"));
  EXPECT_EQ(pc.enrollToken(), "tok-by-hand");
  EXPECT_EQ(pc.th.Read(kInstalledRel).size() + 72, pc.download.size());
}

TEST(Install, RunningTheInstalledCopyInAnotherCaseSkipsTheCopy) {
  PC pc("", {{"executablePath", "c:\\program files\\FERROWICK\\.\\quillmoor.exe"}});
  pc.th.Write(kInstalledRel, pc.download);
  ASSERT_TRUE(pc.run(true, ""));
  auto list = pc.host().files().ListDirectory("C:\\Program Files\\ferrowick");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u) << "a copy leaves the old file aside as .old-…";
  EXPECT_EQ((*list)[0].name, "Quillmoor.exe");
  // StartService returns once the service process runs; it reports running a moment later.
  EXPECT_TRUE(testwait::Until([&] { return pc.state() == win::SERVICE_RUNNING; }, 10s, "the installed service runs"));
}

TEST(Install, AServiceThatWillNotStopEndsTheInstallAndNothingIsReplaced) {
  PC pc(tagOf("tok", 40));
  pc.plantService("deaf", true);
  std::string before = pc.service()["binaryPathName"];
  auto st = pc.run(true, "", {.poll = 20ms, .limit = 600ms});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the Quillmoor service did not stop");
  EXPECT_FALSE(pc.th.Exists(kInstalledRel));
  EXPECT_FALSE(pc.th.Exists("drives/c/ProgramData/ferrowick/state.json"));
  EXPECT_EQ(pc.service()["binaryPathName"], before);
  EXPECT_EQ(pc.runValue(), "");
}

TEST(Install, SecondInstallKeepsTheNamesButSetsCommandLineAndStartAgain) {
  PC pc;
  pc.plantService("service", true);
  ASSERT_TRUE(pc.run(true, ""));
  base::Json svc = pc.service();
  EXPECT_EQ(svc["displayName"], "Quillmoor, as renamed by the admin");
  EXPECT_EQ(svc["description"], "The admin's own words.");
  EXPECT_EQ(svc["binaryPathName"], "\"C:\\Program Files\\ferrowick\\Quillmoor.exe\" service");
  EXPECT_EQ(svc["startType"], win::SERVICE_AUTO_START);
  EXPECT_EQ(svc["delayedAutoStart"], true);
  EXPECT_EQ(svc["preshutdownTimeoutMs"], 30000);
  EXPECT_EQ(svc["failureResetSeconds"], 86400);
  // StartService returns once the service process runs; it reports running a moment later.
  EXPECT_TRUE(testwait::Until([&] { return pc.state() == win::SERVICE_RUNNING; }, 10s, "the installed service runs"));
  // The old service's process was stopped and the installed copy runs in its place.
  EXPECT_NE(pc.th.Read("services/Quillmoor.out").find("control 1"), std::string::npos);
}

TEST(RunInstall, TellsTheOutcomeUnlessQuiet) {
  {
    // Quiet and failing: exit code 1, no box, the failure in the install log.
    PC pc("", {{"environment", {{"QUILLMOOR_PORTAL_URL", ""}}}});
    EXPECT_EQ(runInstall(true, "", pc.host()), 1);
    EXPECT_FALSE(pc.th.Exists("desktop.log"));
    EXPECT_NE(pc.th.Read("drives/c/Windows/Temp/Quillmoor-install.log")
                  .find("FAILED: this copy of Quillmoor has no ferrowick address built in\r\n"),
              std::string::npos);
  }
  {
    PC pc("", {{"environment", {{"QUILLMOOR_PORTAL_URL", ""}}}});
    EXPECT_EQ(runInstall(false, "", pc.host()), 0);
    std::string shown = pc.th.Read("desktop.log");
    EXPECT_NE(shown.find(base::DumpJSON("Quillmoor could not be installed:\n\nthis copy of Quillmoor has no ferrowick address built in")),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("\"flags\":16"), std::string::npos) << shown;
  }
  {
    PC pc;
    EXPECT_EQ(runInstall(false, "", pc.host()), 0);
    std::string shown = pc.th.Read("desktop.log");
    EXPECT_NE(shown.find(base::DumpJSON(
                  "Quillmoor is installed and runs in the background.\n\nIts icon is in the notification area (click ^ "
                  "next to the clock if you don't see it). Right-click it for this PC's machine code and status.")),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("\"flags\":64"), std::string::npos) << shown;
    std::string started = pc.th.Read("processes.log");
    EXPECT_NE(started.find(base::DumpJSON(base::Json{{"shellExecute", ""}, {"file", "explorer.exe"},
                                                     {"parameters", "\"C:\\Program Files\\ferrowick\\Quillmoor.exe\""},
                                                     {"dir", ""}, {"show", 1}})),
              std::string::npos)
        << started;
    std::string log = pc.th.Read("drives/c/Windows/Temp/Quillmoor-install.log");
    EXPECT_NE(log.find("(enrollment token: false)"), std::string::npos) << log;
  }
}

TEST(Uninstall, RemovesServiceRunValueAndStateAndLeavesTheFolders) {
  PC pc(tagOf("tok", 40));
  ASSERT_TRUE(pc.run(true, ""));
  ASSERT_TRUE(testwait::Until([&] { return pc.state() == win::SERVICE_RUNNING; }, 10s, "the installed service runs"));
  testhost::TempHost logHost;
  auto logp = imaging::newLogger("C:\\install.log", logHost.host().files());
  ASSERT_TRUE(uninstall(*logp, pc.host()));
  logp->Close();
  EXPECT_TRUE(pc.service().is_null());
  EXPECT_EQ(pc.runValue(), "");
  EXPECT_FALSE(pc.th.Exists("drives/c/ProgramData/ferrowick/state.json"));
  EXPECT_TRUE(pc.th.Exists(kInstalledRel));
  EXPECT_TRUE(pc.th.Exists("drives/c/ProgramData/ferrowick"));
  EXPECT_NE(logHost.Read("drives/c/install.log").find("uninstalled\r\n"), std::string::npos);
  // Nothing left to remove is no error.
  imaging::logger none;
  EXPECT_TRUE(uninstall(none, pc.host()));
}

TEST(RemoveSelf, DeletesTheServiceStartsTheCleanupAndStops) {
  PC pc("", {{"pingIntervalMs", 10}});
  ASSERT_TRUE(pc.run(true, "tok"));
  pc.th.Write("drives/c/ProgramData/ferrowick/updates/Quillmoor-0.17.0.exe", "x");
  pc.th.Write("drives/c/ProgramData/ferrowick/restore-usb/restore.img", "x");
  pc.th.Write("drives/c/ProgramData/ferrowick/logs/service.log", "x");
  std::vector<std::string> logged;
  int stops = 0;
  ASSERT_TRUE(removeSelf([&](const std::string& m) { logged.push_back(m); }, [&] { ++stops; }, pc.host()));
  EXPECT_EQ(stops, 1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "uninstalling: the service and the tray start-up entry are removed; the folders follow in about a minute");
  EXPECT_TRUE(pc.service()["deleted"].get<bool>()) << "the running service goes once it stops";
  EXPECT_EQ(pc.runValue(), "");
  EXPECT_FALSE(pc.th.Exists("drives/c/ProgramData/ferrowick/state.json"));
  EXPECT_FALSE(pc.th.Exists("drives/c/ProgramData/ferrowick/updates"));
  EXPECT_FALSE(pc.th.Exists("drives/c/ProgramData/ferrowick/restore-usb"));

  std::string started = pc.th.Read("processes.log");
  std::string cmdLine =
      "cmd.exe /d /c \"ping -n 61 127.0.0.1 >nul & rd /s /q \"C:\\Program Files\\ferrowick\" & rd /s /q "
      "\"C:\\ProgramData\\ferrowick\"\"";
  EXPECT_EQ(cleanupCommandLine("C:\\Program Files\\ferrowick", "C:\\ProgramData\\ferrowick"), cmdLine);
  EXPECT_NE(started.find("\"program\":\"C:\\\\Windows\\\\System32\\\\cmd.exe\""), std::string::npos) << started;
  EXPECT_NE(started.find("\"commandLine\":" + base::DumpJSON(cmdLine)), std::string::npos) << started;
  EXPECT_NE(started.find("\"creationFlags\":134218240"), std::string::npos) << started;

  base::Json pending = base::ParseJSON(pc.th.Read("pending-file-operations.json")).value_or(base::Json());
  EXPECT_EQ(pending, base::Json::parse(R"([{"from":"C:\\Program Files\\ferrowick\\Quillmoor.exe","to":"","replace":false},
                                          {"from":"C:\\Program Files\\ferrowick","to":"","replace":false}])"));
  // 60 intervals of 10 ms later both folders are gone.
  EXPECT_TRUE(testwait::Until([&] { return !pc.th.Exists("drives/c/Program Files/ferrowick") &&
                                           !pc.th.Exists("drives/c/ProgramData/ferrowick"); },
                              20s, "the folders are removed"));
}

TEST(RemoveSelf, WithoutTheServiceNothingElseIsDone) {
  PC pc;
  int stops = 0;
  auto st = removeSelf([](const std::string&) {}, [&] { ++stops; }, pc.host());
  ASSERT_FALSE(st);
  EXPECT_EQ(base::WindowsCode(st.error()), win::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_TRUE(st.error().Text().starts_with("opening the service: ")) << st.error().Text();
  EXPECT_EQ(stops, 0);
  EXPECT_FALSE(pc.th.Exists("processes.log"));
}

}  // namespace
}  // namespace install
