// win::Pipes on Win32: named pipes with a security descriptor from SDDL, and the identity of the
// client (impersonation and token queries) and of the server.
#include "platform/win32/win32.h"

#include <sddl.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace win32 {
namespace {

base::Status Ok(BOOL ok) {
  if (!ok) return base::Fail(LastError());
  return {};
}

// Waits for an overlapped request that went pending until it completes or ctx ends; then the
// request is cancelled (CancelIoEx) and waited for, so that neither the OVERLAPPED nor the handle
// is used after the return. The canceller runs on a task of its own because the waiting thread
// is the one in GetOverlappedResult. False with the request's error (ERROR_OPERATION_ABORTED when
// cancelled) in `err`.
bool Complete(const base::Context& ctx, HANDLE h, OVERLAPPED& ov, DWORD& done, DWORD& err) {
  base::Event finished;
  std::thread canceller([&] {
    if (base::WaitAny({&ctx.Done(), &finished}) == 0) ::CancelIoEx(h, &ov);
  });
  BOOL ok = ::GetOverlappedResult(h, &ov, &done, TRUE);
  err = ok ? ERROR_SUCCESS : ::GetLastError();
  finished.Fire();
  canceller.join();
  return ok != FALSE;
}

class Win32Pipes : public win::Pipes {
 public:
  base::Result<win::Handle> CreateNamedPipe(std::string_view name, uint32_t open_mode, uint32_t pipe_mode,
                                            uint32_t max_instances, uint32_t out_buffer, uint32_t in_buffer,
                                            uint32_t default_timeout_ms, std::string_view sddl) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!sddl.empty() &&
        !::ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      return base::Fail(LastError());
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE h = ::CreateNamedPipeW(Wide(name).c_str(), open_mode, pipe_mode, max_instances, out_buffer, in_buffer,
                                  default_timeout_ms, sd != nullptr ? &sa : nullptr);
    DWORD err = ::GetLastError();
    if (sd != nullptr) ::LocalFree(sd);
    if (h == INVALID_HANDLE_VALUE) return base::Fail(CodeError(err));
    return FromHandle(h);
  }

  base::Status ConnectNamedPipe(const base::Context& ctx, win::Handle pipe) override {
    OwnedHandle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ev.valid()) return base::Fail(LastError());
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    // A synchronous instance returns here only when a client has connected.
    if (::ConnectNamedPipe(ToHandle(pipe), &ov)) return {};
    DWORD err = ::GetLastError();
    if (err != ERROR_IO_PENDING) return base::Fail(CodeError(err));
    DWORD done = 0;
    if (!Complete(ctx, ToHandle(pipe), ov, done, err)) return base::Fail(CodeError(err));
    return {};
  }

  base::Result<size_t> ReadFile(const base::Context& ctx, win::Handle pipe, std::span<std::byte> buf) override {
    OwnedHandle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ev.valid()) return base::Fail(LastError());
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    DWORD done = 0;
    DWORD len = static_cast<DWORD>(std::min<size_t>(buf.size(), 0x7fffffff));
    if (::ReadFile(ToHandle(pipe), buf.data(), len, &done, &ov)) return size_t{done};
    DWORD err = ::GetLastError();
    if (err != ERROR_IO_PENDING) return base::Fail(CodeError(err));
    if (!Complete(ctx, ToHandle(pipe), ov, done, err)) return base::Fail(CodeError(err));
    return size_t{done};
  }

  base::Status SetNamedPipeHandleState(win::Handle pipe, uint32_t read_mode) override {
    DWORD mode = read_mode;
    return Ok(::SetNamedPipeHandleState(ToHandle(pipe), &mode, nullptr, nullptr));
  }

  base::Status DisconnectNamedPipe(win::Handle pipe) override { return Ok(::DisconnectNamedPipe(ToHandle(pipe))); }

  base::Status WaitNamedPipe(std::string_view name, uint32_t timeout_ms) override {
    // 0 would be NMPWAIT_USE_DEFAULT_WAIT (the server's default time-out): at least 1 ms.
    return Ok(::WaitNamedPipeW(Wide(name).c_str(), std::max<uint32_t>(timeout_ms, 1)));
  }

  base::Result<uint32_t> GetNamedPipeServerProcessId(win::Handle pipe) override {
    ULONG pid = 0;
    if (!::GetNamedPipeServerProcessId(ToHandle(pipe), &pid)) return base::Fail(LastError());
    return static_cast<uint32_t>(pid);
  }

  base::Status ImpersonateNamedPipeClient(win::Handle pipe) override {
    return Ok(::ImpersonateNamedPipeClient(ToHandle(pipe)));
  }

  base::Status RevertToSelf() override { return Ok(::RevertToSelf()); }

  base::Result<win::Handle> OpenThreadToken() override {
    HANDLE t = nullptr;
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &t)) return base::Fail(LastError());
    return FromHandle(t);
  }

  base::Result<std::string> GetTokenUserSid(win::Handle token) override {
    DWORD n = 0;
    ::GetTokenInformation(ToHandle(token), TokenUser, nullptr, 0, &n);
    if (n == 0) return base::Fail(LastError());
    std::vector<std::byte> buf(n);
    if (!::GetTokenInformation(ToHandle(token), TokenUser, buf.data(), n, &n)) return base::Fail(LastError());
    wchar_t* s = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &s)) {
      return base::Fail(LastError());
    }
    std::string out = Narrow(s);
    ::LocalFree(s);
    return out;
  }

  base::Result<win::Account> LookupAccountSid(std::string_view sid) override {
    PSID p = nullptr;
    if (!::ConvertStringSidToSidW(Wide(sid).c_str(), &p)) return base::Fail(LastError());
    std::vector<wchar_t> name(256), domain(256);
    for (;;) {
      DWORD nn = static_cast<DWORD>(name.size()), dn = static_cast<DWORD>(domain.size());
      SID_NAME_USE use;
      if (::LookupAccountSidW(nullptr, p, name.data(), &nn, domain.data(), &dn, &use)) {
        ::LocalFree(p);
        return win::Account{NarrowZ(domain.data(), domain.size()), NarrowZ(name.data(), name.size())};
      }
      DWORD err = ::GetLastError();
      if (err != ERROR_INSUFFICIENT_BUFFER) {
        ::LocalFree(p);
        return base::Fail(CodeError(err));
      }
      name.resize(std::max<size_t>(nn, name.size()) + 1);
      domain.resize(std::max<size_t>(dn, domain.size()) + 1);
    }
  }

  base::Result<bool> CheckTokenMembership(win::Handle token, uint32_t well_known_sid) override {
    std::byte sid[SECURITY_MAX_SID_SIZE];
    DWORD n = sizeof sid;
    if (!::CreateWellKnownSid(static_cast<WELL_KNOWN_SID_TYPE>(well_known_sid), nullptr, sid, &n)) {
      return base::Fail(LastError());
    }
    BOOL member = FALSE;
    if (!::CheckTokenMembership(ToHandle(token), sid, &member)) return base::Fail(LastError());
    return member != FALSE;
  }

  base::Status CloseToken(win::Handle token) override { return Ok(::CloseHandle(ToHandle(token))); }
};

}  // namespace

std::unique_ptr<win::Pipes> NewPipes() { return std::make_unique<Win32Pipes>(); }

}  // namespace win32
