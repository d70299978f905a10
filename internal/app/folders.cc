#include "internal/app/folders.h"

#include <vector>

#include "base/text.h"
#include "internal/winsys/security.h"
#include "platform/win/registry.h"

namespace app {

namespace {

std::string envOr(win::Host& host, std::string_view name, std::string_view fallback) {
  auto v = host.system().Getenv(name);
  return v && !v->empty() ? *v : std::string(fallback);
}

bool isSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string installDir(win::Host& host) { return win::PathJoin(envOr(host, "ProgramFiles", "C:\\Program Files"), kFolderName); }
std::string installedExe(win::Host& host) { return win::PathJoin(installDir(host), kExeName); }
std::string dataDir(win::Host& host) { return win::PathJoin(envOr(host, "ProgramData", "C:\\ProgramData"), kFolderName); }
std::string statePath(win::Host& host) { return win::PathJoin(dataDir(host), "state.json"); }
std::string updateDir(win::Host& host) { return win::PathJoin(dataDir(host), "updates"); }
std::string logsDir(win::Host& host) { return win::PathJoin(dataDir(host), "logs"); }
std::string workDir(win::Host& host) { return win::PathJoin(dataDir(host), "work"); }
std::string restoreUSBDir(win::Host& host) { return win::PathJoin(dataDir(host), "restore-usb"); }

std::string installLogPath(win::Host& host) {
  std::string tmp;
  for (const char* v : {"TMP", "TEMP", "USERPROFILE"}) {
    if (auto e = host.system().Getenv(v); e && !e->empty()) {
      tmp = *e;
      break;
    }
  }
  if (tmp.empty()) tmp = host.volumes().GetWindowsDirectory().value_or("C:\\Windows");
  return win::PathJoin(tmp, "Quillmoor-install.log");
}

bool isInstalled(win::Host& host) { return win::Exists(host.files(), installedExe(host)); }

std::string cleanPath(std::string_view p) {
  // The volume part: "C:" or "\\server\share" (and "\\?\" / "\\.\" device prefixes).
  std::string vol;
  size_t i = 0;
  if (p.size() >= 2 && p[1] == ':') {
    vol = p.substr(0, 2);
    i = 2;
  } else if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
    size_t server = 2;
    while (server < p.size() && !isSep(p[server])) ++server;
    size_t share = server < p.size() ? server + 1 : server;
    while (share < p.size() && !isSep(p[share])) ++share;
    for (char c : p.substr(0, share)) vol += isSep(c) ? '\\' : c;
    i = share;
  }
  bool rooted = i < p.size() && isSep(p[i]);
  std::vector<std::string_view> els;
  while (i < p.size()) {
    while (i < p.size() && isSep(p[i])) ++i;
    size_t e = i;
    while (e < p.size() && !isSep(p[e])) ++e;
    std::string_view el = p.substr(i, e - i);
    if (el == "..") {
      if (!els.empty() && els.back() != "..") {
        els.pop_back();
      } else if (!rooted) {
        els.push_back(el);
      }
    } else if (!el.empty() && el != ".") {
      els.push_back(el);
    }
    i = e;
  }
  std::string out = vol;
  if (rooted) out += '\\';
  for (size_t k = 0; k < els.size(); ++k) {
    if (k) out += '\\';
    out += els[k];
  }
  if (out.empty()) out = ".";
  return out;
}

bool samePath(std::string_view a, std::string_view b) { return base::EqualFoldASCII(cleanPath(a), cleanPath(b)); }

base::Status secureDataDir(win::Host& host) { return winsys::SecureDir(dataDir(host), host); }

void removeOldCopies(win::Host& host) {
  win::Files& f = host.files();
  std::string dir = installDir(host);
  auto list = f.ListDirectory(dir);
  if (!list) return;
  std::string prefix = base::ToLowerASCII(std::string(kExeName) + ".old-");
  for (const auto& e : *list) {
    if (e.IsDirectory() || !base::ToLowerASCII(e.name).starts_with(prefix)) continue;
    base::Ignore(f.DeleteFile(win::PathJoin(dir, e.name)));  // best-effort clean-up; what is left is harmless
  }
}

bool trayRegistered(win::Host& host) {
  win::Registry& reg = host.registry();
  auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, kRunKey, win::KEY_QUERY_VALUE);
  if (!k) return false;
  win::KeyHandle key(&reg, *k);
  return reg.QueryValue(key.get(), kTrayValue).has_value();
}

}  // namespace app
