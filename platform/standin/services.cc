// The service control manager of the stand-in. The service table is <host>/services.json (the
// configuration of each service); a running service keeps, in <host>/services/:
//   NAME.lock     write-locked (an open-file-description lock) by the service process while it
//                 runs: the proof of life. Others only test the lock (F_OFD_GETLK), so a look
//                 never makes the service's own attempt to take it fail.
//   NAME.status   its last reported SERVICE_STATUS_PROCESS, as JSON
//   NAME.ctl      a socket on which its dispatcher takes control requests
// StartService runs the service's command line as a detached child with the host's environment
// (QUILLMOOR_HOST) and QUILLMOOR_SERVICE_NAME, which is how the dispatcher knows the manager
// started it. Changing the table needs an elevated host, as on Windows.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "base/text.h"
#include "platform/standin/parts.h"
#include "platform/win/registry.h"
#include "platform/win/services.h"

// Keeps the services of a host in one JSON table and runs each service as a child process, so that
// processes sharing a host folder see the same services with no server between them. On the
// manager's side a handle gives a name, the name an entry read afresh from the table, and changes
// are loaded, edited and saved under one file lock. On the service's side the dispatcher takes the
// life lock, opens the control socket, then passes requests to the service's main function and
// writes down what that reports. The two sides meet in the status file and the life lock: Status
// believes a reported state only as far as the lock bears it out.
extern char** environ;

namespace standin {

namespace {

using base::Json;

// The rights asked for at opening stay with the handle; CreateService looks at them again later.
struct ScmHandle : Object {
  uint32_t access;
  explicit ScmHandle(uint32_t a) : access(a) {}
};
// The name is the table's own spelling of the key, since the lock, status and socket files are
// named after it. It is no proof that the service still exists, so methods that use the table look
// the key up again.
struct SvcHandle : Object {
  std::string name;
  uint32_t access;
  SvcHandle(std::string n, uint32_t a) : name(std::move(n)), access(a) {}
};

base::Error Denied() { return win::Errno(win::ERROR_ACCESS_DENIED); }

Json ToJson(const win::ServiceConfig& c) {
  return Json{{"serviceType", c.service_type},         {"startType", c.start_type},
              {"errorControl", c.error_control},       {"binaryPathName", c.binary_path_name},
              {"displayName", c.display_name},         {"serviceStartName", c.service_start_name},
              {"delayedAutoStart", c.delayed_auto_start}, {"description", c.description}};
}
// A field that is missing or of the wrong type takes a default instead of failing, so a table
// edited by hand still loads: without "startType" the service is started on demand.
win::ServiceConfig ConfigOf(const Json& j) {
  win::ServiceConfig c;
  auto u = [&](const char* k, uint32_t d) { return j.contains(k) && j[k].is_number() ? j[k].get<uint32_t>() : d; };
  auto s = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  c.service_type = u("serviceType", win::SERVICE_WIN32_OWN_PROCESS);
  c.start_type = u("startType", win::SERVICE_DEMAND_START);
  c.error_control = u("errorControl", 0);
  c.binary_path_name = s("binaryPathName");
  c.display_name = s("displayName");
  c.service_start_name = s("serviceStartName");
  c.delayed_auto_start = j.contains("delayedAutoStart") && j["delayedAutoStart"].is_boolean() && j["delayedAutoStart"].get<bool>();
  c.description = s("description");
  return c;
}
Json StatusJson(const win::ServiceStatus& s) {
  return Json{{"state", s.current_state},   {"controlsAccepted", s.controls_accepted},
              {"win32ExitCode", s.win32_exit_code}, {"serviceExitCode", s.service_specific_exit_code},
              {"checkPoint", s.check_point}, {"waitHint", s.wait_hint},
              {"pid", s.process_id}};
}
win::ServiceStatus StatusOf(const Json& j) {
  win::ServiceStatus s;
  auto u = [&](const char* k) { return j.contains(k) && j[k].is_number() ? j[k].get<uint32_t>() : 0u; };
  s.current_state = u("state");
  // State 0 is no service state; it comes from a status without a usable "state" and counts as
  // stopped.
  if (s.current_state == 0) s.current_state = win::SERVICE_STOPPED;
  s.controls_accepted = u("controlsAccepted");
  s.win32_exit_code = u("win32ExitCode");
  s.service_specific_exit_code = u("serviceExitCode");
  s.check_point = u("checkPoint");
  s.wait_hint = u("waitHint");
  s.process_id = u("pid");
  return s;
}

// The service process's proof of life: a write lock on the whole of NAME.lock, held by its open
// file description until the process closes it or ends.
bool TakeLifeLock(int fd) {
  // Zeroed on purpose: a length of 0 means up to the end of the file, however long, and the
  // open-file-description commands require l_pid to be 0.
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}
// Whether some process holds the lock; only a test, which takes nothing.
bool LifeLockHeld(int fd) {
  struct flock l {};
  // Asking for a read lock is enough, as only a write lock conflicts with it. The kernel sets the
  // type to F_UNLCK when nothing stands in the way. The test also works inside the service process
  // itself, because the descriptor opened for it has a description of its own.
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

std::string ReadFile(const std::string& path) { return ReadHostFile(path).value_or(""); }
bool WriteFile(const std::string& path, const std::string& data) { return ReplaceHostFile(path, data); }

// Splits a Windows command line: a quoted or plain program, then blank-separated arguments
// (double quotes group).
std::vector<std::string> SplitCommandLine(std::string_view cl) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, have = false;
  for (char c : cl) {
    if (c == '"') {
      quoted = !quoted;
      // A quote alone makes an argument, which is how "" yields an empty one instead of vanishing.
      have = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (have) out.push_back(std::move(cur));
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push_back(std::move(cur));
  return out;
}

class StandinServices : public win::Services {
 public:
  explicit StandinServices(Host& host) : host_(host) {}

  base::Result<win::Handle> OpenSCManager(uint32_t access) override {
    // Connecting, enumerating and reading the control information are open to everyone; one
    // further bit calls for elevation. The three make the mask 0x20005: a request for 0x5 leaves
    // nothing over and passes, one for 0x7 leaves 0x2 (create service) and is refused on an
    // unelevated host.
    if ((access & ~(win::SC_MANAGER_CONNECT | 0x0004 /* ENUMERATE */ | 0x20000 /* READ_CONTROL */)) && !host_.elevated()) {
      return base::Fail(Denied());
    }
    return host_.handles().Add(std::make_shared<ScmHandle>(access));
  }

  base::Result<win::Handle> OpenService(win::Handle scm, std::string_view name, uint32_t access) override {
    if (!Scm(scm)) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    // Elevation is checked here, once; StartService, ControlService and ChangeEntry then rely on
    // the rights stored in the handle.
    if ((access & (win::SERVICE_CHANGE_CONFIG | win::SERVICE_START | win::SERVICE_STOP | win::SERVICE_DELETE)) &&
        !host_.elevated()) {
      return base::Fail(Denied());
    }
    Lock l(*this);
    Json t = Table();
    std::string key = Find(t, name);
    if (key.empty()) return base::Fail(win::Errno(win::ERROR_SERVICE_DOES_NOT_EXIST));
    // A service deleted while it ran is only marked, and nothing watches for its end. The entry is
    // dropped here, when someone opens the service after it has stopped.
    if (t[key].value("deleted", false) && Status(key).current_state == win::SERVICE_STOPPED) {
      t.erase(key);
      SaveTable(t);
      return base::Fail(win::Errno(win::ERROR_SERVICE_DOES_NOT_EXIST));
    }
    return host_.handles().Add(std::make_shared<SvcHandle>(key, access));
  }

  base::Result<win::Handle> CreateService(win::Handle scm, std::string_view name,
                                          const win::ServiceConfig& config) override {
    auto m = Scm(scm);
    if (!m) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    if (!host_.elevated() || !(m->access & win::SC_MANAGER_CREATE_SERVICE)) return base::Fail(Denied());
    // The name becomes part of file names in the services folder, so a slash of either kind would
    // lead out of it.
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) {
      return base::Fail(win::Errno(win::ERROR_INVALID_NAME));
    }
    Lock l(*this);
    Json t = Table();
    // Names differ only if they differ beyond ASCII case: with "TestSvc" in the table, "testsvc"
    // is refused as existing.
    if (!Find(t, name).empty()) return base::Fail(win::Errno(win::ERROR_SERVICE_EXISTS));
    t[std::string(name)] = ToJson(config);
    if (!SaveTable(t)) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    return host_.handles().Add(std::make_shared<SvcHandle>(std::string(name), win::SERVICE_ALL_ACCESS));
  }

  base::Result<win::ServiceConfig> QueryServiceConfig(win::Handle service) override {
    auto s = Svc(service);
    if (!s) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    Lock l(*this);
    Json t = Table();
    if (!t.contains(s->name)) return base::Fail(win::Errno(win::ERROR_SERVICE_DOES_NOT_EXIST));
    return ConfigOf(t[s->name]);
  }

  base::Status ChangeServiceConfig(win::Handle service, const win::ServiceConfig& config) override {
    return ChangeEntry(service, [&](Json& e) {
      Json j = ToJson(config);
      // ToJson knows only the fields of ServiceConfig, and its result replaces the whole entry.
      // The settings stored by other calls have to be carried over; losing "deleted" would bring a
      // service marked for deletion back to life. A new setting kept outside ServiceConfig must be
      // added to this list.
      for (const char* keep : {"failureActions", "failureResetSeconds", "preshutdownTimeoutMs", "deleted"}) {
        if (e.contains(keep)) j[keep] = e[keep];
      }
      e = j;
    });
  }

  // Replaces the earlier list as a whole, so an empty one clears it. Mind the units: the delays
  // are in milliseconds, the reset period in seconds.
  base::Status SetFailureActions(win::Handle service, const std::vector<win::ServiceAction>& actions,
                                 uint32_t reset_period_s) override {
    return ChangeEntry(service, [&](Json& e) {
      Json a = Json::array();
      for (const auto& x : actions) a.push_back(Json{{"type", x.type}, {"delayMs", x.delay_ms}});
      e["failureActions"] = a;
      e["failureResetSeconds"] = reset_period_s;
    });
  }

  base::Status SetPreshutdownTimeout(win::Handle service, uint32_t timeout_ms) override {
    // ShutDown reads this value as the time the service gets to stop after the pre-shutdown
    // control.
    return ChangeEntry(service, [&](Json& e) { e["preshutdownTimeoutMs"] = timeout_ms; });
  }

  base::Status StartService(win::Handle service, const std::vector<std::string>& args) override {
    auto s = Svc(service);
    if (!s) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    if (!(s->access & win::SERVICE_START)) return base::Fail(Denied());
    // Held until the new process shows its life lock or the wait is over, so two starts at once
    // cannot both find the service stopped. The dispatcher must therefore not take the table lock
    // before its life lock, or both sides would wait for each other.
    Lock l(*this);
    Json t = Table();
    if (!t.contains(s->name)) return base::Fail(win::Errno(win::ERROR_SERVICE_DOES_NOT_EXIST));
    if (t[s->name].value("deleted", false)) return base::Fail(win::Errno(win::ERROR_SERVICE_MARKED_FOR_DELETE));
    // A service whose start is still pending counts as running too.
    if (Status(s->name).current_state != win::SERVICE_STOPPED) {
      return base::Fail(win::Errno(win::ERROR_SERVICE_ALREADY_RUNNING));
    }
    win::ServiceConfig c = ConfigOf(t[s->name]);
    if (c.start_type == win::SERVICE_DISABLED) return base::Fail(win::Errno(1058 /* ERROR_SERVICE_DISABLED */));
    std::vector<std::string> argv = SplitCommandLine(c.binary_path_name);
    if (argv.empty()) return base::Fail(win::Errno(win::ERROR_FILE_NOT_FOUND));
    // The configured path is a Windows one; Map finds the host's file for it. The other arguments
    // are passed on as they are written.
    auto exe = host_.Map(argv[0]);
    if (!exe || !exe->exists) return base::Fail(win::Errno(win::ERROR_FILE_NOT_FOUND));
    // The file is run afresh at every start: one replaced while the service was stopped is the
    // one that runs.
    if (!MakeRunnable(exe->real)) return base::Fail(win::Errno(193 /* ERROR_BAD_EXE_FORMAT */));
    argv[0] = exe->real;
    // The arguments of this start follow those of the command line: "svc.exe -k" started with
    // {"x"} runs as the real path, -k, x.
    for (const auto& a : args) argv.push_back(a);
    ::mkdir(Dir().c_str(), 0755);
    // Written before the process exists, because from then on the file belongs to the dispatcher;
    // written later, it could overwrite a RUNNING already reported.
    WriteFile(Dir() + "/" + s->name + ".status", base::DumpJSON(StatusJson(win::ServiceStatus{
                                                    .current_state = win::SERVICE_START_PENDING})));
    auto pid = Spawn(s->name, argv);
    if (!pid) {
      ::unlink((Dir() + "/" + s->name + ".status").c_str());
      return base::Fail(pid.error());
    }
    // Wait until the process has taken its lock (it runs) or has ended.
    for (int i = 0; i < 500; ++i) {
      // Up to 500 looks 10 ms apart, about 5 seconds. A process that is alive but has no lock by
      // then is still taken as started, and its status stays pending until it reports.
      if (Running(s->name)) break;
      int st;
      // Ended before taking the lock, for example because execve failed or the program never
      // called the dispatcher. This call has also reaped it, so no task is left behind for that.
      if (::waitpid(*pid, &st, WNOHANG) == *pid) {
        return base::Fail(win::Errno(win::ERROR_SERVICE_REQUEST_TIMEOUT));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reaps the service process when it ends; it owns what it uses, the process id.
    base::Task::Leave([p = *pid] {
      int st;
      ::waitpid(p, &st, 0);
    });
    return {};
  }

  base::Result<win::ServiceStatus> ControlService(win::Handle service, uint32_t control) override {
    auto s = Svc(service);
    if (!s) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    if ((control == win::SERVICE_CONTROL_STOP || control == win::SERVICE_CONTROL_SHUTDOWN) &&
        !(s->access & win::SERVICE_STOP)) {
      return base::Fail(Denied());
    }
    // Only the system itself sends the shutdown controls (ShutDownServices).
    if (control == win::SERVICE_CONTROL_SHUTDOWN || control == win::SERVICE_CONTROL_PRESHUTDOWN) {
      return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    }
    win::ServiceStatus st = Status(s->name);
    if (st.current_state == win::SERVICE_STOPPED) return base::Fail(win::Errno(win::ERROR_SERVICE_NOT_ACTIVE));
    // A service announces through its reports what it accepts, so a stop is refused as long as it
    // has not reported SERVICE_ACCEPT_STOP.
    if (control == win::SERVICE_CONTROL_STOP && !(st.controls_accepted & win::SERVICE_ACCEPT_STOP)) {
      return base::Fail(win::Errno(win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
    }
    return Send(s->name, control);
  }

  // Hands a control to the running service's dispatcher: one message, the control; one reply,
  // the status after the handler took it.
  base::Result<win::ServiceStatus> Send(const std::string& name, uint32_t control) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::string path = Dir() + "/" + name + ".ctl";
    // At most 107 of the 108 bytes are filled, so the zeroed structure keeps its terminator. The
    // dispatcher builds its address in the same way, and the two must stay alike.
    std::memcpy(a.sun_path, path.c_str(), std::min(path.size() + 1, sizeof a.sun_path - 1));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      return base::Fail(win::Errno(win::ERROR_SERVICE_REQUEST_TIMEOUT));
    }
    std::string msg = std::to_string(control);
    (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    struct pollfd p {fd, POLLIN, 0};
    // SOCK_SEQPACKET keeps message boundaries, so a single recv takes the whole reply; a longer
    // one would be cut at 1024 bytes and fail to parse.
    char buf[1024];
    // Waits up to 30 seconds for the reply. A time-out, an error and a connection closed without
    // an answer all end as the same time-out error below.
    ssize_t n = ::poll(&p, 1, 30000) > 0 ? ::recv(fd, buf, sizeof buf, 0) : -1;
    ::close(fd);
    if (n <= 0) return base::Fail(win::Errno(win::ERROR_SERVICE_REQUEST_TIMEOUT));
    auto j = base::ParseJSON(std::string_view(buf, static_cast<size_t>(n)));
    if (!j) return base::Fail(win::Errno(win::ERROR_SERVICE_REQUEST_TIMEOUT));
    // The dispatcher replies once it has dealt with the message, not once the service has acted on
    // it. After a stop this may still say RUNNING; the end is seen through QueryServiceStatus.
    return StatusOf(*j);
  }

  base::Result<win::ServiceStatus> QueryServiceStatus(win::Handle service) override {
    auto s = Svc(service);
    if (!s) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    // Needs no table lock, as the status lies in files of its own. It therefore answers even while
    // a start holds the table.
    return Status(s->name);
  }

  base::Status DeleteService(win::Handle service) override {
    auto s = Svc(service);
    if (!s) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    if (!host_.elevated()) return base::Fail(Denied());
    Lock l(*this);
    Json t = Table();
    if (!t.contains(s->name)) return base::Fail(win::Errno(win::ERROR_SERVICE_DOES_NOT_EXIST));
    if (t[s->name].value("deleted", false)) return base::Fail(win::Errno(win::ERROR_SERVICE_MARKED_FOR_DELETE));
    // A running service keeps its entry with a mark, which stops new starts and further deletions;
    // OpenService removes it after the stop.
    if (Status(s->name).current_state == win::SERVICE_STOPPED) {
      t.erase(s->name);
    } else {
      t[s->name]["deleted"] = true;  // goes once it has stopped
    }
    SaveTable(t);
    return {};
  }

  base::Status CloseServiceHandle(win::Handle h) override {
    auto o = host_.handles().Get(h);
    // The host's handle table holds other kinds of objects too, and a handle to one of those must
    // not be closed through this call.
    if (!o || (!std::dynamic_pointer_cast<ScmHandle>(o) && !std::dynamic_pointer_cast<SvcHandle>(o))) {
      return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    }
    host_.handles().Remove(h);
    return {};
  }

  // Runs inside the service process and returns only when the service's main function has. The
  // order matters: life lock, socket, first report, control thread, main, and then the same things
  // taken down, with the final report before the lock goes.
  base::Status RunServiceDispatcher(std::string_view name, const ServiceMain& main) override {
    const char* started = std::getenv("QUILLMOOR_SERVICE_NAME");
    if (started == nullptr || !base::EqualFoldASCII(started, name)) {
      return base::Fail(win::Errno(win::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    }
    std::string key(started);
    ::mkdir(Dir().c_str(), 0755);
    // O_CLOEXEC keeps the lock from passing to programs the service runs; one that outlived it
    // would make the service look alive.
    int lock = ::open((Dir() + "/" + key + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || !TakeLifeLock(lock)) {
      if (lock >= 0) ::close(lock);
      return base::Fail(win::Errno(win::ERROR_SERVICE_ALREADY_RUNNING));
    }
    // A process that was killed leaves its socket file behind, and bind fails on an existing path,
    // so the old file is removed first. That is done only under the life lock, when no other
    // dispatcher can be using it.
    std::string ctl = Dir() + "/" + key + ".ctl";
    ::unlink(ctl.c_str());
    int lfd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, ctl.c_str(), std::min(ctl.size() + 1, sizeof a.sun_path - 1));
    // The socket listens before the first report, so whoever reads from the status that a control
    // is accepted finds someone to connect to.
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 8) != 0) {
      if (lfd >= 0) ::close(lfd);
      ::close(lock);
      return base::Fail(win::Errno(win::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    }

    std::mutex mu;
    win::ServiceStatus current{.current_state = win::SERVICE_START_PENDING, .process_id = static_cast<uint32_t>(::getpid())};
    std::string status_path = Dir() + "/" + key + ".status";
    // Called by the service and by the dispatcher itself, while the control thread reads the same
    // status; the mutex guards it and keeps the file writes in order. The process id is filled in
    // here whatever the caller passes, because ShutDown ends the process by it.
    auto report = [&](const win::ServiceStatus& s) {
      std::lock_guard g(mu);
      current = s;
      current.process_id = static_cast<uint32_t>(::getpid());
      WriteFile(status_path, base::DumpJSON(StatusJson(current)));
    };
    report(current);

    base::Chan<win::ServiceChangeRequest> requests(16);
    // Wakes the control thread out of a poll that has no time limit; without it the join below
    // might never return.
    int stop = ::eventfd(0, EFD_CLOEXEC);
    // Serves one connection at a time: reads a control, queues it for the service, answers with
    // the current status and closes.
    std::thread control([&] {
      for (;;) {
        struct pollfd p[2] = {{lfd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (p[1].revents) return;
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[64];
        // One byte stays free for the terminator that strtoul needs. The message is the control in
        // decimal, "1" for a stop.
        ssize_t n = ::recv(c, buf, sizeof buf - 1, 0);
        if (n > 0) {
          buf[n] = 0;
          win::ServiceChangeRequest r;
          r.cmd = static_cast<uint32_t>(std::strtoul(buf, nullptr, 10));
          {
            // Locked only for the copy, so a report from the service is not held up by the
            // queueing that follows.
            std::lock_guard g(mu);
            r.current_status = current;
          }
          (void)requests.TrySend(r);
          // The manager answers with the status the service had when it took the request.
          std::string reply;
          {
            std::lock_guard g(mu);
            reply = base::DumpJSON(StatusJson(current));
          }
          (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });

    // The service's name is the only argument given here; those passed to StartService arrive on
    // the process's command line.
    std::vector<std::string> args{key};
    auto [specific, code] = main(args, requests, report);
    uint64_t one = 1;
    (void)!::write(stop, &one, sizeof one);
    // The thread uses the queue, the socket and the event, so it must have ended before these are
    // closed.
    control.join();
    requests.Close();
    ::close(stop);
    ::close(lfd);
    ::unlink(ctl.c_str());
    win::ServiceStatus final{.current_state = win::SERVICE_STOPPED};
    // With (false, 7) the Win32 exit code is 7. With (true, 7) it is 1066, which tells the reader
    // to look for the 7 in the service's own code.
    if (specific) {
      final.win32_exit_code = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR
      final.service_specific_exit_code = code;
    } else {
      final.win32_exit_code = code;
    }
    // Reported while the lock is still held. The other way round, a look in between would find an
    // unfinished state without a lock, take the process for lost and miss its exit code.
    report(final);
    ::close(lock);
    return {};
  }

  // What the system does to the running services when it shuts down (ShutDownServices).
  std::vector<std::string> ShutDown() {
    using Clock = std::chrono::steady_clock;
    // The table is copied under the lock and used without it, so others can go on using the table
    // during the long waits below.
    Json t;
    {
      Lock l(*this);
      t = Table();
    }
    std::vector<std::string> running;
    for (auto it = t.begin(); it != t.end(); ++it) {
      if (Status(it.key()).current_state != win::SERVICE_STOPPED) running.push_back(it.key());
    }
    auto stopped = [&](const std::string& n) { return Status(n).current_state == win::SERVICE_STOPPED; };
    // Drops a service from the list when it has stopped or its own deadline has passed, looking
    // every 20 ms, and returns when the list is empty.
    auto waitAll = [&](std::vector<std::pair<std::string, Clock::time_point>> w) {
      for (;;) {
        std::erase_if(w, [&](const auto& p) { return stopped(p.first) || Clock::now() >= p.second; });
        if (w.empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    // The services that accept it get SERVICE_CONTROL_PRESHUTDOWN, and their own time-out to stop.
    std::vector<std::pair<std::string, Clock::time_point>> pre;
    for (const auto& n : running) {
      if (!(Status(n).controls_accepted & win::SERVICE_ACCEPT_PRESHUTDOWN)) continue;
      uint32_t ms = kDefaultPreshutdownMs;
      if (t[n].contains("preshutdownTimeoutMs") && t[n]["preshutdownTimeoutMs"].is_number()) {
        ms = t[n]["preshutdownTimeoutMs"].get<uint32_t>();
      }
      // The time begins after the reply, for each service on its own. One that could not be
      // reached is not waited for, but stays in the running list for the later steps.
      if (Send(n, win::SERVICE_CONTROL_PRESHUTDOWN)) pre.emplace_back(n, Clock::now() + std::chrono::milliseconds(ms));
    }
    waitAll(std::move(pre));
    // Then those still running that accept it get SERVICE_CONTROL_SHUTDOWN, and together about
    // 20 s (WaitToKillServiceTimeout), whatever their wait hints say.
    auto until = Clock::now() + std::chrono::milliseconds(WaitToKillMs());
    std::vector<std::pair<std::string, Clock::time_point>> shut;
    for (const auto& n : running) {
      // Read anew, since services may have stopped in the first round. One that took the
      // pre-shutdown control without stopping gets this control as well, if it accepts it.
      win::ServiceStatus st = Status(n);
      if (st.current_state == win::SERVICE_STOPPED || !(st.controls_accepted & win::SERVICE_ACCEPT_SHUTDOWN)) continue;
      if (Send(n, win::SERVICE_CONTROL_SHUTDOWN)) shut.emplace_back(n, until);
    }
    waitAll(std::move(shut));
    // The processes still there are ended.
    std::vector<std::string> ended;
    for (const auto& n : running) {
      win::ServiceStatus st = Status(n);
      // A process id of 0 must not reach kill, which would then signal the caller's whole process
      // group.
      if (st.current_state == win::SERVICE_STOPPED || st.process_id == 0) continue;
      ::kill(static_cast<pid_t>(st.process_id), SIGKILL);
      ended.push_back(n);
    }
    for (const auto& n : ended) {
      // Waits up to 5 seconds for the life lock to go, so that the killed services are normally
      // seen as stopped once this returns.
      for (int i = 0; i < 500 && Running(n); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ended;
  }

 private:
  // The pre-shutdown time-out of a service that never set one (current Windows versions; older
  // ones waited three minutes).
  static constexpr uint32_t kDefaultPreshutdownMs = 10000;

  // HKLM\SYSTEM\CurrentControlSet\Control "WaitToKillServiceTimeout" (a text, in
  // milliseconds), 20,000 when it is not set.
  uint32_t WaitToKillMs() {
    win::Registry& reg = host_.registry();
    auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", win::KEY_READ);
    if (!k) return 20000;
    win::KeyHandle kh(&reg, *k);
    auto v = win::GetStringValue(reg, *k, "WaitToKillServiceTimeout");
    if (!v || v->empty()) return 20000;
    char* end = nullptr;
    unsigned long ms = std::strtoul(v->c_str(), &end, 10);
    // The text must be a number to its very end: "5000" gives 5000, while "5s" falls back to
    // 20000.
    return end != nullptr && *end == 0 ? static_cast<uint32_t>(ms) : 20000;
  }

  // Serialises changes of the service table between processes.
  class Lock {
   public:
    explicit Lock(StandinServices& s) {
      ::mkdir(s.Dir().c_str(), 0755);
      // O_CLOEXEC matters for Spawn: a service that inherited this descriptor would hold the table
      // lock for as long as it ran.
      fd_ = ::open((s.Dir() + "/table.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      // Waits without limit. Each Lock opens the file anew, so threads of one process exclude each
      // other too, and a method holding one must not call another that takes it: it would wait for
      // itself.
      if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~Lock() {
      if (fd_ >= 0) ::close(fd_);
    }

   private:
    int fd_ = -1;
  };

  // A host without a folder uses a fixed place under /tmp, so all such hosts share their services.
  std::string Dir() const { return host_.folder().empty() ? "/tmp/quillmoor-standin-services" : host_.folder() + "/services"; }
  std::string TablePath() const { return host_.folder().empty() ? Dir() + "/services.json" : host_.folder() + "/services.json"; }

  // A missing or unreadable table counts as an empty one.
  Json Table() const {
    auto j = base::ParseJSON(ReadFile(TablePath()));
    return j && j->is_object() ? *j : Json::object();
  }
  // Writes the whole table, so the load before it and this save belong under the same Lock;
  // otherwise another process's change in between would be lost.
  bool SaveTable(const Json& t) const { return WriteFile(TablePath(), base::DumpJSONIndented(t)); }
  // Returns the key as it is stored, or an empty string when no name matches.
  static std::string Find(const Json& t, std::string_view name) {
    for (auto it = t.begin(); it != t.end(); ++it) {
      if (base::EqualFoldASCII(it.key(), name)) return it.key();
    }
    return {};
  }

  // The lock file stays when the service ends, so its presence proves nothing; what counts is
  // whether the lock is held.
  bool Running(const std::string& name) const {
    int fd = ::open((Dir() + "/" + name + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = LifeLockHeld(fd);
    ::close(fd);
    return held;
  }

  win::ServiceStatus Status(const std::string& name) const {
    auto j = base::ParseJSON(ReadFile(Dir() + "/" + name + ".status"));
    win::ServiceStatus s = j ? StatusOf(*j) : win::ServiceStatus{};
    if (s.current_state == win::SERVICE_START_PENDING && !Running(name)) {
      // Started a moment ago: the process may not have taken its lock yet.
      return s;
    }
    if (s.current_state != win::SERVICE_STOPPED && !Running(name)) {
      s = win::ServiceStatus{};  // the process is gone without reporting
    }
    // The system may give the number of an ended process to another one, so it is not passed on.
    if (s.current_state == win::SERVICE_STOPPED) s.process_id = 0;
    return s;
  }

  // Strings and pointer arrays are all built before the fork: in a process with several threads
  // the child may only make async-signal-safe calls until execve, which rules out allocating
  // memory.
  base::Result<pid_t> Spawn(const std::string& name, const std::vector<std::string>& argv) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv = *e;
      // Dropped so that the values added below are the only ones. A service that starts another
      // would otherwise hand down its own name.
      if (kv.starts_with("QUILLMOOR_HOST=") || kv.starts_with("QUILLMOOR_SERVICE_NAME=")) continue;
      env.emplace_back(kv);
    }
    env.push_back("QUILLMOOR_HOST=" + host_.folder());
    env.push_back("QUILLMOOR_SERVICE_NAME=" + name);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    std::string out = Dir() + "/" + name + ".out";
    pid_t pid = ::fork();
    if (pid < 0) return base::Fail(win::Errno(FromErrno(errno)));
    // The child gets its own session, reads from /dev/null and appends its output to NAME.out. If
    // execve fails it leaves with 127 through _exit, which runs none of the parent's exit
    // handlers, and StartService sees it end without a lock.
    if (pid == 0) {
      ::setsid();
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int nul = ::open("/dev/null", O_RDONLY);
      if (nul >= 0) ::dup2(nul, 0);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
    return pid;
  }

  // Null when the handle stands for another kind of object, so a service handle cannot pass as a
  // manager's.
  std::shared_ptr<ScmHandle> Scm(win::Handle h) { return std::dynamic_pointer_cast<ScmHandle>(host_.handles().Get(h)); }
  // One change of a service's configuration through a handle opened with SERVICE_CHANGE_CONFIG.
  base::Status ChangeEntry(win::Handle service, const std::function<void(Json&)>& edit) {
    auto s = Svc(service);
    if (!s) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    if (!(s->access & win::SERVICE_CHANGE_CONFIG)) return base::Fail(Denied());
    Lock l(*this);
    Json t = Table();
    if (!t.contains(s->name)) return base::Fail(win::Errno(win::ERROR_SERVICE_DOES_NOT_EXIST));
    // The edit works on the loaded entry in place, and the lock is held from the load to the save.
    edit(t[s->name]);
    SaveTable(t);
    return {};
  }
  std::shared_ptr<SvcHandle> Svc(win::Handle h) { return std::dynamic_pointer_cast<SvcHandle>(host_.handles().Get(h)); }

  Host& host_;
};

}  // namespace

std::unique_ptr<win::Services> NewServices(Host& host) { return std::make_unique<StandinServices>(host); }

// Gives the entry as stored, including what ServiceConfig leaves out, such as the failure actions.
// The result is null when the host has no folder or no service of that name, whatever its ASCII
// case.
base::Json ServiceEntry(Host& host, std::string_view name) {
  if (host.folder().empty()) return nullptr;
  auto t = base::ParseJSON(ReadFile(host.folder() + "/services.json"));
  if (!t || !t->is_object()) return nullptr;
  for (auto it = t->begin(); it != t->end(); ++it) {
    if (base::EqualFoldASCII(it.key(), name)) return it.value();
  }
  return nullptr;
}

// Returns the names of the services that had to be killed; the list is empty when all stopped by
// themselves or the host uses another implementation of the services.
std::vector<std::string> ShutDownServices(Host& host) {
  auto* s = dynamic_cast<StandinServices*>(&host.services());
  return s != nullptr ? s->ShutDown() : std::vector<std::string>{};
}

}  // namespace standin
