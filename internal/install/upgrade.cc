#include "internal/install/upgrade.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "buildconfig.h"
#include "internal/agent/state.h"
#include "internal/app/folders.h"
#include "internal/cloud/client.h"
#include "internal/imaging/dest.h"
#include "internal/imaging/logger.h"
#include "internal/release/release.h"
#include "internal/winsys/copyfile.h"
#include "platform/win/processes.h"

namespace install {

namespace {

constexpr std::string_view kServiceName = "Quillmoor";
constexpr std::string_view kReleaseProbe = "/api/v1/releases/amd64/latest";

#ifndef _WIN32
// "healthy,poll,stop,probe" in milliseconds, each above 0.
std::optional<UpgradeTiming> parseWaits(std::string_view text) {
  std::vector<base::Duration> v;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view part = base::TrimSpace(text.substr(0, comma));
    uint64_t ms = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), ms);
    if (ec != std::errc() || end != part.data() + part.size() || ms == 0 || ms > 86400000) return std::nullopt;
    v.push_back(std::chrono::milliseconds(ms));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (v.size() != 4) return std::nullopt;
  UpgradeTiming t;
  t.healthy = v[0];
  t.poll = v[1];
  t.stop.limit = v[2];
  t.stop.poll = std::min(t.stop.poll, v[2]);
  t.probe = v[3];
  return t;
}
#endif

}  // namespace

UpgradeTiming upgradeTiming(win::Host& host) {
#ifndef _WIN32
  if (auto v = host.system().Getenv("QUILLMOOR_UPGRADE_WAITS")) {
    if (auto t = parseWaits(*v)) return *t;
  }
#else
  (void)host;
#endif
  return {};
}

base::Status plainCopy(win::Files& f, std::string_view source, std::string_view target) {
  auto in = f.CreateFile(source, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
  if (!in) return base::Fail(in.error());
  win::FileHandle src(&f, *in);
  auto out = f.CreateFile(target, win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL);
  if (!out) return base::Fail(out.error());
  win::FileHandle dst(&f, *out);
  std::vector<std::byte> buf(1 << 20);
  for (uint64_t off = 0;;) {
    auto n = f.ReadAt(src.get(), buf, off);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    for (size_t done = 0; done < *n;) {
      auto w = f.WriteAt(dst.get(), std::span(buf.data() + done, *n - done), off + done);
      if (!w) return base::Fail(w.error());
      if (*w == 0) return base::Fail(win::Errno(win::ERROR_IO_DEVICE));
      done += *w;
    }
    off += *n;
  }
  // Closing the target is where a write the system deferred can still fail.
  return f.CloseHandle(dst.Release());
}

bool isNetErr(const base::Status& st) { return !st && !base::As<cloud::APIError>(st.error()); }

bool portalReachable(win::Host& host, base::Duration limit) {
  std::vector<std::string> pins;
  if (std::string pin = imaging::portalPin(host); !pin.empty()) pins.push_back(pin);
  auto client = cloud::Client::New(imaging::portalBaseURL(host), pins, host.security());
  if (!client) return false;
  base::Context ctx = base::WithTimeout(base::Background(), limit);
  auto got = client->Download(ctx, kReleaseProbe, [](std::span<const std::byte>) { return base::Status{}; });
  return !isNetErr(got ? base::Status{} : base::Status(base::Fail(got.error())));
}

base::Status applyUpgrade(std::string_view file, std::string_view version, win::Host& host) {
  // The version names a file: only a release version may.
  if (!release::ParseVersion(version)) return base::Fail("invalid version {}", base::Quote(version));
  auto self = host.system().ExecutablePath();
  if (!self) return base::Fail(self.error());
  std::string helper = win::PathJoin(app::updateDir(host), fmt::format("upgrade-helper-{}.exe", version));
  if (auto st = plainCopy(host.files(), *self, helper); !st) return base::Fail(base::Errorf("preparing the upgrade: {}", st.error()));
  win::ProcessSpec spec;
  spec.program = helper;
  spec.args = {"upgrade-helper", std::string(file), std::string(version)};
  spec.creation_flags = win::DETACHED_PROCESS | win::CREATE_NEW_PROCESS_GROUP;
  spec.hide_window = true;
  auto started = host.processes().Start(spec);
  if (!started) return base::Fail(started.error());
  return {};
}

void runUpgradeHelper(std::string_view newExe, std::string_view version, win::Host& host, const UpgradeTiming& timing) {
  const base::Time start = base::Time::NowUTC();
  const std::string oldVersion = buildconfig::kVersion;
  win::Files& files = host.files();
  win::Services& services = host.services();
  base::Ignore(win::CreateDirectories(files, app::logsDir(host)));  // the log drops what it cannot write
  std::unique_ptr<imaging::logger> log = imaging::newSharedLogger(win::PathJoin(app::logsDir(host), "upgrade.log"), files);
  log->Printf("upgrade {} -> {} starting", oldVersion, version);

  auto scm = services.OpenSCManager(win::SC_MANAGER_CONNECT);
  if (!scm) {
    log->Printf("service manager: {}", scm.error());
    return;
  }
  win::ServiceHandle manager(&services, *scm);
  auto opened = services.OpenService(manager.get(), kServiceName,
                                     win::SERVICE_START | win::SERVICE_STOP | win::SERVICE_QUERY_STATUS);
  if (!opened) {
    log->Printf("service: {}", opened.error());
    return;
  }
  win::ServiceHandle service(&services, *opened);

  const std::string installed = app::installedExe(host);
  const std::string prev = installed + ".prev";
  const std::string statePath = app::statePath(host);
  auto startService = [&](std::string_view what) {
    if (auto st = services.StartService(service.get(), {}); !st) log->Printf("{}: {}", what, st.error());
  };
  // Called only while the service is stopped: a running agent keeps its state in memory and
  // would write its own copy over the record.
  auto recordFailure = [&](const std::string& reason) {
    log->Printf("upgrade to {} failed: {}", version, reason);
    auto [state, err] = agent::LoadState(files, statePath);
    if (err) return;
    state.FailedUpgrade = agent::Failed{.Version = std::string(version), .At = base::Time::NowUTC(), .Reason = reason};
    base::Ignore(agent::SaveState(files, statePath, state));  // the log has it either way
  };

  if (auto st = plainCopy(files, installed, prev); !st) {
    log->Printf("backing up the installed exe: {}", st.error());
    return;
  }
  if (auto st = stopService(services, service.get(), timing.stop); !st) {
    log->Printf("stopping: {}", st.error());
    startService("starting the service again");
    return;
  }
  if (auto st = winsys::CopyFile(newExe, installed, files); !st) {
    recordFailure(fmt::format("installing the new exe: {}", st.error()));
    startService("starting the service again");
    return;
  }
  startService("starting the new version");  // and wait all the same: it may still come up

  const base::TimePoint deadline = base::Clock::now() + timing.healthy;
  for (;;) {
    // A state that cannot be read now (being replaced) is read again at the next look.
    auto [state, err] = agent::LoadState(files, statePath);
    if (!err && state.HealthyVersion == version && state.HealthyAt > start) {
      log->Printf("upgrade to {} succeeded", version);
      base::Ignore(files.DeleteFile(newExe));  // the service removes what is left at its next start
      return;
    }
    base::TimePoint now = base::Clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<base::Duration>(timing.poll, deadline - now));
  }

  if (!portalReachable(host, timing.probe)) {
    // A new version that cannot reach a portal that is down is not to blame.
    log->Printf("{} has not checked in, but the portal is unreachable; keeping it", version);
    return;
  }
  log->Printf("{} did not check in within {}; rolling back to {}", version, base::FormatDuration(timing.healthy), oldVersion);
  bool stopped = true;
  if (auto st = stopService(services, service.get(), timing.stop); !st) {
    stopped = false;
    log->Printf("stopping: {}", st.error());
  }
  if (auto st = winsys::CopyFile(prev, installed, files); !st) log->Printf("ROLLBACK FAILED: {}", st.error());
  std::string reason = fmt::format("the new version did not start correctly; rolled back to {}", oldVersion);
  if (stopped) {
    recordFailure(reason);
  } else {
    log->Printf("upgrade to {} failed: {} (not recorded: the service did not stop)", version, reason);
  }
  startService("starting the previous version");
}

}  // namespace install
