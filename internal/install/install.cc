#include "internal/install/install.h"

#include <fmt/format.h>

#include "base/text.h"
#include "buildconfig.h"
#include "internal/agent/state.h"
#include "internal/app/folders.h"
#include "internal/app/regflush.h"
#include "internal/imaging/dest.h"
#include "internal/install/enrolltag.h"
#include "internal/service/preshutdown.h"
#include "internal/winsys/copyfile.h"
#include "platform/win/desktop.h"
#include "platform/win/processes.h"
#include "platform/win/registry.h"

namespace install {

namespace {

constexpr std::string_view kTitle = "Quillmoor";

bool isCode(const base::Error& e, uint32_t code) { return base::WindowsCode(e) == code; }

// Cuts the enrollment tag off `path`, if it carries one.
base::Status cutTag(win::Files& files, const std::string& path) {
  auto [token, tagLen] = enrollTag(files, path);
  (void)token;
  if (tagLen == 0) return {};
  auto h = files.CreateFile(path, win::GENERIC_READ | win::GENERIC_WRITE, 0, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
  if (!h) return base::Fail(h.error());
  win::FileHandle file(&files, *h);
  auto size = files.GetFileSize(*h);
  if (!size) return base::Fail(size.error());
  if (*size < tagLen) return base::Fail("the file is shorter than its tag");
  if (auto st = files.SetEndOfFile(*h, *size - tagLen); !st) return st;
  return files.CloseHandle(file.Release());
}

// Deletes the tray's start-up entry; failures (no entry) are not reported.
void deleteRunValue(win::Registry& reg) {
  auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, app::kRunKey, win::KEY_SET_VALUE);
  if (!k) return;
  win::KeyHandle key(&reg, *k);
  base::Ignore(reg.DeleteValue(key.get(), app::kTrayValue));
}

// Deletes a file that may be missing.
base::Status deleteIfPresent(win::Files& files, const std::string& path) {
  auto st = files.DeleteFile(path);
  if (!st && (isCode(st.error(), win::ERROR_FILE_NOT_FOUND) || isCode(st.error(), win::ERROR_PATH_NOT_FOUND))) return {};
  return st;
}

// A folder that may go into the clean-up's command line: a full drive path in which cmd.exe
// reads nothing but the name (no quote, no %VARIABLE%).
bool plainFolder(std::string_view p) {
  return p.size() > 3 && p[1] == ':' && p[2] == '\\' && p.find_first_of("\"%\r\n") == std::string_view::npos;
}

}  // namespace

std::string serviceCommandLine(win::Host& host) { return fmt::format("\"{}\" service", app::installedExe(host)); }

win::ServiceConfig serviceConfig(win::Host& host) {
  win::ServiceConfig c;
  c.service_type = win::SERVICE_WIN32_OWN_PROCESS;
  c.start_type = win::SERVICE_AUTO_START;
  c.error_control = win::SERVICE_ERROR_IGNORE;
  c.binary_path_name = serviceCommandLine(host);
  c.display_name = std::string(kServiceDisplayName);
  c.service_start_name.clear();  // LocalSystem
  c.delayed_auto_start = true;
  c.description = std::string(kServiceDescription);
  return c;
}

std::string cleanupCommandLine(std::string_view installDir, std::string_view dataDir) {
  return fmt::format("cmd.exe /d /c \"ping -n 61 127.0.0.1 >nul & rd /s /q \"{}\" & rd /s /q \"{}\"\"", installDir,
                     dataDir);
}

base::Status install(bool quiet, std::string_view token, imaging::logger& log, win::Host& host, const StopTiming& stop) {
  if (imaging::portalBaseURL(host).empty()) return base::Fail("this copy of Quillmoor has no ferrowick address built in");
  win::Files& files = host.files();
  win::Services& services = host.services();
  win::Registry& reg = host.registry();

  auto running = host.system().ExecutablePath();
  if (!running) return base::Fail(running.error());
  std::string enroll(token);
  if (enroll.empty()) enroll = enrollTag(files, *running).first;
  log.Printf("installing {} {} from {} (enrollment token: {})", "Quillmoor", buildconfig::kVersion, *running,
             !enroll.empty());

  if (auto st = app::secureDataDir(host); !st) return base::Fail(base::Errorf("creating {}: {}", app::dataDir(host), st.error()));

  auto m = services.OpenSCManager(win::SC_MANAGER_ALL_ACCESS);
  if (!m) return base::Fail(base::Errorf("opening the service manager: {}", m.error()));
  win::ServiceHandle scm(&services, *m);
  win::ServiceHandle svc;
  if (auto s = services.OpenService(scm.get(), kServiceName, win::SERVICE_ALL_ACCESS)) {
    svc = win::ServiceHandle(&services, *s);
    log.Printf("stopping the installed service");
    if (auto st = stopService(services, svc.get(), stop); !st) return st;
  } else if (!isCode(s.error(), win::ERROR_SERVICE_DOES_NOT_EXIST)) {
    return base::Fail(base::Errorf("opening the service: {}", s.error()));
  }

  const std::string dir = app::installDir(host), exe = app::installedExe(host);
  if (auto st = win::CreateDirectories(files, dir); !st) return st;
  if (!app::samePath(*running, exe)) {
    if (auto st = winsys::CopyFile(*running, exe, files); !st) {
      return base::Fail(base::Errorf("copying Quillmoor to {}: {}", dir, st.error()));
    }
  }
  // The installed copy never holds a token.
  if (auto st = cutTag(files, exe); !st) {
    return base::Fail(base::Errorf("removing the enrollment token from {}: {}", exe, st.error()));
  }

  if (!enroll.empty()) {
    const std::string path = app::statePath(host);
    auto [state, err] = agent::LoadState(files, path);
    if (err) state = agent::State{};  // a state that cannot be read starts again
    state.EnrollToken = enroll;
    if (auto st = agent::SaveState(files, path, state); !st) return st;
  }

  if (svc.get() != win::kInvalidHandle) {
    // An existing service keeps its names; it runs this copy again, started as installed.
    if (auto cfg = services.QueryServiceConfig(svc.get())) {
      cfg->binary_path_name = serviceCommandLine(host);
      cfg->start_type = win::SERVICE_AUTO_START;
      cfg->delayed_auto_start = true;
      if (auto st = services.ChangeServiceConfig(svc.get(), *cfg); !st) return st;
    }
  } else {
    auto s = services.CreateService(scm.get(), kServiceName, serviceConfig(host));
    if (!s) return base::Fail(base::Errorf("creating the service: {}", s.error()));
    svc = win::ServiceHandle(&services, *s);
  }
  // The service stops in order at a shutdown only if Windows waits long enough for it.
  base::Ignore(services.SetPreshutdownTimeout(svc.get(), service::kPreshutdownTimeoutMs));
  std::vector<win::ServiceAction> actions;
  for (uint32_t ms : kRestartDelaysMs) actions.push_back({win::SC_ACTION_RESTART, ms});
  base::Ignore(services.SetFailureActions(svc.get(), actions, kFailureResetSeconds));

  if (auto k = reg.CreateKey(win::HKEY_LOCAL_MACHINE, app::kRunKey, win::KEY_SET_VALUE | win::KEY_QUERY_VALUE)) {
    win::KeyHandle key(&reg, *k);
    base::Ignore(win::SetStringValue(reg, key.get(), app::kTrayValue, fmt::format("\"{}\" tray", exe)));
  }
  app::flushRegistry([&log](const std::string& line) { log.line(line); }, reg);

  if (auto st = services.StartService(svc.get(), {}); !st) return base::Fail(base::Errorf("starting the service: {}", st.error()));
  log.Printf("service started");

  if (!quiet) {
    // Explorer starts it on the signed-in user's desktop, unelevated: the installed copy without
    // arguments is the tray.
    if (auto st = host.processes().ShellExecute("", "explorer.exe", fmt::format("\"{}\"", exe), "", win::SW_SHOWNORMAL); !st) {
      log.Printf("starting the tray: {}", st.error());
    }
  }
  return {};
}

int runInstall(bool quiet, std::string_view token, win::Host& host, const StopTiming& stop) {
  auto log = imaging::newLogger(app::installLogPath(host), host.files());
  auto st = install(quiet, token, *log, host, stop);
  if (!st) {
    log->Printf("FAILED: {}", st.error());
    log->Close();
    if (quiet) return 1;
    host.desktop().MessageBox(0, "Quillmoor could not be installed:\n\n" + st.error().Text(), kTitle, win::MB_ICONERROR);
    return 0;
  }
  log->Close();
  if (!quiet) {
    host.desktop().MessageBox(0,
                              "Quillmoor is installed and runs in the background.\n\nIts icon is in the notification "
                              "area (click ^ next to the clock if you don't see it). Right-click it for this PC's "
                              "machine code and status.",
                              kTitle, win::MB_ICONINFORMATION);
  }
  return 0;
}

base::Status uninstall(imaging::logger& log, win::Host& host, const StopTiming& stop) {
  win::Services& services = host.services();
  auto m = services.OpenSCManager(win::SC_MANAGER_CONNECT);
  if (!m) return base::Fail(base::Errorf("opening the service manager: {}", m.error()));
  win::ServiceHandle scm(&services, *m);
  if (auto s = services.OpenService(scm.get(), kServiceName,
                                    win::SERVICE_STOP | win::SERVICE_QUERY_STATUS | win::SERVICE_DELETE)) {
    win::ServiceHandle svc(&services, *s);
    base::Ignore(stopService(services, svc.get(), stop));  // a service that will not stop goes when it does
    if (auto st = services.DeleteService(svc.get()); !st) return base::Fail(base::Errorf("deleting the service: {}", st.error()));
  } else if (!isCode(s.error(), win::ERROR_SERVICE_DOES_NOT_EXIST)) {
    return base::Fail(base::Errorf("opening the service: {}", s.error()));
  }
  deleteRunValue(host.registry());
  const std::string state = app::statePath(host);
  if (auto st = deleteIfPresent(host.files(), state); !st) return base::Fail(base::Errorf("deleting {}: {}", state, st.error()));
  log.Printf("uninstalled");
  return {};
}

base::Status removeSelf(const std::function<void(const std::string&)>& logf, const std::function<void()>& stop,
                        win::Host& host) {
  win::Services& services = host.services();
  win::Files& files = host.files();
  {
    auto m = services.OpenSCManager(win::SC_MANAGER_CONNECT);
    if (!m) return base::Fail(m.error());
    win::ServiceHandle scm(&services, *m);
    auto s = services.OpenService(scm.get(), kServiceName, win::SERVICE_DELETE);
    if (!s) return base::Fail(base::Errorf("opening the service: {}", s.error()));
    win::ServiceHandle svc(&services, *s);
    if (auto st = services.DeleteService(svc.get()); !st) return base::Fail(base::Errorf("deleting the service: {}", st.error()));
  }
  deleteRunValue(host.registry());
  base::Ignore(deleteIfPresent(files, app::statePath(host)));
  base::Ignore(win::RemoveTree(files, app::updateDir(host)));
  base::Ignore(win::RemoveTree(files, app::restoreUSBDir(host)));
  logf("uninstalling: the service and the tray start-up entry are removed; the folders follow in about a minute");

  const std::string dir = app::installDir(host), data = app::dataDir(host);
  std::string root = host.system().Getenv("SystemRoot").value_or("");
  if (root.empty()) root = host.system().SystemWindowsDirectory().value_or("C:\\Windows");
  win::ProcessSpec cleanup;
  cleanup.program = win::PathJoin(win::PathJoin(root, "System32"), "cmd.exe");
  cleanup.command_line = cleanupCommandLine(dir, data);
  cleanup.creation_flags = win::CREATE_NO_WINDOW | win::CREATE_NEW_PROCESS_GROUP;
  cleanup.hide_window = true;
  // The folders' names come from the environment: one that cmd.exe would read as more than a
  // name never reaches it.
  base::Status started;
  if (!plainFolder(dir) || !plainFolder(data)) {
    started = base::Fail(base::Errorf("unusual folder names {} and {}", dir, data));
  } else if (auto pid = host.processes().Start(cleanup); !pid) {
    started = base::Fail(pid.error());
  }
  if (!started) logf(fmt::format("uninstalling: cannot start the folder cleanup: {}", started.error()));

  base::Ignore(files.MoveFile(app::installedExe(host), "", win::MOVEFILE_DELAY_UNTIL_REBOOT));
  base::Ignore(files.MoveFile(dir, "", win::MOVEFILE_DELAY_UNTIL_REBOOT));
  stop();
  return {};
}

}  // namespace install
