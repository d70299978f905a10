#include "internal/winsys/security.h"

#include <algorithm>
#include <chrono>
#include <functional>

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

// Quiet: a privilege we lack.
void enablePrivilegeQuiet(std::string_view name, win::Security& sec) { base::Ignore(adjustPrivilege(name, sec)); }

// Whether an entry below the protected folder is a link: a reparse point (symbolic link,
// junction, mount point) or a file with more than one name (a hard link, whose other name may
// be anywhere on the volume and which shares its security descriptor with it).
base::Result<bool> isLink(win::Files& f, const std::string& path, const win::FileInfo& e) {
  if (e.IsReparsePoint()) return true;
  if (e.IsDirectory()) return false;
  auto h = f.CreateFile(path, win::FILE_READ_ATTRIBUTES, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                        win::OPEN_EXISTING, win::FILE_FLAG_OPEN_REPARSE_POINT | win::FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return base::Fail(h.error());
  win::FileHandle file(&f, *h);
  auto info = f.GetFileInformationByHandle(*h);
  if (!info) return base::Fail(info.error());
  return info->links > 1;
}

// Deletes a link, the link only and never its target.
base::Status removeLink(win::Files& f, const std::string& path, const win::FileInfo& e) {
  return e.IsDirectory() && e.IsReparsePoint() ? f.RemoveDirectory(path) : f.DeleteFile(path);
}

// Walks everything below `dir`, parents before children, in lexical order, without following
// links: each link is deleted; `each` is called for everything else, before its folder is
// entered.
base::Status walkRemovingLinks(const std::string& dir, win::Files& f,
                               const std::function<base::Status(const std::string&)>& each) {
  auto list = f.ListDirectory(dir);
  if (!list) return base::Fail(list.error());
  std::sort(list->begin(), list->end(), [](const win::FileInfo& a, const win::FileInfo& b) { return a.name < b.name; });
  for (const auto& e : *list) {
    std::string p = win::PathJoin(dir, e.name);
    auto link = isLink(f, p, e);
    if (!link) return base::Fail(link.error());
    if (*link) {
      if (auto st = removeLink(f, p, e); !st) return st;
      continue;
    }
    if (each) {
      if (auto st = each(p); !st) return st;
    }
    if (e.IsDirectory()) {
      if (auto st = walkRemovingLinks(p, f, each); !st) return st;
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
  // The links go first: the folder's inheritable entries reach everything below it, and would
  // reach a link's target through the link.
  if (auto st = walkRemovingLinks(dir, f, nullptr); !st) return st;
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
  // Everything else keeps only what it inherits; a link planted meanwhile is deleted too.
  const win::Acl& empty = *none->dacl;
  auto inherit = [&](const std::string& p) {
    return sec.SetNamedSecurityInfo(
        p, win::SE_FILE_OBJECT,
        win::OWNER_SECURITY_INFORMATION | win::DACL_SECURITY_INFORMATION | win::UNPROTECTED_DACL_SECURITY_INFORMATION,
        win::SID_ADMINISTRATORS, &empty);
  };
  if (auto st = walkRemovingLinks(dir, f, inherit); !st) return st;
  return win::CreateDirectories(f, logs);
}

}  // namespace winsys
