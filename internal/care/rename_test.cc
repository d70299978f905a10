/*
 * Takes the rename through its stages on a temporary host: the marker is written by hand,
 * resumeRename chooses and sets the name, and the returned work schedules the restart. A reboot is
 * imitated by applying the pending name and reloading the host, after which resumeRename is called
 * again as a new service start would. Results are read from the log lines, the marker, the Tcpip
 * registry values and the restart recorded in windows-tools.json. The last tests call
 * restartForRename directly with scripted agent states to cover its waiting.
 */
#include "internal/care/rename.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/care/loglines_test.h"
#include "internal/pcname/pcname.h"
#include "platform/win/registry.h"
#include "testing/testhost/testhost.h"

namespace care {
namespace {

constexpr char kMarker[] = "drives/c/ProgramData/ferrowick/rename-pending";
// Within this unnamed namespace the name hides care::kFitMarker, so the tests write to the full
// path below the host's folder and not to the bare file name.
constexpr char kFitMarker[] = "drives/c/ProgramData/ferrowick/fit-pending";

// Describes a PC that still has the name from the backup. joined steers the domain check, and
// elevated = false makes setting the name fail.
base::Json pc(const std::string& serial, bool joined = false, bool elevated = true) {
  return {{"hostName", "Old-Office-PC"},
          {"domainJoined", joined},
          {"elevated", elevated},
          {"firmware", {{"serial", serial}, {"uuid", "4C4C4544-0042-3510-8053-B2C04F4D3732"}, {"useMachineTable", false}}}};
}

// nullopt means that the key or value could not be read, which keeps that apart from an empty
// value.
std::optional<std::string> tcpip(win::Registry& reg, const char* value) {
  auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", win::KEY_READ);
  if (!k) return std::nullopt;
  win::KeyHandle kh(&reg, *k);
  auto v = win::GetStringValue(reg, *k, value);
  if (!v) return std::nullopt;
  return *v;
}

// The system's side as the service gives it: domain membership and the name set for the next
// start, read where Windows keeps them.
renameChecks checksOf(testhost::TempHost& h) {
  // Both functions refer to h and ask for its host at each call, so they must not outlive h.
  return {.domainJoined = [&h] {
            auto s = h.host().system().NetGetJoinInformation();
            return s && *s == win::NetSetupDomainName;
          },
          .pendingComputerName = [&h] {
            auto nv = tcpip(h.host().registry(), "NV Hostname");
            auto cur = tcpip(h.host().registry(), "Hostname");
            // The two values differ just between setting a name and the restart that applies it.
            // Equal, empty or unreadable values mean that nothing is pending.
            if (!nv || !cur || nv->empty() || base::EqualFoldASCII(*nv, *cur)) return std::string();
            return *nv;
          }};
}

// Meets each condition the restart puts on the agent's status, so without a fit marker the wait
// ends at the first reading.
agent::LocalStatus quiet() {
  agent::LocalStatus s;
  s.Registered = true;
  s.Connected = true;
  s.Status.State = "idle";
  return s;
}

base::Json restart(testhost::TempHost& h) {
  auto j = base::ParseJSON(h.Read("windows-tools.json"));
  // Yields a null value when the file does not parse or holds no restart, which the tests read as
  // "none scheduled".
  return j && j->contains("restart") ? (*j)["restart"] : base::Json();
}

// Shortens the waiting alone; delaySeconds stays 300, so the log still says 5m0s.
const renameWaits kFast{.wait = std::chrono::milliseconds(300), .every = std::chrono::milliseconds(10)};

TEST(Rename, NothingWithoutAMarker) {
  testhost::TempHost h(pc("CN-0X1234-ABCD"));
  logLines log;
  EXPECT_FALSE(resumeRename(base::Background(), log.f(), quiet, checksOf(h), h.host(), kFast));
  EXPECT_TRUE(log.get().empty());
  EXPECT_EQ(h.host().system().GetComputerNameEx(win::ComputerNamePhysicalDnsHostname), "Old-Office-PC");
}

// The whole rename: named from the serial, set for the next start, restart scheduled; after the
// restart the PC carries the name and the marker goes.
TEST(Rename, FromTheSerialNumberToTheRestartAndAfter) {
  // The serial has outer spaces, lower case, a "cn-0x" prefix and hyphens. None of these reach the
  // expected name, which is "PC-" and the 12 characters 1234ABCD5678.
  testhost::TempHost h(pc("  cn-0x1234-abcd-5678  "));
  h.Write(kMarker, "");
  logLines log;
  Work w = resumeRename(base::Background(), log.f(), quiet, checksOf(h), h.host(), kFast);
  ASSERT_TRUE(w);
  // Checked before the work runs: the name is stored and set by resumeRename itself, so both
  // survive if the service stops before the restart is scheduled.
  EXPECT_EQ(h.Read(kMarker), "PC-1234ABCD5678");
  EXPECT_EQ(tcpip(h.host().registry(), "NV Hostname"), "PC-1234ABCD5678");
  // Until the restart the PC keeps its name.
  EXPECT_EQ(h.host().system().GetComputerNameEx(win::ComputerNamePhysicalDnsHostname), "Old-Office-PC");
  w();
  auto lines = log.get();
  // Three lines come from resumeRename and the fourth from the work.
  ASSERT_EQ(lines.size(), 4u) << fmt::format("{}", fmt::join(lines, "\n"));
  // The firmware's record gives the serial trimmed.
  EXPECT_EQ(lines[0], "rename: restored onto another machine (serial number \"cn-0x1234-abcd-5678\"): this PC will be "
                      "named PC-1234ABCD5678");
  EXPECT_TRUE(lines[1].starts_with("registry written to disk")) << lines[1];
  EXPECT_EQ(lines[2], "rename: computer name set to PC-1234ABCD5678 (was Old-Office-PC); it applies at the restart");
  EXPECT_EQ(lines[3], "rename: restarting in 5m0s to apply the name PC-1234ABCD5678");
  base::Json r = restart(h);
  EXPECT_EQ(r["delay"], 300);
  EXPECT_EQ(r["reason"], "p:4:2");
  EXPECT_EQ(r["comment"], "This PC was restored from Old-Office-PC's backup and renamed to PC-1234ABCD5678. It restarts in 5 "
                          "minutes to apply the new name. Save your work.");

  // Plays the reboot: the pending name becomes the present one, and the reloaded host reports it.
  standin::RestartComputerNames(h.host());
  h.Reload();
  EXPECT_EQ(h.host().system().GetComputerNameEx(win::ComputerNamePhysicalDnsHostname), "PC-1234ABCD5678");
  EXPECT_EQ(h.host().system().Getenv("COMPUTERNAME"), "PC-1234ABCD5678");
  logLines after;
  // The marker now holds the name the PC carries, so the second start ends the rename and returns
  // no work.
  EXPECT_FALSE(resumeRename(base::Background(), after.f(), quiet, checksOf(h), h.host(), kFast));
  EXPECT_EQ(after.get(), std::vector<std::string>{"rename: this PC is now named PC-1234ABCD5678"});
  EXPECT_FALSE(h.Exists(kMarker));
}

// A serial that says nothing gives a random name, stored before it is set: a restart that came
// before the scheduled one keeps it.
TEST(Rename, ARandomNameStaysTheSameAcrossARestart) {
  testhost::TempHost h(pc("To Be Filled By O.E.M."));
  h.Write(kMarker, "");
  logLines log;
  Work w = resumeRename(base::Background(), log.f(), quiet, checksOf(h), h.host(), kFast);
  ASSERT_TRUE(w);
  std::string name = h.Read(kMarker);
  // "PC-" and 8 random characters make 11.
  ASSERT_EQ(name.size(), 11u) << name;
  EXPECT_TRUE(name.starts_with("PC-"));
  for (char c : name.substr(3)) EXPECT_NE(pcname::kAlphabet.find(c), std::string_view::npos) << name;
  EXPECT_EQ(tcpip(h.host().registry(), "NV Hostname"), name);

  // Restarted before the restart was scheduled: the service starts again and finds the name.
  standin::RestartComputerNames(h.host());
  h.Reload();
  logLines again;
  // The first work was deliberately not run. Had the second start drawn a new random name, it
  // would differ from the present one and be set again; the stored name matches, so the rename
  // ends here.
  EXPECT_FALSE(resumeRename(base::Background(), again.f(), quiet, checksOf(h), h.host(), kFast));
  EXPECT_EQ(again.get(), std::vector<std::string>{"rename: this PC is now named " + name});
  EXPECT_EQ(h.host().system().GetComputerNameEx(win::ComputerNamePhysicalDnsHostname), name);
}

TEST(Rename, ADomainMemberKeepsItsName) {
  testhost::TempHost h(pc("CN-0X1234-ABCD", true));
  h.Write(kMarker, "");
  logLines log;
  EXPECT_FALSE(resumeRename(base::Background(), log.f(), quiet, checksOf(h), h.host(), kFast));
  EXPECT_EQ(log.get(), std::vector<std::string>{"rename: this PC is joined to a domain; rename it with domain credentials (it "
                                                "still has the restored PC's name, Old-Office-PC)"});
  // The marker goes although nothing was renamed, so the advice is not repeated at each start.
  EXPECT_FALSE(h.Exists(kMarker));
  // The registry value still has the old name: the domain check comes before any name is chosen or
  // set.
  EXPECT_EQ(tcpip(h.host().registry(), "NV Hostname"), "Old-Office-PC");
  EXPECT_TRUE(restart(h).is_null());
}

// Set before a restart that did not come: not set again, but the restart is scheduled again.
TEST(Rename, AWantedNameAlreadyPendingIsNotSetAgain) {
  testhost::TempHost h(pc("CN-0X1234-ABCD"));
  h.Write(kMarker, " PC-ABC123 \r\n");
  // Set in lower case while the marker has upper case and white space around it. After trimming
  // and a comparison without case they count as the same name, so the spelling in the registry
  // stays as it is.
  ASSERT_TRUE(setComputerName("pc-abc123", h.host()));
  logLines log;
  Work w = resumeRename(base::Background(), log.f(), quiet, checksOf(h), h.host(), kFast);
  ASSERT_TRUE(w);
  EXPECT_EQ(tcpip(h.host().registry(), "NV Hostname"), "pc-abc123");  // as it was
  w();
  EXPECT_EQ(log.get(), std::vector<std::string>{"rename: restarting in 5m0s to apply the name PC-ABC123"});
  EXPECT_EQ(restart(h)["reason"], "p:4:2");
  // Scheduling a restart does not finish the rename; the marker waits for a start that finds the
  // name applied.
  EXPECT_TRUE(h.Exists(kMarker));
}

TEST(Rename, AFailureToSetTheNameEndsTheRename) {
  testhost::TempHost h(pc("CN-0X1234-ABCD", false, false));  // not elevated: access denied
  // A name in the marker skips the choice and its log line, which leaves the failure as the single
  // line.
  h.Write(kMarker, "PC-ABC123");
  logLines log;
  EXPECT_FALSE(resumeRename(base::Background(), log.f(), quiet, checksOf(h), h.host(), kFast));
  auto lines = log.get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("rename: setting the name PC-ABC123 failed: ")) << lines[0];
  EXPECT_NE(lines[0].find("Access is denied"), std::string::npos) << lines[0];
  // The failed rename is given up and not retried at the next start.
  EXPECT_FALSE(h.Exists(kMarker));
}

// What the restart waits for, and what it does when the wait ends.
TEST(Rename, TheRestartWaitsForAQuietAgent) {
  struct Case {
    const char* name;
    // Receives the number of the reading, counted from 1, so that a case can change its answer
    // during the wait.
    std::function<agent::LocalStatus(int call)> status;
    bool fitPending;
    bool restarted;
    std::string line;
  } cases[] = {
      {"a backup runs to the end of the wait",
       [](int) {
         agent::LocalStatus s = quiet();
         s.Status.State = "imaging";
         return s;
       },
       false, false, "rename: a backup is running; the restart to apply PC-NEW1 waits for the next start"},
      {"registered later",
       [](int call) {
         agent::LocalStatus s = quiet();
         // Readings 1 to 3 are unregistered, and the fourth ends the wait.
         s.Registered = call > 3;
         return s;
       },
       false, true, "rename: restarting in 5m0s to apply the name PC-NEW1"},
      // A fit that never ends and an upgrade that never ends only hold the restart back until
      // the wait is over.
      {"the fit is pending", [](int) { return quiet(); }, true, true, "rename: restarting in 5m0s to apply the name PC-NEW1"},
      {"an upgrade is installed",
       [](int) {
         agent::LocalStatus s = quiet();
         s.Status.Updating = "0.16.3";
         return s;
       },
       false, true, "rename: restarting in 5m0s to apply the name PC-NEW1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testhost::TempHost h(pc("CN-0X1234-ABCD"));
    // The agent itself is quiet in this case; the marker file alone holds the restart back until
    // the 300 ms are over.
    if (c.fitPending) h.Write(kFitMarker, "2026-12-31T10:00:00+01:00");
    int calls = 0;
    logLines log;
    base::TimePoint start = base::Clock::now();
    restartForRename(base::Background(), log.f(), [&] { return c.status(++calls); }, "OLD", "PC-NEW1", h.host(), kFast);
    EXPECT_EQ(log.get(), std::vector<std::string>{c.line});
    EXPECT_EQ(restart(h).is_null(), !c.restarted);
    EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(5));
    if (std::string(c.name) == "registered later") {
      // Four readings in the loop and one for the backup check make 5, while a wait to the end
      // could take about 30.
      EXPECT_LT(calls, 10);  // it did not wait to the end
    }
  }
}

TEST(Rename, AFailedRestartIsLogged) {
  testhost::TempHost h(pc("CN-0X1234-ABCD"));
  // A restart is already recorded, so shutdown.exe refuses a second one. The expected line holds
  // its exit status followed by the text it printed.
  h.Write("windows-tools.json", R"({"restart": {"delay": 60, "reason": "p:0:0", "comment": ""}})");
  logLines log;
  restartForRename(base::Background(), log.f(), quiet, "OLD", "PC-NEW1", h.host(), kFast);
  EXPECT_EQ(log.get(), std::vector<std::string>{
                           "rename: scheduling the restart failed: exit status 1190 A system shutdown has already been "
                           "scheduled.(1190)"});
}

TEST(Rename, TheWaitEndsWithTheService) {
  testhost::TempHost h(pc("CN-0X1234-ABCD"));
  base::Context svc = base::WithCancel(base::Background());
  logLines log;
  agent::LocalStatus busy = quiet();
  // A disconnected agent is not quiet, so the wait can end early through the cancellation alone.
  busy.Connected = false;
  base::Task t([&] { restartForRename(svc, log.f(), [&] { return busy; }, "OLD", "PC-NEW1", h.host()); });  // the real 20 min
  svc.Cancel();
  // The default interval between readings is 15 seconds, so joining within 5 shows that the sleep
  // itself was interrupted.
  EXPECT_TRUE(t.JoinFor(std::chrono::seconds(5)));
  EXPECT_TRUE(log.get().empty());
  // A cancelled wait returns before shutdown.exe is started and logs nothing.
  EXPECT_TRUE(restart(h).is_null());
}

}  // namespace
}  // namespace care
