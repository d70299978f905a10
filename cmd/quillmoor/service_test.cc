#include "cmd/quillmoor/service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cmd/quillmoor/folders.h"
#include "internal/goldsrc/goldsrc.h"
#include "platform/win/registry.h"
#include "testing/testhost/testhost.h"

namespace quillmoor {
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
  (void)th.host().registry().CloseKey(*k);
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
  winService s{&th.host()};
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
  winService s{&th.host()};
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
  EXPECT_EQ(seen[1].controls_accepted, 5u);
  EXPECT_EQ(seen.back().wait_hint, 30000u);
  EXPECT_FALSE(th.Exists("drives/c/ProgramData/ferrowick/updates/upgrade-helper-0.16.1.exe"));
  std::string log = th.Read("drives/c/ProgramData/ferrowick/logs/service.log");
  EXPECT_NE(log.find("no release key built in: automatic upgrades are off"), std::string::npos) << log;
  EXPECT_NE(log.find("stopping"), std::string::npos);
}

}  // namespace
}  // namespace quillmoor
