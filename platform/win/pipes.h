// win::Pipes: named pipes and who is at the other end. A pipe instance is a handle of the host's
// win::Files as well: ReadAt and WriteAt (the offset is ignored; a pipe has none),
// FlushFileBuffers and CloseHandle work on it. Clients open "\\\\.\\pipe\\NAME" with
// Files::CreateFile; with no instance waiting for a client that fails at once with
// ERROR_PIPE_BUSY (ERROR_FILE_NOT_FOUND when the name is not served at all).
//
// As on Windows, closing a handle does not end a call that waits on it: a wait that must end
// with a context is made on a handle opened with FILE_FLAG_OVERLAPPED and is cancelled
// (CancelIoEx) when the context ends. A client's handle reads in byte mode (a message longer than
// the buffer is cut, the rest comes with the next read) until SetNamedPipeHandleState sets
// message mode (such a read fails with ERROR_MORE_DATA and the rest stays readable).
//
// Identity calls follow Windows: impersonation is per thread (ImpersonateNamedPipeClient, then
// OpenThreadToken on the same thread, then RevertToSelf).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/win/types.h"

namespace win {

// CreateNamedPipeW open modes and pipe modes
inline constexpr uint32_t PIPE_ACCESS_DUPLEX = 0x3;
inline constexpr uint32_t FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
inline constexpr uint32_t PIPE_TYPE_MESSAGE = 0x4;
inline constexpr uint32_t PIPE_READMODE_MESSAGE = 0x2;
inline constexpr uint32_t PIPE_WAIT = 0x0;
inline constexpr uint32_t PIPE_REJECT_REMOTE_CLIENTS = 0x8;
inline constexpr uint32_t PIPE_UNLIMITED_INSTANCES = 255;
// CreateFileW flags of a pipe client
inline constexpr uint32_t FILE_WRITE_DATA = 0x0002;
inline constexpr uint32_t SECURITY_SQOS_PRESENT = 0x00100000;
inline constexpr uint32_t SECURITY_IDENTIFICATION = 0x00010000;
// ConnectNamedPipe: the client connected between creation and the wait
inline constexpr uint32_t ERROR_PIPE_CONNECTED = 535;
// Well-known SIDs (WELL_KNOWN_SID_TYPE)
inline constexpr uint32_t WinBuiltinAdministratorsSid = 26;

// The account behind a SID (LookupAccountSidW).
struct Account {
  std::string domain;
  std::string name;
};

class Pipes {
 public:
  virtual ~Pipes() = default;

  // CreateNamedPipeW with the security descriptor made from `sddl`
  // (ConvertStringSecurityDescriptorToSecurityDescriptorW; a 24-byte SECURITY_ATTRIBUTES without
  // inheritance).
  virtual base::Result<Handle> CreateNamedPipe(std::string_view name, uint32_t open_mode, uint32_t pipe_mode,
                                               uint32_t max_instances, uint32_t out_buffer, uint32_t in_buffer,
                                               uint32_t default_timeout_ms, std::string_view sddl) = 0;
  // ConnectNamedPipe: waits until a client connects or ctx ends. ERROR_PIPE_CONNECTED when one
  // already has. When ctx ends first the wait is cancelled (CancelIoEx) and the call returns
  // ERROR_OPERATION_ABORTED once the cancelled request has completed, so nothing touches the
  // handle after the return. REQUIRES: an instance made with FILE_FLAG_OVERLAPPED when ctx can
  // end (on a synchronous handle the wait ends only with a client).
  virtual base::Status ConnectNamedPipe(const base::Context& ctx, Handle pipe) = 0;
  // ReadFile on a pipe handle made with FILE_FLAG_OVERLAPPED, waiting at most until ctx ends:
  // then the read is cancelled and fails with ERROR_OPERATION_ABORTED after it has completed.
  // Read modes as Files::ReadAt (ERROR_MORE_DATA in message mode).
  virtual base::Result<size_t> ReadFile(const base::Context& ctx, Handle pipe, std::span<std::byte> buf) = 0;
  // SetNamedPipeHandleState with a read mode (PIPE_READMODE_MESSAGE or 0 for bytes); a client's
  // handle needs FILE_WRITE_ATTRIBUTES (or GENERIC_WRITE) access for it.
  virtual base::Status SetNamedPipeHandleState(Handle pipe, uint32_t read_mode) = 0;
  // DisconnectNamedPipe.
  virtual base::Status DisconnectNamedPipe(Handle pipe) = 0;
  // WaitNamedPipeW: waits until an instance of the pipe `name` ("\\\\.\\pipe\\NAME") waits for a
  // client, at most `timeout_ms`; ERROR_SEM_TIMEOUT when none did in time, ERROR_FILE_NOT_FOUND
  // when the name is not served. A client whose open failed with ERROR_PIPE_BUSY waits here and
  // opens again (another client may take the instance first).
  virtual base::Status WaitNamedPipe(std::string_view name, uint32_t timeout_ms) = 0;
  // GetNamedPipeServerProcessId, on a client's handle.
  virtual base::Result<uint32_t> GetNamedPipeServerProcessId(Handle pipe) = 0;

  // ImpersonateNamedPipeClient: the calling thread takes on the client's identity.
  virtual base::Status ImpersonateNamedPipeClient(Handle pipe) = 0;
  // RevertToSelf.
  virtual base::Status RevertToSelf() = 0;
  // OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, open as self). Close it with CloseToken.
  virtual base::Result<Handle> OpenThreadToken() = 0;
  // GetTokenInformation(TokenUser): the user's SID in its text form ("S-1-5-21-…").
  virtual base::Result<std::string> GetTokenUserSid(Handle token) = 0;
  // LookupAccountSidW of a SID in text form.
  virtual base::Result<Account> LookupAccountSid(std::string_view sid) = 0;
  // CreateWellKnownSid + CheckTokenMembership.
  virtual base::Result<bool> CheckTokenMembership(Handle token, uint32_t well_known_sid) = 0;
  // CloseHandle of a token.
  virtual base::Status CloseToken(Handle token) = 0;
};

// Forwards every call to another Pipes; a test derives from it and overrides the calls it slows
// down or watches.
class ForwardingPipes : public Pipes {
 public:
  explicit ForwardingPipes(Pipes& target) : p_(target) {}
  base::Result<Handle> CreateNamedPipe(std::string_view n, uint32_t om, uint32_t pm, uint32_t mi, uint32_t ob,
                                       uint32_t ib, uint32_t t, std::string_view sddl) override {
    return p_.CreateNamedPipe(n, om, pm, mi, ob, ib, t, sddl);
  }
  base::Status ConnectNamedPipe(const base::Context& ctx, Handle h) override { return p_.ConnectNamedPipe(ctx, h); }
  base::Result<size_t> ReadFile(const base::Context& ctx, Handle h, std::span<std::byte> b) override {
    return p_.ReadFile(ctx, h, b);
  }
  base::Status SetNamedPipeHandleState(Handle h, uint32_t m) override { return p_.SetNamedPipeHandleState(h, m); }
  base::Status DisconnectNamedPipe(Handle h) override { return p_.DisconnectNamedPipe(h); }
  base::Status WaitNamedPipe(std::string_view n, uint32_t t) override { return p_.WaitNamedPipe(n, t); }
  base::Result<uint32_t> GetNamedPipeServerProcessId(Handle h) override { return p_.GetNamedPipeServerProcessId(h); }
  base::Status ImpersonateNamedPipeClient(Handle h) override { return p_.ImpersonateNamedPipeClient(h); }
  base::Status RevertToSelf() override { return p_.RevertToSelf(); }
  base::Result<Handle> OpenThreadToken() override { return p_.OpenThreadToken(); }
  base::Result<std::string> GetTokenUserSid(Handle t) override { return p_.GetTokenUserSid(t); }
  base::Result<Account> LookupAccountSid(std::string_view sid) override { return p_.LookupAccountSid(sid); }
  base::Result<bool> CheckTokenMembership(Handle t, uint32_t s) override { return p_.CheckTokenMembership(t, s); }
  base::Status CloseToken(Handle t) override { return p_.CloseToken(t); }

 private:
  Pipes& p_;
};

}  // namespace win
