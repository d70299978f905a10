// win::Services on Win32: the service control manager, and the dispatcher that runs this process's
// one service. The dispatcher's callbacks carry no user pointer for ServiceMain, so the running
// service's state is one process-wide record (a process hosts at most one service).
#include "platform/win32/win32.h"

#include <winsvc.h>

#undef OpenSCManager
#undef OpenService
#undef CreateService
#undef QueryServiceConfig
#undef ChangeServiceConfig
#undef StartService

#include <mutex>
#include <vector>

namespace win32 {
namespace {

SC_HANDLE ToSC(win::Handle h) { return reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(h)); }
win::Handle FromSC(SC_HANDLE h) { return static_cast<win::Handle>(reinterpret_cast<uintptr_t>(h)); }

base::Status Ok(BOOL ok) {
  if (!ok) return base::Fail(LastError());
  return {};
}

// A text argument of the W functions: NULL for an empty text where Windows reads NULL as "leave
// it" or "the default".
struct OptText {
  std::wstring w;
  bool set;
  explicit OptText(std::string_view s) : w(Wide(s)), set(!s.empty()) {}
  const wchar_t* get() const { return set ? w.c_str() : nullptr; }
};

win::ServiceStatus StatusOf(const SERVICE_STATUS& s) {
  win::ServiceStatus o;
  o.service_type = s.dwServiceType;
  o.current_state = s.dwCurrentState;
  o.controls_accepted = s.dwControlsAccepted;
  o.win32_exit_code = s.dwWin32ExitCode;
  o.service_specific_exit_code = s.dwServiceSpecificExitCode;
  o.check_point = s.dwCheckPoint;
  o.wait_hint = s.dwWaitHint;
  return o;
}

base::Status SetConfig2(SC_HANDLE h, const win::ServiceConfig& c) {
  std::wstring d = Wide(c.description);
  SERVICE_DESCRIPTIONW desc{d.data()};
  if (!::ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &desc)) return base::Fail(LastError());
  if (c.delayed_auto_start) {
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    if (!::ChangeServiceConfig2W(h, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) return base::Fail(LastError());
  }
  return {};
}

// Clears the delayed start while the service may still be automatic (only an automatic service
// takes the setting at all); a service that never had it refuses, which changes nothing.
void ClearDelayedStart(SC_HANDLE h) {
  SERVICE_DELAYED_AUTO_START_INFO delayed{FALSE};
  (void)::ChangeServiceConfig2W(h, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed);
}

// The service this process runs under the dispatcher.
struct Running {
  std::mutex mu;
  std::wstring name;
  const win::Services::ServiceMain* main = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  win::ServiceStatus current;
  base::Chan<win::ServiceChangeRequest>* requests = nullptr;
};
Running g_running;

void Report(const win::ServiceStatus& s) {
  std::lock_guard l(g_running.mu);
  g_running.current = s;
  SERVICE_STATUS st{s.service_type, s.current_state, s.controls_accepted, s.win32_exit_code,
                    s.service_specific_exit_code, s.check_point, s.wait_hint};
  if (g_running.handle != nullptr) ::SetServiceStatus(g_running.handle, &st);
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  std::lock_guard l(g_running.mu);
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  if (g_running.requests == nullptr) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  win::ServiceChangeRequest r{control, g_running.current};
  (void)g_running.requests->TrySend(r);
  return NO_ERROR;
}

void WINAPI ServiceMainW(DWORD argc, LPWSTR* argv) {
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(Narrow(argv[i]));
  base::Chan<win::ServiceChangeRequest> requests(16);
  {
    std::lock_guard l(g_running.mu);
    g_running.handle = ::RegisterServiceCtrlHandlerExW(g_running.name.c_str(), Handler, nullptr);
    if (g_running.handle == nullptr) return;
    g_running.requests = &requests;
  }
  win::ServiceStatus start;
  start.current_state = SERVICE_START_PENDING;
  start.process_id = ::GetCurrentProcessId();
  Report(start);
  auto [specific, code] = (*g_running.main)(args, requests, Report);
  {
    std::lock_guard l(g_running.mu);
    g_running.requests = nullptr;
  }
  requests.Close();
  win::ServiceStatus done;
  done.current_state = SERVICE_STOPPED;
  if (specific) {
    done.win32_exit_code = ERROR_SERVICE_SPECIFIC_ERROR;
    done.service_specific_exit_code = code;
  } else {
    done.win32_exit_code = code;
  }
  Report(done);  // the dispatcher returns after this
}

class Win32Services : public win::Services {
 public:
  base::Result<win::Handle> OpenSCManager(uint32_t access) override {
    SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, access);
    if (h == nullptr) return base::Fail(LastError());
    return FromSC(h);
  }

  base::Result<win::Handle> OpenService(win::Handle scm, std::string_view name, uint32_t access) override {
    SC_HANDLE h = ::OpenServiceW(ToSC(scm), Wide(name).c_str(), access);
    if (h == nullptr) return base::Fail(LastError());
    return FromSC(h);
  }

  base::Result<win::Handle> CreateService(win::Handle scm, std::string_view name,
                                          const win::ServiceConfig& c) override {
    OptText display(c.display_name), account(c.service_start_name);
    SC_HANDLE h = ::CreateServiceW(ToSC(scm), Wide(name).c_str(), display.get(), SERVICE_ALL_ACCESS, c.service_type,
                                   c.start_type, c.error_control, Wide(c.binary_path_name).c_str(), nullptr, nullptr,
                                   nullptr, account.get(), nullptr);
    if (h == nullptr) return base::Fail(LastError());
    if (!c.description.empty() || c.delayed_auto_start) {
      if (auto st = SetConfig2(h, c); !st) {
        ::CloseServiceHandle(h);
        return base::Fail(st.error());
      }
    }
    return FromSC(h);
  }

  base::Result<win::ServiceConfig> QueryServiceConfig(win::Handle service) override {
    DWORD n = 0;
    ::QueryServiceConfigW(ToSC(service), nullptr, 0, &n);
    if (n == 0) return base::Fail(LastError());
    std::vector<std::byte> buf(n);
    auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!::QueryServiceConfigW(ToSC(service), q, n, &n)) return base::Fail(LastError());
    win::ServiceConfig c;
    c.service_type = q->dwServiceType;
    c.start_type = q->dwStartType;
    c.error_control = q->dwErrorControl;
    c.binary_path_name = q->lpBinaryPathName ? Narrow(q->lpBinaryPathName) : "";
    c.display_name = q->lpDisplayName ? Narrow(q->lpDisplayName) : "";
    c.service_start_name = q->lpServiceStartName ? Narrow(q->lpServiceStartName) : "";
    if (auto d = config2(service, SERVICE_CONFIG_DESCRIPTION)) {
      auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONW*>(d->data());
      if (desc->lpDescription != nullptr) c.description = Narrow(desc->lpDescription);
    }
    if (auto d = config2(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO)) {
      c.delayed_auto_start = reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(d->data())->fDelayedAutostart != 0;
    }
    return c;
  }

  base::Status ChangeServiceConfig(win::Handle service, const win::ServiceConfig& c) override {
    OptText account(c.service_start_name);
    if (!c.delayed_auto_start) ClearDelayedStart(ToSC(service));
    if (!::ChangeServiceConfigW(ToSC(service), c.service_type, c.start_type, c.error_control,
                                Wide(c.binary_path_name).c_str(), nullptr, nullptr, nullptr, account.get(), nullptr,
                                Wide(c.display_name).c_str())) {
      return base::Fail(LastError());
    }
    return SetConfig2(ToSC(service), c);
  }

  base::Status SetFailureActions(win::Handle service, const std::vector<win::ServiceAction>& actions,
                                 uint32_t reset_period_s) override {
    std::vector<SC_ACTION> a;
    for (const auto& x : actions) a.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(x.type), x.delay_ms});
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = reset_period_s;
    fa.cActions = static_cast<DWORD>(a.size());
    fa.lpsaActions = a.empty() ? nullptr : a.data();
    return Ok(::ChangeServiceConfig2W(ToSC(service), SERVICE_CONFIG_FAILURE_ACTIONS, &fa));
  }

  base::Status SetPreshutdownTimeout(win::Handle service, uint32_t timeout_ms) override {
    SERVICE_PRESHUTDOWN_INFO info{timeout_ms};
    return Ok(::ChangeServiceConfig2W(ToSC(service), SERVICE_CONFIG_PRESHUTDOWN_INFO, &info));
  }

  base::Status StartService(win::Handle service, const std::vector<std::string>& args) override {
    std::vector<std::wstring> w;
    for (const auto& a : args) w.push_back(Wide(a));
    std::vector<const wchar_t*> argv;
    for (const auto& a : w) argv.push_back(a.c_str());
    return Ok(::StartServiceW(ToSC(service), static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data()));
  }

  base::Result<win::ServiceStatus> ControlService(win::Handle service, uint32_t control) override {
    SERVICE_STATUS s{};
    if (!::ControlService(ToSC(service), control, &s)) return base::Fail(LastError());
    return StatusOf(s);
  }

  base::Result<win::ServiceStatus> QueryServiceStatus(win::Handle service) override {
    SERVICE_STATUS_PROCESS s{};
    DWORD n = 0;
    if (!::QueryServiceStatusEx(ToSC(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &n)) {
      return base::Fail(LastError());
    }
    win::ServiceStatus o = StatusOf(SERVICE_STATUS{s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted,
                                                   s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint,
                                                   s.dwWaitHint});
    o.process_id = s.dwProcessId;
    o.service_flags = s.dwServiceFlags;
    return o;
  }

  base::Status DeleteService(win::Handle service) override { return Ok(::DeleteService(ToSC(service))); }

  base::Status CloseServiceHandle(win::Handle h) override { return Ok(::CloseServiceHandle(ToSC(h))); }

  base::Status RunServiceDispatcher(std::string_view name, const ServiceMain& main) override {
    {
      std::lock_guard l(g_running.mu);
      g_running.name = Wide(name);
      g_running.main = &main;
    }
    SERVICE_TABLE_ENTRYW table[] = {{g_running.name.data(), ServiceMainW}, {nullptr, nullptr}};
    BOOL ok = ::StartServiceCtrlDispatcherW(table);
    DWORD err = ::GetLastError();
    std::lock_guard l(g_running.mu);
    g_running.main = nullptr;
    g_running.handle = nullptr;
    if (!ok) return base::Fail(CodeError(err));
    return {};
  }

 private:
  static std::optional<std::vector<std::byte>> config2(win::Handle service, DWORD level) {
    DWORD n = 0;
    ::QueryServiceConfig2W(ToSC(service), level, nullptr, 0, &n);
    if (n == 0) return std::nullopt;
    std::vector<std::byte> buf(n);
    if (!::QueryServiceConfig2W(ToSC(service), level, reinterpret_cast<BYTE*>(buf.data()), n, &n)) return std::nullopt;
    return buf;
  }
};

}  // namespace

std::unique_ptr<win::Services> NewServices() { return std::make_unique<Win32Services>(); }

}  // namespace win32
