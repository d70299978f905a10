#include "internal/winsys/security.h"

#include <algorithm>
#include <chrono>

#include "platform/win/security.h"

namespace winsys {

namespace {

// Steps of EnablePrivilege up to AdjustTokenPrivileges: the thread's last error after it.
base::Result<uint32_t> adjustPrivilege(std::string_view name, win::Security& sec) {
  auto t = sec.OpenProcessToken(win::TOKEN_ADJUST_PRIVILEGES | win::TOKEN_QUERY);
  if (!t) return base::Fail(t.error());
  win::TokenHandle token(&sec, *t);
  auto luid = sec.LookupPrivilegeValue(name);
  if (!luid) return base::Fail(luid.error());
  return sec.AdjustTokenPrivileges(token.get(), *luid, win::SE_PRIVILEGE_ENABLED);
}

void enablePrivilegeQuiet(std::string_view name, win::Security& sec) { (void)adjustPrivilege(name, sec); }

// Gives everything below `dir` the empty DACL (so it inherits) and deletes the links, parents
// before children, in lexical order.
base::Status secureTree(const std::string& dir, win::Host& host, const win::Acl& empty) {
  win::Files& f = host.files();
  auto list = f.ListDirectory(dir);
  if (!list) return base::Fail(list.error());
  std::sort(list->begin(), list->end(), [](const win::FileInfo& a, const win::FileInfo& b) { return a.name < b.name; });
  for (const auto& e : *list) {
    std::string p = win::PathJoin(dir, e.name);
    if (e.IsReparsePoint()) {
      auto st = e.IsDirectory() ? f.RemoveDirectory(p) : f.DeleteFile(p);
      if (!st) return st;
      continue;
    }
    if (auto st = host.security().SetNamedSecurityInfo(
            p, win::SE_FILE_OBJECT,
            win::OWNER_SECURITY_INFORMATION | win::DACL_SECURITY_INFORMATION | win::UNPROTECTED_DACL_SECURITY_INFORMATION,
            win::SID_ADMINISTRATORS, &empty);
        !st) {
      return st;
    }
    if (e.IsDirectory()) {
      if (auto st = secureTree(p, host, empty); !st) return st;
    }
  }
  return {};
}

}  // namespace

base::Status EnablePrivilege(std::string_view name, win::Host& host) {
  auto last = adjustPrivilege(name, host.security());
  if (!last) return base::Fail(last.error());
  if (*last == win::ERROR_NOT_ALL_ASSIGNED) return base::Fail("this account does not hold {}", name);
  return {};
}

base::Status SecureDir(std::string_view path, win::Host& host) {
  win::Files& f = host.files();
  std::string dir(path);
  if (auto info = f.GetFileInfo(dir); info && info->IsReparsePoint()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (auto st = f.MoveFile(dir, fmt::format("{}.link-{}", dir, secs), 0); !st) {
      return base::Fail("{} is a link and cannot be moved aside: {}", dir, st.error());
    }
  }
  std::string logs = win::PathJoin(dir, "logs");
  if (auto st = win::CreateDirectories(f, logs); !st) return st;

  win::Security& sec = host.security();
  auto sd = sec.ConvertStringSecurityDescriptor(kSecureDirSDDL);
  if (!sd) return base::Fail(sd.error());
  if (!sd->dacl) return base::Fail(win::Errno(win::ERROR_OBJECT_NOT_FOUND));
  enablePrivilegeQuiet(win::SE_RESTORE_NAME, sec);
  enablePrivilegeQuiet(win::SE_TAKE_OWNERSHIP_NAME, sec);
  if (auto st = sec.SetNamedSecurityInfo(
          dir, win::SE_FILE_OBJECT,
          win::OWNER_SECURITY_INFORMATION | win::DACL_SECURITY_INFORMATION | win::PROTECTED_DACL_SECURITY_INFORMATION,
          sd->owner, &*sd->dacl);
      !st) {
    return st;
  }
  auto none = sec.ConvertStringSecurityDescriptor("D:");
  if (!none) return base::Fail(none.error());
  if (!none->dacl) return base::Fail(win::Errno(win::ERROR_OBJECT_NOT_FOUND));
  if (auto st = secureTree(dir, host, *none->dacl); !st) return st;
  return win::CreateDirectories(f, logs);
}

}  // namespace winsys
