// win::Processes on Win32. A child runs in a job object of its own that kills it and everything it
// started when the job is closed or the context ends; it inherits only its own pipe ends (a handle
// list), so concurrent children never hold each other's pipes open.
#include "platform/win32/win32.h"

#include <objbase.h>
#include <shellapi.h>

#undef ShellExecute

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace win32 {
namespace {

// One argument quoted for CommandLineToArgvW: backslashes are literal except before a quote.
void AppendArg(std::wstring& cmd, std::wstring_view a) {
  if (!cmd.empty()) cmd += L' ';
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    cmd += a;
    return;
  }
  cmd += L'"';
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') cmd.append(slashes * 2 + 1, L'\\');
    else cmd.append(slashes, L'\\');
    slashes = 0;
    cmd += c;
  }
  cmd.append(slashes * 2, L'\\');
  cmd += L'"';
}

std::wstring CommandLine(const win::ProcessSpec& spec) {
  if (!spec.command_line.empty()) return Wide(spec.command_line);
  std::wstring cmd;
  AppendArg(cmd, Wide(spec.program));
  for (const auto& a : spec.args) AppendArg(cmd, Wide(a));
  return cmd;
}

// "NAME=value\0…\0\0" in UTF-16.
std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring b;
  for (const auto& e : env) {
    b += Wide(e);
    b += L'\0';
  }
  if (env.empty()) b += L'\0';
  b += L'\0';
  return b;
}

struct Pipe {
  OwnedHandle read, write;
};

// A pipe whose `child_end` (0 read, 1 write) is inheritable.
base::Result<Pipe> MakePipe(int child_end) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return base::Fail(LastError());
  Pipe p{OwnedHandle(r), OwnedHandle(w)};
  HANDLE ours = child_end == 0 ? w : r;
  ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  return p;
}

void ReadAll(HANDLE h, std::string& out) {
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
}

struct Child {
  OwnedHandle process;
  OwnedHandle job;
  uint32_t pid = 0;
};

// Starts the child suspended, puts it in a kill-on-close job (when `job`) and lets it run. It
// inherits only the standard handles given (none when all are null).
base::Result<Child> Spawn(const win::ProcessSpec& spec, bool job, HANDLE in, HANDLE out, HANDLE err) {
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err}) {
    if (h != nullptr && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  std::vector<std::byte> attrs;
  if (!inherit.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrs.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
    if (!::InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) return base::Fail(LastError());
    if (!::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(si.lpAttributeList);
      return base::Fail(LastError());
    }
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
  }
  if (spec.hide_window) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  std::wstring program = Wide(spec.program);
  std::wstring cmd = CommandLine(spec);
  std::wstring dir = Wide(spec.dir);
  std::wstring env;
  if (spec.env) env = EnvironmentBlock(*spec.env);
  DWORD flags = spec.creation_flags | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                (si.lpAttributeList ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE, flags,
                             spec.env ? env.data() : nullptr, spec.dir.empty() ? nullptr : dir.c_str(),
                             &si.StartupInfo, &pi);
  DWORD create_err = ::GetLastError();
  if (si.lpAttributeList) ::DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return base::Fail(win::PathError("start", spec.program, create_err));
  Child c;
  c.process.reset(pi.hProcess);
  OwnedHandle thread(pi.hThread);
  c.pid = pi.dwProcessId;
  if (job) c.job.reset(::CreateJobObjectW(nullptr, nullptr));
  if (c.job.valid()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION li{};
    li.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(c.job.get(), JobObjectExtendedLimitInformation, &li, sizeof li) ||
        !::AssignProcessToJobObject(c.job.get(), c.process.get())) {
      c.job.reset();  // the child is still killed through its process handle
    }
  }
  ::ResumeThread(thread.get());
  return c;
}

void Kill(Child& c) {
  if (c.job.valid()) ::TerminateJobObject(c.job.get(), 1);
  ::TerminateProcess(c.process.get(), 1);
}

class Win32Processes : public win::Processes {
 public:
  base::Status Run(const base::Context& ctx, const win::ProcessSpec& spec, win::ProcessOutput& out) override {
    out = {};
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto in = MakePipe(0);
    if (!in) return base::Fail(in.error());
    auto so = MakePipe(1);
    if (!so) return base::Fail(so.error());
    std::optional<Pipe> se;
    if (!spec.merge_stderr) {
      auto p = MakePipe(1);
      if (!p) return base::Fail(p.error());
      se = std::move(*p);
    }
    auto child = Spawn(spec, true, in->read.get(), so->write.get(), se ? se->write.get() : so->write.get());
    // Only the child holds its ends now: the pipes end when it (and what it started) does.
    in->read.reset();
    so->write.reset();
    if (se) se->write.reset();
    if (!child) return base::Fail(child.error());

    // A context that ends kills the child; the wait below then returns. The callback hangs off a
    // context of this call only, so it goes away with the call even when `ctx` lives on.
    auto stop = std::make_shared<OwnedHandle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop->valid()) return base::Fail(LastError());
    base::Context run = base::WithCancel(ctx);
    run.OnDone([stop] { ::SetEvent(stop->get()); });
    bool killed = false;
    DWORD wait_err = ERROR_SUCCESS;
    {
      std::jthread reader_out([&] { ReadAll(so->read.get(), out.out); });
      std::jthread reader_err([&] {
        if (se) ReadAll(se->read.get(), out.err);
      });
      std::jthread writer([&, w = std::move(in->write)]() mutable {
        std::string_view d = spec.stdin_data;
        while (!d.empty()) {
          DWORD n = 0;
          if (!::WriteFile(w.get(), d.data(), static_cast<DWORD>(std::min<size_t>(d.size(), 1 << 20)), &n, nullptr)) break;
          d.remove_prefix(n);
        }
      });
      HANDLE waits[] = {child->process.get(), stop->get()};
      DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0) {
        killed = true;
        if (r != WAIT_OBJECT_0 + 1) wait_err = ::GetLastError();
        Kill(*child);
        ::WaitForSingleObject(child->process.get(), INFINITE);
      }
      // Whatever the child left running ends with its job, so the pipes close.
      if (child->job.valid()) ::TerminateJobObject(child->job.get(), 1);
    }
    if (wait_err != ERROR_SUCCESS) return base::Fail(CodeError(wait_err));
    if (killed) return base::Fail(ctx.Err().value_or(base::kCanceled));
    DWORD code = 0;
    if (!::GetExitCodeProcess(child->process.get(), &code)) return base::Fail(LastError());
    out.exit_code = code;
    return {};
  }

  base::Result<uint32_t> Start(const win::ProcessSpec& spec) override {
    // A detached helper outlives us: no job, no pipes.
    auto child = Spawn(spec, false, nullptr, nullptr, nullptr);
    if (!child) return base::Fail(child.error());
    return child->pid;
  }

  base::Status ShellExecute(std::string_view verb, std::string_view file, std::string_view parameters,
                            std::string_view dir, int show) override {
    HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    std::wstring v = Wide(verb), f = Wide(file), p = Wide(parameters), d = Wide(dir);
    ::SetLastError(ERROR_SUCCESS);
    auto r = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, v.empty() ? nullptr : v.c_str(), f.c_str(),
                                                       p.empty() ? nullptr : p.c_str(),
                                                       d.empty() ? nullptr : d.c_str(), show));
    DWORD err = ::GetLastError();
    if (SUCCEEDED(co)) ::CoUninitialize();
    if (r > 32) return {};
    // The shell's own result numbers below 32 are Windows error numbers where they overlap
    // (SE_ERR_FNF is ERROR_FILE_NOT_FOUND); the thread's error is the more precise one.
    return base::Fail(CodeError(err != ERROR_SUCCESS ? err : (r == 0 ? ERROR_NOT_ENOUGH_MEMORY : static_cast<DWORD>(r))));
  }
};

}  // namespace

std::unique_ptr<win::Processes> NewProcesses() { return std::make_unique<Win32Processes>(); }

}  // namespace win32
