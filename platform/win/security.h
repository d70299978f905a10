// win::Security: process tokens, elevation and privileges, security descriptors from SDDL
// applied to files and folders, and the system's trusted root certificates.
//
// A security descriptor crosses the seam as a plain record (owner and group as SID texts, the
// DACL as its list of ACEs) rather than Windows' opaque self-relative block; the Windows side
// converts with ConvertStringSecurityDescriptorToSecurityDescriptorW and reads it back.
//
// Thread safety: all calls may be made from several tasks at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/win/types.h"

namespace win {

// OpenProcessToken access.
inline constexpr uint32_t TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr uint32_t TOKEN_QUERY = 0x0008;
// TOKEN_PRIVILEGES attributes.
inline constexpr uint32_t SE_PRIVILEGE_ENABLED = 0x00000002;

// Privilege names.
inline constexpr std::string_view SE_BACKUP_NAME = "SeBackupPrivilege";
inline constexpr std::string_view SE_RESTORE_NAME = "SeRestorePrivilege";
inline constexpr std::string_view SE_TAKE_OWNERSHIP_NAME = "SeTakeOwnershipPrivilege";
inline constexpr std::string_view SE_SHUTDOWN_NAME = "SeShutdownPrivilege";

// SetNamedSecurityInfoW object types and SECURITY_INFORMATION bits.
inline constexpr uint32_t SE_FILE_OBJECT = 1;
inline constexpr uint32_t OWNER_SECURITY_INFORMATION = 0x00000001;
inline constexpr uint32_t GROUP_SECURITY_INFORMATION = 0x00000002;
inline constexpr uint32_t DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr uint32_t PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;
inline constexpr uint32_t UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;

// ACE types and flags, access masks.
inline constexpr uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr uint8_t ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr uint8_t OBJECT_INHERIT_ACE = 0x01;
inline constexpr uint8_t CONTAINER_INHERIT_ACE = 0x02;
inline constexpr uint8_t INHERIT_ONLY_ACE = 0x08;
inline constexpr uint32_t FILE_ALL_ACCESS = 0x001F01FF;
inline constexpr uint32_t FILE_GENERIC_READ = 0x00120089;
inline constexpr uint32_t FILE_GENERIC_WRITE = 0x00120116;
inline constexpr uint32_t FILE_GENERIC_EXECUTE = 0x001200A0;
inline constexpr uint32_t GENERIC_ALL_ACCESS = 0x10000000;  // GENERIC_ALL

// Security descriptor control bits.
inline constexpr uint16_t SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr uint16_t SE_DACL_PROTECTED = 0x1000;

// Well-known SIDs.
inline constexpr std::string_view SID_LOCAL_SYSTEM = "S-1-5-18";
inline constexpr std::string_view SID_ADMINISTRATORS = "S-1-5-32-544";
inline constexpr std::string_view SID_USERS = "S-1-5-32-545";
inline constexpr std::string_view SID_EVERYONE = "S-1-1-0";
inline constexpr std::string_view SID_AUTHENTICATED_USERS = "S-1-5-11";

inline constexpr uint32_t ERROR_INVALID_OWNER = 1307;
inline constexpr uint32_t ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr uint32_t ERROR_INVALID_ACL = 1336;
inline constexpr uint32_t ERROR_INVALID_SID = 1337;
inline constexpr uint32_t ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr uint32_t ERROR_OBJECT_NOT_FOUND = 4312;

struct Ace {
  uint8_t type = ACCESS_ALLOWED_ACE_TYPE;
  uint8_t flags = 0;  // *_INHERIT_ACE
  uint32_t mask = 0;
  std::string sid;    // "S-1-5-18"
};

struct Acl {
  std::vector<Ace> aces;
};

struct SecurityDescriptor {
  std::string owner;        // empty when absent
  std::string group;        // empty when absent
  uint16_t control = 0;     // SE_DACL_*
  std::optional<Acl> dacl;  // absent: no DACL at all (not the same as an empty one)
};

class Security {
 public:
  virtual ~Security() = default;

  // OpenProcessToken(GetCurrentProcess(), access).
  virtual base::Result<Handle> OpenProcessToken(uint32_t access) = 0;
  // CloseHandle of a token.
  virtual base::Status CloseToken(Handle token) = 0;
  // GetTokenInformation(TokenElevation).
  virtual base::Result<bool> TokenIsElevated(Handle token) = 0;
  // LookupPrivilegeValueW(NULL, name): the privilege's LUID.
  virtual base::Result<uint64_t> LookupPrivilegeValue(std::string_view name) = 0;
  // AdjustTokenPrivileges with one privilege (DisableAllPrivileges FALSE). On success the value
  // is the thread's last error right after the call: 0, or ERROR_NOT_ALL_ASSIGNED when the
  // token does not hold the privilege.
  virtual base::Result<uint32_t> AdjustTokenPrivileges(Handle token, uint64_t luid, uint32_t attributes) = 0;

  // ConvertStringSecurityDescriptorToSecurityDescriptorW (SDDL_REVISION_1).
  virtual base::Result<SecurityDescriptor> ConvertStringSecurityDescriptor(std::string_view sddl) = 0;
  // SetNamedSecurityInfoW: `owner` and `dacl` are used when `info` names them (an empty owner
  // text and a null dacl stand for NULL).
  virtual base::Status SetNamedSecurityInfo(std::string_view path, uint32_t object_type, uint32_t info,
                                            std::string_view owner, const Acl* dacl) = 0;

  // The root certificates Windows trusts for server authentication, each as its DER encoding:
  // CertOpenSystemStoreW(0, "ROOT") walked with CertEnumCertificatesInStore, keeping the X.509
  // ones whose enhanced key usage (extension or property, CertGetEnhancedKeyUsage) allows server
  // authentication. The stand-in has none of its own: its programs trust what OpenSSL trusts on
  // the machine.
  virtual base::Result<std::vector<std::string>> SystemRootCertificates() = 0;
};

// Owns a token and closes it on every way out.
class TokenHandle {
 public:
  TokenHandle(Security* sec, Handle h) : sec_(sec), h_(h) {}
  TokenHandle(const TokenHandle&) = delete;
  TokenHandle& operator=(const TokenHandle&) = delete;
  ~TokenHandle() {
    if (h_ != kInvalidHandle) base::Ignore(sec_->CloseToken(h_));  // a failed close leaves nothing to do
  }
  Handle get() const { return h_; }

 private:
  Security* sec_;
  Handle h_;
};

}  // namespace win
