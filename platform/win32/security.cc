// win::Security on Win32: the process token, privileges, security descriptors from SDDL read
// into the seam's record and written back as owner SID and DACL, and the ROOT certificate store.
#include "platform/win32/win32.h"

#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>

#undef SetNamedSecurityInfo

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "base/scope.h"

namespace win32 {
namespace {

std::string SidText(PSID sid) {
  wchar_t* s = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &s)) return {};
  std::string out = Narrow(s);
  ::LocalFree(s);
  return out;
}

// A SID from its text, freed with LocalFree.
struct SidFromText {
  PSID sid = nullptr;
  SidFromText() = default;
  SidFromText(const SidFromText&) = delete;
  SidFromText& operator=(const SidFromText&) = delete;
  ~SidFromText() {
    if (sid != nullptr) ::LocalFree(sid);
  }
};

// Whether Windows trusts a root for server authentication: an enhanced key usage that lists
// purposes without it (or none at all) rules it out; no usage anywhere means every purpose.
bool ForServerAuth(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!::CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) return false;
  std::vector<BYTE> buf(std::max<DWORD>(size, sizeof(CERT_ENHKEY_USAGE)));
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.data());
  size = static_cast<DWORD>(buf.size());
  ::SetLastError(ERROR_SUCCESS);
  if (!::CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) return static_cast<HRESULT>(::GetLastError()) == CRYPT_E_NOT_FOUND;
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_SERVER_AUTH) return true;
  }
  return false;
}

class Win32Security : public win::Security {
 public:
  base::Result<win::Handle> OpenProcessToken(uint32_t access) override {
    HANDLE t = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), access, &t)) return base::Fail(LastError());
    return FromHandle(t);
  }

  base::Status CloseToken(win::Handle token) override {
    if (!::CloseHandle(ToHandle(token))) return base::Fail(LastError());
    return {};
  }

  base::Result<bool> TokenIsElevated(win::Handle token) override {
    TOKEN_ELEVATION e{};
    DWORD n = 0;
    if (!::GetTokenInformation(ToHandle(token), TokenElevation, &e, sizeof e, &n)) return base::Fail(LastError());
    return e.TokenIsElevated != 0;
  }

  base::Result<uint64_t> LookupPrivilegeValue(std::string_view name) override {
    LUID luid{};
    if (!::LookupPrivilegeValueW(nullptr, Wide(name).c_str(), &luid)) return base::Fail(LastError());
    return (uint64_t{static_cast<uint32_t>(luid.HighPart)} << 32) | luid.LowPart;
  }

  base::Result<uint32_t> AdjustTokenPrivileges(win::Handle token, uint64_t luid, uint32_t attributes) override {
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Luid.LowPart = static_cast<DWORD>(luid);
    tp.Privileges[0].Luid.HighPart = static_cast<LONG>(luid >> 32);
    tp.Privileges[0].Attributes = attributes;
    if (!::AdjustTokenPrivileges(ToHandle(token), FALSE, &tp, sizeof tp, nullptr, nullptr)) {
      return base::Fail(LastError());
    }
    return static_cast<uint32_t>(::GetLastError());  // ERROR_SUCCESS or ERROR_NOT_ALL_ASSIGNED
  }

  base::Result<win::SecurityDescriptor> ConvertStringSecurityDescriptor(std::string_view sddl) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      return base::Fail(LastError());
    }
    base::ScopeExit freeSD([sd] { ::LocalFree(sd); });

    win::SecurityDescriptor out;
    PSID owner = nullptr, group = nullptr;
    BOOL defaulted = FALSE;
    if (::GetSecurityDescriptorOwner(sd, &owner, &defaulted)) out.owner = SidText(owner);
    if (::GetSecurityDescriptorGroup(sd, &group, &defaulted)) out.group = SidText(group);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (::GetSecurityDescriptorControl(sd, &control, &revision)) out.control = control;
    BOOL present = FALSE;
    PACL acl = nullptr;
    if (!::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted)) return base::Fail(LastError());
    if (present && acl != nullptr) {
      win::Acl dacl;
      for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* p = nullptr;
        if (!::GetAce(acl, i, &p)) return base::Fail(LastError());
        auto* h = static_cast<ACE_HEADER*>(p);
        win::Ace ace;
        ace.type = h->AceType;
        ace.flags = h->AceFlags;
        // Allowed and denied ACEs share one layout: header, mask, SID.
        if (h->AceType == ACCESS_ALLOWED_ACE_TYPE || h->AceType == ACCESS_DENIED_ACE_TYPE) {
          auto* a = static_cast<ACCESS_ALLOWED_ACE*>(p);
          ace.mask = a->Mask;
          ace.sid = SidText(&a->SidStart);
        }
        dacl.aces.push_back(std::move(ace));
      }
      out.dacl = std::move(dacl);
    }
    return out;
  }

  base::Status SetNamedSecurityInfo(std::string_view path, uint32_t object_type, uint32_t info, std::string_view owner,
                                    const win::Acl* dacl) override {
    SidFromText owner_sid;
    if (!owner.empty() && !::ConvertStringSidToSidW(Wide(owner).c_str(), &owner_sid.sid)) {
      return base::Fail(LastError());
    }
    std::vector<std::unique_ptr<SidFromText>> sids;
    std::vector<std::byte> acl_buf;
    PACL acl = nullptr;
    if (dacl != nullptr) {
      DWORD size = sizeof(ACL);
      for (const win::Ace& a : dacl->aces) {
        sids.push_back(std::make_unique<SidFromText>());
        if (!::ConvertStringSidToSidW(Wide(a.sid).c_str(), &sids.back()->sid)) return base::Fail(LastError());
        size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sids.back()->sid);
      }
      size = (size + 3) & ~DWORD{3};
      acl_buf.resize(size);
      acl = reinterpret_cast<PACL>(acl_buf.data());
      if (!::InitializeAcl(acl, size, ACL_REVISION)) return base::Fail(LastError());
      for (size_t i = 0; i < dacl->aces.size(); ++i) {
        const win::Ace& a = dacl->aces[i];
        BOOL ok = FALSE;
        if (a.type == ACCESS_ALLOWED_ACE_TYPE) {
          ok = ::AddAccessAllowedAceEx(acl, ACL_REVISION, a.flags, a.mask, sids[i]->sid);
        } else if (a.type == ACCESS_DENIED_ACE_TYPE) {
          ok = ::AddAccessDeniedAceEx(acl, ACL_REVISION, a.flags, a.mask, sids[i]->sid);
        } else {
          return base::Fail(CodeError(ERROR_INVALID_ACL));
        }
        if (!ok) return base::Fail(LastError());
      }
    }
    std::wstring w = Wide(path);
    DWORD s = ::SetNamedSecurityInfoW(w.data(), static_cast<SE_OBJECT_TYPE>(object_type), info, owner_sid.sid,
                                      nullptr, acl, nullptr);
    if (s != ERROR_SUCCESS) return base::Fail(CodeError(s));
    return {};
  }

  base::Result<std::vector<std::string>> SystemRootCertificates() override {
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return base::Fail(LastError());
    std::vector<std::string> out;
    // Each call frees the context it is given; the walk ends with none left open.
    for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
         c = ::CertEnumCertificatesInStore(store, c)) {
      if ((c->dwCertEncodingType & X509_ASN_ENCODING) == 0 || !ForServerAuth(c)) continue;
      out.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
    }
    ::CertCloseStore(store, 0);
    return out;
  }
};

}  // namespace

std::unique_ptr<win::Security> NewSecurity() { return std::make_unique<Win32Security>(); }

}  // namespace win32
