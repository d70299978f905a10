#include "internal/service/service.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/memory.h"
#include "base/scope.h"
#include "base/task.h"
#include "base/text.h"
#include "buildconfig.h"
#include "internal/app/folders.h"
#include "internal/care/fit.h"
#include "internal/care/rename.h"
#include "internal/care/restart.h"
#include "internal/goldsrc/goldsrc.h"
#include "internal/imaging/dest.h"
#include "internal/imaging/imaging.h"
#include "internal/imaging/logger.h"
#include "internal/imaging/progress.h"
#include "internal/install/install.h"
#include "internal/install/upgrade.h"
#include "internal/diag/diagnose.h"
#include "internal/inventory/collect.h"
#include "internal/inventory/deploy.h"
#include "internal/inventory/hardware.h"
#include "internal/inventory/missing.h"
#include "internal/lineage/lineage.h"
#include "internal/release/release.h"
#include "internal/service/pipe.h"
#include "internal/sysdisk/disk.h"
#include "internal/winsys/version.h"
#include "platform/win/registry.h"

namespace service {

namespace {

constexpr char kNetWait[] = "Waiting for the network (the backup continues when it returns)";
constexpr base::Duration kLogAge = std::chrono::seconds(2592000);  // 30 days

// The release key of this build; on the stand-in host its environment may name another, so that
// tests can sign releases.
std::string releaseKeyText(win::Host& host) {
#ifndef _WIN32
  if (auto v = host.system().Getenv("QUILLMOOR_RELEASE_KEY")) return *v;
#else
  (void)host;
#endif
  return buildconfig::kReleaseKey;
}

// FILETIME of now (100 ns units since 1601).
uint64_t nowFileTime() {
  auto since1970 = base::Time::NowUTC().utc.time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100) +
         116444736000000000ULL;
}

std::optional<std::string> regText(win::Registry& reg, std::string_view key, std::string_view name) {
  auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, key, win::KEY_READ);
  if (!k) return std::nullopt;
  win::KeyHandle kh(&reg, *k);
  auto v = win::GetStringValue(reg, *k, name);
  if (!v) return std::nullopt;
  return *v;
}

bool regFlag(win::Registry& reg, std::string_view key, std::string_view name) {
  auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, key, win::KEY_READ);
  if (!k) return false;
  win::KeyHandle kh(&reg, *k);
  auto v = win::GetQWORDValue(reg, *k, name);
  return v && *v == 1;
}

// The service's concurrent tasks. A task releases its body, and with it everything the body
// holds, before its end event fires: a task whose event has fired touches nothing of the
// service any more. End joins the tasks that end before a deadline; the others are left running
// and their end events handed to `left`.
class serviceTasks {
 public:
  serviceTasks(base::Context svc, std::vector<std::shared_ptr<base::Event>>& left) : svc_(std::move(svc)), left_(left) {}
  ~serviceTasks() { End(base::Clock::now()); }
  serviceTasks(const serviceTasks&) = delete;
  serviceTasks& operator=(const serviceTasks&) = delete;

  void Start(std::function<void()> body) { tasks_.emplace_back(std::move(body)); }

  // Cancels the service context and waits for the tasks until `deadline`.
  void End(base::TimePoint deadline) {
    svc_.Cancel();
    for (base::Task& t : tasks_) {
      if (!t.JoinUntil(deadline)) left_.push_back(t.Ended());
    }
    tasks_.clear();  // joined or left: nothing to wait for any more
  }

 private:
  base::Context svc_;
  std::vector<std::shared_ptr<base::Event>>& left_;
  std::vector<base::Task> tasks_;
};

}  // namespace

std::pair<bool, uint32_t> winService::Execute(const std::vector<std::string>&,
                                              base::Chan<win::ServiceChangeRequest>& requests,
                                              const std::function<void(const win::ServiceStatus&)>& report) {
  win::Host& h = host;
  win::ServiceStatus status{.current_state = win::SERVICE_START_PENDING};
  report(status);

  // Tidying; its failures are ignored.
  base::Ignore(app::secureDataDir(h));
  app::removeOldCopies(h);
  if (auto list = h.files().ListDirectory(app::updateDir(h))) {
    for (const auto& f : *list) {
      if (!f.IsDirectory() && base::ToLowerASCII(f.name).ends_with(".exe")) {
        // Best-effort clean-up; what is left is harmless.
        base::Ignore(h.files().DeleteFile(win::PathJoin(app::updateDir(h), f.name)));
      }
    }
  }
  base::Ignore(win::CreateDirectories(h.files(), app::logsDir(h)));  // the log reports what it cannot write
  // Shared with the agent and the pipe server, which hold it until their tasks have ended.
  std::shared_ptr<imaging::logger> logp =
      imaging::newSharedLogger(win::PathJoin(app::logsDir(h), "service.log"), h.files());
  imaging::logger& log = *logp;
  log.Printf("{} {} service starting", "Quillmoor", buildconfig::kVersion);

  base::Context svc = base::WithCancel(base::Background());
  base::ScopeExit cancelled([&svc] { svc.Cancel(); });

  // The restore-USB job: one per service, held by the agent and the pipe server.
  auto usb = std::make_shared<usbjob::Jobs>(
      usbjob::platformEnv(h, imaging::portalBaseURL(h), imaging::portalPin(h)));
  auto made = newAgent(logp, [svc] { svc.Cancel(); }, h, usb);
  if (!made) {
    log.Printf("cannot start: {}", made.error());
    return {false, 1};
  }
  std::shared_ptr<agent::Agent> a(std::move(*made));

  // Care left from a restore: the fit's script and the rename's wait for its restart run as
  // tasks of the service, under its context.
  care::Logf careLog = [logp](const std::string& m) { logp->line(m); };
  care::Work fit = care::resumeFit(svc, careLog, h);
  care::Work rename = care::resumeRename(
      svc, careLog, [a] { return a->Status(); },
      {.domainJoined = [&h] { return domainJoined(h.system()); },
       .pendingComputerName = [&h] { return pendingComputerName(h.registry()); }},
      h);

  // The pipe server and the agent's runner. Each holds the agent until it ends; the last one to
  // let go of it waits for the agent's own tasks. Declared after what they use, so that every
  // way out ends them first.
  serviceTasks tasks(svc, leftRunning);
  if (fit) tasks.Start(std::move(fit));
  if (rename) tasks.Start(std::move(rename));
  auto logf = [logp](const std::string& m) { logp->line(m); };
  tasks.Start([svc, a, usb, logf, &h] {
    servePipe(svc, usb->ready() ? pipeAgentOf(*a, *usb) : pipeAgentOf(*a), logf, h);
  });
  auto agentDone = std::make_shared<base::Event>();
  tasks.Start([svc, a, agentDone] {
    base::Ignore(a->Run(svc));  // ends with the service context's own error
    agentDone->Fire();
  });
  a.reset();

  status = {.current_state = win::SERVICE_RUNNING,
            .controls_accepted = win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN | win::SERVICE_ACCEPT_PRESHUTDOWN};
  report(status);

  // A stop ends within stopWait + taskWait: the agent gets the stop wait, and the tasks what is
  // left of it and then taskWait to end.
  auto stop = [&](bool waitForAgent) {
    svc.Cancel();
    usb->cancelUSBWrite();  // a stick being written is left unusable, as a cancel from the window leaves it
    base::TimePoint deadline = base::Clock::now() + stopWait;
    if (waitForAgent && !agentDone->WaitUntil(deadline)) log.Printf("backup did not stop in time");
    tasks.End(deadline + taskWait);
  };
  for (;;) {
    base::WaitAny({&requests, agentDone.get()});
    if (agentDone->Ready()) {
      log.Printf("stopping: uninstalled");
      stop(false);
      return {false, 0};
    }
    auto r = requests.TryRecv();
    if (!r) {
      if (requests.Ready()) {  // the manager let go of the service
        stop(true);
        return {false, 0};
      }
      continue;
    }
    switch (r->cmd) {
      case win::SERVICE_CONTROL_INTERROGATE:
        report(status);
        break;
      case win::SERVICE_CONTROL_STOP:
      case win::SERVICE_CONTROL_SHUTDOWN:
      case win::SERVICE_CONTROL_PRESHUTDOWN:
        log.Printf("stopping");
        report({.current_state = win::SERVICE_STOP_PENDING, .wait_hint = 30000});
        stop(true);
        return {false, 0};
      default:
        break;
    }
  }
}

int runService(win::Host& host) {
  base::UseFewHeaps();  // before any task starts: the service waits all day with what it keeps
  winService s{host};
  auto st = host.services().RunServiceDispatcher(
      kServiceName, [&s](const std::vector<std::string>& args, base::Chan<win::ServiceChangeRequest>& req,
                         const std::function<void(const win::ServiceStatus&)>& report) {
        return s.Execute(args, req, report);
      });
  if (!st) {
    std::fprintf(stderr, "Quillmoor service: %s\n", st.error().Text().c_str());
    return 1;
  }
  // A task that did not end in time may still use the host, the log or the libraries' state:
  // the process ends here, after the service reported that it stopped, without running the
  // destructors of static objects under it.
  if (!s.leftRunning.empty()) std::_Exit(0);
  return 0;
}

base::Result<std::unique_ptr<agent::Agent>> newAgent(std::shared_ptr<imaging::logger> log, std::function<void()> cancel,
                                                     win::Host& host, std::shared_ptr<usbjob::Jobs> usb) {
  std::string baseURL = imaging::portalBaseURL(host);
  if (baseURL.empty()) return base::Fail("no ferrowick address built in");
  std::vector<std::string> pins;
  if (std::string pin = imaging::portalPin(host); !pin.empty()) pins.push_back(pin);
  auto client = cloud::Client::New(baseURL, pins, host.security());
  if (!client) return base::Fail(client.error());

  agent::Config cfg;
  cfg.Version = buildconfig::kVersion;
  cfg.Arch = buildconfig::kArch;
  cfg.Client = std::move(*client);
  cfg.StatePath = app::statePath(host);
  cfg.Info = [&host] { return deviceInfo(host); };
  cfg.Backup = [&host](const base::Context& ctx, agent::Job& job) { return serviceBackup(ctx, job, host); };
  cfg.Restart = [&host](const std::string& arg) { return care::restartComputer(arg, host); };
  cfg.Hardware = [&host] { return inventory::hardwareIDs(host, sysdisk::storageOf(host)); };
  cfg.Moved = [log, &host](bool machine) {
    care::fitToHardware([log](const std::string& m) { log->line(m); }, machine, host);
  };
  // The fleet features: the inventory (whose manifest names the PC as its device record does),
  // assigned drivers and printers, devices without drivers, and the diagnostics (which the agent
  // caps to what the portal takes).
  cfg.Collect = [&host](const base::Context& ctx, const cloud::Client& client, agent::TaskText progress) {
    return inventory::collectInventory(ctx, client, progress, deviceInfo(host), host);
  };
  cfg.Deploy = [&host](const base::Context& ctx, const cloud::Client& client, const uploadapi::Assignment& a,
                       agent::TaskText progress) {
    inventory::Outcome o = inventory::deployAssignment(ctx, client, a, progress, host);
    return agent::Output{std::move(o.Report), std::move(o.Err)};
  };
  cfg.FindMissing = [&host](const base::Context& ctx) { return inventory::findMissing(ctx, host); };
  cfg.Diagnose = [&host](const base::Context& ctx, const uploadapi::Diagnostic& d) {
    diag::Answer ans = diag::diagnose(ctx, d, host);
    return agent::Output{std::move(ans.Text), std::move(ans.Err)};
  };
  cfg.Logf = [log](const std::string& m) { log->line(m); };
  cfg.Uninstall = [log, cancel, &host] {
    return install::removeSelf([log](const std::string& m) { log->line(m); }, cancel, host);
  };
  if (usb && usb->ready()) {
    cfg.USB = [usb] { return usb->agentUSB(); };
    cfg.WriteUSB = [usb, log](const std::string& disk) {
      return usb->startUSBWrite(disk, usbjob::kPortalRequester, [log](const std::string& m) { log->line(m); });
    };
  }
  cfg.UpdateDir = app::updateDir(host);
  cfg.Files = &host.files();
  if (std::string key = releaseKeyText(host); !key.empty()) {
    auto k = release::ParsePublicKey(key);
    if (!k) return base::Fail(k.error());
    cfg.ReleaseKey.assign(k->begin(), k->end());
    cfg.ApplyUpgrade = [&host](const std::string& file, const std::string& version) {
      return install::applyUpgrade(file, version, host);
    };
  } else {
    log->Printf("no release key built in: automatic upgrades are off");
  }
  return agent::Agent::New(std::move(cfg));
}

uploadapi::DeviceInfo deviceInfo(win::Host& host) {
  uploadapi::DeviceInfo d;
  d.Computer = imaging::hostName(host);
  winsys::OSVersion os = winsys::ReadOSVersion(host);
  d.OS = std::string(base::TrimSpace(fmt::format("{} {} (build {}.{})", os.ProductName, os.DisplayVersion, os.Build, os.UBR)));
  if (auto sd = sysdisk::systemDisk(sysdisk::storageOf(host))) {
    d.Disk = fmt::format("{}, {}", sd->second.Model, base::FormatSize(sd->second.Size));
  }
  d.ClientVersion = buildconfig::kVersion;
  d.Arch = buildconfig::kArch;
  d.PendingName = pendingComputerName(host.registry());
  winsys::SMBIOSRecord fw = winsys::SMBIOSSystem(host);
  d.Hardware = goldsrc::Hardware(fw.Manufacturer, fw.Product);
  auto [setup, joined] = setupState(host);
  d.Setup = setup;
  d.Joined = joined;
  d.MachineUUID = fw.UUID;
  d.Serial = fw.Serial;
  return d;
}

base::Status goldCheck(const std::string& setup, const std::string& joined) {
  std::string reason;
  if (joined == "entra") {
    reason = "it is joined to Entra ID";
  } else if (joined == "domain") {
    reason = "it is joined to a domain";
  } else if (setup == "complete") {
    reason = "Windows setup (OOBE) has been completed on it";
  } else if (!setup.empty() && !joined.empty()) {
    return {};
  } else {
    reason = "its setup state is unknown (it needs Quillmoor 0.10 or later)";
  }
  return base::Fail("this PC cannot be captured as a gold source: {}", reason);
}

base::Result<int64_t> serviceBackup(const base::Context& ctx, agent::Job& job, win::Host& host) {
  // The progress source is asked from other tasks, possibly after this returns.
  auto prog = std::make_shared<imaging::progressState>();
  job.SetSource([prog] {
    imaging::progressSnapshot s = prog->snapshot();
    bool net = prog->netWaiting();
    agent::Progress p;
    p.Phase = net ? kNetWait : s.phase;
    p.Busy = s.busy || net;
    p.Done = s.done;
    p.Total = s.total;
    p.WaitingClaim = prog->claim().waitingClaim;
    return p;
  });
  pruneLogs(kLogAge, host);

  imaging::destination d(host);
  d.Cloud = job.Client;
  d.Name = imaging::defaultImageName(host);
  d.quiet = true;
  d.onSlot = [&job](const uploadapi::CreateResponse& slot) { job.SetUpload(slot.ID); };
  d.full = job.Full;
  d.gold = job.Gold;
  lineage::Store store{app::dataDir(host), &host.files()};
  if (!job.Full) d.last = store.Load();

  std::string setup, joined;
  if (job.Gold) {
    std::tie(setup, joined) = setupState(host);
    if (auto st = goldCheck(setup, joined); !st) return base::Fail(st.error());
    d.setup = setup;
    d.joined = joined;
  }

  std::string stem = d.Name;
  if (stem.size() >= 5 && base::EqualFoldASCII(stem.substr(stem.size() - 5), ".plyx")) stem.resize(stem.size() - 5);
  std::string clock = base::FormatLogTime(base::Time::Now()).substr(11, 8);  // "14:03:09"
  std::erase(clock, ':');
  std::string logPath = win::PathJoin(app::logsDir(host), stem + "-" + clock + ".log");
  base::Ignore(win::CreateDirectories(host.files(), app::logsDir(host)));  // the log reports what it cannot write
  std::unique_ptr<imaging::logger> log = imaging::newLogger(logPath, host.files());

  if (job.Gold) {
    log->Printf("gold-source capture started ({}); setup state {}, joined to {}", job.Origin, setup, joined);
  } else {
    log->Printf("backup started ({})", job.Origin);
  }
  std::function<void()> awake = stayAwake(host.system());

  auto r = imaging::runImage(ctx, d, *prog, *log);
  if (!r) {
    log->Printf("FAILED: {}", r.error());
  } else if (job.Gold) {
    log->Printf("gold source captured as upload {}", d.slot ? d.slot->ID : std::string());
  } else if (auto st = store.Save(d.slot ? d.slot->ID : std::string(), r->SHA256, r->Manifest); !st) {
    log->Printf("could not record this image for the next incremental: {}", st.error());
  }
  d.finishCloud(!r);
  if (auto st = d.uploadLog(logPath); !st) log->Printf("could not send the log: {}", st.error());
  log->Close();
  awake();
  if (!r) return base::Fail(r.error());
  return r->FileSize;
}

std::function<void()> stayAwake(win::System& system) {
  // SetThreadExecutionState belongs to the thread that called it, so one task holds the
  // request and releases it.
  struct shared {
    base::Event stop;
    std::once_flag once;
    base::Task task;  // last: a stop function dropped without being called still releases the request
    ~shared() { stop.Fire(); }
  };
  auto s = std::make_shared<shared>();
  s->task = base::Task([&system, s = s.get()] {
    system.SetThreadExecutionState(win::ES_CONTINUOUS | win::ES_SYSTEM_REQUIRED);
    s->stop.Wait();
    system.SetThreadExecutionState(win::ES_CONTINUOUS);
  });
  return [s] {
    std::call_once(s->once, [&] {
      s->stop.Fire();
      s->task.Join();
    });
  };
}

void pruneLogs(base::Duration maxAge, win::Host& host) {
  std::string dir = app::logsDir(host);
  auto list = host.files().ListDirectory(dir);
  if (!list) return;
  uint64_t cutoff = nowFileTime() - static_cast<uint64_t>(maxAge.count() / 100);
  for (const auto& f : *list) {
    std::string lower = base::ToLowerASCII(f.name);
    if (f.IsDirectory() || !lower.ends_with(".log") || lower.starts_with("service.log")) continue;
    // Best-effort clean-up; what is left is harmless.
    if (f.last_write_time < cutoff) base::Ignore(host.files().DeleteFile(win::PathJoin(dir, f.name)));
  }
}

std::pair<std::string, std::string> setupState(win::Host& host) {
  win::Registry& reg = host.registry();
  std::string image = regText(reg, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State", "ImageState").value_or("");
  bool audit = regFlag(reg, "SYSTEM\\Setup", "AuditInProgress");
  bool oobe = regFlag(reg, "SYSTEM\\Setup", "OOBEInProgress");
  return {goldsrc::Classify(image, audit, oobe), joinState(host)};
}

std::string joinState(win::Host& host) {
  win::Registry& reg = host.registry();
  auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo",
                       win::KEY_ENUMERATE_SUB_KEYS);
  if (k) {
    win::KeyHandle kh(&reg, *k);
    auto subkeys = reg.EnumKeys(*k);
    if (!subkeys) return "";
    if (!subkeys->empty()) return "entra";
  } else if (base::WindowsCode(k.error()) != win::ERROR_FILE_NOT_FOUND) {
    return "";
  }
  return domainJoined(host.system()) ? "domain" : "none";
}

bool domainJoined(win::System& system) {
  auto st = system.NetGetJoinInformation();
  return st && *st == win::NetSetupDomainName;
}

std::string pendingComputerName(win::Registry& reg) {
  auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", win::KEY_READ);
  if (!k) return "";
  win::KeyHandle kh(&reg, *k);
  auto nv = win::GetStringValue(reg, *k, "NV Hostname");
  auto cur = win::GetStringValue(reg, *k, "Hostname");
  if (!nv || !cur || nv->empty() || base::EqualFoldASCII(*nv, *cur)) return "";
  return *nv;
}

}  // namespace service
