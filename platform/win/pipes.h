// win::Pipes: named pipes and who is at the other end. A pipe instance is a handle of the host's
// win::Files as well: ReadAt and WriteAt (the offset is ignored; a pipe has none),
// FlushFileBuffers and CloseHandle work on it. Clients open "\\\\.\\pipe\\NAME" with
// Files::CreateFile.
//
// Identity calls follow Windows: impersonation is per thread (ImpersonateNamedPipeClient, then
// OpenThreadToken on the same thread, then RevertToSelf).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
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
  // ConnectNamedPipe, blocking until a client connects. ERROR_PIPE_CONNECTED when it already has.
  virtual base::Status ConnectNamedPipe(Handle pipe) = 0;
  // DisconnectNamedPipe.
  virtual base::Status DisconnectNamedPipe(Handle pipe) = 0;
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

}  // namespace win
