// The agent's construction, its state and its identity: registration, enrolment, the client
// with the device token and the check for a restore onto other hardware.
#include "internal/agent/agent.h"

#include <chrono>

#include "platform/win/host.h"

namespace agent {

using namespace std::chrono_literals;

namespace {

bool realWait(const base::Context& ctx, const base::Waitable* signal, base::Duration d) {
  return base::WaitAny({&ctx.Done(), signal}, base::Clock::now() + d) < 0;
}

// The start of a running backup in the zone it was stored with: "2026-12-31 06:31:41".
std::string startText(const base::Time& t) { return base::FormatLogTime(t).substr(0, 19); }

}  // namespace

void Job::SetSource(std::function<Progress()> source) {
  std::lock_guard l(mu_);
  source_ = std::move(source);
}

void Job::SetUpload(std::string id) {
  std::lock_guard l(mu_);
  upload_ = std::move(id);
}

std::pair<Progress, std::string> Job::progress() const {
  std::lock_guard l(mu_);
  if (source_) return {source_(), upload_};
  return {Progress{.Phase = "Starting", .Busy = true}, upload_};
}

std::string Label(const uploadapi::Assignment& a) {
  if (a.Printer) return "printer " + a.Printer->Name;
  if (a.Driver) return "driver " + a.Driver->Name;
  return a.Kind;
}

std::string rebase(std::string_view url, std::string_view base) {
  if (url.empty() || base.empty()) return std::string(url);
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::string(url);
  }
  std::string_view rest = url;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && isalpha(static_cast<unsigned char>(rest[0]))) {
    bool scheme = true;
    for (char c : rest.substr(0, colon)) {
      if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') scheme = false;
    }
    if (scheme) rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    size_t end = rest.find_first_of("/?#", 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (!rest.starts_with("/")) return std::string(url);
  // A path with a broken escape does not parse.
  size_t pathEnd = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, pathEnd);
  for (size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
    if (i + 2 >= path.size() || !isxdigit(static_cast<unsigned char>(path[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(path[i + 2])))
      return std::string(url);
  }
  if (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(rest);
}

void Agent::taskGroup::Go(std::function<void()> f) {
  std::lock_guard l(mu_);
  std::erase_if(tasks_, [](const base::Task& t) { return t.Done(); });  // ended ones are joined
  tasks_.emplace_back(std::move(f));
}

void Agent::taskGroup::Wait() {
  std::vector<base::Task> all;
  {
    std::lock_guard l(mu_);
    all.swap(tasks_);
  }
  all.clear();  // joins them
}

Agent::Agent(Config cfg) : cfg_(std::move(cfg)), files_(*cfg_.Files) {}

Agent::~Agent() {
  {
    lockGuard l(mu_);
    if (jobCtx_) jobCtx_->Cancel();
  }
  group_.Wait();
}

base::Result<std::unique_ptr<Agent>> Agent::New(Config cfg) {
  if (cfg.PollWait <= base::Duration::zero()) cfg.PollWait = 25s;
  if (cfg.BusyInterval <= base::Duration::zero()) cfg.BusyInterval = 3s;
  if (!cfg.Logf) cfg.Logf = [](const std::string&) {};
  if (!cfg.Now) cfg.Now = [] { return base::Time::Now(); };
  if (!cfg.Wait) cfg.Wait = realWait;
  std::unique_ptr<Agent> a(new Agent(std::move(cfg)));
  std::string_view dir = win::PathDir(a->cfg_.StatePath);
  if (!dir.empty()) {
    if (auto st = win::CreateDirectories(a->files_, dir); !st) return base::Fail(st.error());
  }
  auto [state, err] = LoadState(a->files_, a->cfg_.StatePath);
  if (err) return base::Fail("reading {}: {}", a->cfg_.StatePath, *err);
  a->state_ = std::move(state);
  if (a->cfg_.MissingEvery <= base::Duration::zero()) a->cfg_.MissingEvery = 30min;
  a->checkHardware();

  lockGuard l(a->mu_);
  if (a->state_.Running) {
    const RunningBackup& r = *a->state_.Running;
    a->logf("the backup started {} was interrupted (service restart, shutdown or crash)", startText(r.Started));
    a->state_.Last = uploadapi::LastBackup{
        .Finished = a->now(),
        .OK = false,
        .Message = "interrupted: the service stopped during the backup (restart, shutdown or crash)",
        .Origin = r.Origin};
    a->state_.Running.reset();
    a->save();
  }
  return a;
}

void Agent::outside(const char* what) {
  if (!mu_.heldByMe()) return;
  violations_.fetch_add(1);
  logf("internal error: the agent's lock is held during {}", what);
}

void Agent::save() {
  if (auto st = SaveState(files_, cfg_.StatePath, state_); !st) logf("saving state: {}", st.error());
}

agent::State Agent::State() {
  lockGuard l(mu_);
  return state_;
}

cloud::Client Agent::clientLocked() const {
  cloud::Client c = cfg_.Client;
  c.DeviceToken = state_.Token;
  return c;
}

std::optional<cloud::Client> Agent::Client() {
  lockGuard l(mu_);
  if (state_.Token.empty()) return std::nullopt;
  return clientLocked();
}

base::Status Agent::registerPC(const base::Context& ctx) {
  uploadapi::RegisterRequest req;
  {
    lockGuard l(mu_);
    req.EnrollToken = state_.EnrollToken;
    req.RestoredFrom = state_.RestoredFrom;
    req.App = cfg_.App;
  }
  if (cfg_.Info) {
    outside("Info");
    req.Info = cfg_.Info();
  }
  outside("Register");
  auto reply = cfg_.Client.Register(ctx, req);
  if (!reply) return base::Fail(reply.error());
  if (!reply->Warning.empty()) logf("registration: {}", reply->Warning);

  lockGuard l(mu_);
  state_.DeviceID = reply->ID;
  state_.Token = reply->Token;
  state_.Code = reply->Code;
  state_.CodeDisplay = reply->CodeDisplay;
  state_.StatusURL = reply->StatusURL;
  state_.Owner = reply->Owner;
  state_.EnrollToken.clear();
  state_.RestoredFrom.clear();
  // A PC that already belongs to an account gets no automatic first backup.
  if (!reply->Owner.empty()) state_.InitialDone = true;
  connected_ = true;
  lastErr_.clear();
  save();
  logf("registered as {}, machine code {}, account {}", reply->ID, reply->CodeDisplay, base::Quote(reply->Owner));
  return {};
}

void Agent::enroll(const base::Context& ctx, const std::string& token) {
  cloud::Client c;
  {
    lockGuard l(mu_);
    c = clientLocked();
  }
  outside("Enroll");
  auto reply = c.Enroll(ctx, token);
  // Only a final refusal uses the token up; an unreachable or overloaded portal is asked again.
  if (!reply && cloud::transient(reply.error())) {
    logf("enrolling: {} (will retry)", reply.error());
    return;
  }
  lockGuard l(mu_);
  state_.EnrollToken.clear();
  if (!reply) {
    logf("enrolling: {}", reply.error());
  } else {
    state_.Owner = reply->Owner;
    logf("enrolled into account {}", base::Quote(reply->Owner));
  }
  save();
}

void Agent::checkHardware() {
  if (!cfg_.Hardware) return;
  outside("Hardware");
  auto [machine, disk] = cfg_.Hardware();
  bool machineChanged, diskChanged;
  {
    lockGuard l(mu_);
    machineChanged = !state_.MachineID.empty() && !machine.empty() && state_.MachineID != machine;
    diskChanged = !state_.DiskID.empty() && !disk.empty() && state_.DiskID != disk;
    if (machineChanged) {
      logf("this system was restored onto another machine (was {}, now {}): registering as a new PC",
           state_.MachineID, machine);
      if (!state_.Token.empty()) state_.RestoredFrom = state_.Token;
      state_.DeviceID.clear();
      state_.Token.clear();
      state_.Code.clear();
      state_.CodeDisplay.clear();
      state_.StatusURL.clear();
      state_.InitialDone = false;
      state_.Last.reset();
      state_.Running.reset();
    } else if (diskChanged) {
      logf("the system disk changed (was {}, now {})", state_.DiskID, disk);
    }
    if (!machine.empty()) state_.MachineID = machine;
    if (!disk.empty()) state_.DiskID = disk;
    save();
  }
  if ((machineChanged || diskChanged) && cfg_.Moved) {
    outside("Moved");
    cfg_.Moved(machineChanged);
  }
}

}  // namespace agent
