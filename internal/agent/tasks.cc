// The agent's tasks beside the poll loop: the task worker (inventory, installs, diagnostics),
// the missing-driver watcher, the driver request from the tray, restart and uninstall, and the
// self-upgrade from signed releases.
#include "internal/agent/agent.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "internal/diag/diag.h"
#include "internal/release/release.h"

namespace agent {

using namespace std::chrono_literals;

namespace {

constexpr int kReportTries = 5;
constexpr base::Duration kReportWait = 5s;
constexpr base::Duration kFirstMissingCheck = 10s;
constexpr base::Duration kKickSettle = 5s;
constexpr base::Duration kMissingRetry = 5min;
constexpr size_t kMaxSuggestions = 20;
constexpr base::Duration kFailedUpgradeFor = 24h;
constexpr base::Duration kUpgradeGrace = 10min;
constexpr base::Duration kUninstallWait = 60s;

// The report, a line break and the error's text, trimmed.
std::string withError(const std::string& text, const base::Error& err) { return std::string(base::TrimSpace(text + "\n" + err.Text())); }

release::Manifest manifestOf(const uploadapi::ReleaseManifest& m) {
  return release::Manifest{.Version = m.Version,
                           .Arch = m.Arch,
                           .SHA256 = m.SHA256,
                           .Size = m.Size,
                           .Published = m.Published,
                           .Signature = m.Signature};
}

}  // namespace

void Agent::taskWorker(const base::Context& ctx) {
  for (;;) {
    auto next = tasks_.Recv(ctx);
    if (!next || !*next) return;
    task t = std::move(**next);
    std::optional<cloud::Client> client;
    while (!(client = Client())) {
      if (!sleep(ctx, 1s)) return;
    }
    if (t.collect) {
      runCollect(ctx, *client, t);
    } else if (t.diagnostic) {
      runDiagnostic(ctx, *client, *t.diagnostic);
    } else {
      runAssignment(ctx, *client, t.assignment);
    }
    if (ctx.Err()) return;
  }
}

void Agent::runCollect(const base::Context& ctx, const cloud::Client& client, const task& t) {
  if (!cfg_.Collect) {
    logf("this build cannot collect drivers and printers");
    return;
  }
  setTask("Collecting drivers and printers");
  outside("Collect");
  auto summary = cfg_.Collect(ctx, client, [this](const std::string& s) { setTask(s); });
  {
    lockGuard l(mu_);
    if (!summary) {
      logf("collecting drivers and printers failed: {}", summary.error());
      gatherErr_ = summary.error().Text();
    } else {
      logf("drivers and printers uploaded: {}", *summary);
      gathered_ = *summary;
      gatherErr_.clear();
    }
  }
  setTask("");
  kickMissing();
  if (t.thenBackup) {
    lockGuard l(mu_);
    if (!job_) base::Ignore(startJob("initial", true, false));  // refused only while an upgrade is installed
  }
}

void Agent::runAssignment(const base::Context& ctx, const cloud::Client& client, const uploadapi::Assignment& a) {
  std::string label = Label(a);
  Output out;
  if (cfg_.Deploy) {
    setTask("Installing " + label);
    outside("Deploy");
    out = cfg_.Deploy(ctx, client, a, [this](const std::string& s) { setTask(s); });
    setTask("");
  } else {
    out.Err = base::Fail("this version of Quillmoor cannot install drivers or printers");
  }
  if (ctx.Err()) return;
  bool ok = out.Err.has_value();
  std::string message = out.Text;
  if (!ok) {
    message = withError(out.Text, out.Err.error());
    logf("installing {} failed: {}", label, out.Err.error());
  } else {
    logf("installed {}: {}", label, out.Text);
  }
  report(ctx, [&] { return client.ReportAssignment(ctx, a.ID, ok, message); });
  kickMissing();
}

void Agent::runDiagnostic(const base::Context& ctx, const cloud::Client& client, const uploadapi::Diagnostic& d) {
  std::string output;
  bool ok;
  if (cfg_.Diagnose) {
    setTask("Answering a diagnostic");
    outside("Diagnose");
    Output out = cfg_.Diagnose(ctx, d);
    setTask("");
    if (ctx.Err()) return;
    ok = out.Err.has_value();
    output = ok ? out.Text : withError(out.Text, out.Err.error());
  } else {
    output = "this version of Quillmoor cannot answer diagnostics";
    ok = false;
  }
  auto [capped, cut] = diag::Cap(output, diag::kMaxAnswer);
  report(ctx, [&] { return client.ReportDiagnostic(ctx, d.ID, ok, capped, cut); });
}

void Agent::report(const base::Context& ctx, const std::function<base::Status()>& call) {
  for (int i = 1; i <= kReportTries; ++i) {
    outside("a report");
    if (call()) return;
    if (ctx.Err() || !sleep(ctx, kReportWait * i)) return;
  }
}

void Agent::restart(const std::string& arg) {
  bool busy;
  {
    lockGuard l(mu_);
    busy = job_ != nullptr || !upgrading_.empty();
  }
  if (!cfg_.Restart) {
    logf("restart: not supported here");
  } else if (busy) {
    logf("restart: not now, a backup or an upgrade is running");
  } else {
    outside("Restart");
    if (auto st = cfg_.Restart(arg); !st) {
      logf("restart: {}", st.error());
    } else {
      logf("restarting the computer, as asked from the website");
    }
  }
}

void Agent::uninstall() {
  if (!cfg_.Uninstall) {
    logf("uninstall: not supported here");
    return;
  }
  if (Cancel()) {
    logf("uninstall: stopping the running backup first");
    base::Context bg = base::Background();
    for (base::Duration waited{0}; waited < kUninstallWait; waited += 1s) {
      {
        lockGuard l(mu_);
        if (!job_) break;
      }
      sleep(bg, 1s);
    }
  }
  outside("Uninstall");
  if (auto st = cfg_.Uninstall(); !st) {
    logf("uninstall: {}", st.error());
  } else {
    logf("uninstalled, as asked from the website");
  }
}

void Agent::missingWatcher(const base::Context& ctx) {
  base::Duration next = kFirstMissingCheck;
  for (;;) {
    bool timerPassed = wait(ctx, &kick_, next);
    if (ctx.Err()) return;
    if (!timerPassed && kick_.TryRecv()) {
      // Several kicks close together cause one check.
      if (!sleep(ctx, kKickSettle)) return;
      kick_.TryRecv();
    }
    next = cfg_.MissingEvery;
    if (auto st = checkMissing(ctx); !st && !ctx.Err()) {
      logf("devices without drivers: {}", st.error());
      if (cfg_.MissingEvery > kMissingRetry) next = kMissingRetry;
    }
  }
}

base::Status Agent::checkMissing(const base::Context& ctx) {
  cloud::Client client;
  {
    lockGuard l(mu_);
    if (state_.DeviceID.empty()) return {};
    client = clientLocked();
  }
  if (cfg_.Scan) {
    outside("Scan");
    auto devices = cfg_.Scan(ctx);
    if (!devices) return base::Fail(devices.error());
    outside("ReportScan");
    auto reply = client.ReportScan(ctx, *devices);
    if (!reply) return base::Fail(reply.error());
    lockGuard l(mu_);
    scan_ = *reply;
    scannedAt_ = now();
    logf("scan: {} devices; {} missing drivers and {} updates offered", devices->size(), reply->Missing,
         reply->Updates);
  }
  if (cfg_.FindMissing) {
    outside("FindMissing");
    auto devices = cfg_.FindMissing(ctx);
    if (!devices) return base::Fail(devices.error());
    outside("ReportMissing");
    auto suggestions = client.ReportMissing(ctx, *devices);
    if (!suggestions) return base::Fail(suggestions.error());
    if (suggestions->size() > kMaxSuggestions) suggestions->resize(kMaxSuggestions);
    lockGuard l(mu_);
    bool changed = suggestions->size() != suggestions_.size();
    suggestions_ = std::move(*suggestions);
    if (changed)
      logf("devices without drivers: {} found, {} with an approved driver", devices->size(), suggestions_.size());
  }
  return {};
}

base::Status Agent::RequestDriver(const base::Context& ctx, const std::string& instance, const std::string& package,
                                  const std::string& user) {
  cloud::Client client;
  {
    lockGuard l(mu_);
    bool offered = std::any_of(suggestions_.begin(), suggestions_.end(), [&](const uploadapi::DriverSuggestion& s) {
      return s.InstanceID == instance && s.PackageID == package;
    });
    if (!offered) return base::Fail("that driver is not offered for this PC (any more)");
    client = clientLocked();
  }
  base::Json body = uploadapi::ToJson(uploadapi::InstallRequest{.InstanceID = instance, .PackageID = package, .User = user});
  outside("the driver request");
  if (auto st = client.callAuth(ctx, "POST", "/api/v1/devices/self/missing/install", client.deviceAuth(), &body,
                                nullptr);
      !st)
    return st;
  lockGuard l(mu_);
  for (uploadapi::DriverSuggestion& s : suggestions_) {
    if (s.PackageID == package) s.Pending = true;
  }
  logf("driver {} requested by {} for {}", package, user, instance);
  wakeLocked();
  return {};
}

void Agent::maybeUpgrade(const uploadapi::UpgradeOffer& offer, bool forced) {
  if (!cfg_.ApplyUpgrade || job_ || !upgrading_.empty()) return;
  const std::string& version = offer.Manifest.Version;
  if (const auto& f = state_.FailedUpgrade;
      !forced && f && f->Version == version && since(f->At) < kFailedUpgradeFor)
    return;
  if (auto st = manifestOf(offer.Manifest).Verify(cfg_.ReleaseKey); !st) {
    failUpgradeLocked(version, st.error().Text());
    return;
  }
  if (offer.Manifest.Arch != cfg_.Arch || !release::Newer(version, cfg_.Version)) return;
  upgrading_ = version;
  wakeLocked();
  logf("upgrading to {}", version);
  group_.Go([this, offer] { upgradeTask(offer); });
}

void Agent::upgradeTask(uploadapi::UpgradeOffer offer) {
  const std::string version = offer.Manifest.Version;
  base::Context ctx;
  {
    lockGuard l(mu_);
    if (base_) ctx = *base_;
  }
  base::Status st = [&]() -> base::Status {
    auto file = download(ctx, offer);
    if (!file) return base::Fail(file.error());
    outside("ApplyUpgrade");
    return cfg_.ApplyUpgrade(*file, version);
  }();
  if (st) {
    // The helper replaces the service; a service still here after the grace period was not.
    if (!sleep(ctx, kUpgradeGrace)) return;
    lockGuard l(mu_);
    if (upgrading_ == version) {
      upgrading_.clear();
      failUpgradeLocked(version, "the installer did not restart the service");
    }
    return;
  }
  lockGuard l(mu_);
  failUpgradeLocked(version, st.error().Text());
  upgrading_.clear();
  wakeLocked();
}

base::Result<std::string> Agent::download(const base::Context& ctx, const uploadapi::UpgradeOffer& offer) {
  if (auto st = win::CreateDirectories(files_, cfg_.UpdateDir); !st) return base::Fail(st.error());
  std::string target = win::PathJoin(cfg_.UpdateDir, "Quillmoor-" + offer.Manifest.Version + ".exe");
  if (offer.Manifest.SHA256.empty()) return base::Fail("the release has no checksum");
  outside("DownloadFile");
  auto st = cfg_.Client.DownloadFile(ctx, offer.URL, target, offer.Manifest.Size, offer.Manifest.SHA256, files_);
  if (!st) {
    if (base::Is(st.error(), cloud::kDamagedDownload))
      return base::Fail("the downloaded file does not match the signed release");
    return base::Fail("downloading the release: {}", st.error());
  }
  return target;
}

void Agent::failUpgradeLocked(const std::string& version, const std::string& reason) {
  logf("upgrade to {} failed: {}", version, reason);
  state_.FailedUpgrade = Failed{.Version = version, .At = now(), .Reason = reason};
  save();
}

}  // namespace agent
