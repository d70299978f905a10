#include "internal/install/upgrade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/json.h"
#include "base/task.h"
#include "internal/agent/state.h"
#include "internal/cloud/client.h"
#include "platform/standin/standin.h"
#include "testing/fakeportal/fakeportal.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace install {
namespace {

using namespace std::chrono_literals;

constexpr char kInstalled[] = "drives/c/Program Files/ferrowick/Quillmoor.exe";
constexpr char kNewExe[] = "drives/c/ProgramData/ferrowick/updates/Quillmoor-0.16.3.exe";
constexpr char kNewExeWin[] = "C:\\ProgramData\\ferrowick\\updates\\Quillmoor-0.16.3.exe";
constexpr char kState[] = "drives/c/ProgramData/ferrowick/state.json";
constexpr char kLog[] = "drives/c/ProgramData/ferrowick/logs/upgrade.log";

// An address where nothing listens: a port that was free a moment ago.
std::string deadURL() {
  auto p = fakeportal::Portal::Start({});
  EXPECT_TRUE(p);
  std::string url = (*p)->URL();
  (*p)->Stop();
  return url;
}

// --- plainCopy, isNetErr, portalReachable ---------------------------------------------------

TEST(PlainCopy, CopiesEveryByteOverALongerTargetAndReportsTheFirstError) {
  testhost::TempHost th;
  win::Files& f = th.host().files();
  std::string big(2621440 + 17, '\0');  // more than two of its buffers
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  th.Write("drives/c/src.bin", big);
  th.Write("drives/c/dst.bin", big + "a longer tail that must go");
  ASSERT_TRUE(plainCopy(f, "C:\\src.bin", "C:\\dst.bin"));
  EXPECT_EQ(th.Read("drives/c/dst.bin"), big);

  struct Case {
    const char* source;
    const char* target;
    uint32_t code;
  };
  constexpr Case cases[] = {
      {"C:\\missing.bin", "C:\\out.bin", win::ERROR_FILE_NOT_FOUND},
      {"C:\\src.bin", "C:\\no\\such\\folder\\out.bin", win::ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    auto st = plainCopy(f, c.source, c.target);
    ASSERT_FALSE(st) << c.source << " -> " << c.target;
    EXPECT_EQ(base::WindowsCode(st.error()), c.code) << st.error();
  }
  EXPECT_FALSE(th.Exists("drives/c/out.bin"));  // a missing source creates no target
}

TEST(IsNetErr, OnlyErrorsThatAreNoRefusal) {
  EXPECT_FALSE(isNetErr(base::Status{}));
  EXPECT_FALSE(isNetErr(base::Fail(cloud::NewAPIError({.Status = 404, .Message = "not found"}))));
  // A refusal still counts as one beneath added context.
  EXPECT_FALSE(isNetErr(base::Fail(base::Errorf("fetching: {}", cloud::NewAPIError({.Status = 503})))));
  EXPECT_TRUE(isNetErr(base::Fail("connection refused")));
  EXPECT_TRUE(isNetErr(base::Fail(base::Errorf("fetching: {}", base::Error(base::kDeadlineExceeded)))));
}

TEST(PortalReachable, AnAnswerOrARefusalIsReachableNoConnectionOrAWrongPinIsNot) {
  auto p = fakeportal::Portal::Start({});
  ASSERT_TRUE(p) << p.error();
  fakeportal::Portal& portal = **p;
  const std::string otherPin(43, 'A');
  auto reachable = [&](const std::string& url, const std::string& pin) {
    testhost::TempHost th(base::Json{{"environment", {{"QUILLMOOR_PORTAL_URL", url}, {"QUILLMOOR_PORTAL_PIN", pin}}}});
    return portalReachable(th.host(), 5s);
  };
  // The portal offers a release.
  portal.SetFile("/api/v1/releases/amd64/latest", R"({"version":"0.16.3"})");
  EXPECT_TRUE(reachable(portal.URL(), portal.Pin()));
  // It refuses: 503 now, and 404 with no release to offer.
  portal.FailNext(1, 503, "", "/api/v1/releases");
  EXPECT_TRUE(reachable(portal.URL(), portal.Pin()));
  portal.SetFile("/api/v1/releases/amd64/latest", "");
  testhost::TempHost none(base::Json{{"environment", {{"QUILLMOOR_PORTAL_URL", portal.URL()}, {"QUILLMOOR_PORTAL_PIN", portal.Pin()}}}});
  EXPECT_TRUE(portalReachable(none.host(), 5s));
  // A certificate that does not match the pin sends no request: not the portal.
  EXPECT_FALSE(reachable(portal.URL(), otherPin));
  // Down: nothing listens.
  EXPECT_FALSE(reachable(deadURL(), portal.Pin()));
  // No address at all.
  EXPECT_FALSE(reachable("", ""));
}

TEST(UpgradeTiming, DefaultsAndTheStandInOverride) {
  testhost::TempHost plain;
  UpgradeTiming d = upgradeTiming(plain.host());
  EXPECT_EQ(d.healthy, 240s);
  EXPECT_EQ(d.poll, 3s);
  EXPECT_EQ(d.stop.limit, 40s);
  EXPECT_EQ(d.stop.poll, 300ms);
  EXPECT_EQ(d.probe, 20s);
  testhost::TempHost set(base::Json{{"environment", {{"QUILLMOOR_UPGRADE_WAITS", "8000,200,5000,1000"}}}});
  UpgradeTiming t = upgradeTiming(set.host());
  EXPECT_EQ(t.healthy, 8s);
  EXPECT_EQ(t.poll, 200ms);
  EXPECT_EQ(t.stop.limit, 5s);
  EXPECT_EQ(t.probe, 1s);
  for (const char* bad : {"8000,200,5000", "8000,200,5000,0", "8000,x,5000,1000", "8000,200,5000,1000,1", ""}) {
    testhost::TempHost h(base::Json{{"environment", {{"QUILLMOOR_UPGRADE_WAITS", bad}}}});
    EXPECT_EQ(upgradeTiming(h.host()).healthy, 240s) << bad;
  }
}

// --- the helper -----------------------------------------------------------------------------

// Forwards to the stand-in's service manager; `failStop` makes every stop control fail, and
// every StartService is counted.
class switchedServices : public win::Services {
 public:
  explicit switchedServices(win::Services& s) : s_(s) {}
  base::Result<win::Handle> OpenSCManager(uint32_t a) override { return s_.OpenSCManager(a); }
  base::Result<win::Handle> OpenService(win::Handle m, std::string_view n, uint32_t a) override { return s_.OpenService(m, n, a); }
  base::Result<win::Handle> CreateService(win::Handle m, std::string_view n, const win::ServiceConfig& c) override {
    return s_.CreateService(m, n, c);
  }
  base::Result<win::ServiceConfig> QueryServiceConfig(win::Handle h) override { return s_.QueryServiceConfig(h); }
  base::Status ChangeServiceConfig(win::Handle h, const win::ServiceConfig& c) override { return s_.ChangeServiceConfig(h, c); }
  base::Status SetFailureActions(win::Handle h, const std::vector<win::ServiceAction>& a, uint32_t r) override {
    return s_.SetFailureActions(h, a, r);
  }
  base::Status SetPreshutdownTimeout(win::Handle h, uint32_t ms) override { return s_.SetPreshutdownTimeout(h, ms); }
  base::Status StartService(win::Handle h, const std::vector<std::string>& a) override {
    ++starts;
    return s_.StartService(h, a);
  }
  base::Result<win::ServiceStatus> ControlService(win::Handle h, uint32_t c) override {
    if (c == win::SERVICE_CONTROL_STOP && ++stops >= failStopFrom) {
      return base::Fail(win::Errno(win::ERROR_SERVICE_REQUEST_TIMEOUT));
    }
    return s_.ControlService(h, c);
  }
  base::Result<win::ServiceStatus> QueryServiceStatus(win::Handle h) override { return s_.QueryServiceStatus(h); }
  base::Status DeleteService(win::Handle h) override { return s_.DeleteService(h); }
  base::Status CloseServiceHandle(win::Handle h) override {
    ++closes;
    return s_.CloseServiceHandle(h);
  }
  base::Status RunServiceDispatcher(std::string_view n, const ServiceMain& m) override { return s_.RunServiceDispatcher(n, m); }

  // Stop controls fail from this one on (the first is 1).
  std::atomic<int> failStopFrom{1 << 30};
  std::atomic<int> stops{0}, starts{0}, closes{0};

 private:
  win::Services& s_;
};

// The stand-in host with switchedServices in place of its service manager.
class switchedHost : public win::Host {
 public:
  explicit switchedHost(win::Host& h) : h_(h), services_(h.services()) {}
  win::Files& files() override { return h_.files(); }
  win::Volumes& volumes() override { return h_.volumes(); }
  win::Registry& registry() override { return h_.registry(); }
  win::Services& services() override { return services_; }
  win::Pipes& pipes() override { return h_.pipes(); }
  win::Security& security() override { return h_.security(); }
  win::Processes& processes() override { return h_.processes(); }
  win::System& system() override { return h_.system(); }
  win::Desktop& desktop() override { return h_.desktop(); }
  switchedServices& switches() { return services_; }

 private:
  win::Host& h_;
  switchedServices services_;
};

// An installed "Quillmoor" service whose executable is the stand-in's test service. The installed
// and the new executable are that program with different bytes at the end (which it ignores),
// so that a test sees which one is in place.
class Helper : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = fakeportal::Portal::Start({});
    ASSERT_TRUE(p) << p.error();
    portal_ = std::move(*p);
  }
  void TearDown() override {
    if (th_) standin::ShutDownServices(th_->host());
  }

  // `portalUp`: whether the portal the helper probes answers.
  void install(bool portalUp) {
    std::string url = portalUp ? portal_->URL() : deadURL();
    th_ = std::make_unique<testhost::TempHost>(
        base::Json{{"environment", {{"QUILLMOOR_PORTAL_URL", url}, {"QUILLMOOR_PORTAL_PIN", portal_->Pin()}}}});
    host_ = std::make_unique<switchedHost>(th_->host());
    std::string helper = std::string(std::getenv("QM_BINARY_DIR")) + "/platform/standin/standin_service_helper";
    std::string bytes = readLinux(helper);
    ASSERT_FALSE(bytes.empty()) << helper;
    oldBytes_ = bytes + "\nQUILLMOOR 0.16.2\n";
    newBytes_ = bytes + "\nQUILLMOOR 0.16.3\n";
    th_->Write(kInstalled, oldBytes_);
    th_->Write(kNewExe, newBytes_);
    win::Services& s = th_->host().services();
    auto m = s.OpenSCManager(win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(m);
    win::ServiceHandle scm(&s, *m);
    win::ServiceConfig cfg;
    cfg.start_type = win::SERVICE_AUTO_START;
    cfg.binary_path_name = "\"C:\\Program Files\\ferrowick\\Quillmoor.exe\" name=Quillmoor";
    auto c = s.CreateService(scm.get(), "Quillmoor", cfg);
    ASSERT_TRUE(c) << c.error();
    win::ServiceHandle svc(&s, *c);
    ASSERT_TRUE(s.StartService(svc.get(), {}));
    ASSERT_TRUE(testwait::Until([&] { return state() == win::SERVICE_RUNNING; }, 10s, "the service running", 10ms));
  }
  static std::string readLinux(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  uint32_t state() {
    win::Services& s = th_->host().services();
    auto m = s.OpenSCManager(win::SC_MANAGER_CONNECT);
    if (!m) return 0;
    win::ServiceHandle scm(&s, *m);
    auto h = s.OpenService(scm.get(), "Quillmoor", win::SERVICE_QUERY_STATUS);
    if (!h) return 0;
    win::ServiceHandle svc(&s, *h);
    auto st = s.QueryServiceStatus(svc.get());
    return st ? st->current_state : 0;
  }  // Whether the service runs, or comes to run within a few seconds: a start returns once the
  // service's process runs, and it reports running a moment later.
  bool runs() {
    return testwait::Until([&] { return state() == win::SERVICE_RUNNING; }, std::chrono::seconds(10), "the service runs");
  }

  void writeState(const agent::State& s) { ASSERT_TRUE(agent::SaveState(th_->host().files(), "C:\\ProgramData\\ferrowick\\state.json", s)); }
  agent::State readState() {
    auto [s, err] = agent::LoadState(th_->host().files(), "C:\\ProgramData\\ferrowick\\state.json");
    EXPECT_FALSE(err) << *err;
    return s;
  }
  void run(std::string_view newExe = kNewExeWin) { runUpgradeHelper(newExe, "0.16.3", *host_, timing_); }
  std::string log() { return th_->Read(kLog); }
  // The new version, once it runs, checks in and writes itself healthy; with `garbageFirst` the
  // state cannot be read for a few of the helper's looks before that.
  base::Task newVersionChecksIn(bool garbageFirst) {
    return base::Task([this, garbageFirst] {
      bool running = static_cast<bool>(testwait::Until(
          [&] { return th_->Read(kInstalled) == newBytes_ && state() == win::SERVICE_RUNNING; }, 10s, "the new version", 10ms));
      if (!running) return;
      if (garbageFirst) {
        th_->Write(kState, "{\"deviceId\": \"d1\", \"healthyVers");
        std::this_thread::sleep_for(timing_.poll * 4);
      }
      agent::State s;
      s.DeviceID = "d1";
      s.HealthyVersion = "0.16.3";
      s.HealthyAt = base::Time::NowUTC();
      writeState(s);
    });
  }

  void expectKept() {
    std::string l = log();
    EXPECT_NE(l.find("upgrade 0.16.2 -> 0.16.3 starting"), std::string::npos) << l;
    EXPECT_TRUE(l.ends_with("upgrade to 0.16.3 succeeded\r\n")) << l;
    EXPECT_TRUE(th_->Read(kInstalled) == newBytes_);
    EXPECT_TRUE(th_->Read(std::string(kInstalled) + ".prev") == oldBytes_);
    EXPECT_FALSE(th_->Exists(kNewExe));  // the download is done with
    EXPECT_FALSE(readState().FailedUpgrade.has_value());
    EXPECT_TRUE(runs());
    EXPECT_EQ(host_->switches().closes.load(), 2);  // the manager's and the service's handles
    EXPECT_EQ(host_->switches().starts.load(), 1);
  }

  UpgradeTiming timing_{.healthy = 1500ms, .poll = 50ms, .stop = {.poll = 20ms, .limit = 5s}, .probe = 3s};
  std::unique_ptr<fakeportal::Portal> portal_;
  std::unique_ptr<testhost::TempHost> th_;
  std::unique_ptr<switchedHost> host_;
  std::string oldBytes_, newBytes_;
};

TEST_F(Helper, ANewVersionThatChecksInIsKept) {
  install(true);
  base::Task checksIn = newVersionChecksIn(false);
  run();
  checksIn.Join();
  expectKept();
}

// A state that cannot be read at one look is read again at the next.
TEST_F(Helper, AStateThatCannotBeReadIsReadAgain) {
  install(true);
  base::Task checksIn = newVersionChecksIn(true);
  run();
  checksIn.Join();
  expectKept();
}

TEST_F(Helper, HealthyBeforeTheHelperStartedDoesNotCountAndIsRolledBack) {
  install(true);
  agent::State before;
  before.DeviceID = "d1";
  before.HealthyVersion = "0.16.3";  // from an earlier attempt, an hour ago
  before.HealthyAt = base::Time{base::Time::NowUTC().utc - std::chrono::hours(1)};
  writeState(before);
  auto began = base::Time::NowUTC();
  run();
  std::string l = log();
  EXPECT_NE(l.find("0.16.3 did not check in within 1.5s; rolling back to 0.16.2"), std::string::npos) << l;
  EXPECT_TRUE(l.ends_with("upgrade to 0.16.3 failed: the new version did not start correctly; rolled back to 0.16.2\r\n")) << l;
  EXPECT_TRUE(th_->Read(kInstalled) == oldBytes_);  // ".prev" is back
  EXPECT_TRUE(th_->Read(std::string(kInstalled) + ".prev") == oldBytes_);
  agent::State after = readState();
  ASSERT_TRUE(after.FailedUpgrade.has_value());
  EXPECT_EQ(after.FailedUpgrade->Version, "0.16.3");
  EXPECT_EQ(after.FailedUpgrade->Reason, "the new version did not start correctly; rolled back to 0.16.2");
  EXPECT_GE(after.FailedUpgrade->At, began);
  EXPECT_EQ(after.DeviceID, "d1");  // the rest of the state is kept
  // The previous version runs again: started for the new one, then for the old one.
  EXPECT_TRUE(runs());
  EXPECT_EQ(host_->switches().starts.load(), 2);
  EXPECT_TRUE(th_->Exists(kNewExe));
}

TEST_F(Helper, ANewVersionThatCannotReachADownPortalIsKept) {
  install(false);
  writeState({});
  run();
  std::string l = log();
  EXPECT_TRUE(l.ends_with("0.16.3 has not checked in, but the portal is unreachable; keeping it\r\n")) << l;
  EXPECT_EQ(l.find("rolling back"), std::string::npos) << l;
  EXPECT_TRUE(th_->Read(kInstalled) == newBytes_);
  EXPECT_FALSE(readState().FailedUpgrade.has_value());
  EXPECT_TRUE(runs());
}

TEST_F(Helper, AStopThatFailsStartsTheServiceAgainAndReplacesNothing) {
  install(true);
  writeState({});
  host_->switches().failStopFrom = 1;
  run();
  std::string l = log();
  EXPECT_NE(l.find("stopping: "), std::string::npos) << l;
  EXPECT_EQ(l.find("succeeded"), std::string::npos) << l;
  EXPECT_EQ(host_->switches().starts.load(), 1);  // started again (it still ran)
  EXPECT_TRUE(th_->Read(kInstalled) == oldBytes_);
  EXPECT_TRUE(th_->Exists(kNewExe));
  EXPECT_FALSE(readState().FailedUpgrade.has_value());  // nothing was stopped: nothing to record
  EXPECT_TRUE(runs());
  EXPECT_EQ(host_->switches().closes.load(), 2);
}

// The rollback puts ".prev" back all the same, but the new version still runs and would write its
// own state over a failure record: none is written.
TEST_F(Helper, ARollbackWhoseStopFailsRecordsNothing) {
  install(true);
  writeState({});
  host_->switches().failStopFrom = 2;
  run();
  std::string l = log();
  EXPECT_NE(l.find("rolling back to 0.16.2"), std::string::npos) << l;
  EXPECT_NE(l.find("stopping: "), std::string::npos) << l;
  EXPECT_NE(l.find("(not recorded: the service did not stop)"), std::string::npos) << l;
  EXPECT_TRUE(th_->Read(kInstalled) == oldBytes_);
  EXPECT_FALSE(readState().FailedUpgrade.has_value());
  EXPECT_TRUE(runs());
}

TEST_F(Helper, ANewExecutableThatCannotBeInstalledIsRecordedAndTheOldOneStartedAgain) {
  install(true);
  writeState({});
  run("C:\\ProgramData\\ferrowick\\updates\\missing.exe");
  std::string l = log();
  EXPECT_NE(l.find("upgrade to 0.16.3 failed: installing the new exe: "), std::string::npos) << l;
  EXPECT_TRUE(th_->Read(kInstalled) == oldBytes_);
  agent::State s = readState();
  ASSERT_TRUE(s.FailedUpgrade.has_value());
  EXPECT_TRUE(s.FailedUpgrade->Reason.starts_with("installing the new exe: ")) << s.FailedUpgrade->Reason;
  EXPECT_TRUE(runs());
}

TEST_F(Helper, NoServiceNoChange) {
  th_ = std::make_unique<testhost::TempHost>();
  host_ = std::make_unique<switchedHost>(th_->host());
  th_->Write(kInstalled, "installed");
  run();
  std::string l = log();
  EXPECT_NE(l.find("service: "), std::string::npos) << l;
  EXPECT_FALSE(th_->Exists(std::string(kInstalled) + ".prev"));
  EXPECT_EQ(th_->Read(kInstalled), "installed");
  EXPECT_EQ(host_->switches().closes.load(), 1);  // the manager's handle
}

// --- applyUpgrade ---------------------------------------------------------------------------

TEST(ApplyUpgrade, StartsACopyOfTheRunningProgramDetachedAndHidden) {
  testhost::TempHost th(base::Json{{"executablePath", "C:\\Program Files\\ferrowick\\Quillmoor.exe"}});
  th.Write(kInstalled, "#!/bin/sh\nexit 0\n");
  th.Write("drives/c/ProgramData/ferrowick/updates/.keep", "");
  ASSERT_TRUE(applyUpgrade(kNewExeWin, "0.16.3", th.host()));
  EXPECT_EQ(th.Read("drives/c/ProgramData/ferrowick/updates/upgrade-helper-0.16.3.exe"), "#!/bin/sh\nexit 0\n");
  std::string rec = th.Read("processes.log");
  auto j = base::ParseJSON(rec.substr(0, rec.find('\n')));
  ASSERT_TRUE(j) << rec;
  EXPECT_EQ((*j)["program"], "C:\\ProgramData\\ferrowick\\updates\\upgrade-helper-0.16.3.exe");
  EXPECT_EQ((*j)["args"], base::Json::array({"upgrade-helper", kNewExeWin, "0.16.3"}));
  EXPECT_EQ((*j)["creationFlags"], 0x208);
  EXPECT_EQ((*j)["hideWindow"], true);
  EXPECT_EQ((*j)["detached"], true);

  // No update folder to copy into; a version that is no release version.
  testhost::TempHost bare(base::Json{{"executablePath", "C:\\Program Files\\ferrowick\\Quillmoor.exe"}});
  bare.Write(kInstalled, "#!/bin/sh\nexit 0\n");
  auto st = applyUpgrade(kNewExeWin, "0.16.3", bare.host());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("preparing the upgrade: ")) << st.error();
  EXPECT_EQ(base::WindowsCode(st.error()), win::ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(applyUpgrade(kNewExeWin, "..\\..\\x", th.host()));
}

}  // namespace
}  // namespace install
