// The poll loop, the backup job and the status the agent reports.
#include "internal/agent/agent.h"

#include <algorithm>
#include <chrono>

#include "base/memory.h"

namespace agent {

using namespace std::chrono_literals;

namespace {

// Upper bound for the doubling in failure(): the delays run 1, 2, 4, 8, 16 and 32 seconds, and the
// next, 64, is cut to 60.
constexpr base::Duration kMaxDelay = 60s;
constexpr base::Duration kInfoEvery = 30min;
constexpr base::Duration kStopWait = 20s;
constexpr base::Duration kTaskWakeEvery = 5s;
constexpr base::Duration kUpdateErrorFor = 24h;

}  // namespace

bool Agent::sleep(const base::Context& ctx, base::Duration d) { return wait(ctx, nullptr, d) && !ctx.Err(); }

// The caller holds mu_. Run sets pollCtx_ just for the time of a poll; at other moments this does
// nothing, and the change behind the wake goes out with the next request.
void Agent::wakeLocked() {
  if (pollCtx_) pollCtx_->Cancel();
}

void Agent::wake() {
  lockGuard l(mu_);
  wakeLocked();
}

base::Status Agent::Run(const base::Context& ctx) {
  {
    lockGuard l(mu_);
    base_ = ctx;
  }
  // The jthread destructors join when Run returns, and the lambdas take no stop token, so the end
  // of ctx is the signal both threads get to finish.
  std::jthread worker([this, ctx] { taskWorker(ctx); });
  std::jthread watcher;
  if (cfg_.FindMissing || cfg_.Scan) watcher = std::jthread([this, ctx] { missingWatcher(ctx); });

  base::Duration delay = 1s;
  while (!ctx.Err()) {
    std::string enrollToken;
    bool registered;
    {
      lockGuard l(mu_);
      enrollToken = state_.EnrollToken;
      registered = !state_.DeviceID.empty();
    }
    if (!registered) {
      if (auto st = registerPC(ctx); !st) failure(ctx, "registering", st.error(), delay);
      continue;
    }
    if (!enrollToken.empty()) enroll(ctx, enrollToken);

    uploadapi::PollRequest req;
    base::Context pollCtx = base::WithCancel(ctx);
    cloud::Client client;
    bool withInfo = false;
    {
      lockGuard l(mu_);
      bool initialDue = !state_.InitialDone && state_.Owner.empty();
      // Both flags are saved before the task is queued, so a restart does not queue it again.
      // Whether the first backup was still due travels as the task's argument, and the branch
      // below is then closed.
      if (!state_.Collected && cfg_.Collect) {
        state_.InitialDone = true;
        state_.Collected = true;
        save();
        queueTask(task::Collect(initialDue));
      } else if (initialDue && !job_) {
        state_.InitialDone = true;
        save();
        base::Ignore(startJob("initial", true, false));  // refused only while an upgrade is installed
      }
      req.Status = deviceStatus();
      // During a backup the portal is asked to answer at once, and handleReply() does the pacing.
      // Otherwise PollWait is cut to whole seconds: 2500ms gives 2.
      req.Wait = req.Status.State == "imaging"
                     ? 0
                     : std::chrono::duration_cast<std::chrono::seconds>(cfg_.PollWait).count();
      // Goes out with each request until one carrying it has succeeded and set infoSent_, then
      // every 30 minutes.
      if (cfg_.Info && (!infoSent_ || since(infoAt_) >= kInfoEvery)) {
        req.Info = cfg_.Info();
        infoAt_ = now();
        withInfo = true;
      }
      // Published under the lock that also built the request: an earlier change is in the request,
      // a later one cancels this poll. With two separate locks a change could fall in between and
      // wait out the whole poll.
      pollCtx_ = pollCtx;
      client = clientLocked();
    }

    outside("Poll");
    auto reply = client.Poll(pollCtx, req);
    // Must be read before the Cancel() below, after which pollCtx has ended in any case. The ctx
    // test keeps a service stop from counting as a wake.
    bool woken = pollCtx.Err().has_value() && !ctx.Err();
    pollCtx.Cancel();
    {
      lockGuard l(mu_);
      pollCtx_.reset();
    }
    // A wake that cut the poll short starts the next pass at once; a reply that had already
    // come is still applied: the portal handed its commands and assignments out with it.
    if (woken && !reply) continue;
    if (!reply) {
      const cloud::APIError* api = base::As<cloud::APIError>(reply.error());
      // With the device ID gone, the next pass registers again without a delay. InitialDone is
      // kept so that the first backup is not repeated; Collected is dropped, so a configured
      // inventory is queued once more.
      if (api != nullptr && api->Status == 401) {
        logf("the portal no longer knows this PC; registering again");
        lockGuard l(mu_);
        agent::State kept;
        kept.InitialDone = state_.InitialDone;
        kept.Last = state_.Last;
        state_ = std::move(kept);
        save();
        continue;
      }
      failure(ctx, "contacting the portal", reply.error(), delay);
      continue;
    }

    delay = 1s;
    bool jobRuns;
    {
      lockGuard l(mu_);
      connected_ = true;
      lastErr_.clear();
      if (withInfo) infoSent_ = true;
      // Written when the recorded version differs, so HealthyAt marks the first successful poll
      // after the change, not the latest one.
      if (!cfg_.Version.empty() && cfg_.Version != state_.HealthyVersion) {
        state_.HealthyVersion = cfg_.Version;
        state_.HealthyAt = now();
        save();
      }
      if (reply->Owner != state_.Owner) {
        logf("account: {}", base::Quote(reply->Owner));
        state_.Owner = reply->Owner;
        save();
      }
      jobRuns = job_ != nullptr;
    }
    handleReply(ctx, *reply, jobRuns);
  }

  // The job's context derives from ctx and has ended with it; what remains is to let the job
  // record its result.
  stopJob();
  return base::Fail(*ctx.Err());
}

// mu_ covers the queueing but is released before command(), which takes it itself, as does
// Cancel().
void Agent::handleReply(const base::Context& ctx, const uploadapi::PollResponse& reply, bool& jobRuns) {
  {
    lockGuard l(mu_);
    for (const uploadapi::Assignment& a : reply.Assignments) {
      // An item repeated in a later reply is skipped. The prefixes keep the two kinds of ID apart:
      // "7" becomes "a:7" here and "d:7" below.
      if (!seen_.insert("a:" + a.ID).second) continue;
      logf("assignment from the website: install {}", Label(a));
      queueTask(task::Install(a));
    }
    for (const uploadapi::Diagnostic& d : reply.Diagnostics) {
      if (!seen_.insert("d:" + d.ID).second) continue;
      logf("diagnostic from the website: {} {}", d.Kind, d.Path);
      queueTask(task::Diagnose(d));
    }
    if (reply.Upgrade) maybeUpgrade(*reply.Upgrade, reply.Command && reply.Command->Type == "upgrade");
  }
  if (reply.Command) {
    command(*reply.Command);
  } else if (jobRuns) {
    // The portal answers at once while a backup runs; pace the polls.
    wait(ctx, &done_, cfg_.BusyInterval);
    // A finished job leaves a notice that cuts the wait short, so its result is reported promptly.
    // Left in place, the notice would end the next wait too.
    done_.TryRecv();
  }
}

void Agent::command(const uploadapi::Command& c) {
  logf("command from the website: {}", c.Type);
  auto start = [&](bool full, bool gold) {
    lockGuard l(mu_);
    if (auto st = startJob("web", full, gold); !st) logf("cannot start backup: {}", st.error());
  };
  if (c.Type == "full") {
    start(true, false);
  } else if (c.Type == "gold") {
    start(true, true);
  } else if (c.Type == "backup") {
    start(false, false);
  } else if (c.Type == "cancel") {
    Cancel();
    if (cfg_.CancelUSB) {
      outside("CancelUSB");
      cfg_.CancelUSB();
    }
  } else if (c.Type == "restart") {
    restart(c.Arg);
  } else if (c.Type == "inventory") {
    lockGuard l(mu_);
    queueTask(task::Collect(false));
  } else if (c.Type == "uninstall") {
    uninstall();
  } else if (c.Type == "write-usb") {
    if (!cfg_.WriteUSB) {
      logf("write-usb: not supported here");
    } else {
      outside("WriteUSB");
      if (auto st = cfg_.WriteUSB(c.Arg); !st) logf("write-usb: {}", st.error());
    }
  } else if (c.Type == "upgrade") {
    // Only forces the offer of the same reply.
  } else {
    logf("unknown command {}", base::Quote(c.Type));
  }
}

// Logs and sleeps the current delay, then doubles it in Run's variable for the next failure. Run
// sets it back to 1s after a successful poll, not after a registration. Errors caused by a service
// stop are not recorded.
void Agent::failure(const base::Context& ctx, const char* step, const base::Error& err, base::Duration& delay) {
  if (ctx.Err()) return;
  {
    lockGuard l(mu_);
    connected_ = false;
    lastErr_ = fmt::format("{}: {}", step, err);
    logf("{}: {} (retrying in {})", step, err, base::FormatDuration(delay));
  }
  sleep(ctx, delay);
  delay = std::min(delay * 2, kMaxDelay);
}

// The service is stopping: the running backup gets up to 20 seconds to end and be recorded.
void Agent::stopJob() {
  {
    lockGuard l(mu_);
    if (!job_) return;
    jobCtx_->Cancel();
  }
  // The service's context has already ended and would end the wait at once, so a fresh one is
  // used, with kStopWait as the limit.
  base::Context bg = base::Background();
  // Only the time really spent is taken off, so stale notices cannot stretch the limit: one that
  // arrives after 3s leaves 17s.
  for (base::Duration left = kStopWait; left > base::Duration::zero();) {
    auto t0 = base::Clock::now();
    if (wait(bg, &done_, left)) return;  // the whole time passed
    done_.TryRecv();
    {
      lockGuard l(mu_);
      if (!job_) return;
    }
    left -= base::Clock::now() - t0;  // a notice of an earlier job: wait on
  }
}

base::Status Agent::StartBackup(const std::string& origin) {
  lockGuard l(mu_);
  return startJob(origin, false, false);
}

// The caller holds mu_, which makes the checks and the setting of job_ one step: two callers
// cannot both start a backup.
base::Status Agent::startJob(const std::string& origin, bool full, bool gold) {
  if (job_) return base::Fail("a backup is already running");
  if (!upgrading_.empty()) return base::Fail("Quillmoor is updating to {}; try again in a minute", upgrading_);
  if (state_.DeviceID.empty() || !base_) return base::Fail("the PC is not connected to ferrowick yet");
  if (!cfg_.Backup) return base::Fail("this version of Quillmoor cannot make backups");

  // As a child of the service's context, it ends on a service stop as well as on Cancel().
  base::Context jobCtx = base::WithCancel(*base_);
  auto job = std::make_shared<Job>();
  job->Origin = origin;
  job->Full = full || gold;
  job->Gold = gold;
  job->Client = clientLocked();
  job->Started = now();
  job_ = job;
  jobCtx_ = jobCtx;
  // Recorded before the job runs, so the entry stays in the file if the process dies in
  // mid-backup; jobTask() clears it at the end.
  state_.Running = RunningBackup{.Origin = origin, .Started = job->Started};
  save();
  if (gold) {
    logf("gold-source capture started ({})", origin);
  } else {
    logf("backup started ({})", origin);
  }
  group_.Go([this, job, jobCtx] { jobTask(job, jobCtx); });
  wakeLocked();
  return {};
}

void Agent::jobTask(std::shared_ptr<Job> job, base::Context jobCtx) {
  outside("Backup");
  base::Result<int64_t> stored = cfg_.Backup(jobCtx, *job);
  jobCtx.Cancel();
  // The capture's and the writer's buffers are freed by now; the service waits for hours with
  // what it keeps, so the memory goes back to the system.
  base::ReleaseFreeMemory();

  uploadapi::LastBackup last;
  last.Finished = now();
  last.OK = stored.has_value();
  last.Origin = job->Origin;
  if (stored) {
    last.Size = *stored;
    logf("backup finished: {} bytes", *stored);
  } else {
    const base::Error& err = stored.error();
    bool stopped;
    {
      lockGuard l(mu_);
      // Asks base_, not jobCtx, because jobCtx was cancelled above whatever the outcome.
      stopped = base_ && base_->Err().has_value();
    }
    if (base::Is(err, base::kCanceled) && stopped) {
      last.Message = "interrupted: the service stopped during the backup";
      logf("backup stopped with the service");
    } else if (base::Is(err, base::kCanceled)) {
      last.Message = "cancelled";
      logf("backup cancelled");
    } else {
      last.Message = err.Text();
      logf("backup failed: {}", err);
    }
  }
  // Clearing the job, recording its result and sending the notice are one locked step, so
  // stopJob() can take an empty job_ to mean that the result is recorded.
  lockGuard l(mu_);
  job_.reset();
  jobCtx_.reset();
  state_.Last = last;
  state_.Running.reset();
  save();
  done_.TrySend(true);
  wakeLocked();
}

// Only asks the job to end: job_ stays set until jobTask() is done, and new backups are refused
// until then. False means that there was nothing to cancel.
bool Agent::Cancel() {
  lockGuard l(mu_);
  if (!jobCtx_) return false;
  jobCtx_->Cancel();
  return true;
}

uploadapi::DeviceStatus Agent::deviceStatus() {
  uploadapi::DeviceStatus s;
  if (!job_) {
    s.State = "idle";
  } else {
    auto [p, upload] = job_->progress();
    s.State = "imaging";
    s.Phase = p.Phase;
    s.Busy = p.Busy;
    s.Done = p.Done;
    s.Total = p.Total;
    s.WaitingClaim = p.WaitingClaim;
    s.UploadID = upload;
    s.Origin = job_->Origin;
    s.StartedAt = job_->Started;
  }
  s.Last = state_.Last;
  s.Updating = upgrading_;
  s.Task = taskText_;
  if (cfg_.USB) {
    auto [sticks, write] = cfg_.USB();
    s.USB = std::move(sticks);
    s.USBWrite = std::move(write);
  }
  // A failure from 10:00 is reported until 10:00 the next day, then left out, though it stays in
  // the state.
  if (const auto& f = state_.FailedUpgrade; f && since(f->At) < kUpdateErrorFor)
    s.UpdateError = fmt::format("Update to {} failed: {}", f->Version, f->Reason);
  return s;
}

LocalStatus Agent::Status() {
  lockGuard l(mu_);
  LocalStatus s;
  s.Registered = !state_.DeviceID.empty();
  s.Connected = connected_;
  s.Error = lastErr_;
  s.Code = state_.Code;
  s.CodeDisplay = state_.CodeDisplay;
  s.StatusURL = rebase(state_.StatusURL, cfg_.Client.Base);
  s.Owner = state_.Owner;
  s.DeviceID = state_.DeviceID;
  s.Status = deviceStatus();
  s.Suggestions = suggestions_;
  s.Scan = scan_;
  s.ScannedAt = scannedAt_;
  s.Gathered = gathered_;
  s.GatherErr = gatherErr_;
  return s;
}

// Takes mu_, so the caller must not hold it. Changes at 0s, 2s and 6s wake the poll at 0s and 6s;
// the text from 2s waits for the next request. An empty text, the end of a task, wakes regardless
// of the gap.
void Agent::setTask(const std::string& text) {
  lockGuard l(mu_);
  if (text == taskText_) return;
  taskText_ = text;
  if (text.empty() || since(taskWokeAt_) >= kTaskWakeEvery) {
    taskWokeAt_ = now();
    wakeLocked();
  }
}

// TrySend does not block, so callers can hold mu_, as those above do. When the queue is full, the
// new task is lost and the queued ones stay.
void Agent::queueTask(task t) {
  if (!tasks_.TrySend(std::move(t))) logf("too many queued tasks; dropping one");
}

}  // namespace agent
