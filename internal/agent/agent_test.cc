#include "internal/agent/agent.h"

#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/scope.h"
#include "base/task.h"
#include "internal/release/release.h"
#include "testing/fakeportal/fakeportal.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStatePath = "C:\\ProgramData\\Quillmoor\\state.json";
constexpr const char* kStateRel = "drives/c/ProgramData/Quillmoor/state.json";
constexpr const char* kUpdateDir = "C:\\ProgramData\\Quillmoor\\updates";
// Used twice, as the limit given to the portal and as the time Queue sleeps. Both must stay the
// same value, or Queue could return while an abandoned poll is still held.
constexpr std::chrono::milliseconds kMaxHold{200};  // the fake portal's longest hold of a poll

// --- fakes -----------------------------------------------------------------------------------

// A backup that reports progress, stores 1234 bytes when it is let finish, and ends as a
// cancellation when its context ends.
class FakeBackup {
 public:
  // What the job asked for, copied out at the start of a run so that tests can check it after the
  // job has ended.
  struct Call {
    std::string Origin;
    bool Full, Gold;
  };
  // While this is set a run succeeds at its first check; otherwise it lasts until Finish or until
  // its context ends.
  std::atomic<bool> autoFinish{false};
  std::atomic<bool> stubborn{false};  // ignores its context until Finish

  // Records the job, then publishes fixed progress and looks every 5 ms for a reason to end. The
  // context is checked before finish_, so a run that was both cancelled and let finish ends as a
  // failure, unless stubborn is set.
  base::Result<int64_t> operator()(const base::Context& ctx, Job& job) {
    int n;
    {
      std::lock_guard l(mu_);
      calls_.push_back({job.Origin, job.Full, job.Gold});
      // The size after the push numbers the runs from 1, so the first one reports the upload
      // "up-1".
      n = static_cast<int>(calls_.size());
      // Drops a Finish left over from an earlier run. A test must therefore see the run in Calls
      // before it calls Finish; a call made earlier is lost here. Push and reset share one lock,
      // so a run that is visible in Calls has already been reset.
      finish_ = false;
    }
    // No progress source yet: the status says "Starting".
    std::this_thread::sleep_for(20ms);
    job.SetUpload("up-" + std::to_string(n));
    job.SetSource([] { return Progress{.Phase = "Reading", .Busy = false, .Done = 40, .Total = 100}; });
    for (;;) {
      if (ctx.Err() && !stubborn) return base::Fail("capturing: {}", *ctx.Err());
      {
        // Locked for the check alone, not across the sleep, so that Finish and Calls can get in
        // between.
        std::lock_guard l(mu_);
        if (finish_ || autoFinish) return 1234;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  void Finish() {
    std::lock_guard l(mu_);
    finish_ = true;
  }
  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  bool finish_ = false;
};

template <class P>
bool eventually(P pred, base::Duration limit = 10s) {
  // Gives back a plain bool so that callers wrap it in ASSERT_TRUE and a timeout is reported at
  // the line of the test that waited.
  return static_cast<bool>(testwait::Until(pred, limit, "the condition"));
}

// The agent against the fake portal on a fresh stand-in host. Every wait of the agent is shortened
// by `scale` and recorded.
class Rig {
 public:
  // Fills cfg but makes no agent, so a test can still change hooks and write the state file.
  // Errors are thrown because the fatal assertions of gtest return from the function and cannot be
  // used in a constructor.
  explicit Rig(double scale = 0.01) : scale_(scale) {
    fakeportal::Options opts;
    opts.MaxHold = kMaxHold;
    auto p = fakeportal::Portal::Start(opts);
    if (!p) throw std::runtime_error(p.error().Text());
    portal = std::move(*p);
    auto c = cloud::Client::New(portal->URL(), {portal->Pin()}, host.host().security());
    if (!c) throw std::runtime_error(c.error().Text());
    cfg.Client = *c;
    cfg.StatePath = kStatePath;
    cfg.Files = &host.host().files();
    // The poll loop calls Info with the agent's lock held; registration calls it without.
    cfg.Info = [this] {
      (hooked && hooked->LockHeldByCaller() ? infoLocked : infoUnlocked)++;
      // The computer name is what tests look for in polls and registrations; the version and
      // architecture repeat cfg.Version and cfg.Arch below.
      return uploadapi::DeviceInfo{.Computer = "TESTPC", .OS = "Windows 11", .Disk = "disk 256 GB",
                                   .ClientVersion = "0.16.2", .Arch = "amd64"};
    };
    cfg.Backup = [this](const base::Context& ctx, Job& job) {
      // A backup runs until it is finished or cancelled. Called with the agent's lock held, it
      // would block the poll loop, which takes that lock, for all that time.
      EXPECT_FALSE(HookLockHeld());
      return backup(ctx, job);
    };
    cfg.Logf = [this](const std::string& line) {
      // Lines can come from several of the agent's threads while the test reads them, hence the
      // lock.
      std::lock_guard l(mu_);
      logs_.push_back(line);
    };
    cfg.Version = "0.16.2";
    cfg.Arch = "amd64";
    cfg.UpdateDir = kUpdateDir;
    // Real time plus clockOffset, read afresh at every call, so a test can move the agent's clock
    // forward while it runs. Waits are not affected: they are measured with base::Clock.
    cfg.Now = [this] {
      base::Time t = base::Time::Now();
      t.utc += std::chrono::duration_cast<std::chrono::nanoseconds>(clockOffset.load());
      return t;
    };
    // Records the duration as asked for, before scaling, so tests compare with the intended times:
    // at scale 0.01 a wait of 20 s is recorded as 20 s and lasts 200 ms. The result is true when
    // the time ran out and false when the context ended or the signal came first.
    cfg.Wait = [this](const base::Context& ctx, const base::Waitable* signal, base::Duration d) {
      {
        std::lock_guard l(mu_);
        waits_.push_back(d);
      }
      auto scaled = std::chrono::duration_cast<base::Duration>(d * scale_);
      return base::WaitAny({&ctx.Done(), signal}, base::Clock::now() + scaled) < 0;
    };
  }
  ~Rig() {
    // The order matters: Run is ended first, then a stubborn backup is let go, then the lock
    // violations are read while the agent still exists, and last the agent is destroyed.
    Stop();
    backup.Finish();  // a stubborn backup is let go, so that the agent's tasks can be joined
    if (agent) {
      EXPECT_EQ(agent->LockViolations(), 0);
    }
    // mu_, logs_ and waits_ are declared after agent, so the implicit destruction would take them
    // first. Resetting here ends the agent's tasks while the hooks can still lock and append.
    agent.reset();
  }

  void WriteState(const std::string& json) { host.Write(kStateRel, json); }

  void Make() {
    // The state file is read here, so WriteState has to come before. A test that expects New to
    // fail calls Agent::New itself, because this helper throws.
    auto a = Agent::New(cfg);
    if (!a) throw std::runtime_error(a.error().Text());
    agent = std::move(*a);
    // Set only once New has returned. During the first construction hooked is still null, so a
    // hook that New calls must not use HookLockHeld.
    hooked = agent.get();
  }
  void Start() {
    // An existing agent is run again as it is. To have it load a changed state file, reset agent
    // first, so that Make builds a new one.
    if (!agent) Make();
    runCtx_ = base::WithCancel(base::Background());
    runner_ = base::Task([this] { runResult_ = agent->Run(runCtx_); });
  }
  // Stops Run and returns how long it took to end.
  base::Duration Stop() {
    // Nothing started, or already stopped: this lets the destructor call Stop again after a test
    // has done so.
    if (!runner_.Started()) return {};
    auto t0 = base::Clock::now();
    // Cancelling must come before the join below, which otherwise would wait for a Run that nobody
    // told to end.
    runCtx_.Cancel();
    runner_ = base::Task();  // joins it
    return base::Clock::now() - t0;
  }
  // Written by the runner task without a lock. Read it only after Stop, whose join puts the write
  // before the read.
  const base::Status& RunResult() const { return runResult_; }

  std::vector<std::string> Logs() {
    std::lock_guard l(mu_);
    return logs_;
  }
  // Compares whole lines, while CountLogs and LogIndex look for a part of a line.
  bool Logged(const std::string& line) {
    auto l = Logs();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  int CountLogs(const std::string& part) {
    int n = 0;
    // The comparison counts as 0 or 1, so a line that contains the part twice still adds one.
    for (const auto& l : Logs()) n += l.find(part) != std::string::npos;
    return n;
  }
  // Index of the first log line containing `part`, or -1.
  int LogIndex(const std::string& part) {
    auto l = Logs();
    for (size_t i = 0; i < l.size(); ++i)
      if (l[i].find(part) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  std::vector<base::Duration> Waits() {
    std::lock_guard l(mu_);
    return waits_;
  }
  State Saved() {
    // Read back from the file rather than from the agent, so it shows what the next start would
    // find. A read error marks the test as failed but does not stop it.
    auto [s, err] = LoadState(host.host().files(), kStatePath);
    EXPECT_FALSE(err);
    return s;
  }
  // Waits until a reply queued now has been handled: the poll after the one that took it came.
  void AwaitHandled(size_t pollsBefore) {
    // The agent polls again once it has dealt with a reply. With 5 polls seen at queueing, the
    // sixth may take the reply and the seventh shows that it was handled, so 7 are awaited. A
    // failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(eventually([&] { return portal->Polls().size() >= pollsBefore + 2; }));
  }
  // Queues a reply for the next poll. A poll that the agent gave up when it was woken may still
  // be held by the portal for up to its longest hold; it would take the reply to a closed
  // connection, so wait that out first.
  // Returns the number of polls the portal had seen when the reply was queued.
  size_t Queue(uploadapi::PollResponse reply) {
    std::this_thread::sleep_for(kMaxHold + 50ms);
    // Counted after the sleep and before queueing. Polls that arrive during the sleep must not
    // pass for the one that took the reply, and a poll that takes it at once must still be counted
    // as new.
    size_t n = portal->Polls().size();
    portal->QueuePoll(std::move(reply));
    return n;
  }
  size_t Queue(uploadapi::Command c) { return Queue(uploadapi::PollResponse{.Command = std::move(c)}); }
  // Queues a reply and waits until the agent has handled it.
  void Deliver(uploadapi::PollResponse reply) { AwaitHandled(Queue(std::move(reply))); }
  void Deliver(uploadapi::Command c) { AwaitHandled(Queue(std::move(c))); }
  // For the hooks: whether the calling thread holds the agent's lock.
  bool HookLockHeld() { return hooked->LockHeldByCaller(); }
  bool Registered() {
    // The two flags come from separate calls of Status and may belong to different moments. That
    // is enough for eventually, which asks again, but it is no snapshot.
    return agent && agent->Status().Registered && agent->Status().Connected;
  }

  // Declared before cfg and agent so that it outlives them: cfg.Files points into this host.
  testhost::TempHost host;
  std::unique_ptr<fakeportal::Portal> portal;
  Config cfg;
  FakeBackup backup;
  std::unique_ptr<Agent> agent;
  // The agent the hooks ask. `agent.reset()` clears `agent` before the agent's destructor has
  // joined its tasks, while a job may still be in a hook; this one stays until the next Make,
  // which comes only after the old agent has ended every task.
  Agent* hooked = nullptr;
  // Changed by the test thread and read by the Now hook on the agent's threads, hence atomic.
  std::atomic<base::Duration> clockOffset{base::Duration::zero()};
  std::atomic<int> infoLocked{0}, infoUnlocked{0};

 private:
  double scale_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<base::Duration> waits_;
  base::Context runCtx_;
  base::Task runner_;
  base::Status runResult_;
};

// --- pure helpers ------------------------------------------------------------------------

TEST(Rebase, MovesPortalURLsOntoTheClientsBase) {
  // The base replaces scheme, host, port and user info, while path, query and fragment stay. A URL
  // comes back unchanged when it has no path that begins with a slash, holds a broken escape such
  // as %zz or a control character, or when the base is empty. An input of just "/d/1" has no host
  // to replace and gains that of the base.
  struct Case {
    const char* url;
    const char* base;
    const char* want;
  };
  const Case cases[] = {
      {"https://other.example/d/ABC?x=1#f", "https://portal.example/", "https://portal.example/d/ABC?x=1#f"},
      {"https://user:pw@other.example:8443/d/1", "https://portal.example", "https://portal.example/d/1"},
      {"/d/1", "https://portal.example", "https://portal.example/d/1"},
      {"d/1", "https://portal.example", "d/1"},
      {"https://other.example", "https://portal.example", "https://other.example"},
      {"https://other.example?x", "https://portal.example", "https://other.example?x"},
      {"mailto:a@b", "https://portal.example", "mailto:a@b"},
      {"https://other.example/%zz", "https://portal.example", "https://other.example/%zz"},
      {"https://other.example/a\nb", "https://portal.example", "https://other.example/a\nb"},
      {"", "https://portal.example", ""},
      {"https://other.example/d", "", "https://other.example/d"},
  };
  for (const Case& c : cases) EXPECT_EQ(rebase(c.url, c.base), c.want) << c.url;
}

// Fixes the exact text of an idle status, in which fields without a value are left out, and then
// checks that a filled status survives the way to JSON and back.
TEST(LocalStatus, IdleStatusJSON) {
  LocalStatus s;
  s.Status.State = "idle";
  EXPECT_EQ(base::DumpJSON(ToJson(s)), R"({"registered":false,"connected":false,"status":{"state":"idle"}})");
  s.Registered = true;
  s.Error = "contacting the portal: x";
  s.Suggestions = {{.InstanceID = "i", .DeviceName = "d", .PackageID = "p", .PackageName = "n"}};
  LocalStatus back;
  ASSERT_TRUE(FromJson(ToJson(s), back));
  EXPECT_EQ(back, s);
}

TEST(Label, PrinterThenDriverThenKind) {
  // One assignment is extended step by step and earlier fields stay set. The last check therefore
  // has a driver and a printer, and the printer wins.
  uploadapi::Assignment a{.ID = "1", .Kind = "bundle"};
  EXPECT_EQ(Label(a), "bundle");
  a.Driver = uploadapi::DriverDownload{.Name = "Intel LAN"};
  EXPECT_EQ(Label(a), "driver Intel LAN");
  a.Printer = uploadapi::Printer{.Name = "Office"};
  EXPECT_EQ(Label(a), "printer Office");
}

// --- construction ---------------------------------------------------------------------------

TEST(New, RecordsAnInterruptedBackup) {
  Rig r;
  // A state with "running" set is what a process leaves behind when it dies during a backup.
  r.WriteState(R"({"deviceId":"d1","token":"t1","initialDone":true,
                   "running":{"origin":"web","started":"2026-12-31T06:00:00.5+01:00"}})");
  r.Make();
  // The hour is the 06 written in the file, not 05 as in UTC; the half second and the offset are
  // dropped from the line.
  EXPECT_TRUE(r.Logged("the backup started 2026-12-31 06:00:00 was interrupted (service restart, shutdown or crash)"));
  State s = r.Saved();
  EXPECT_FALSE(s.Running);
  ASSERT_TRUE(s.Last);
  EXPECT_FALSE(s.Last->OK);
  EXPECT_EQ(s.Last->Origin, "web");
  EXPECT_EQ(s.Last->Message, "interrupted: the service stopped during the backup (restart, shutdown or crash)");
  // Looks at the raw text, since the key itself has to be gone and not merely parse as empty.
  EXPECT_EQ(r.host.Read(kStateRel).find("running"), std::string::npos);
}

TEST(New, BrokenStateFileStopsIt) {
  Rig r;
  // JSON cut off in the middle. It has to be an error: taken for an empty state, it would make the
  // PC register anew and lose its identity.
  r.WriteState("{\"deviceId\":");
  auto a = Agent::New(r.cfg);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Text().starts_with("reading C:\\ProgramData\\Quillmoor\\state.json: ")) << a.error().Text();
}

TEST(New, MissingStateFolderIsMadeAndStartsUnregistered) {
  Rig r;
  // No state file is written first. A missing file counts as an empty state, unlike a broken one,
  // and there is no client before a registration.
  r.Make();
  EXPECT_FALSE(r.agent->Status().Registered);
  EXPECT_FALSE(r.agent->Client());
}

TEST(New, HardwareChecks) {
  // Holds a value in every field that a move to another machine either drops or keeps, and a
  // running backup besides, so each case shows both sides.
  const std::string stored = R"({"deviceId":"d1","token":"t1","code":"C","codeDisplay":"C-1","statusUrl":"https://x/d",
      "owner":"ann","enrollToken":"e1","initialDone":true,"collected":true,
      "last":{"finished":"2026-12-30T10:00:00Z","ok":true,"origin":"web"},
      "running":{"origin":"web","started":"2026-12-30T09:00:00Z"},
      "machineId":"M1","diskId":"D1"})";
  struct Case {
    const char* name;
    std::string state;
    std::string machine, disk;
    // The expected calls of Moved in order: true for another machine, false for another disk only,
    // and an empty list for no call.
    std::vector<bool> moved;
    // Null means that no log line is checked for the case.
    const char* log;
  };
  const Case cases[] = {
      {"first start", "{}", "M1", "D1", {}, nullptr},
      {"same machine", stored, "M1", "D1", {}, nullptr},
      {"another machine", stored, "M2", "D1", {true},
       "this system was restored onto another machine (was M1, now M2): registering as a new PC"},
      {"another disk", stored, "M1", "D2", {false}, "the system disk changed (was D1, now D2)"},
      {"no present identity", stored, "", "", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case gives it a host and a state file of its own.
    Rig r;
    r.WriteState(c.state);
    std::vector<bool> moved;
    r.cfg.Hardware = [&] { return std::pair{c.machine, c.disk}; };
    // Needs no lock: the calls checked here are made by Make, on this thread, as Run is never
    // started.
    r.cfg.Moved = [&](bool m) { moved.push_back(m); };
    r.Make();
    EXPECT_EQ(moved, c.moved);
    if (c.log) {
      EXPECT_TRUE(r.Logged(c.log));
    }
    State s = r.Saved();
    // An identity that can be read now replaces the saved one; an empty one leaves it alone. So
    // "another disk" ends with M1 and D2, and "no present identity" with M1 and D1.
    EXPECT_EQ(s.MachineID, c.machine.empty() ? "M1" : c.machine);
    EXPECT_EQ(s.DiskID, c.disk.empty() ? "D1" : c.disk);
    if (c.state == stored && c.machine == "M2") {
      // A new PC: the identity goes, the owner, enrolment token and inventory flag stay, and the
      // backup that ran on the old machine is not recorded as interrupted here.
      EXPECT_EQ(s.DeviceID, "");
      EXPECT_EQ(s.Token, "");
      EXPECT_EQ(s.Code, "");
      EXPECT_EQ(s.StatusURL, "");
      // The old token moves here instead of being lost, because the next registration sends it to
      // the portal.
      EXPECT_EQ(s.RestoredFrom, "t1");
      EXPECT_EQ(s.Owner, "ann");
      EXPECT_EQ(s.EnrollToken, "e1");
      EXPECT_TRUE(s.Collected);
      EXPECT_FALSE(s.InitialDone);
      EXPECT_FALSE(s.Last);
      EXPECT_FALSE(s.Running);
    } else if (c.state == stored) {
      EXPECT_EQ(s.DeviceID, "d1");
      ASSERT_TRUE(s.Last);
      // The stored last backup was a success. The running one found beside it takes its place as
      // interrupted, so OK from the old record must not shine through.
      EXPECT_EQ(s.Last->Message, "interrupted: the service stopped during the backup (restart, shutdown or crash)");
    }
  }
}

// --- registration and the first backup -------------------------------------------------------

TEST(Run, FreshPCCollectsFirstThenRunsTheInitialFullBackup) {
  Rig r;
  // Lets the initial backup end by itself, since nothing in this test calls Finish.
  r.backup.autoFinish = true;
  std::atomic<int> collects{0};
  r.cfg.Collect = [&](const base::Context&, const cloud::Client& c, TaskText progress) -> base::Result<std::string> {
    // A token in the client shows that collecting starts only after the registration.
    EXPECT_FALSE(c.DeviceToken.empty());
    EXPECT_FALSE(r.HookLockHeld());
    progress("Collecting printers");
    collects++;
    return std::string("12 drivers, 2 printers");
  };
  r.Start();
  // The end of the initial backup is the last step of the chain, so registration and collecting
  // have been saved by then and can be checked without further waiting.
  ASSERT_TRUE(eventually([&] { return r.Saved().Last.has_value(); }));
  ASSERT_EQ(r.portal->Devices().size(), 1u);
  EXPECT_EQ(collects.load(), 1);
  auto calls = r.backup.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Origin, "initial");
  EXPECT_TRUE(calls[0].Full);
  EXPECT_FALSE(calls[0].Gold);
  State s = r.Saved();
  EXPECT_TRUE(s.Last->OK);
  EXPECT_EQ(s.Last->Size, 1234);
  EXPECT_EQ(s.Last->Origin, "initial");
  EXPECT_TRUE(s.InitialDone);
  EXPECT_TRUE(s.Collected);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.DeviceID, r.portal->Devices()[0].ID);
  // The order is read from the positions in the log: the inventory must have been uploaded before
  // the backup starts.
  int collected = r.LogIndex("drivers and printers uploaded: 12 drivers, 2 printers");
  int started = r.LogIndex("backup started (initial)");
  ASSERT_GE(collected, 0);
  EXPECT_GT(started, collected);
  EXPECT_TRUE(r.Logged("backup finished: 1234 bytes"));
  EXPECT_TRUE(r.LogIndex("registered as " + s.DeviceID + ", machine code ") >= 0);
  EXPECT_EQ(r.agent->Status().Gathered, "12 drivers, 2 printers");
  // Awaited separately, as it need not be saved yet when the backup's result is.
  ASSERT_TRUE(eventually([&] { return r.Saved().HealthyVersion == "0.16.2"; }));

  // Info goes with the first poll, then only after 30 minutes.
  ASSERT_TRUE(eventually([&] {
    auto p = r.portal->Polls();
    return p.size() >= 2 && !p.back().Info;
  }));
  auto polls = r.portal->Polls();
  ASSERT_TRUE(polls[0].Info);
  EXPECT_EQ(polls[0].Info->Computer, "TESTPC");
  // The lock check sees the one call made with the lock held by rule.
  EXPECT_GE(r.infoLocked.load(), 1);
  EXPECT_GE(r.infoUnlocked.load(), 1);
  // Remembers how many polls came before the clock moves, so that the Info in the very first poll
  // is not taken for the new one.
  size_t n = polls.size();
  // One minute past the interval of 30 minutes, reached without waiting.
  r.clockOffset = 31min;
  ASSERT_TRUE(eventually([&] {
    auto p = r.portal->Polls();
    for (size_t i = n; i < p.size(); ++i)
      if (p[i].Info) return true;
    return false;
  }));
}

TEST(Run, PollDuringABackupCarriesWaitZeroAndProgress) {
  Rig r;  // without Collect the first pass starts the initial backup itself
  r.Start();
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : r.portal->Polls())
      if (p.Status.State == "imaging" && p.Status.Phase == "Reading") return true;
    return false;
  }));
  bool sawStarting = false;
  for (const auto& p : r.portal->Polls()) {
    if (p.Status.State != "imaging") {
      // An idle poll lets the portal hold it until there is news; the fake portal cuts that to
      // kMaxHold. During a backup the wait is 0, so that progress is answered at once.
      EXPECT_EQ(p.Wait, 25);
      continue;
    }
    EXPECT_EQ(p.Wait, 0);
    EXPECT_EQ(p.Status.Origin, "initial");
    EXPECT_FALSE(p.Status.StartedAt.IsZero());
    // Seen because FakeBackup sets no source for its first 20 ms. Without a source the agent can
    // only say that it is busy.
    if (p.Status.Phase == "Starting") {
      sawStarting = true;
      EXPECT_TRUE(p.Status.Busy);
    } else if (p.Status.Phase == "Reading") {
      EXPECT_EQ(p.Status.Done, 40);
      EXPECT_EQ(p.Status.Total, 100);
      EXPECT_EQ(p.Status.UploadID, "up-1");
    }
  }
  // The first poll already shows the backup that the first pass started.
  EXPECT_EQ(r.portal->Polls()[0].Status.State, "imaging");
  EXPECT_TRUE(sawStarting);
  // Between such polls the agent paces itself with the busy interval.
  auto waits = r.Waits();
  EXPECT_NE(std::find(waits.begin(), waits.end(), base::Duration(3s)), waits.end());
  EXPECT_EQ(r.agent->Status().Status.State, "imaging");
  // Let go only now: the checks above need the backup to be still running.
  r.backup.Finish();
  ASSERT_TRUE(eventually([&] {
    auto p = r.portal->Polls();
    return p.back().Status.State == "idle" && p.back().Status.Last && p.back().Status.Last->OK;
  }));
}

TEST(Run, PCWithAnOwnerNeverStartsTheInitialBackup) {
  Rig r;
  r.portal->AddEnrollToken("enr-1", "ann@example.com");
  // The token is in the state before the first start, so it goes out with the registration itself
  // and no separate enrolment follows.
  r.WriteState(R"({"enrollToken":"enr-1"})");
  std::atomic<int> collects{0};
  r.cfg.Collect = [&](const base::Context&, const cloud::Client&, TaskText) -> base::Result<std::string> {
    collects++;
    return base::Fail("no inventory here");
  };
  r.Start();
  // By the third poll the agent has had its chances to start a backup, so the empty list of calls
  // below means something. A second collection before that would keep the count from being 1 and
  // let the wait time out: a failed collection is not repeated at once.
  ASSERT_TRUE(eventually([&] { return collects.load() == 1 && r.portal->Polls().size() >= 3; }));
  EXPECT_TRUE(r.backup.Calls().empty());
  State s = r.Saved();
  EXPECT_EQ(s.Owner, "ann@example.com");
  EXPECT_EQ(s.EnrollToken, "");
  // Set although no backup ran, which keeps later starts from making up for the initial one.
  EXPECT_TRUE(s.InitialDone);
  ASSERT_EQ(r.portal->Devices().size(), 1u);
  EXPECT_EQ(r.portal->Devices()[0].Registration.EnrollToken, "enr-1");
  EXPECT_TRUE(r.Logged("collecting drivers and printers failed: no inventory here"));
  EXPECT_EQ(r.agent->Status().GatherErr, "no inventory here");
  EXPECT_EQ(r.agent->Status().Owner, "ann@example.com");
}

TEST(Run, EnrolmentTokenWrittenAfterRegistration) {
  Rig r;
  r.WriteState(R"({"initialDone":true})");
  r.portal->AddEnrollToken("enr-ok", "ann@example.com");
  r.Start();
  ASSERT_TRUE(eventually([&] { return r.Registered(); }));
  // Puts a token into the saved state as if it had been written while the service was stopped. The
  // agent must be gone before the file is edited, or a late save of its own could overwrite the
  // token, and the reset also makes Start load the file again.
  auto restartWith = [&](const std::string& token) {
    r.Stop();
    r.agent.reset();
    State s = r.Saved();
    s.EnrollToken = token;
    ASSERT_TRUE(SaveState(r.host.host().files(), kStatePath, s));
    r.Start();
  };

  // An overloaded portal: the token is kept and tried again on the next pass.
  r.portal->FailNext(1, 503, "", "/enroll");
  restartWith("enr-ok");
  ASSERT_TRUE(eventually([&] { return r.Saved().Owner == "ann@example.com"; }));
  EXPECT_EQ(r.CountLogs("(will retry)"), 1);
  EXPECT_TRUE(r.Logged("enrolled into account \"ann@example.com\""));
  EXPECT_EQ(r.Saved().EnrollToken, "");

  // A refused token is given up.
  restartWith("enr-bad");
  // restartWith has just saved "enr-bad", so an empty token here shows that the agent removed it,
  // in contrast to the 503 above, where it was kept.
  ASSERT_TRUE(eventually([&] { return r.Saved().EnrollToken.empty(); }));
  EXPECT_TRUE(r.Logged("enrolling: invalid enrolment token"));
  // Enrolling again must not register the PC a second time.
  EXPECT_EQ(r.portal->Devices().size(), 1u);
}

// --- commands -----------------------------------------------------------------------------

TEST(Run, BackupCommands) {
  Rig r;
  // With the initial backup marked as done, the runs counted below are just those that the test
  // asks for.
  r.WriteState(R"({"initialDone":true})");
  std::atomic<int> cancelUSB{0};
  std::vector<std::string> restarts;
  r.cfg.CancelUSB = [&] { cancelUSB++; };
  r.cfg.Restart = [&](const std::string& arg) -> base::Status {
    EXPECT_FALSE(r.HookLockHeld());
    restarts.push_back(arg);
    return {};
  };
  r.Start();
  ASSERT_TRUE(eventually([&] { return r.Registered(); }));
  // Returns after the command has been handled, so log lines and hook calls can be checked
  // directly. A backup runs on a task of its own and still needs eventually.
  auto command = [&](const char* word, const char* arg = "") {
    r.Deliver(uploadapi::Command{.ID = word, .Type = word, .Arg = arg});
  };
  auto lastIs = [&](const char* message, bool ok) {
    return eventually([&] {
      auto l = r.Saved().Last;
      // Running must be cleared as well as Last matching. When the gold capture is awaited, the
      // record of the full backup before it already reads the same, and only Running tells that
      // the new run is not over.
      return l && l->Message == message && l->OK == ok && !r.Saved().Running;
    });
  };

  command("cancel");  // nothing runs: only the restore-USB job is cancelled
  EXPECT_EQ(cancelUSB.load(), 1);

  command("backup");
  ASSERT_TRUE(eventually([&] { return r.backup.Calls().size() == 1u; }));
  EXPECT_EQ(r.backup.Calls()[0].Origin, "web");
  EXPECT_FALSE(r.backup.Calls()[0].Full);
  EXPECT_TRUE(r.Logged("backup started (web)"));
  // Saved before the backup function is called, so a crash at any point of the run leaves a trace
  // for the next start.
  ASSERT_TRUE(r.Saved().Running);
  EXPECT_EQ(r.Saved().Running->Origin, "web");
  command("backup");
  EXPECT_TRUE(r.Logged("cannot start backup: a backup is already running"));
  // The local way in is refused for the same reason as the command from the website.
  auto st = r.agent->StartBackup("local");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "a backup is already running");
  command("restart", "pxe");
  EXPECT_TRUE(r.Logged("restart: not now, a backup or an upgrade is running"));
  EXPECT_TRUE(restarts.empty());
  command("cancel");
  ASSERT_TRUE(lastIs("cancelled", false));
  EXPECT_TRUE(r.Logged("backup cancelled"));
  // Two cancel commands, two calls: the USB job is cancelled whether or not a backup runs.
  EXPECT_EQ(cancelUSB.load(), 2);

  // "backup" asks for neither flag, "full" sets Full, and "gold" sets both Full and Gold.
  command("full");
  ASSERT_TRUE(eventually([&] { return r.backup.Calls().size() == 2u; }));
  EXPECT_TRUE(r.backup.Calls()[1].Full);
  EXPECT_FALSE(r.backup.Calls()[1].Gold);
  r.backup.Finish();
  ASSERT_TRUE(lastIs("", true));
  EXPECT_EQ(r.Saved().Last->Size, 1234);
  EXPECT_EQ(r.Saved().Last->Origin, "web");

  command("gold");
  ASSERT_TRUE(eventually([&] { return r.backup.Calls().size() == 3u; }));
  EXPECT_TRUE(r.backup.Calls()[2].Full);
  EXPECT_TRUE(r.backup.Calls()[2].Gold);
  EXPECT_TRUE(r.Logged("gold-source capture started (web)"));
  r.backup.Finish();
  ASSERT_TRUE(lastIs("", true));

  ASSERT_TRUE(r.agent->StartBackup("local"));
  ASSERT_TRUE(eventually([&] { return r.backup.Calls().size() == 4u; }));
  EXPECT_EQ(r.backup.Calls()[3].Origin, "local");
  EXPECT_TRUE(r.agent->Cancel());
  ASSERT_TRUE(lastIs("cancelled", false));
  // Cancel says whether there was something to cancel. The wait above makes sure that the job has
  // gone before it is asked again.
  EXPECT_FALSE(r.agent->Cancel());

  command("restart", "pxe");
  EXPECT_EQ(restarts, std::vector<std::string>{"pxe"});
  EXPECT_TRUE(r.Logged("restarting the computer, as asked from the website"));
  // Neither WriteUSB nor Uninstall is set in this rig, and a command without its hook is answered
  // with a log line.
  command("write-usb", "disk1");
  EXPECT_TRUE(r.Logged("write-usb: not supported here"));
  command("uninstall");
  EXPECT_TRUE(r.Logged("uninstall: not supported here"));
  command("dance");
  EXPECT_TRUE(r.Logged("command from the website: dance"));
}

TEST(Run, UninstallInventoryAndUSBCommands) {
  Rig r;
  r.WriteState(R"({"initialDone":true,"collected":true})");
  std::atomic<bool> jobGoneAtUninstall{false};
  std::atomic<int> uninstalls{0}, collects{0};
  std::vector<std::string> disks;
  r.cfg.Uninstall = [&]() -> base::Status {
    // Taken at the moment of the call: idle here shows that the running backup had ended before
    // the uninstall began, not merely been told to stop.
    jobGoneAtUninstall = r.agent->Status().Status.State == "idle";
    uninstalls++;
    return {};
  };
  r.cfg.Collect = [&](const base::Context&, const cloud::Client&, TaskText) -> base::Result<std::string> {
    collects++;
    return std::string("nothing");
  };
  r.cfg.WriteUSB = [&](const std::string& disk) -> base::Status {
    disks.push_back(disk);
    return base::Fail("the stick is too small");
  };
  // What this returns travels in the status of the polls, where it is checked below.
  r.cfg.USB = [] {
    return std::pair{std::vector<uploadapi::USBStick>{{.ID = "usb1", .Name = "Stick"}},
                     std::optional<uploadapi::USBWrite>()};
  };
  r.Start();
  ASSERT_TRUE(eventually([&] { return r.Registered(); }));
  EXPECT_EQ(collects.load(), 0);  // the first inventory was queued before
  r.Deliver(uploadapi::Command{.ID = "i", .Type = "inventory"});
  ASSERT_TRUE(eventually([&] { return collects.load() == 1; }));
  r.Deliver(uploadapi::Command{.ID = "w", .Type = "write-usb", .Arg = "usb1"});
  EXPECT_EQ(disks, std::vector<std::string>{"usb1"});
  EXPECT_TRUE(r.Logged("write-usb: the stick is too small"));
  ASSERT_EQ(r.portal->Polls().back().Status.USB.size(), 1u);
  EXPECT_EQ(r.portal->Polls().back().Status.USB[0].ID, "usb1");

  // Nothing lets this backup finish, so the uninstall has to cancel it to get on.
  ASSERT_TRUE(r.agent->StartBackup("local"));
  r.Deliver(uploadapi::Command{.ID = "u", .Type = "uninstall"});
  ASSERT_TRUE(eventually([&] { return uninstalls.load() == 1; }));
  EXPECT_TRUE(jobGoneAtUninstall.load());
  EXPECT_TRUE(r.Logged("uninstall: stopping the running backup first"));
  EXPECT_TRUE(r.Logged("uninstalled, as asked from the website"));
  // The record says cancelled and not interrupted, since the service itself was not stopping.
  EXPECT_EQ(r.Saved().Last->Message, "cancelled");
}

TEST(Run, StoppingDuringABackupRecordsTheInterruption) {
  Rig r(1.0);  // real waits
  r.WriteState(R"({"initialDone":true})");
  r.Start();
  ASSERT_TRUE(eventually([&] { return r.Registered(); }));
  ASSERT_TRUE(r.agent->StartBackup("local"));
  ASSERT_TRUE(eventually([&] { return r.agent->Status().Status.Phase == "Reading"; }));
  base::Duration took = r.Stop();
  // With real waits the 20 s that Run grants a backup are not shortened, so a smaller time shows
  // that the job ended because its context did, and not because the limit ran out.
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(base::Is(r.RunResult(), base::kCanceled));
  State s = r.Saved();
  ASSERT_TRUE(s.Last);
  // Lacks the bracketed ending of the message that New records. So the running agent wrote this
  // itself, and it was not found at a later start.
  EXPECT_EQ(s.Last->Message, "interrupted: the service stopped during the backup");
  EXPECT_EQ(s.Last->Origin, "local");
  EXPECT_FALSE(s.Running);
  EXPECT_TRUE(r.Logged("backup stopped with the service"));
}

TEST(Run, ABackupThatDoesNotStopGetsTwentySeconds) {
  Rig r;  // 20 s become 200 ms
  r.WriteState(R"({"initialDone":true})");
  // Makes the backup ignore the cancelled context, so that Run has to use its whole grace period.
  r.backup.stubborn = true;
  r.Start();
  ASSERT_TRUE(eventually([&] { return r.Registered(); }));
  ASSERT_TRUE(r.agent->StartBackup("local"));
  ASSERT_TRUE(eventually([&] { return r.agent->Status().Status.Phase == "Reading"; }));
  base::Duration took = r.Stop();
  EXPECT_LT(took, 5s);
  auto waits = r.Waits();
  // The last wait on record is the one for the job; it shows 20 s although it lasted 200 ms.
  EXPECT_EQ(waits.back(), base::Duration(20s));
  // The job could not record its end: the next start does.
  EXPECT_TRUE(r.Saved().Running);
  r.backup.Finish();
  // No new agent is made here: the job left over from the ended Run is let go and clears Running
  // itself.
  ASSERT_TRUE(eventually([&] { return !r.Saved().Running; }));
}

// --- the portal forgets the PC, or cannot be reached ----------------------------------------

TEST(Run, RefusedTokenRegistersAgainKeepingLastAndInitialDone) {
  Rig r;
  // The portal has never issued this token, so the first contact is refused as if the PC had been
  // deleted there.
  r.WriteState(R"({"deviceId":"gone","token":"gone-token","code":"X","owner":"bob","initialDone":true,
                   "collected":true,"last":{"finished":"2026-12-30T10:00:00Z","ok":true,"size":5,"origin":"web"}})");
  r.Start();
  ASSERT_TRUE(eventually([&] { return r.portal->Devices().size() == 1u && r.Registered(); }));
  EXPECT_TRUE(r.Logged("the portal no longer knows this PC; registering again"));
  State s = r.Saved();
  EXPECT_EQ(s.DeviceID, r.portal->Devices()[0].ID);
  EXPECT_NE(s.Token, "gone-token");
  EXPECT_TRUE(s.InitialDone);
  ASSERT_TRUE(s.Last);
  EXPECT_EQ(s.Last->Size, 5);
  // The owner belonged to the forgotten registration and goes with it, while the last result and
  // InitialDone are about this PC and stay.
  EXPECT_EQ(s.Owner, "");
  // InitialDone was kept, so registering again does not start another initial backup.
  EXPECT_TRUE(r.backup.Calls().empty());

  // Forgotten again while registered: the same.
  r.portal->ForgetDevice(s.Token);
  // The log is awaited first. Registered still holds from before the device was forgotten, so the
  // next wait alone could succeed at once.
  ASSERT_TRUE(eventually([&] { return r.CountLogs("the portal no longer knows this PC") == 2; }));
  ASSERT_TRUE(eventually([&] { return r.portal->Devices().size() == 1u && r.Registered(); }));
  EXPECT_NE(r.Saved().Token, s.Token);
  EXPECT_EQ(r.CountLogs("the portal no longer knows this PC"), 2);
  EXPECT_TRUE(r.Saved().Last);
  EXPECT_TRUE(r.backup.Calls().empty());
}

TEST(Run, OutagesBackOffUpToAMinuteAndRecover) {
  Rig r;
  r.WriteState(R"({"initialDone":true})");
  // No path is given, so the first two requests fail whatever they are; before the agent is known
  // to the portal these are registrations.
  r.portal->FailNext(2, 503);  // the registration
  r.Start();
  ASSERT_TRUE(eventually([&] { return r.Registered() && !r.portal->Polls().empty(); }));
  EXPECT_EQ(r.CountLogs("registering: "), 2);
  // The second failure in a row; the delay has doubled from 1 s.
  EXPECT_NE(r.LogIndex("(retrying in 2s)"), -1);

  // Leaves out the registration failures above, which have delays of their own.
  size_t before = r.Logs().size();
  r.portal->FailNext(9, 503, "", "/poll");
  ASSERT_TRUE(eventually([&] { return r.CountLogs("contacting the portal: ") >= 1; }));
  LocalStatus st = r.agent->Status();
  EXPECT_FALSE(st.Connected);
  EXPECT_TRUE(st.Error.starts_with("contacting the portal: ")) << st.Error;
  // The nine delays add up to 63 s + 180 s = 243 s, which is about 2.4 s at scale 0.01 and well
  // within the limit.
  ASSERT_TRUE(eventually([&] { return r.CountLogs("contacting the portal: ") >= 9 && r.Registered(); }, 20s));
  std::vector<std::string> delays;
  auto logs = r.Logs();
  for (size_t i = before; i < logs.size(); ++i) {
    if (!logs[i].starts_with("contacting the portal: ")) continue;
    size_t p = logs[i].rfind("(retrying in ");
    ASSERT_NE(p, std::string::npos) << logs[i];
    // The marker "(retrying in " has 13 characters, and one more is the closing bracket. For
    // "(retrying in 16s)" 17 characters remain from p, and 17 - 14 = 3 leaves "16s".
    delays.push_back(logs[i].substr(p + 13, logs[i].size() - p - 14));
  }
  // The delay doubles from 1 s to 32 s; the next would be 64 s and is cut to one minute, where it
  // stays.
  EXPECT_EQ(delays, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s", "1m0s"}))
      << fmt::format("{}", fmt::join(std::vector<std::string>(logs.begin() + before, logs.end()), "\n"));
  EXPECT_EQ(r.agent->Status().Error, "");
  // After a success the delay starts again at 1 s.
  r.portal->FailNext(1, 500, "", "/poll");
  ASSERT_TRUE(eventually([&] { return r.CountLogs("contacting the portal: ") >= 10; }));
  auto last = r.Logs();
  int idx = -1;
  // Has no break on purpose of the result: the last match wins, which is the newest failure.
  for (size_t i = 0; i < last.size(); ++i)
    if (last[i].starts_with("contacting the portal: ")) idx = static_cast<int>(i);
  EXPECT_TRUE(last[idx].ends_with("(retrying in 1s)")) << last[idx];
}


TEST(Run, RestoreOntoAnotherMachineRegistersWithTheOldToken) {
  Rig r;
  // No disk is stored, so the machine alone decides that this is another PC.
  r.WriteState(R"({"deviceId":"d1","token":"old-token","owner":"ann","initialDone":true,"machineId":"M1"})");
  r.cfg.Hardware = [] { return std::pair<std::string, std::string>{"M2", "D1"}; };
  r.Start();
  ASSERT_TRUE(eventually([&] { return r.Registered(); }));
  ASSERT_EQ(r.portal->Devices().size(), 1u);
  EXPECT_EQ(r.portal->Devices()[0].Registration.RestoredFrom, "old-token");
  EXPECT_EQ(r.portal->Devices()[0].Registration.Info.Computer, "TESTPC");
  State s = r.Saved();
  // Cleared once the registration has carried it, so that a later one does not claim the old PC
  // again.
  EXPECT_EQ(s.RestoredFrom, "");
  EXPECT_EQ(s.DeviceID, r.portal->Devices()[0].ID);
  EXPECT_EQ(s.MachineID, "M2");
  // The status shows the PC's page on the portal the client talks to.
  EXPECT_EQ(r.agent->Status().StatusURL, r.portal->URL() + "/devices/" + s.DeviceID);
}

// --- tasks ------------------------------------------------------------------------------------

uploadapi::Assignment driver(const std::string& id) {
  // For "a1" the name is "Drv a1", which Label turns into "driver Drv a1"; the log lines and task
  // texts checked below are built from that.
  return uploadapi::Assignment{.ID = id, .Kind = "driver", .Driver = uploadapi::DriverDownload{.Name = "Drv " + id}};
}

TEST(Tasks, AssignmentsRunOnceAndReportTheirOutcome) {
  Rig r;
  r.WriteState(R"({"initialDone":true})");
  std::mutex mu;
  std::map<std::string, int> deployed;
  r.cfg.Deploy = [&](const base::Context&, const cloud::Client& c, const uploadapi::Assignment& a,
                     TaskText progress) -> Output {
    EXPECT_FALSE(c.DeviceToken.empty());
    EXPECT_FALSE(r.HookLockHeld());
    progress("Copying " + a.ID);
    std::lock_guard l(mu);
    deployed[a.ID]++;
    // Text and error together: a failed step may still have output worth reporting.
    if (a.ID == "bad") return Output{"pnputil said:\n\n", base::Fail("exit code 5")};
    // Runs until a poll has carried the task's text (or long past any poll interval).
    auto seen = [&] {
      // Either text will do, because the call to progress above soon replaces the agent's own
      // "Installing" text and a poll may catch one or the other.
      for (const auto& p : r.portal->Polls())
        if (p.Status.Task == "Installing driver Drv a1" || p.Status.Task == "Copying a1") return true;
      return false;
    };
    // Keeps the task open so that a poll can carry its text; without this it could begin and end
    // between two polls. The limit of 8 s lets the task end even if that never happens.
    for (auto until = std::chrono::steady_clock::now() + 8s; !seen() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    return Output{"added 1 package", {}};
  };
  r.Start();
  ASSERT_TRUE(eventually([&] { return r.Registered(); }));
  uploadapi::PollResponse reply{.Assignments = {driver("a1")}};
  r.Deliver(reply);
  // The same assignment delivered again, as a portal may do while it has no report yet. It must
  // not run twice.
  r.Deliver(reply);
  uploadapi::Assignment printer = driver("bad");
  // Now both driver and printer are set, so the log speaks of "printer Office".
  printer.Printer = uploadapi::Printer{.Name = "Office"};
  r.Queue(uploadapi::PollResponse{.Assignments = {printer}});
  ASSERT_TRUE(eventually([&] { return r.portal->AssignmentReports().size() == 2; }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(deployed["a1"], 1);
  }
  auto reports = r.portal->AssignmentReports();
  EXPECT_TRUE(reports["a1"].OK);
  EXPECT_EQ(reports["a1"].Message, "added 1 package");
  EXPECT_FALSE(reports["bad"].OK);
  // The output is kept with its two line breaks, then come a third one and the error. The log line
  // holds the error alone.
  EXPECT_EQ(reports["bad"].Message, "pnputil said:\n\n\nexit code 5");
  EXPECT_EQ(r.CountLogs("assignment from the website: install driver Drv a1"), 1);
  EXPECT_TRUE(r.Logged("installed driver Drv a1: added 1 package"));
  EXPECT_TRUE(r.Logged("installing printer Office failed: exit code 5"));
  // The task's text reached the portal, and its end was sent at once.
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : r.portal->Polls())
      if (p.Status.Task == "Installing driver Drv a1" || p.Status.Task == "Copying a1") return true;
    return false;
  }));
  EXPECT_EQ(r.agent->Status().Status.Task, "");
}

TEST(Tasks, ReportsAreTriedFiveTimes) {
  Rig r;
  r.WriteState(R"({"initialDone":true})");
  r.cfg.Deploy = [](const base::Context&, const cloud::Client&, const uploadapi::Assignment&, TaskText) {
    return Output{"ok", {}};
  };
  r.Start();
  ASSERT_TRUE(eventually([&] { return r.Registered(); }));
  // Four failures, so that the fifth and last try gets through.
  r.portal->FailNext(4, 503, "", "/assignments/");
  r.Queue(uploadapi::PollResponse{.Assignments = {driver("late")}});
  ASSERT_TRUE(eventually([&] { return r.portal->AssignmentReports().count("late") == 1; }));
  auto waits = r.Waits();
  // The pause grows by 5 s with each failed try.
  for (auto d : {5s, 10s, 15s, 20s}) EXPECT_NE(std::find(waits.begin(), waits.end(), base::Duration(d)), waits.end());
  // Five failures in a row: given up.
  r.portal->FailNext(5, 503, "", "/assignments/");
  r.Queue(uploadapi::PollResponse{.Assignments = {driver("lost")}});
  ASSERT_TRUE(eventually([&] {
    auto w = r.Waits();
    // The pause after the fifth failure is the only one of 25 s. It shows that all five failures
    // are used up, so the next report meets a working portal.
    return std::count(w.begin(), w.end(), base::Duration(25s)) == 1;
  }));
  r.Queue(uploadapi::PollResponse{.Assignments = {driver("next")}});
  ASSERT_TRUE(eventually([&] { return r.portal->AssignmentReports().count("next") == 1; }));
  // Checked after a later report has arrived, so "lost" was dropped and is not just late.
  EXPECT_EQ(r.portal->AssignmentReports().count("lost"), 0u);
}

TEST(Tasks, DiagnosticsAreCappedAndWithoutAFunctionRefused) {
  for (bool supported : {true, false}) {
    SCOPED_TRACE(supported);
    Rig r;
    r.WriteState(R"({"initialDone":true})");
    if (supported) {
      r.cfg.Diagnose = [](const base::Context&, const uploadapi::Diagnostic& d) -> Output {
        if (d.Kind == "list") return Output{"\n  partial", base::Fail("access denied")};
        // About 2 MiB, well above the limit checked below.
        std::string big;
        while (big.size() < 2 << 20) big += "a log line of some length\n";
        return Output{big, {}};
      };
    }
    r.Start();
    ASSERT_TRUE(eventually([&] { return r.Registered(); }));
    r.Queue(uploadapi::PollResponse{
        .Diagnostics = {{.ID = "g1", .Kind = "file", .Path = "Windows\\Logs\\x.log"}, {.ID = "g2", .Kind = "list"}}});
    ASSERT_TRUE(eventually([&] { return r.portal->DiagnosticReports().size() == 2; }));
    EXPECT_TRUE(r.Logged("diagnostic from the website: file Windows\\Logs\\x.log"));
    auto rep = r.portal->DiagnosticReports();
    if (supported) {
      EXPECT_TRUE(rep["g1"].OK);
      EXPECT_TRUE(rep["g1"].Truncated);
      EXPECT_LE(rep["g1"].Output.size(), 1047552u);
      // The beginning of the output is what is kept.
      EXPECT_TRUE(rep["g1"].Output.starts_with("a log line"));
      EXPECT_FALSE(rep["g2"].OK);
      EXPECT_FALSE(rep["g2"].Truncated);
      // The blank start of the output is trimmed and the error follows on a line of its own. A
      // short answer is not marked as truncated, even when it failed.
      EXPECT_EQ(rep["g2"].Output, "partial\naccess denied");
    } else {
      EXPECT_FALSE(rep["g1"].OK);
      EXPECT_EQ(rep["g1"].Output, "this version of Quillmoor cannot answer diagnostics");
    }
  }
}

TEST(Tasks, AFullQueueDropsTheNextTask) {
  Rig r;
  r.WriteState(R"({"initialDone":true})");
  std::atomic<bool> blocked{false}, release{false};
  std::atomic<int> done{0};
  r.cfg.Deploy = [&](const base::Context& ctx, const cloud::Client&, const uploadapi::Assignment& a, TaskText) {
    // The first task holds up the worker so that the ones after it stay in the queue. An ended
    // context releases it too, so the agent can still be joined if the test stops early.
    if (a.ID == "block") {
      blocked = true;
      while (!release && !ctx.Err()) std::this_thread::sleep_for(2ms);
    }
    done++;
    return Output{"ok", {}};
  };
  r.Start();
  ASSERT_TRUE(eventually([&] { return r.Registered(); }));
  r.Queue(uploadapi::PollResponse{.Assignments = {driver("block")}});
  // The blocking task must have left the queue before the others arrive, or it would take up one
  // of their places.
  ASSERT_TRUE(eventually([&] { return blocked.load(); }));
  uploadapi::PollResponse many;
  // One more than the queue holds: q0 to q63 fill its 64 places and q64 is dropped.
  for (int i = 0; i < 65; ++i) many.Assignments.push_back(driver("q" + std::to_string(i)));
  r.Deliver(many);
  EXPECT_EQ(r.CountLogs("too many queued tasks; dropping one"), 1);
  release = true;
  // The 64 queued tasks and the blocking one make 65 reports.
  ASSERT_TRUE(eventually([&] { return r.portal->AssignmentReports().size() == 65; }, 20s));
  auto reports = r.portal->AssignmentReports();
  EXPECT_EQ(reports.count("q63"), 1u);
  EXPECT_EQ(reports.count("q64"), 0u);
  EXPECT_EQ(done.load(), 65);
}

TEST(Tasks, MissingDriversAndDriverRequests) {
  Rig r;
  r.WriteState(R"({"initialDone":true})");
  std::vector<uploadapi::DriverSuggestion> offered;
  // 25 offers over three packages: device i gets package i % 3, so DEV_3 has pkg0 and DEV_22 has
  // pkg1. The agent keeps the first 20.
  for (int i = 0; i < 25; ++i)
    offered.push_back({.InstanceID = "PCI\\DEV_" + std::to_string(i), .DeviceName = "Device", .PackageID = "pkg" +
                       std::to_string(i % 3), .PackageName = "Package"});
  r.portal->SetSuggestions(offered);
  std::atomic<int> finds{0};
  r.cfg.MissingEvery = 20s;
  r.cfg.FindMissing = [&](const base::Context&) -> base::Result<std::vector<uploadapi::MissingDevice>> {
    EXPECT_FALSE(r.HookLockHeld());
    finds++;
    return std::vector<uploadapi::MissingDevice>{{.InstanceID = "PCI\\DEV_0", .Name = "Device", .HardwareIDs = {"x"}}};
  };
  r.Start();
  ASSERT_TRUE(eventually([&] { return r.agent->Status().Suggestions.size() == 20; }));
  EXPECT_TRUE(r.Logged("devices without drivers: 1 found, 20 with an approved driver"));
  ASSERT_FALSE(r.portal->MissingReports().empty());
  EXPECT_EQ(r.portal->MissingReports()[0].Devices.size(), 1u);

  base::Context ctx;
  // DEV_0 is offered pkg0, so the device is known but the pair is not.
  auto refused = r.agent->RequestDriver(ctx, "PCI\\DEV_0", "pkg1", "ann");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "that driver is not offered for this PC (any more)");
  // The pair itself is right, 22 % 3 being 1; it is refused only because the list was cut.
  auto late = r.agent->RequestDriver(ctx, "PCI\\DEV_22", "pkg1", "ann");  // beyond the first 20
  ASSERT_FALSE(late);
  ASSERT_TRUE(r.agent->RequestDriver(ctx, "PCI\\DEV_3", "pkg0", "ann"));
  ASSERT_EQ(r.portal->InstallRequests().size(), 1u);
  EXPECT_EQ(r.portal->InstallRequests()[0].InstanceID, "PCI\\DEV_3");
  EXPECT_EQ(r.portal->InstallRequests()[0].PackageID, "pkg0");
  EXPECT_EQ(r.portal->InstallRequests()[0].User, "ann");
  EXPECT_TRUE(r.Logged("driver pkg0 requested by ann for PCI\\DEV_3"));
  // A request marks every suggestion of the same package as pending, so DEV_0 changes along with
  // DEV_3.
  for (const auto& s : r.agent->Status().Suggestions) EXPECT_EQ(s.Pending, s.PackageID == "pkg0") << s.InstanceID;

  // An install kicks a new check after a short pause.
  r.cfg.Deploy = nullptr;
  int before = finds.load();
  r.Queue(uploadapi::PollResponse{.Assignments = {driver("d")}});
  ASSERT_TRUE(eventually([&] { return r.portal->AssignmentReports().count("d") == 1; }));
  // Without a Deploy function the assignment is still answered, so the portal is not left waiting
  // for it.
  EXPECT_EQ(r.portal->AssignmentReports()["d"].Message, "this version of Quillmoor cannot install drivers or printers");
  ASSERT_TRUE(eventually([&] { return finds.load() > before; }));
}

TEST(Tasks, DeviceScanAndAFailedMissingCheck) {
  Rig r(0.001);  // the first check may come before the registration, the next after 30 min
  r.WriteState(R"({"initialDone":true})");
  std::atomic<int> finds{0};
  r.cfg.Scan = [](const base::Context&) -> base::Result<std::vector<uploadapi::ScanDevice>> {
    return std::vector<uploadapi::ScanDevice>{{.InstanceID = "a", .Name = "A", .Problem = 28}, {.InstanceID = "b", .Name = "B"}};
  };
  r.cfg.FindMissing = [&](const base::Context&) -> base::Result<std::vector<uploadapi::MissingDevice>> {
    finds++;
    return base::Fail("pnputil timed out");
  };
  r.Start();
  ASSERT_TRUE(eventually([&] { return finds.load() >= 1 && r.CountLogs("devices without drivers: ") >= 1; }));
  EXPECT_TRUE(r.Logged("devices without drivers: pnputil timed out"));
  ASSERT_EQ(r.portal->ScanReports().size(), 1u);
  EXPECT_EQ(r.portal->ScanReports()[0].Devices.size(), 2u);
  LocalStatus st = r.agent->Status();
  ASSERT_TRUE(st.Scan);
  EXPECT_FALSE(st.ScannedAt.IsZero());
  // The two counts come from the portal's answer to the scan, so the expected line is built from
  // the status instead of fixed numbers.
  EXPECT_TRUE(r.Logged(fmt::format("scan: 2 devices; {} missing drivers and {} updates offered", st.Scan->Missing,
                                   st.Scan->Updates)));
  // After a failure the next check comes after 5 minutes rather than the usual 30.
  ASSERT_TRUE(eventually([&] {
    auto w = r.Waits();
    return std::find(w.begin(), w.end(), base::Duration(5min)) != w.end();
  }));
}

// --- self-upgrade ---------------------------------------------------------------------------

class ReleaseSigner {
 public:
  // Each signer makes its own Ed25519 key pair and leaves the raw 32 bytes of the public key in
  // pub, the form that cfg.ReleaseKey takes. Offers of one signer therefore do not verify under
  // another's key.
  ReleaseSigner() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_keygen_init(kctx.get());
    EVP_PKEY_keygen(kctx.get(), &k);
    // The key made above belongs to the caller, and key_ frees it from here on.
    key_.reset(k);
    pub.resize(32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(pub.data()), &n);
  }
  std::string Sign(const std::string& msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so OpenSSL wants no digest here and the message has to be
    // signed in one call.
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    std::vector<std::byte> sig(64);
    // In and out: the room in the buffer before the call, the length written after it.
    size_t n = sig.size();
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    return base::Base64(sig);
  }
  // An offer of `content` as `version`, signed over `signedSize` (the real size by default).
  uploadapi::UpgradeOffer Offer(const std::string& version, const std::string& content, const std::string& arch = "amd64",
                                std::string sha = "") const {
    // By default the hash is that of the content, so the offer matches a file served with the same
    // bytes.
    if (sha.empty()) {
      unsigned char d[32];
      SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), d);
      sha = base::Hex(std::string_view(reinterpret_cast<const char*>(d), 32));
    }
    release::Manifest m{.Version = version, .Arch = arch, .SHA256 = sha, .Size = static_cast<int64_t>(content.size())};
    uploadapi::UpgradeOffer o;
    // The signature covers the message built from all of m, so a test that changes a signed field
    // afterwards gets an offer that fails the check.
    o.Manifest = {.Version = m.Version, .Arch = m.Arch, .SHA256 = m.SHA256, .Size = m.Size,
                  .Signature = Sign(m.Message())};
    o.URL = "/download/quillmoor-" + version + ".exe";
    return o;
  }
  std::vector<std::byte> pub;

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

TEST(Upgrade, OnlySignedNewerReleasesForThisArchitecture) {
  Rig r(0.001);
  ReleaseSigner signer, other;
  const std::string exe = "MZ new program";
  r.portal->SetFile("/download/quillmoor-0.17.2.exe", exe);
  base::Time threeHoursAgo = base::Time::Now();
  threeHoursAgo.utc -= 3h;
  // A failure from three hours ago is recent enough for the version to be left alone.
  r.WriteState(R"({"initialDone":true,"failedUpgrade":{"version":"0.17.0","at":")" +
               base::FormatRFC3339Nano(threeHoursAgo) + R"(","reason":"earlier"}})");
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> applied;
  std::atomic<bool> handedOver{false};
  // Locals go in reverse order, so this runs before the rig is destroyed. The rig joins the
  // agent's tasks, and the loop in ApplyUpgrade would otherwise never end.
  base::ScopeExit letGo([&handedOver] { handedOver = true; });  // also when an assertion ends the test early
  r.cfg.ReleaseKey = signer.pub;
  // Stays in the call until handedOver, which holds the agent in its updating state for the
  // checks. The lock is released before the loop so that the test can read applied meanwhile.
  r.cfg.ApplyUpgrade = [&](const std::string& file, const std::string& version) -> base::Status {
    {
      std::lock_guard l(mu);
      applied.push_back({file, version});
    }
    while (!handedOver) std::this_thread::sleep_for(2ms);
    return {};
  };
  std::vector<std::string> restarts;
  r.cfg.Restart = [&](const std::string& arg) -> base::Status {
    EXPECT_FALSE(r.HookLockHeld());
    restarts.push_back(arg);
    return {};
  };
  r.Start();
  ASSERT_TRUE(eventually([&] { return r.Registered(); }));
  // A forced offer carries the "upgrade" command in the same reply. Deliver returns after the
  // offer was judged, so a refusal can be checked directly.
  auto offer = [&](uploadapi::UpgradeOffer o, bool forced = false) {
    uploadapi::PollResponse reply{.Upgrade = o};
    if (forced) reply.Command = uploadapi::Command{.ID = "u", .Type = "upgrade"};
    r.Deliver(reply);
  };

  // Another architecture, or not newer: ignored silently, even when forced.
  offer(signer.Offer("0.18.0", exe, "arm64"), true);
  offer(signer.Offer("0.16.2", exe), true);
  // Parts of a version compare as numbers: 0.9.99 is older than 0.16.2, although it would sort
  // after it as text.
  offer(signer.Offer("0.9.99", exe));
  // The version that failed three hours ago: left alone without "upgrade".
  offer(signer.Offer("0.17.0", exe));
  EXPECT_EQ(r.Saved().FailedUpgrade->Reason, "earlier");
  EXPECT_EQ(r.CountLogs("upgrading to"), 0);

  // Signed by another key: recorded as failed and shown at once.
  uploadapi::UpgradeOffer bad = other.Offer("0.17.1", exe);
  offer(bad);
  State s = r.Saved();
  ASSERT_TRUE(s.FailedUpgrade);
  EXPECT_EQ(s.FailedUpgrade->Version, "0.17.1");
  EXPECT_EQ(s.FailedUpgrade->Reason, "the release signature is not valid");
  EXPECT_EQ(r.agent->Status().Status.UpdateError, "Update to 0.17.1 failed: the release signature is not valid");
  EXPECT_TRUE(r.Logged("upgrade to 0.17.1 failed: the release signature is not valid"));
  // Tampered after signing (another size): likewise, forced or not.
  uploadapi::UpgradeOffer tampered = signer.Offer("0.17.2", exe);
  // The signature was made for the real size, so this one change is enough to break it.
  tampered.Manifest.Size += 1;
  offer(tampered, true);
  EXPECT_EQ(r.Saved().FailedUpgrade->Version, "0.17.2");
  // Failed a moment ago: ignored.
  offer(signer.Offer("0.17.2", exe));
  EXPECT_EQ(r.CountLogs("upgrading to"), 0);
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(applied.empty());
  }

  // "upgrade" in the same poll tries it anyway.
  offer(signer.Offer("0.17.2", exe), true);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return !applied.empty();
  }));
  EXPECT_TRUE(r.Logged("upgrading to 0.17.2"));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(applied[0].first, "C:\\ProgramData\\Quillmoor\\updates\\Quillmoor-0.17.2.exe");
    EXPECT_EQ(applied[0].second, "0.17.2");
  }
  EXPECT_EQ(r.host.Read("drives/c/ProgramData/Quillmoor/updates/Quillmoor-0.17.2.exe"), exe);
  // While it installs, backups and restarts are refused and the portal sees "updating".
  EXPECT_EQ(r.agent->Status().Status.Updating, "0.17.2");
  auto st = r.agent->StartBackup("local");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Quillmoor is updating to 0.17.2; try again in a minute");
  r.Deliver(uploadapi::Command{.ID = "r", .Type = "restart"});
  EXPECT_TRUE(restarts.empty());
  EXPECT_TRUE(r.Logged("restart: not now, a backup or an upgrade is running"));
  bool sawUpdating = false;
  for (const auto& p : r.portal->Polls()) sawUpdating |= p.Status.Updating == "0.17.2";
  EXPECT_TRUE(sawUpdating);
  // Only now, as the checks above need the installation to be still under way.
  handedOver = true;
  // The helper never replaced this service: after the grace period the upgrade counts as failed.
  ASSERT_TRUE(eventually([&] { return r.Saved().FailedUpgrade->Reason == "the installer did not restart the service"; }));
  EXPECT_EQ(r.Saved().FailedUpgrade->Version, "0.17.2");
  EXPECT_EQ(r.agent->Status().Status.Updating, "");
}

TEST(Upgrade, DamagedDownloadIsAFailedUpgrade) {
  Rig r(0.001);
  ReleaseSigner signer;
  // The served bytes differ from those the manifest is signed for below. The signature is good, so
  // the mistake shows only after the download.
  r.portal->SetFile("/download/quillmoor-0.17.0.exe", "MZ not what was signed");
  r.WriteState(R"({"initialDone":true})");
  std::atomic<int> applied{0};
  r.cfg.ReleaseKey = signer.pub;
  r.cfg.ApplyUpgrade = [&](const std::string&, const std::string&) -> base::Status {
    applied++;
    return {};
  };
  r.Start();
  ASSERT_TRUE(eventually([&] { return r.Registered(); }));
  r.Queue(uploadapi::PollResponse{.Upgrade = signer.Offer("0.17.0", "MZ the signed program")});
  ASSERT_TRUE(eventually([&] { return r.Saved().FailedUpgrade.has_value(); }));
  EXPECT_EQ(r.Saved().FailedUpgrade->Reason, "the downloaded file does not match the signed release");
  EXPECT_EQ(applied.load(), 0);
  EXPECT_FALSE(r.host.Exists("drives/c/ProgramData/Quillmoor/updates/Quillmoor-0.17.0.exe"));
  // The failure may be saved a little before the updating state ends, and a backup is refused
  // until then.
  ASSERT_TRUE(eventually([&] { return r.agent->Status().Status.Updating.empty(); }));
  // Backups work again.
  EXPECT_TRUE(r.agent->StartBackup("local"));
}

}  // namespace
}  // namespace agent
