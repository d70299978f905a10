// Windows paths onto the host folder.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cctype>
#include <cstdlib>

#include "base/text.h"
#include "platform/standin/standin.h"

namespace standin {

uint32_t FromErrno(int err) {
  switch (err) {
    case ENOENT: return win::ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return win::ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return win::ERROR_ACCESS_DENIED;
    case EEXIST: return win::ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return win::ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return win::ERROR_DISK_FULL;
    case EINVAL: return win::ERROR_INVALID_PARAMETER;
    case EBADF: return win::ERROR_INVALID_HANDLE;
    case EXDEV: return win::ERROR_NOT_SAME_DEVICE;
    case ENAMETOOLONG: return win::ERROR_INVALID_NAME;
    case ENOMEM: return win::ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
    case ETXTBSY: return win::ERROR_SHARING_VIOLATION;
    case ELOOP: return win::ERROR_PATH_NOT_FOUND;
    default: return win::ERROR_IO_DEVICE;
  }
}

namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool IsDriveAbs(std::string_view p) {
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && IsSep(p[2]);
}

// Splits "a\\b\\..\\c" into normalised elements (".." pops, "." and empty elements vanish).
std::vector<std::string> Elements(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = i;
    while (j < p.size() && !IsSep(p[j])) ++j;
    std::string_view e = p.substr(i, j - i);
    if (e == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!e.empty() && e != ".") {
      out.emplace_back(e);
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

base::Result<std::string> Host::FullPath(std::string_view path) const {
  if (path.empty()) return base::Fail(win::Errno(win::ERROR_INVALID_NAME));
  if (path.substr(0, 4) == "\\\\?\\" && IsDriveAbs(path.substr(4))) path.remove_prefix(4);
  if (path.substr(0, 2) == "\\\\") return std::string(path);  // UNC and device names stay as they are
  std::string abs;
  if (IsDriveAbs(path)) {
    abs = path;
  } else if (path.size() >= 2 && path[1] == ':') {
    // "C:rel": relative to the current folder when it is on that drive, else to its root.
    std::string base = std::toupper(static_cast<unsigned char>(path[0])) == std::toupper(static_cast<unsigned char>(cwd_[0]))
                           ? cwd_
                           : std::string(path.substr(0, 2)) + "\\";
    abs = base + "\\" + std::string(path.substr(2));
  } else if (IsSep(path[0])) {
    abs = cwd_.substr(0, 2) + std::string(path);
  } else {
    abs = cwd_ + "\\" + std::string(path);
  }
  std::string out;
  out += static_cast<char>(std::toupper(static_cast<unsigned char>(abs[0])));
  out += ":\\";
  auto els = Elements(std::string_view(abs).substr(3));
  for (size_t i = 0; i < els.size(); ++i) {
    if (i) out += '\\';
    out += els[i];
  }
  return out;
}

base::Result<MappedPath> Host::Map(std::string_view path) const {
  MappedPath m;
  std::string root;
  std::vector<std::string> els;
  if (!path.empty() && path[0] == '/') {
    root = "/";
    els = Elements(path);
  } else {
    if (path.substr(0, 2) == "\\\\" && !(path.substr(0, 4) == "\\\\?\\" && IsDriveAbs(path.substr(4)))) {
      if (path.substr(0, 4) == "\\\\.\\" || path.substr(0, 4) == "\\\\?\\") return base::Fail(win::Errno(win::ERROR_INVALID_NAME));
      return base::Fail(win::Errno(win::ERROR_BAD_NETPATH));
    }
    auto full = FullPath(path);
    if (!full) return base::Fail(full.error());
    auto it = drives_.find((*full)[0]);
    if (it == drives_.end()) return base::Fail(win::Errno(win::ERROR_PATH_NOT_FOUND));
    root = it->second;
    els = Elements(std::string_view(*full).substr(3));
  }
  std::string cur = root;
  struct stat st;
  bool exists = ::stat(cur.c_str(), &st) == 0;
  bool parent_ok = exists;
  for (size_t i = 0; i < els.size(); ++i) {
    const std::string& e = els[i];
    if (i + 1 == els.size()) parent_ok = exists;
    std::string next = cur == "/" ? "/" + e : cur + "/" + e;
    if (exists && ::lstat(next.c_str(), &st) != 0) {
      // Look for the element without regard to case, keeping the case it was created with.
      std::string found;
      if (DIR* d = ::opendir(cur.c_str())) {
        while (dirent* de = ::readdir(d)) {
          if (base::EqualFoldASCII(de->d_name, e)) {
            found = de->d_name;
            break;
          }
        }
        ::closedir(d);
      }
      if (found.empty()) {
        exists = false;
      } else {
        next = cur == "/" ? "/" + found : cur + "/" + found;
      }
    }
    // Every element but the last must be a folder (or a link to one).
    if (exists && i + 1 < els.size() && (::stat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) exists = false;
    cur = std::move(next);
  }
  m.exists = exists;
  m.parent_exists = parent_ok;
  m.real = std::move(cur);
  return m;
}

std::string Host::Unmap(std::string_view real) const {
  std::string best;
  char letter = 'Z';
  auto consider = [&](char l, const std::string& dir) {
    if (real.substr(0, dir.size()) == dir && (real.size() == dir.size() || real[dir.size()] == '/') &&
        dir.size() > best.size()) {
      best = dir;
      letter = l;
    }
  };
  for (const auto& [l, dir] : drives_) {
    if (dir == "/") continue;
    consider(l, dir);
    // Paths the kernel gives back (an open file's) have the links of the host folder's own path
    // resolved.
    if (char* canon = ::realpath(dir.c_str(), nullptr)) {
      consider(l, canon);
      ::free(canon);
    }
  }
  std::string_view rest = best.empty() ? real : real.substr(best.size());
  std::string out;
  out += letter;
  out += ':';
  for (char c : rest) out += c == '/' ? '\\' : c;
  if (out.size() == 2) out += '\\';
  return out;
}

}  // namespace standin
