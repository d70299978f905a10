#include <unistd.h>

#include <fmt/format.h>

#include "tools/plyx/commands.h"

namespace plyxtool {

std::string HumanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = double(n);
  int u = -1;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    u++;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string ArgPath(const std::string& p) {
#ifdef _WIN32
  return p;
#else
  // The stand-in host takes Linux paths that start with "/"; Windows paths (C:\…, and device
  // or UNC names such as \\.\PhysicalDrive1) are its own.
  if (p.empty() || p[0] == '/' || p.starts_with("\\\\") || (p.size() >= 2 && p[1] == ':')) return p;
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return p;
  cwd.resize(cwd.find('\0'));
  return cwd + "/" + p;
#endif
}

}  // namespace plyxtool
