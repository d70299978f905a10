#include <unistd.h>

#include <fmt/format.h>

#include "tools/plyx/commands.h"

namespace plyxtool {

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

std::optional<base::Args> CommandArgs(const std::vector<std::string>& args, std::span<const base::Option> known,
                                      const char* usage, int* exit) {
  auto a = base::ParseArgs(args, known);
  if (!a) {
    fmt::print(stderr, "plyx: {}\n{}", a.error(), usage);
    *exit = 2;
    return std::nullopt;
  }
  if (a->Has("help")) {
    fmt::print("{}", usage);
    *exit = 0;
    return std::nullopt;
  }
  return std::move(*a);
}

}  // namespace plyxtool
