// win::Services: the service control manager (connect, create, configure, recovery actions,
// start, stop, query, delete) and the service dispatcher that runs a service's own process.
// Handles come from OpenSCManager/OpenService/CreateService and are closed with
// CloseServiceHandle.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "platform/win/types.h"

namespace win {

// OpenSCManagerW access
inline constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
inline constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
// OpenServiceW access
inline constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr uint32_t SERVICE_START = 0x0010;
inline constexpr uint32_t SERVICE_STOP = 0x0020;
inline constexpr uint32_t SERVICE_INTERROGATE = 0x0080;
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr uint32_t SERVICE_DELETE = 0x10000;  // DELETE
// Service types, start types, error control
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;
inline constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
// States
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
// Controls and the controls a service accepts
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr uint32_t SERVICE_CONTROL_PRESHUTDOWN = 0x0F;
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;
// Notified before the system shuts down, and given the pre-shutdown time-out to stop (a service
// that only accepts SERVICE_ACCEPT_SHUTDOWN gets about 20 s, whatever its wait hint says).
inline constexpr uint32_t SERVICE_ACCEPT_PRESHUTDOWN = 0x100;
// Recovery action types (SC_ACTION_TYPE)
inline constexpr uint32_t SC_ACTION_NONE = 0;
inline constexpr uint32_t SC_ACTION_RESTART = 1;
// Errors of the service control manager
inline constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;

// SERVICE_STATUS_PROCESS.
struct ServiceStatus {
  uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t current_state = SERVICE_STOPPED;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  uint32_t process_id = 0;
  uint32_t service_flags = 0;
};

// QUERY_SERVICE_CONFIGW (the parts the program reads and writes), plus the delayed-start flag and
// description of ChangeServiceConfig2W.
struct ServiceConfig {
  uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t start_type = SERVICE_DEMAND_START;
  uint32_t error_control = SERVICE_ERROR_IGNORE;
  std::string binary_path_name;  // the command line, e.g. "\"C:\\…\\Quillmoor.exe\" service"
  std::string display_name;
  std::string service_start_name;  // account; empty for LocalSystem
  bool delayed_auto_start = false;
  std::string description;
};

// One action of SERVICE_FAILURE_ACTIONSW.
struct ServiceAction {
  uint32_t type = SC_ACTION_NONE;
  uint32_t delay_ms = 0;
};

// A control request handed to a running service's handler.
struct ServiceChangeRequest {
  uint32_t cmd = 0;  // SERVICE_CONTROL_*
  ServiceStatus current_status;
};

class Services {
 public:
  virtual ~Services() = default;

  // OpenSCManagerW on the local machine.
  virtual base::Result<Handle> OpenSCManager(uint32_t access) = 0;
  // OpenServiceW. A missing service fails with ERROR_SERVICE_DOES_NOT_EXIST.
  virtual base::Result<Handle> OpenService(Handle scm, std::string_view name, uint32_t access) = 0;
  // CreateServiceW followed, when set, by ChangeServiceConfig2W for the description and the
  // delayed automatic start. ERROR_SERVICE_EXISTS when the name is taken.
  virtual base::Result<Handle> CreateService(Handle scm, std::string_view name, const ServiceConfig& config) = 0;
  // QueryServiceConfigW and QueryServiceConfig2W (description, delayed start).
  virtual base::Result<ServiceConfig> QueryServiceConfig(Handle service) = 0;
  // ChangeServiceConfigW and ChangeServiceConfig2W with every field of `config`.
  virtual base::Status ChangeServiceConfig(Handle service, const ServiceConfig& config) = 0;
  // ChangeServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS).
  virtual base::Status SetFailureActions(Handle service, const std::vector<ServiceAction>& actions,
                                         uint32_t reset_period_s) = 0;
  // ChangeServiceConfig2W(SERVICE_CONFIG_PRESHUTDOWN_INFO): how long, in milliseconds, the
  // manager waits for the service to stop after SERVICE_CONTROL_PRESHUTDOWN.
  virtual base::Status SetPreshutdownTimeout(Handle service, uint32_t timeout_ms) = 0;
  // StartServiceW. ERROR_SERVICE_ALREADY_RUNNING when it runs.
  virtual base::Status StartService(Handle service, const std::vector<std::string>& args) = 0;
  // ControlService: sends SERVICE_CONTROL_* and returns the status the service reported. Only
  // the system sends SERVICE_CONTROL_SHUTDOWN and SERVICE_CONTROL_PRESHUTDOWN: asking for them
  // fails with ERROR_INVALID_PARAMETER.
  virtual base::Result<ServiceStatus> ControlService(Handle service, uint32_t control) = 0;
  // QueryServiceStatusEx(SC_STATUS_PROCESS_INFO).
  virtual base::Result<ServiceStatus> QueryServiceStatus(Handle service) = 0;
  // DeleteService: the service goes once it has stopped.
  virtual base::Status DeleteService(Handle service) = 0;
  // CloseServiceHandle.
  virtual base::Status CloseServiceHandle(Handle h) = 0;

  // The body of a service: receives its start arguments, the control requests (closed when the
  // manager lets go of the service) and a function that reports its status (SetServiceStatus).
  // Returns (service-specific exit code flag, exit code).
  using ServiceMain = std::function<std::pair<bool, uint32_t>(
      const std::vector<std::string>& args, base::Chan<ServiceChangeRequest>& requests,
      const std::function<void(const ServiceStatus&)>& report)>;
  // StartServiceCtrlDispatcherW with one own-process service: runs `main` on behalf of the
  // service control manager and returns when the service has stopped (its final status is
  // reported). Fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not
  // started by the service control manager.
  virtual base::Status RunServiceDispatcher(std::string_view name, const ServiceMain& main) = 0;
};

// Owns a service-manager or service handle and closes it on every way out.
class ServiceHandle {
 public:
  ServiceHandle() = default;
  ServiceHandle(Services* s, Handle h) : s_(s), h_(h) {}
  ServiceHandle(ServiceHandle&& o) noexcept : s_(o.s_), h_(o.h_) { o.h_ = kInvalidHandle; }
  ServiceHandle& operator=(ServiceHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      s_ = o.s_;
      h_ = o.h_;
      o.h_ = kInvalidHandle;
    }
    return *this;
  }
  ~ServiceHandle() { Reset(); }
  Handle get() const { return h_; }
  void Reset() {
    // A failed close leaves nothing to do.
    if (h_ != kInvalidHandle && s_ != nullptr) base::Ignore(s_->CloseServiceHandle(h_));
    h_ = kInvalidHandle;
  }

 private:
  Services* s_ = nullptr;
  Handle h_ = kInvalidHandle;
};

}  // namespace win
