// win::Processes of the stand-in: Windows tools are answered by the handlers of tools.h; any
// other program is a real Linux child (named by a Linux path, a Z:\ path or a Windows path whose
// file is a Linux executable), in its own process group so that a kill reaches its children
// too. Children see the Linux environment, the host folder in QUILLMOOR_HOST and the entries the
// caller added to the Windows environment.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "platform/standin/parts.h"
#include "platform/standin/shadow.h"
#include "platform/standin/tools.h"

extern char** environ;

namespace standin {

namespace {

constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;

std::string LowerBase(std::string_view p) {
  size_t s = p.find_last_of("\\/");
  return base::ToLowerASCII(s == std::string_view::npos ? p : p.substr(s + 1));
}

void Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The entries of the child's Windows environment that the process's own does not have.
std::vector<std::string> AddedEnv(Host& host, const win::ProcessSpec& spec) {
  std::vector<std::string> added;
  if (!spec.env) return added;
  auto base_env = host.system().Environ();
  for (const auto& e : *spec.env) {
    bool known = false;
    for (const auto& b : base_env) known = known || base::EqualFoldASCII(b, e);
    if (!known) added.push_back(e);
  }
  return added;
}

// The Linux environment for a child: ours, the host folder, and the caller's additions.
std::vector<std::string> ChildEnv(Host& host, const win::ProcessSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "QUILLMOOR_HOST=", 15) != 0) env.emplace_back(*e);
  }
  if (!host.folder().empty()) env.push_back("QUILLMOOR_HOST=" + host.folder());
  for (auto& e : AddedEnv(host, spec)) env.push_back(std::move(e));
  return env;
}

std::vector<char*> CPtrs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class StandinProcesses : public win::Processes {
 public:
  explicit StandinProcesses(Host& host) : host_(host) {}

  base::Status Run(const base::Context& ctx, const win::ProcessSpec& spec, win::ProcessOutput& out) override {
    out = {};
    base::Json rec = Record(spec);
    auto st = RunInner(ctx, spec, out);
    if (st) {
      rec["exitCode"] = out.exit_code;
    } else {
      rec["error"] = st.error().Text();
    }
    RecordProcess(host_, rec);
    return st;
  }

  base::Result<uint32_t> Start(const win::ProcessSpec& spec) override {
    base::Json rec = Record(spec);
    rec["detached"] = true;
    RecordProcess(host_, rec);
    if (auto c = Command(spec)) return StartDetached(c->program, *c);
    if (auto t = Tool(spec.program)) {
      win::ProcessOutput out;
      if (auto st = (*t)(host_, base::Background(), spec, out); !st) return base::Fail(st.error());
      return host_.system().ProcessId();
    }
    auto real = Resolve(spec.program);
    if (!real) return base::Fail(real.error());
    return StartDetached(*real, spec);
  }

  base::Status ShellExecute(std::string_view verb, std::string_view file, std::string_view parameters, std::string_view dir,
                            int show) override {
    base::Json rec = {{"shellExecute", std::string(verb)}, {"file", std::string(file)},
                      {"parameters", std::string(parameters)}, {"dir", std::string(dir)}, {"show", show}};
    RecordProcess(host_, rec);
    if (verb == "runas") {
      // Nobody is there to accept the consent prompt: it is declined, unless host.json says
      // "declineElevation": false (the elevated copy is then taken as started, not run).
      if (host_.description().process.declineElevation) return base::Fail(win::Errno(win::ERROR_CANCELLED));
    }
    return {};
  }

  void Override(std::string script, ScriptHandler h) {
    std::lock_guard l(mu_);
    scripts_[std::move(script)] = std::move(h);
  }
  void OverrideTool(std::string exe, ToolHandler h) {
    std::lock_guard l(mu_);
    tools_[base::ToLowerASCII(exe)] = std::move(h);
  }
  std::optional<ScriptHandler> Script(std::string_view name) {
    std::lock_guard l(mu_);
    auto it = scripts_.find(std::string(name));
    if (it != scripts_.end()) return it->second;
    return std::nullopt;
  }

 private:
  base::Json Record(const win::ProcessSpec& spec) {
    base::Json rec = {{"time", base::FormatRFC3339Nano(base::Time::NowUTC())}, {"program", spec.program},
                      {"args", spec.args}, {"creationFlags", spec.creation_flags}, {"hideWindow", spec.hide_window}};
    if (!spec.command_line.empty()) rec["commandLine"] = spec.command_line;
    // Only what the caller added: the rest is the host's own environment (proxy settings with
    // their credentials among it), which has no place in a record.
    if (spec.env) rec["envAdded"] = AddedEnv(host_, spec);
    return rec;
  }

  // The handler for a Windows tool; Linux paths and Z:\ are always real programs.
  std::optional<ToolHandler> Tool(std::string_view program) {
    if (program.empty() || program[0] == '/' || (program.size() >= 2 && (program[0] == 'Z' || program[0] == 'z') && program[1] == ':')) {
      return std::nullopt;
    }
    std::string name = LowerBase(program);
    {
      std::lock_guard l(mu_);
      if (auto it = tools_.find(name); it != tools_.end()) return it->second;
    }
    if (const ToolHandler* t = FindTool(name)) return *t;
    return std::nullopt;
  }

  // A tool whose work is a Linux process: the ProcessSpec that runs it (program and arguments,
  // the caller's environment, folder and input).
  std::optional<win::ProcessSpec> Command(const win::ProcessSpec& spec) {
    if (spec.program.empty() || spec.program[0] == '/' || (spec.program.size() >= 2 && (spec.program[0] == 'Z' || spec.program[0] == 'z') && spec.program[1] == ':')) {
      return std::nullopt;
    }
    const ToolCommand* c = FindToolCommand(LowerBase(spec.program));
    if (c == nullptr) return std::nullopt;
    std::vector<std::string> argv = (*c)(host_, spec);
    if (argv.empty()) return std::nullopt;
    win::ProcessSpec real = spec;
    real.program = argv[0];
    real.args.assign(argv.begin() + 1, argv.end());
    real.command_line.clear();
    return real;
  }

  base::Result<std::string> Resolve(std::string_view program) {
    auto m = host_.Map(program);
    if (!m) return base::Fail(win::PathError("start", program, base::WindowsCode(m.error())));
    if (!m->exists) {
      return base::Fail(win::PathError("start", program, m->parent_exists ? win::ERROR_FILE_NOT_FOUND : win::ERROR_PATH_NOT_FOUND));
    }
    if (!MakeRunnable(m->real)) return base::Fail(win::PathError("start", program, ERROR_BAD_EXE_FORMAT));
    return m->real;
  }

  base::Status RunInner(const base::Context& ctx, const win::ProcessSpec& spec, win::ProcessOutput& out) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (auto c = Command(spec)) return RunChild(ctx, c->program, *c, out);
    if (auto t = Tool(spec.program)) {
      auto st = (*t)(host_, ctx, spec, out);
      // A handler that ran into the end of its context counts as killed, as a real child would.
      if (auto e = ctx.Err()) return base::Fail(*e);
      if (spec.merge_stderr) {
        out.out += out.err;
        out.err.clear();
      }
      return st;
    }
    auto real = Resolve(spec.program);
    if (!real) return base::Fail(real.error());
    return RunChild(ctx, *real, spec, out);
  }

  base::Status RunChild(const base::Context& ctx, const std::string& real, const win::ProcessSpec& spec, win::ProcessOutput& out) {
    int in[2] = {-1, -1}, o[2] = {-1, -1}, e[2] = {-1, -1};
    auto cleanup = [&] {
      for (int* p : {in, o, e}) {
        Close(p[0]);
        Close(p[1]);
      }
    };
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0 || (!spec.merge_stderr && ::pipe2(e, O_CLOEXEC) != 0)) {
      int err = errno;
      cleanup();
      return base::Fail(win::Errno(FromErrno(err)));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, spec.merge_stderr ? o[1] : e[1], 2);
    std::string dir;
    if (!spec.dir.empty()) {
      auto m = host_.Map(spec.dir);
      if (!m || !m->exists) {
        posix_spawn_file_actions_destroy(&fa);
        cleanup();
        return base::Fail(win::PathError("start", spec.dir, win::ERROR_DIRECTORY));
      }
      dir = m->real;
      posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    std::vector<std::string> argv{real};
    for (auto& a : ToolArgs(spec)) argv.push_back(std::move(a));
    auto envs = ChildEnv(host_, spec);
    auto av = CPtrs(argv);
    auto ev = CPtrs(envs);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, real.c_str(), &fa, &attr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    Close(in[0]);
    Close(o[1]);
    Close(e[1]);
    if (rc != 0) {
      cleanup();
      return base::Fail(win::PathError("start", spec.program, rc == ENOEXEC ? ERROR_BAD_EXE_FORMAT : FromErrno(rc)));
    }

    // A watcher kills the process group when the context ends first. The child is reaped only
    // after the watcher is done, so the kill can never reach a recycled process id.
    base::Event finished;
    std::jthread watcher([&] {
      if (base::WaitAny({&ctx.Done(), &finished}) == 0) ::kill(-pid, SIGKILL);
    });

    size_t in_off = 0;
    if (spec.stdin_data.empty()) Close(in[1]);
    char buf[65536];
    while (o[0] >= 0 || e[0] >= 0) {
      pollfd fds[3];
      int n = 0;
      int io = -1, ie = -1, ii = -1;
      if (o[0] >= 0) { io = n; fds[n++] = {o[0], POLLIN, 0}; }
      if (e[0] >= 0) { ie = n; fds[n++] = {e[0], POLLIN, 0}; }
      if (in[1] >= 0) { ii = n; fds[n++] = {in[1], POLLOUT, 0}; }
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        ::kill(-pid, SIGKILL);  // the output can no longer be collected
        break;
      }
      auto drain = [&](int idx, int& fd, std::string& to) {
        if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          to.append(buf, static_cast<size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          Close(fd);
        }
      };
      drain(io, o[0], out.out);
      drain(ie, e[0], out.err);
      if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t w = ::write(in[1], spec.stdin_data.data() + in_off, spec.stdin_data.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        if (w < 0 && errno != EINTR && errno != EAGAIN) Close(in[1]);
        if (in_off >= spec.stdin_data.size()) Close(in[1]);
      }
    }
    Close(in[1]);
    siginfo_t si{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    finished.Fire();
    watcher.join();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    // A child killed at the context's end fails with the context's error; one that ended by
    // itself just before keeps its exit code.
    if (auto err = ctx.Err(); err && WIFSIGNALED(status)) return base::Fail(*err);
    out.exit_code = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status)) : 128u + static_cast<uint32_t>(WTERMSIG(status));
    return {};
  }

  // Starts a child that outlives this call and this process: a double fork, so that it is never
  // left as our zombie.
  base::Result<uint32_t> StartDetached(const std::string& real, const win::ProcessSpec& spec) {
    std::vector<std::string> argv{real};
    for (auto& a : ToolArgs(spec)) argv.push_back(std::move(a));
    auto envs = ChildEnv(host_, spec);
    auto av = CPtrs(argv);
    auto ev = CPtrs(envs);
    std::string dir;
    if (!spec.dir.empty()) {
      auto m = host_.Map(spec.dir);
      if (m && m->exists) dir = m->real;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(win::Errno(FromErrno(errno)));
    pid_t mid = ::fork();
    if (mid < 0) {
      int err = errno;
      ::close(p[0]);
      ::close(p[1]);
      return base::Fail(win::Errno(FromErrno(err)));
    }
    if (mid == 0) {
      // Only async-signal-safe calls from here on.
      ::setsid();
      pid_t child = ::fork();
      if (child == 0) {
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
          ::dup2(null, 0);
          ::dup2(null, 1);
          ::dup2(null, 2);
        }
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
        ::execve(av[0], av.data(), ev.data());
        ::_exit(127);
      }
      int32_t v = child;
      (void)!::write(p[1], &v, sizeof v);
      ::_exit(0);
    }
    ::close(p[1]);
    int32_t child = -1;
    ssize_t r = ::read(p[0], &child, sizeof child);
    ::close(p[0]);
    int status;
    while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    if (r != sizeof child || child <= 0) return base::Fail(win::PathError("start", spec.program, win::ERROR_IO_DEVICE));
    return static_cast<uint32_t>(child);
  }

  Host& host_;
  std::mutex mu_;
  std::map<std::string, ScriptHandler> scripts_;
  std::map<std::string, ToolHandler> tools_;
};

}  // namespace

bool MakeRunnable(const std::string& real) {
  if (::access(real.c_str(), X_OK) == 0) return true;
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[4] = {};
  ssize_t n = ::read(fd, magic, sizeof magic);
  struct stat st {};
  bool program = (n == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0) || (n >= 2 && magic[0] == '#' && magic[1] == '!');
  bool ok = program && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            ::fchmod(fd, (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2)) == 0;
  ::close(fd);
  return ok && ::access(real.c_str(), X_OK) == 0;
}

void OverrideScript(Host& host, std::string name, ScriptHandler h) {
  if (auto* p = dynamic_cast<StandinProcesses*>(&host.processes())) p->Override(std::move(name), std::move(h));
}

void OverrideTool(Host& host, std::string exe_name, ToolHandler h) {
  if (auto* p = dynamic_cast<StandinProcesses*>(&host.processes())) p->OverrideTool(std::move(exe_name), std::move(h));
}

std::optional<ScriptHandler> HostScript(Host& host, std::string_view name) {
  if (auto* p = dynamic_cast<StandinProcesses*>(&host.processes())) return p->Script(name);
  return std::nullopt;
}

void RecordProcess(Host& host, const base::Json& record) {
  if (host.folder().empty()) return;
  std::string line = base::DumpJSON(record) + "\n";
  int fd = ::open((host.folder() + "/processes.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// The programs come with the shadow copies they create, so the snapshot devices and their
// copy-on-write are set up here, once per host.
std::unique_ptr<win::Processes> NewProcesses(Host& host) {
  AttachShadows(host);
  return std::make_unique<StandinProcesses>(host);
}

}  // namespace standin
