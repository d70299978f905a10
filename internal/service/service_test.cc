#include "internal/service/service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>

#include "internal/app/folders.h"
#include "internal/goldsrc/goldsrc.h"
#include "platform/win/registry.h"
#include "testing/testhost/testhost.h"

namespace service {
namespace {

using namespace std::chrono_literals;

void SetText(win::Registry& reg, std::string_view key, std::string_view name, std::string_view value) {
  auto k = reg.CreateKey(win::HKEY_LOCAL_MACHINE, key, win::KEY_ALL_ACCESS);
  ASSERT_TRUE(k) << k.error();
  win::KeyHandle kh(&reg, *k);
  auto data = win::RegStringData(value);
  ASSERT_TRUE(reg.SetValue(*k, name, win::REG_SZ, data));
}
void SetDword(win::Registry& reg, std::string_view key, std::string_view name, uint32_t v) {
  auto k = reg.CreateKey(win::HKEY_LOCAL_MACHINE, key, win::KEY_ALL_ACCESS);
  ASSERT_TRUE(k);
  win::KeyHandle kh(&reg, *k);
  std::byte b[4] = {std::byte(v & 0xFF), std::byte((v >> 8) & 0xFF), std::byte((v >> 16) & 0xFF), std::byte(v >> 24)};
  ASSERT_TRUE(reg.SetValue(*k, name, win::REG_DWORD, b));
}

TEST(GoldSource, ClassifyTable) {
  struct Case {
    const char* image;
    bool audit, oobe;
    const char* want;
  } cases[] = {
      {"IMAGE_STATE_COMPLETE", false, false, "complete"},
      {"  image_state_complete \r\n", false, false, "complete"},
      {"IMAGE_STATE_COMPLETE", true, false, "audit"},  // the audit flag wins
      {"IMAGE_STATE_UNDEPLOYABLE", false, false, "audit"},
      {"IMAGE_STATE_GENERALIZE_RESEAL_TO_AUDIT", false, false, "audit"},
      {"IMAGE_STATE_SPECIALIZE_RESEAL_TO_OOBE", false, false, "oobe"},
      {"IMAGE_STATE_COMPLETE", false, true, "complete"},
      {"", false, true, "oobe"},
      {"", false, false, ""},
      {"SOMETHING_ELSE", false, false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(goldsrc::Classify(c.image, c.audit, c.oobe), c.want) << c.image;
}

TEST(GoldSource, CheckRefusesInOrder) {
  struct Case {
    const char* setup;
    const char* joined;
    const char* reason;  // null: accepted
  } cases[] = {
      {"oobe", "entra", "it is joined to Entra ID"},
      {"audit", "domain", "it is joined to a domain"},
      {"complete", "none", "Windows setup (OOBE) has been completed on it"},
      {"audit", "none", nullptr},
      {"oobe", "none", nullptr},
      {"", "none", "its setup state is unknown (it needs Quillmoor 0.10 or later)"},
      {"audit", "", "its setup state is unknown (it needs Quillmoor 0.10 or later)"},
  };
  for (const auto& c : cases) {
    auto st = goldCheck(c.setup, c.joined);
    if (c.reason == nullptr) {
      EXPECT_TRUE(st) << c.setup << "/" << c.joined;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), std::string("this PC cannot be captured as a gold source: ") + c.reason);
    }
  }
}

TEST(SetupState, FromTheRegistry) {
  testhost::TempHost th;
  auto& reg = th.host().registry();
  // Nothing recorded: setup unknown, and not joined.
  EXPECT_EQ(setupState(th.host()), (std::pair<std::string, std::string>("", "none")));
  SetText(reg, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State", "ImageState",
          "IMAGE_STATE_SPECIALIZE_RESEAL_TO_OOBE");
  EXPECT_EQ(setupState(th.host()).first, "oobe");
  SetDword(reg, "SYSTEM\\Setup", "AuditInProgress", 1);
  EXPECT_EQ(setupState(th.host()).first, "audit");
  SetDword(reg, "SYSTEM\\Setup", "AuditInProgress", 2);  // only exactly 1 counts
  EXPECT_EQ(setupState(th.host()).first, "oobe");
  // A JoinInfo subkey means Entra ID, even for a PC that is in a domain too.
  SetText(reg, "SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo\\ABCDEF", "TenantId", "t");
  EXPECT_EQ(joinState(th.host()), "entra");
}

TEST(SetupState, DomainMembership) {
  testhost::TempHost th(base::Json{{"domainJoined", true}});
  EXPECT_TRUE(domainJoined(th.host().system()));
  EXPECT_EQ(joinState(th.host()), "domain");
  // An empty JoinInfo key goes on to the domain test.
  auto k = th.host().registry().CreateKey(win::HKEY_LOCAL_MACHINE,
                                          "SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo",
                                          win::KEY_ALL_ACCESS);
  ASSERT_TRUE(k);
  base::Ignore(th.host().registry().CloseKey(*k));
  EXPECT_EQ(joinState(th.host()), "domain");
}

TEST(PendingName, SetButNotApplied) {
  testhost::TempHost th;
  auto& reg = th.host().registry();
  const char* key = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
  EXPECT_EQ(pendingComputerName(reg), "");
  SetText(reg, key, "Hostname", "OLD-PC");
  SetText(reg, key, "NV Hostname", "old-pc");  // the same name in other case
  EXPECT_EQ(pendingComputerName(reg), "");
  SetText(reg, key, "NV Hostname", "NEW-PC");
  EXPECT_EQ(pendingComputerName(reg), "NEW-PC");
  SetText(reg, key, "NV Hostname", "");
  EXPECT_EQ(pendingComputerName(reg), "");
}

TEST(DeviceInfo, ComputerIsTheDNSHostName) {
  testhost::TempHost th({{"computerName", "FRONTDESK-RECEP"}, {"hostName", "FrontDesk-Reception-2"}});
  EXPECT_EQ(deviceInfo(th.host()).Computer, "FrontDesk-Reception-2");
}

TEST(PruneLogs, OldRunLogsGoServiceLogStays) {
  testhost::TempHost th;
  std::string logs = "drives/c/ProgramData/ferrowick/logs/";
  for (const char* f : {"service.log", "service.log.1", "pc-2026-01-05-140309.log", "fresh.log", "notes.txt"}) {
    th.Write(logs + f, "x");
  }
  // Everything but fresh.log is 40 days old.
  struct timespec old[2] = {{::time(nullptr) - 40 * 86400, 0}, {::time(nullptr) - 40 * 86400, 0}};
  for (const char* f : {"service.log", "service.log.1", "pc-2026-01-05-140309.log", "notes.txt"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, th.Path(logs + f).c_str(), old, 0), 0);
  }
  pruneLogs(std::chrono::hours(24 * 30), th.host());
  EXPECT_TRUE(th.Exists(logs + "service.log"));
  EXPECT_TRUE(th.Exists(logs + "service.log.1"));
  EXPECT_FALSE(th.Exists(logs + "pc-2026-01-05-140309.log"));
  EXPECT_TRUE(th.Exists(logs + "fresh.log"));
  EXPECT_TRUE(th.Exists(logs + "notes.txt"));
}

TEST(Service, WithoutAPortalAddressItNeverRuns) {
  testhost::TempHost th(base::Json{{"environment", {{"QUILLMOOR_PORTAL_URL", ""}}}});
  winService s{th.host()};
  base::Chan<win::ServiceChangeRequest> req(4);
  std::vector<uint32_t> states;
  auto [specific, code] = s.Execute({}, req, [&](const win::ServiceStatus& st) { states.push_back(st.current_state); });
  EXPECT_FALSE(specific);
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(states, std::vector<uint32_t>{win::SERVICE_START_PENDING});
  std::string log = th.Read("drives/c/ProgramData/ferrowick/logs/service.log");
  EXPECT_NE(log.find("Quillmoor 0.16.2 service starting"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot start: no ferrowick address built in"), std::string::npos) << log;
}

TEST(Service, StopWhileRunningReportsStopPending) {
  // An address nobody answers: the agent keeps trying while the service runs.
  testhost::TempHost th(base::Json{{"environment", {{"QUILLMOOR_PORTAL_URL", "https://127.0.0.1:9"}}}});
  th.Write("drives/c/ProgramData/ferrowick/updates/upgrade-helper-0.16.1.exe", "old");
  winService s{th.host()};
  base::Chan<win::ServiceChangeRequest> req(4);
  std::mutex mu;
  std::vector<win::ServiceStatus> seen;
  base::Event running;
  std::jthread stopper([&] {
    ASSERT_TRUE(running.WaitFor(10s));
    (void)req.TrySend({win::SERVICE_CONTROL_INTERROGATE, {}});
    (void)req.TrySend({win::SERVICE_CONTROL_PAUSE, {}});  // ignored
    (void)req.TrySend({win::SERVICE_CONTROL_STOP, {}});
  });
  auto start = base::Clock::now();
  auto [specific, code] = s.Execute({}, req, [&](const win::ServiceStatus& st) {
    std::lock_guard l(mu);
    seen.push_back(st);
    if (st.current_state == win::SERVICE_RUNNING) running.Fire();
  });
  EXPECT_LT(base::Clock::now() - start, 20s);
  EXPECT_EQ(code, 0u);
  std::vector<uint32_t> states;
  for (const auto& st : seen) states.push_back(st.current_state);
  EXPECT_EQ(states, (std::vector<uint32_t>{win::SERVICE_START_PENDING, win::SERVICE_RUNNING, win::SERVICE_RUNNING,
                                           win::SERVICE_STOP_PENDING}));
  EXPECT_EQ(seen[1].controls_accepted, 0x105u);  // stop, shutdown and pre-shutdown
  EXPECT_EQ(seen.back().wait_hint, 30000u);
  EXPECT_FALSE(th.Exists("drives/c/ProgramData/ferrowick/updates/upgrade-helper-0.16.1.exe"));
  std::string log = th.Read("drives/c/ProgramData/ferrowick/logs/service.log");
  EXPECT_NE(log.find("no release key built in: automatic upgrades are off"), std::string::npos) << log;
  EXPECT_NE(log.find("stopping"), std::string::npos);
}

// A pre-shutdown request stops the service the same orderly way as a stop: Windows gives a
// service that only accepts shutdown about 20 s at shutdown, whatever it reports, which is less
// than the stop takes.
TEST(Service, PreshutdownStopsLikeAStop) {
  testhost::TempHost th(base::Json{{"environment", {{"QUILLMOOR_PORTAL_URL", "https://127.0.0.1:9"}}}});
  winService s{th.host()};
  base::Chan<win::ServiceChangeRequest> req(4);
  std::mutex mu;
  std::vector<win::ServiceStatus> seen;
  base::Event running, stopping;
  std::jthread stopper([&] {
    ASSERT_TRUE(running.WaitFor(10s));
    (void)req.TrySend({win::SERVICE_CONTROL_PRESHUTDOWN, {}});
    // Without pre-shutdown the request would be ignored: end the test instead of hanging.
    if (!stopping.WaitFor(20s)) req.Close();
  });
  auto [specific, code] = s.Execute({}, req, [&](const win::ServiceStatus& st) {
    std::lock_guard l(mu);
    seen.push_back(st);
    if (st.current_state == win::SERVICE_RUNNING) running.Fire();
    if (st.current_state == win::SERVICE_STOP_PENDING) stopping.Fire();
  });
  EXPECT_EQ(code, 0u);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_NE(seen[1].controls_accepted & win::SERVICE_ACCEPT_PRESHUTDOWN, 0u);
  EXPECT_EQ(seen.back().current_state, win::SERVICE_STOP_PENDING);
  EXPECT_EQ(seen.back().wait_hint, 30000u);
  std::string log = th.Read("drives/c/ProgramData/ferrowick/logs/service.log");
  EXPECT_NE(log.find("stopping"), std::string::npos) << log;
  // An orderly stop ends within the pre-shutdown time-out the service is given.
  EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(s.stopWait + s.taskWait).count(),
            kPreshutdownTimeoutMs);
}

// The stand-in host with a win::System that counts the calls in flight and makes RtlGetVersion
// (which only the device description asks, in the agent's task) slow: a task that is still
// running when Execute returns shows there.
class watchedHost : public win::Host {
 public:
  watchedHost(win::Host& inner, base::Duration slow) : inner_(inner), system_(inner.system(), slow) {}
  win::Files& files() override { return inner_.files(); }
  win::Volumes& volumes() override { return inner_.volumes(); }
  win::Registry& registry() override { return inner_.registry(); }
  win::Services& services() override { return inner_.services(); }
  win::Pipes& pipes() override { return inner_.pipes(); }
  win::Security& security() override { return inner_.security(); }
  win::Processes& processes() override { return inner_.processes(); }
  win::System& system() override { return system_; }
  win::Desktop& desktop() override { return inner_.desktop(); }

  int inFlight() const { return system_.inFlight; }
  // Fired when the first slow call begins.
  base::Event& slowCall() { return system_.entered; }

 private:
  struct watchedSystem : win::System {
    win::System& s;
    base::Duration slow;
    std::atomic<int> inFlight{0};
    base::Event entered;
    watchedSystem(win::System& inner, base::Duration d) : s(inner), slow(d) {}
    struct call {
      std::atomic<int>& n;
      explicit call(std::atomic<int>& c) : n(c) { ++n; }
      ~call() { --n; }
    };
    std::optional<std::string> Getenv(std::string_view name) override {
      call c(inFlight);
      return s.Getenv(name);
    }
    std::vector<std::string> Environ() override {
      call c(inFlight);
      return s.Environ();
    }
    base::Result<std::string> ExecutablePath() override {
      call c(inFlight);
      return s.ExecutablePath();
    }
    uint32_t ProcessId() override {
      call c(inFlight);
      return s.ProcessId();
    }
    base::Result<std::string> SystemWindowsDirectory() override {
      call c(inFlight);
      return s.SystemWindowsDirectory();
    }
    win::OSVersionInfo RtlGetVersion() override {
      call c(inFlight);
      entered.Fire();
      std::this_thread::sleep_for(slow);  // a slow system call does not watch any context
      return s.RtlGetVersion();
    }
    uint32_t GetSystemFirmwareTable(uint32_t provider, uint32_t table, std::span<std::byte> buf) override {
      call c(inFlight);
      return s.GetSystemFirmwareTable(provider, table, buf);
    }
    base::Result<std::string> SetupGetInfDriverStoreLocation(std::string_view inf) override {
      call c(inFlight);
      return s.SetupGetInfDriverStoreLocation(inf);
    }
    uint32_t SetThreadExecutionState(uint32_t flags) override {
      call c(inFlight);
      return s.SetThreadExecutionState(flags);
    }
    base::Result<uint32_t> NetGetJoinInformation() override {
      call c(inFlight);
      return s.NetGetJoinInformation();
    }
    base::Result<std::string> GetComputerNameEx(uint32_t format) override {
      call c(inFlight);
      return s.GetComputerNameEx(format);
    }
    base::Status SetComputerNameEx(uint32_t format, std::string_view name) override {
      call c(inFlight);
      return s.SetComputerNameEx(format, name);
    }
  };
  win::Host& inner_;
  watchedSystem system_;
};

// Whatever way Execute ends, nothing it started still runs when it returns (its caller's static
// destructors run next), as long as the tasks end within the stop's budget.
TEST(Service, NothingItStartedRunsAfterItReturns) {
  struct Case {
    const char* name;
    uint32_t control;  // 0: the manager closes the request channel
    base::Duration stopWait;
    bool timedOut;  // "backup did not stop in time"
  } cases[] = {
      {"channel closed", 0, 25s, false},
      {"stop", win::SERVICE_CONTROL_STOP, 25s, false},
      // The agent is in a slow call for longer than the stop wait, but ends within taskWait.
      {"stop, agent late", win::SERVICE_CONTROL_STOP, 200ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testhost::TempHost th(base::Json{{"environment", {{"QUILLMOOR_PORTAL_URL", "https://127.0.0.1:9"}}}});
    watchedHost wh(th.host(), 1500ms);
    winService s{wh};
    s.stopWait = c.stopWait;
    s.taskWait = 20s;
    base::Chan<win::ServiceChangeRequest> req(4);
    base::Event running;
    std::jthread stopper([&] {
      ASSERT_TRUE(running.WaitFor(10s));
      // The agent's task is inside the slow call when the service is told to end.
      ASSERT_TRUE(wh.slowCall().WaitFor(10s));
      if (c.control == 0) {
        req.Close();
      } else {
        (void)req.TrySend({c.control, {}});
      }
    });
    auto start = base::Clock::now();
    auto [specific, code] = s.Execute({}, req, [&](const win::ServiceStatus& st) {
      if (st.current_state == win::SERVICE_RUNNING) running.Fire();
    });
    stopper.join();
    int inFlight = wh.inFlight();
    EXPECT_EQ(inFlight, 0) << "a task of the service still runs after Execute returned";
    EXPECT_TRUE(s.leftRunning.empty());
    EXPECT_EQ(code, 0u);
    EXPECT_LT(base::Clock::now() - start, 15s);
    std::string log = th.Read("drives/c/ProgramData/ferrowick/logs/service.log");
    EXPECT_EQ(log.find("backup did not stop in time") != std::string::npos, c.timedOut) << log;
    // A task left behind (the fault this guards against) gets time to finish before the host goes.
    if (inFlight > 0) std::this_thread::sleep_for(3s);
    for (const auto& e : s.leftRunning) e->WaitFor(30s);
  }
}

// A task that does not end within the budget does not hold up the stop: Execute returns in time
// and hands over the task's end event, so that its caller keeps static destructors from running
// under it (runService ends the process).
TEST(Service, ATaskThatDoesNotEndInTimeIsHandedOver) {
  testhost::TempHost th(base::Json{{"environment", {{"QUILLMOOR_PORTAL_URL", "https://127.0.0.1:9"}}}});
  watchedHost wh(th.host(), 4s);
  winService s{wh};
  s.stopWait = 200ms;
  s.taskWait = 200ms;
  base::Chan<win::ServiceChangeRequest> req(4);
  base::Event running;
  base::TimePoint sent;
  std::jthread stopper([&] {
    ASSERT_TRUE(running.WaitFor(10s));
    ASSERT_TRUE(wh.slowCall().WaitFor(10s));
    sent = base::Clock::now();
    (void)req.TrySend({win::SERVICE_CONTROL_STOP, {}});
  });
  auto [specific, code] = s.Execute({}, req, [&](const win::ServiceStatus& st) {
    if (st.current_state == win::SERVICE_RUNNING) running.Fire();
  });
  EXPECT_LT(base::Clock::now() - sent, 3s);  // the 4 s call is still going on
  EXPECT_EQ(code, 0u);
  ASSERT_EQ(s.leftRunning.size(), 1u);  // the agent's runner; the pipe server ended
  EXPECT_GT(wh.inFlight(), 0);
  // Once the event fires the task holds nothing any more.
  ASSERT_TRUE(s.leftRunning[0]->WaitFor(30s));
  EXPECT_EQ(wh.inFlight(), 0);
}

}  // namespace
}  // namespace service
