// tray_bench [SECONDS]: on a fresh stand-in PC this process becomes the service "Quillmoor" and
// serves the pipe; it times 1,000 "status" round trips over the pipe (median and 99th
// percentile), then runs the tray in a child process for SECONDS (300 by default) with its
// two-second refresh and reports the child's CPU time over that span and its peak resident size.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "internal/app/folders.h"
#include "internal/desktop/tray.h"
#include "platform/win/registry.h"
#include "platform/win/services.h"
#include "testing/testhost/testhost.h"

namespace {

using namespace std::chrono_literals;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The child: the tray on the same PC, measured from its first status on.
int runTrayChild(const std::string& folder, int seconds) {
  auto host = standin::Host::Load(folder);
  if (!host) {
    std::fprintf(stderr, "tray_bench: %s\n", host.error().Text().c_str());
    return 1;
  }
  desktop::trayOptions o;
  base::Task tray([&] { desktop::runTray(**host, o); });
  std::this_thread::sleep_for(3s);  // started, first status taken in
  double c0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = cpuSeconds() - c0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("tray idle: %.3f s CPU in %.0f s = %.4f %% of one core; peak RSS %.1f MiB\n", cpu, wall,
              100.0 * cpu / wall, static_cast<double>(ru.ru_maxrss) / 1024.0);
  // The Run value removed ends the tray.
  auto& reg = (*host)->registry();
  if (auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, app::kRunKey, win::KEY_ALL_ACCESS)) {
    win::KeyHandle key(&reg, *k);
    base::Ignore(reg.DeleteValue(key.get(), app::kTrayValue));
  }
  tray.Join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") {
    ::unsetenv("QUILLMOOR_SERVICE_NAME");
    return runTrayChild(argv[2], std::atoi(argv[3]));
  }
  int seconds = argc > 1 ? std::atoi(argv[1]) : 300;
  testhost::TempHost th;
  {
    auto& reg = th.host().registry();
    auto k = reg.CreateKey(win::HKEY_LOCAL_MACHINE, app::kRunKey, win::KEY_ALL_ACCESS);
    if (!k) return 1;
    win::KeyHandle key(&reg, *k);
    if (!win::SetStringValue(reg, key.get(), app::kTrayValue, "\"C:\\Program Files\\Quillmoor\\Quillmoor.exe\"")) return 1;
  }

  // This process is the service.
  auto& s = th.host().services();
  auto scm = s.OpenSCManager(win::SC_MANAGER_ALL_ACCESS);
  if (!scm) return 1;
  {
    win::ServiceHandle m(&s, *scm);
    win::ServiceConfig cfg;
    cfg.binary_path_name = "\"C:\\Program Files\\Quillmoor\\Quillmoor.exe\" service";
    auto svc = s.CreateService(*scm, service::kServiceName, cfg);
    if (!svc) return 1;
    base::Ignore(s.CloseServiceHandle(*svc));
  }
  ::setenv("QUILLMOOR_SERVICE_NAME", service::kServiceName, 1);
  base::Event running, stop, served;
  base::Task svc([&] {
    base::Ignore(s.RunServiceDispatcher(service::kServiceName, [&](auto&, auto&, auto& report) {
      report(win::ServiceStatus{.current_state = win::SERVICE_RUNNING});
      running.Fire();
      stop.Wait();
      return std::pair<bool, uint32_t>(false, 0);
    }));
  });
  if (!running.WaitFor(5s)) return 1;
  service::pipeAgent agent;
  agent.Status = [] {
    agent::LocalStatus ls;
    ls.Registered = true;
    ls.Connected = true;
    ls.DeviceID = "dev-1";
    ls.CodeDisplay = "QM-7KD2-9XQ4";
    ls.Owner = "anna@example.org";
    ls.Status.State = "idle";
    return ls;
  };
  base::Context ctx = base::WithCancel(base::Background());
  base::Task server([&] {
    service::servePipe(ctx, agent, [](const std::string&) {}, th.host());
    served.Fire();
  });
  while (!th.Exists("pipes/ferrowick-quillmoor")) std::this_thread::sleep_for(5ms);

  std::vector<double> ms;
  for (int i = 0; i < 1000; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = service::askServiceReq("status", "", "", "", 5s, th.host());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r) {
      std::fprintf(stderr, "tray_bench: status %d: %s\n", i, r.error().Text().c_str());
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("pipe status round trip (1000 requests): median %.3f ms, p99 %.3f ms, max %.3f ms\n", ms[500], ms[989],
              ms.back());
  std::fflush(stdout);

  if (seconds > 0) {
    // The tray in a process of its own, so that its CPU time and memory are its own. The child
    // starts afresh with exec, away from this process's threads.
    pid_t pid = fork();
    if (pid == 0) {
      execl("/proc/self/exe", argv[0], "--child", th.folder().c_str(), std::to_string(seconds).c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  ctx.Cancel();
  stop.Fire();
  return 0;
}
