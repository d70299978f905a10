// The backup agent that runs inside the service: it remembers the PC (state.h), registers it
// with the portal, long-polls the portal with the PC's status, starts and cancels backups on
// command, works off queued inventory, install and diagnostic tasks, watches for devices
// without drivers and upgrades itself from signed releases.
//
// Locking: one lock guards the state and every field after the configuration. It is never held
// during a portal call, a backup or a supplied function, except that the poll loop calls Info,
// and deviceStatus calls USB and the job's progress source, with it held; those must not call
// back into the agent. LockViolations() counts the calls that found it held against that rule.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "internal/agent/state.h"
#include "internal/cloud/client.h"
#include "internal/uploadapi/uploadapi.h"
#include "platform/win/files.h"

namespace agent {

// A snapshot of a running backup.
struct Progress {
  std::string Phase;
  bool Busy = false;  // no measurable progress
  int64_t Done = 0;
  int64_t Total = 0;
  bool WaitingClaim = false;
};

// One running backup. The backup function sets its progress source and upload identity.
class Job {
 public:
  std::string Origin;  // "web", "local" or "initial"
  bool Full = false;
  bool Gold = false;
  cloud::Client Client;  // carries the device token
  base::Time Started;

  void SetSource(std::function<Progress()> source);
  void SetUpload(std::string id);
  // The source's progress ("Starting", busy, until a source is set) and the upload identity.
  std::pair<Progress, std::string> progress() const;

 private:
  mutable std::mutex mu_;
  std::function<Progress()> source_;
  std::string upload_;
};

// Performs one backup: the bytes stored, or the failure.
using BackupFunc = std::function<base::Result<int64_t>(const base::Context&, Job&)>;

// A text that goes with an outcome: an installer's report or a diagnostic's output, kept also
// when the work failed.
struct Output {
  std::string Text;
  base::Status Err;
};

// The text of the task in progress; given to the supplied functions as their progress callback.
using TaskText = std::function<void(const std::string&)>;

struct Config {
  cloud::Client Client;  // without device token
  std::string StatePath;
  std::function<uploadapi::DeviceInfo()> Info;
  BackupFunc Backup;
  std::function<void(const std::string&)> Logf;  // one formatted message; absent means no log
  base::Duration PollWait{0};       // how long the portal may hold a poll; 0 means 25 s
  base::Duration BusyInterval{0};   // pause between polls while a backup runs; 0 means 3 s
  std::string Version;
  std::string Arch;
  std::vector<std::byte> ReleaseKey;  // Ed25519 public key of releases
  std::string UpdateDir;
  std::function<base::Status(const std::string& file, const std::string& version)> ApplyUpgrade;
  std::function<std::pair<std::string, std::string>()> Hardware;  // machine and disk identity
  std::function<void(bool machine)> Moved;
  std::function<base::Result<std::string>(const base::Context&, const cloud::Client&, TaskText)> Collect;
  std::function<Output(const base::Context&, const cloud::Client&, const uploadapi::Assignment&, TaskText)> Deploy;
  std::function<Output(const base::Context&, const uploadapi::Diagnostic&)> Diagnose;
  std::function<base::Status(const std::string& arg)> Restart;
  std::function<std::pair<std::vector<uploadapi::USBStick>, std::optional<uploadapi::USBWrite>>()> USB;
  std::function<base::Status(const std::string& disk)> WriteUSB;
  std::function<void()> CancelUSB;
  std::function<base::Status()> Uninstall;
  std::function<base::Result<std::vector<uploadapi::MissingDevice>>(const base::Context&)> FindMissing;
  base::Duration MissingEvery{0};  // 0 means 30 minutes
  std::string App;
  std::function<base::Result<std::vector<uploadapi::ScanDevice>>(const base::Context&)> Scan;

  // The files the agent works through (required). The clock and the waits below default to the
  // wall clock and real waits; tests replace them.
  win::Files* Files = nullptr;
  std::function<base::Time()> Now;
  // Waits until ctx ends, `signal` (when given) is ready, or d has passed; true when d passed.
  std::function<bool(const base::Context&, const base::Waitable* signal, base::Duration d)> Wait;
};

struct LocalStatus {
  bool Registered = false;  // "registered"
  bool Connected = false;   // "connected"
  std::string Error;        // "error", left out when empty
  std::string Code;         // "code", left out when empty
  std::string CodeDisplay;  // "codeDisplay", left out when empty
  std::string StatusURL;    // "statusUrl", left out when empty
  std::string Owner;        // "owner", left out when empty
  std::string DeviceID;     // "deviceId", left out when empty
  uploadapi::DeviceStatus Status;                     // "status"
  std::vector<uploadapi::DriverSuggestion> Suggestions;  // "suggestions", left out when empty
  std::optional<uploadapi::ScanResponse> Scan;        // "scan", left out when empty
  base::Time ScannedAt;                               // "scannedAt", omitzero
  std::string Gathered;                               // "gathered", left out when empty
  std::string GatherErr;                              // "gatherErr", left out when empty
  bool operator==(const LocalStatus&) const = default;
};
base::Json ToJson(const LocalStatus& s);
base::Status FromJson(const base::Json& j, LocalStatus& s);

// The label of an assignment in texts: its printer, else its driver, else its kind.
std::string Label(const uploadapi::Assignment& a);

// A URL of the portal moved onto `base` (path, query and fragment kept); unchanged when either
// is empty, it does not parse, or its path does not begin with "/".
std::string rebase(std::string_view url, std::string_view base);

class Agent {
 public:
  // Loads the state ("reading <path>: <cause>" when it cannot be read or decoded), checks the hardware
  // and records a backup that the service's end interrupted.
  static base::Result<std::unique_ptr<Agent>> New(Config cfg);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Registers, long-polls and carries out what the portal answers until ctx ends; returns the
  // context's error.
  base::Status Run(const base::Context& ctx);
  // Starts an incremental-when-possible backup.
  base::Status StartBackup(const std::string& origin);
  // Cancels the running backup; true when there was one.
  bool Cancel();
  LocalStatus Status();
  // Asks the portal to install an offered driver for a device (from the tray).
  base::Status RequestDriver(const base::Context& ctx, const std::string& instance, const std::string& package,
                             const std::string& user);
  // The client with the device token, or nothing while the PC is not registered.
  std::optional<cloud::Client> Client();

  // A copy of the state as it is in memory.
  agent::State State();
  // How often a portal call or supplied function found the agent's lock held by its caller.
  int LockViolations() const { return violations_.load(); }
  // Whether the calling task holds the agent's lock; supplied functions can check the rule with it.
  bool LockHeldByCaller() const { return mu_.heldByMe(); }

 private:
  struct task {
    bool collect = false;
    bool thenBackup = false;
    uploadapi::Assignment assignment;
    std::optional<uploadapi::Diagnostic> diagnostic;

    static task Collect(bool thenBackup) {
      task t;
      t.collect = true;
      t.thenBackup = thenBackup;
      return t;
    }
    static task Install(const uploadapi::Assignment& a) {
      task t;
      t.assignment = a;
      return t;
    }
    static task Diagnose(const uploadapi::Diagnostic& d) {
      task t;
      t.diagnostic = d;
      return t;
    }
  };

  // The agent's lock, which knows its holder so that the lock rule can be checked.
  class checkedMutex {
   public:
    void lock() {
      mu_.lock();
      owner_.store(std::this_thread::get_id());
    }
    void unlock() {
      owner_.store(std::thread::id());
      mu_.unlock();
    }
    bool heldByMe() const { return owner_.load() == std::this_thread::get_id(); }

   private:
    std::mutex mu_;
    std::atomic<std::thread::id> owner_;
  };
  using lockGuard = std::lock_guard<checkedMutex>;

  // Tasks the agent starts besides Run: joined by the destructor.
  class taskGroup {
   public:
    void Go(std::function<void()> f);
    void Wait();

   private:
    std::mutex mu_;
    std::vector<base::Task> tasks_;
  };

  explicit Agent(Config cfg);

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    cfg_.Logf(fmt::format(f, std::forward<Args>(args)...));
  }
  // Checks the lock rule before a portal call or a supplied function.
  void outside(const char* what);
  base::Time now() const { return cfg_.Now(); }
  // How long ago t was; the zero time is long ago.
  base::Duration since(const base::Time& t) const {
    return t.IsZero() ? base::Duration::max() : base::Duration(now().utc - t.utc);
  }
  bool wait(const base::Context& ctx, const base::Waitable* signal, base::Duration d) {
    return cfg_.Wait(ctx, signal, d);
  }

  // state and registration
  void save();
  base::Status registerPC(const base::Context& ctx);
  void enroll(const base::Context& ctx, const std::string& token);
  void checkHardware();
  cloud::Client clientLocked() const;

  // loop, jobs and status
  bool sleep(const base::Context& ctx, base::Duration d);
  void failure(const base::Context& ctx, const char* step, const base::Error& err, base::Duration& delay);
  void handleReply(const base::Context& ctx, const uploadapi::PollResponse& reply, bool& jobRuns);
  void command(const uploadapi::Command& c);
  void stopJob();
  base::Status startJob(const std::string& origin, bool full, bool gold);
  void jobTask(std::shared_ptr<Job> job, base::Context jobCtx);
  uploadapi::DeviceStatus deviceStatus();
  void setTask(const std::string& text);
  void wake();
  void wakeLocked();
  void queueTask(task t);

  // tasks and self-upgrade
  void taskWorker(const base::Context& ctx);
  void runCollect(const base::Context& ctx, const cloud::Client& client, const task& t);
  void runAssignment(const base::Context& ctx, const cloud::Client& client, const uploadapi::Assignment& a);
  void runDiagnostic(const base::Context& ctx, const cloud::Client& client, const uploadapi::Diagnostic& d);
  // Up to five tries, waiting 5 s times the try's number after each failure.
  void report(const base::Context& ctx, const std::function<base::Status()>& call);
  void restart(const std::string& arg);
  void uninstall();
  void missingWatcher(const base::Context& ctx);
  base::Status checkMissing(const base::Context& ctx);
  void kickMissing() { kick_.TrySend(true); }
  void maybeUpgrade(const uploadapi::UpgradeOffer& offer, bool forced);
  void upgradeTask(uploadapi::UpgradeOffer offer);
  base::Result<std::string> download(const base::Context& ctx, const uploadapi::UpgradeOffer& offer);
  void failUpgradeLocked(const std::string& version, const std::string& reason);

  Config cfg_;
  win::Files& files_;
  std::atomic<int> violations_{0};

  checkedMutex mu_;  // guards everything below
  agent::State state_;
  std::shared_ptr<Job> job_;
  std::optional<base::Context> jobCtx_;  // cancelling it cancels the job
  bool connected_ = false;
  std::string lastErr_;
  std::optional<base::Context> pollCtx_;  // the poll in flight; cancelling it wakes the loop
  base::Chan<bool> done_{1};              // a job ended
  std::optional<base::Context> base_;     // the context given to Run
  std::string upgrading_;
  base::Chan<task> tasks_{64};
  base::Chan<bool> kick_{1};
  std::vector<uploadapi::DriverSuggestion> suggestions_;
  std::optional<uploadapi::ScanResponse> scan_;
  base::Time scannedAt_;
  std::string gathered_, gatherErr_;
  std::string taskText_;
  base::Time taskWokeAt_;
  std::set<std::string> seen_;  // assignment ("a:" id) and diagnostic ("d:" id) identities queued
  bool infoSent_ = false;       // a poll carrying Info has completed
  base::Time infoAt_;           // when Info was last included

  taskGroup group_;  // job tasks and upgrade tasks
};

}  // namespace agent
