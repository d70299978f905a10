// win::Security of the stand-in. The process token is elevated when host.json says so, and
// only an elevated token holds the administrators' privileges (SeBackupPrivilege and the
// others); an unelevated one holds what a standard user has. Security descriptors are parsed
// from SDDL; applied to a file or folder they become the nearest POSIX permissions: access
// granted only to LocalSystem, Administrators and the owner is owner-only (0700 for folders,
// 0600 for files), access granted to users or everyone opens the group and other bits, an empty
// DACL that is not protected takes what the parent folder grants, and a folder's inheritable
// entries reach everything below it, through links too.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "base/text.h"
#include "platform/standin/parts.h"
#include "platform/win/security.h"

namespace standin {

namespace {

// Every privilege name Windows knows, in LUID order (SeCreateTokenPrivilege is LUID 2).
constexpr const char* kPrivileges[] = {
    "SeCreateTokenPrivilege", "SeAssignPrimaryTokenPrivilege", "SeLockMemoryPrivilege", "SeIncreaseQuotaPrivilege",
    "SeMachineAccountPrivilege", "SeTcbPrivilege", "SeSecurityPrivilege", "SeTakeOwnershipPrivilege",
    "SeLoadDriverPrivilege", "SeSystemProfilePrivilege", "SeSystemtimePrivilege", "SeProfileSingleProcessPrivilege",
    "SeIncreaseBasePriorityPrivilege", "SeCreatePagefilePrivilege", "SeCreatePermanentPrivilege", "SeBackupPrivilege",
    "SeRestorePrivilege", "SeShutdownPrivilege", "SeDebugPrivilege", "SeAuditPrivilege",
    "SeSystemEnvironmentPrivilege", "SeChangeNotifyPrivilege", "SeRemoteShutdownPrivilege", "SeUndockPrivilege",
    "SeSyncAgentPrivilege", "SeEnableDelegationPrivilege", "SeManageVolumePrivilege", "SeImpersonatePrivilege",
    "SeCreateGlobalPrivilege", "SeTrustedCredManAccessPrivilege", "SeRelabelPrivilege", "SeIncreaseWorkingSetPrivilege",
    "SeTimeZonePrivilege", "SeCreateSymbolicLinkPrivilege", "SeDelegateSessionUserImpersonatePrivilege",
};
// What a standard user's token holds.
constexpr const char* kUserPrivileges[] = {"SeShutdownPrivilege", "SeChangeNotifyPrivilege", "SeUndockPrivilege",
                                           "SeIncreaseWorkingSetPrivilege", "SeTimeZonePrivilege"};
// Not held even by an elevated administrator.
constexpr const char* kSystemOnly[] = {"SeCreateTokenPrivilege", "SeAssignPrimaryTokenPrivilege", "SeLockMemoryPrivilege",
                                       "SeTcbPrivilege", "SeCreatePermanentPrivilege", "SeAuditPrivilege",
                                       "SeSyncAgentPrivilege", "SeEnableDelegationPrivilege", "SeTrustedCredManAccessPrivilege",
                                       "SeRelabelPrivilege", "SeMachineAccountPrivilege"};

struct Alias {
  const char* code;
  const char* sid;
};
constexpr Alias kAliases[] = {
    {"SY", "S-1-5-18"},     {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"},
    {"WD", "S-1-1-0"},      {"AU", "S-1-5-11"},     {"AN", "S-1-5-7"},      {"IU", "S-1-5-4"},
    {"NU", "S-1-5-2"},      {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},     {"SU", "S-1-5-6"},
    {"CO", "S-1-3-0"},      {"CG", "S-1-3-1"},      {"OW", "S-1-3-4"},      {"PS", "S-1-5-10"},
    {"RC", "S-1-5-12"},     {"AC", "S-1-15-2-1"},   {"BO", "S-1-5-32-551"}, {"PU", "S-1-5-32-547"},
};

struct Right {
  const char* code;
  uint32_t mask;
};
constexpr Right kRights[] = {
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000}, {"FA", 0x001F01FF},
    {"FR", 0x00120089}, {"FW", 0x00120116}, {"FX", 0x001200A0}, {"KA", 0x000F003F}, {"KR", 0x00020019},
    {"KW", 0x00020006}, {"KX", 0x00020019}, {"RC", 0x00020000}, {"SD", 0x00010000}, {"WD", 0x00040000},
    {"WO", 0x00080000}, {"RP", 0x00000010}, {"WP", 0x00000020}, {"CC", 0x00000001}, {"DC", 0x00000002},
    {"LC", 0x00000004}, {"SW", 0x00000008}, {"LO", 0x00000080}, {"DT", 0x00000040}, {"CR", 0x00000100},
};

base::Error Invalid() { return win::Errno(win::ERROR_INVALID_SECURITY_DESCR); }

base::Result<std::string> ParseSid(std::string_view s) {
  if (s.size() == 2) {
    for (const auto& a : kAliases) {
      if (s == a.code) return std::string(a.sid);
    }
    return base::Fail(win::Errno(win::ERROR_INVALID_SID));
  }
  if (s.size() < 5 || s.substr(0, 4) != "S-1-") return base::Fail(win::Errno(win::ERROR_INVALID_SID));
  for (char c : s.substr(4)) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-') return base::Fail(win::Errno(win::ERROR_INVALID_SID));
  }
  return std::string(s);
}

base::Result<win::Ace> ParseAce(std::string_view body) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (true) {
    size_t j = body.find(';', i);
    f.push_back(body.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (f.size() != 6) return base::Fail(Invalid());
  win::Ace ace;
  if (f[0] == "A") {
    ace.type = win::ACCESS_ALLOWED_ACE_TYPE;
  } else if (f[0] == "D") {
    ace.type = win::ACCESS_DENIED_ACE_TYPE;
  } else {
    return base::Fail(Invalid());
  }
  if (f[1].size() % 2) return base::Fail(Invalid());
  for (size_t k = 0; k + 2 <= f[1].size(); k += 2) {
    std::string_view fl = f[1].substr(k, 2);
    if (fl == "OI") ace.flags |= win::OBJECT_INHERIT_ACE;
    else if (fl == "CI") ace.flags |= win::CONTAINER_INHERIT_ACE;
    else if (fl == "IO") ace.flags |= win::INHERIT_ONLY_ACE;
    else if (fl == "NP") ace.flags |= 0x04;
    else if (fl == "ID") ace.flags |= 0x10;
    else return base::Fail(Invalid());
  }
  if (f[2].substr(0, 2) == "0x" || f[2].substr(0, 2) == "0X") {
    char* end = nullptr;
    std::string hex(f[2]);
    ace.mask = static_cast<uint32_t>(std::strtoul(hex.c_str(), &end, 16));
    if (end == nullptr || *end != 0) return base::Fail(Invalid());
  } else {
    if (f[2].size() % 2) return base::Fail(Invalid());
    for (size_t k = 0; k < f[2].size(); k += 2) {
      bool ok = false;
      for (const auto& r : kRights) {
        if (f[2].substr(k, 2) == r.code) {
          ace.mask |= r.mask;
          ok = true;
        }
      }
      if (!ok) return base::Fail(Invalid());
    }
  }
  if (!f[3].empty() || !f[4].empty()) return base::Fail(Invalid());
  auto sid = ParseSid(f[5]);
  if (!sid) return base::Fail(sid.error());
  ace.sid = *sid;
  return ace;
}

base::Result<win::SecurityDescriptor> ParseSDDL(std::string_view s) {
  win::SecurityDescriptor sd;
  size_t i = 0;
  auto section_end = [&](size_t from) {
    // The next "X:" that starts a section, outside parentheses.
    int depth = 0;
    for (size_t k = from; k < s.size(); ++k) {
      if (s[k] == '(') ++depth;
      if (s[k] == ')') --depth;
      if (depth == 0 && k + 1 < s.size() && s[k + 1] == ':' && (s[k] == 'O' || s[k] == 'G' || s[k] == 'D' || s[k] == 'S')) {
        return k;
      }
    }
    return s.size();
  };
  while (i < s.size()) {
    if (i + 1 >= s.size() || s[i + 1] != ':') return base::Fail(Invalid());
    char tag = s[i];
    size_t end = section_end(i + 2);
    std::string_view body = s.substr(i + 2, end - i - 2);
    switch (tag) {
      case 'O':
      case 'G': {
        auto sid = ParseSid(body);
        if (!sid) return base::Fail(sid.error());
        (tag == 'O' ? sd.owner : sd.group) = *sid;
        break;
      }
      case 'D': {
        size_t p = body.find('(');
        std::string_view flags = body.substr(0, p);
        for (size_t k = 0; k < flags.size();) {
          if (flags.substr(k, 2) == "AI") {
            sd.control |= win::SE_DACL_AUTO_INHERITED;
            k += 2;
          } else if (flags.substr(k, 2) == "AR") {
            k += 2;
          } else if (flags[k] == 'P') {
            sd.control |= win::SE_DACL_PROTECTED;
            k += 1;
          } else {
            return base::Fail(Invalid());
          }
        }
        win::Acl acl;
        while (p != std::string_view::npos && p < body.size()) {
          if (body[p] != '(') return base::Fail(Invalid());
          size_t q = body.find(')', p);
          if (q == std::string_view::npos) return base::Fail(Invalid());
          auto ace = ParseAce(body.substr(p + 1, q - p - 1));
          if (!ace) return base::Fail(ace.error());
          acl.aces.push_back(*ace);
          p = q + 1;
        }
        sd.dacl = std::move(acl);
        break;
      }
      case 'S': break;  // the SACL is not modelled
      default: return base::Fail(Invalid());
    }
    i = end;
  }
  return sd;
}

// The POSIX bits that allowed entries grant: only LocalSystem, Administrators and the owner
// means owner-only; anyone else opens the group and other bits too. `applies` picks the entries.
template <class Pred>
mode_t ModeOf(const win::Acl& dacl, Pred applies) {
  mode_t mode = 0;
  for (const auto& a : dacl.aces) {
    if (a.type != win::ACCESS_ALLOWED_ACE_TYPE || !applies(a)) continue;
    mode_t bits = 0;
    if (a.mask & (0x80000000 | 0x10000000 | 0x0001)) bits |= 4;
    if (a.mask & (0x40000000 | 0x10000000 | 0x0002)) bits |= 2;
    if (a.mask & (0x20000000 | 0x10000000 | 0x0020)) bits |= 1;
    if (a.sid == win::SID_LOCAL_SYSTEM || a.sid == win::SID_ADMINISTRATORS || a.sid == "S-1-3-4" || a.sid == "S-1-3-0") {
      mode |= bits << 6;
    } else {
      mode |= bits << 6 | bits << 3 | bits;
    }
  }
  return mode;
}

// SetNamedSecurityInfoW passes a folder's inheritable entries on to everything below it (the
// descriptors of the children are not modelled, so none counts as protected). Windows opens each
// child by its name: a junction or symbolic link below is followed to its target, and a hard link
// is the same file as its other names, so what the folder passes on reaches a link's target.
void Propagate(const std::string& dir, mode_t files, mode_t folders, std::set<std::pair<dev_t, ino_t>>& seen) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    std::string real = dir + "/" + n;
    struct stat st;
    if (::stat(real.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) continue;
    if (S_ISDIR(st.st_mode)) {
      ::chmod(real.c_str(), folders);
      Propagate(real, files, folders, seen);
    } else {
      ::chmod(real.c_str(), files & 0666);
    }
  }
}

bool Contains(std::span<const char* const> list, std::string_view name) {
  for (const char* p : list) {
    if (name == p) return true;
  }
  return false;
}

class StandinSecurity : public win::Security {
 public:
  explicit StandinSecurity(Host& host) : host_(host) {}

  base::Result<win::Handle> OpenProcessToken(uint32_t access) override {
    std::lock_guard l(mu_);
    win::Handle h = next_;
    next_ += 4;
    tokens_[h] = access;
    return h;
  }

  base::Status CloseToken(win::Handle token) override {
    std::lock_guard l(mu_);
    if (tokens_.erase(token) == 0) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    return {};
  }

  base::Result<bool> TokenIsElevated(win::Handle token) override {
    std::lock_guard l(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    if (!(it->second & win::TOKEN_QUERY)) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    return host_.elevated();
  }

  base::Result<uint64_t> LookupPrivilegeValue(std::string_view name) override {
    for (size_t i = 0; i < std::size(kPrivileges); ++i) {
      if (base::EqualFoldASCII(name, kPrivileges[i])) return static_cast<uint64_t>(i + 2);
    }
    return base::Fail(win::Errno(win::ERROR_NO_SUCH_PRIVILEGE));
  }

  base::Result<uint32_t> AdjustTokenPrivileges(win::Handle token, uint64_t luid, uint32_t attributes) override {
    std::lock_guard l(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    if (!(it->second & win::TOKEN_ADJUST_PRIVILEGES)) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    if (luid < 2 || luid - 2 >= std::size(kPrivileges)) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    std::string_view name = kPrivileges[luid - 2];
    bool held = host_.elevated() ? !Contains(kSystemOnly, name) : Contains(kUserPrivileges, name);
    if (!held) return win::ERROR_NOT_ALL_ASSIGNED;
    if (attributes & win::SE_PRIVILEGE_ENABLED) {
      enabled_.insert(std::string(name));
    } else {
      enabled_.erase(std::string(name));
    }
    return uint32_t{0};
  }

  base::Result<win::SecurityDescriptor> ConvertStringSecurityDescriptor(std::string_view sddl) override {
    return ParseSDDL(sddl);
  }

  base::Status SetNamedSecurityInfo(std::string_view path, uint32_t object_type, uint32_t info, std::string_view owner,
                                    const win::Acl* dacl) override {
    if (object_type != win::SE_FILE_OBJECT) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    auto m = host_.Map(path);
    if (!m) return base::Fail(win::Errno(base::WindowsCode(m.error())));
    struct stat st;
    if (!m->exists || ::lstat(m->real.c_str(), &st) != 0) {
      return base::Fail(win::Errno(m->parent_exists ? win::ERROR_FILE_NOT_FOUND : win::ERROR_PATH_NOT_FOUND));
    }
    if ((info & win::OWNER_SECURITY_INFORMATION)) {
      if (owner.empty()) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
      // Giving a file to an owner other than oneself takes SeRestorePrivilege, which only
      // elevated tokens hold.
      if (!host_.elevated()) return base::Fail(win::Errno(win::ERROR_INVALID_OWNER));
    }
    if (!(info & win::DACL_SECURITY_INFORMATION)) return {};
    if (S_ISLNK(st.st_mode)) return {};  // links carry no permissions of their own on Linux
    bool dir = S_ISDIR(st.st_mode);
    mode_t mode;
    if (dacl == nullptr) {
      mode = 0777;  // a NULL DACL grants everyone everything
    } else if (dacl->aces.empty() && !(info & win::PROTECTED_DACL_SECURITY_INFORMATION)) {
      // Only what the parent grants to its children.
      std::string parent = m->real.substr(0, m->real.find_last_of('/'));
      struct stat ps;
      mode = ::stat(parent.empty() ? "/" : parent.c_str(), &ps) == 0 ? (ps.st_mode & 0777) : 0700;
    } else {
      mode = ModeOf(*dacl, [](const win::Ace& a) { return !(a.flags & win::INHERIT_ONLY_ACE); });
    }
    if (!dir) mode &= 0666;
    if (::chmod(m->real.c_str(), mode) != 0) return base::Fail(win::Errno(FromErrno(errno)));
    bool inheritable = dacl != nullptr && std::any_of(dacl->aces.begin(), dacl->aces.end(), [](const win::Ace& a) {
      return (a.flags & (win::OBJECT_INHERIT_ACE | win::CONTAINER_INHERIT_ACE)) != 0;
    });
    if (dir && inheritable) {
      std::set<std::pair<dev_t, ino_t>> seen{{st.st_dev, st.st_ino}};
      Propagate(m->real, ModeOf(*dacl, [](const win::Ace& a) { return (a.flags & win::OBJECT_INHERIT_ACE) != 0; }),
                ModeOf(*dacl, [](const win::Ace& a) { return (a.flags & win::CONTAINER_INHERIT_ACE) != 0; }), seen);
    }
    return {};
  }

  // No roots of the host's own: OpenSSL's trusted certificates of the machine serve instead.
  base::Result<std::vector<std::string>> SystemRootCertificates() override { return std::vector<std::string>{}; }

 private:
  Host& host_;
  std::mutex mu_;
  win::Handle next_ = 0x3000;
  std::map<win::Handle, uint32_t> tokens_;
  std::set<std::string> enabled_;
};

}  // namespace

std::unique_ptr<win::Security> NewSecurity(Host& host) { return std::make_unique<StandinSecurity>(host); }

}  // namespace standin
