#include <fmt/format.h>

#include "platform/win/files.h"

#include "base/text.h"
#include "platform/win/ioctl.h"

namespace win {

base::Result<uint64_t> Files::SetFilePointer(Handle, int64_t, uint32_t) {
  return base::Fail(Errno(ERROR_CALL_NOT_IMPLEMENTED));
}
base::Result<size_t> Files::Write(Handle, std::span<const std::byte>) {
  return base::Fail(Errno(ERROR_CALL_NOT_IMPLEMENTED));
}
base::Result<std::string> Files::GetFinalPathNameByHandle(Handle) {
  return base::Fail(Errno(ERROR_CALL_NOT_IMPLEMENTED));
}

base::Result<std::string> ReadWholeFile(Files& files, std::string_view path) {
  auto h = files.CreateFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!h) return base::Fail(h.error());
  FileHandle fh(&files, *h);
  std::string out;
  uint64_t off = 0;
  for (;;) {
    out.resize(off + 65536);
    auto n = files.ReadAt(*h, std::as_writable_bytes(std::span(out.data() + off, 65536)), off);
    if (!n) return base::Fail(PathError("read", path, base::WindowsCode(n.error())));
    off += *n;
    if (*n == 0) break;
  }
  out.resize(off);
  return out;
}

base::Status WriteWholeFile(Files& files, std::string_view path, std::string_view data) {
  auto h = files.CreateFile(path, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!h) return base::Fail(h.error());
  FileHandle fh(&files, *h);
  uint64_t off = 0;
  while (off < data.size()) {
    auto n = files.WriteAt(*h, std::as_bytes(std::span(data.data() + off, data.size() - off)), off);
    if (!n) return base::Fail(PathError("write", path, base::WindowsCode(n.error())));
    off += *n;
  }
  if (auto st = files.FlushFileBuffers(*h); !st) return st;
  return {};
}

base::Status WriteFileAtomic(Files& files, std::string_view path, std::string_view data) {
  std::string tmp = std::string(path) + ".tmp";
  if (auto st = WriteWholeFile(files, tmp, data); !st) {
    base::Ignore(files.DeleteFile(tmp));  // best-effort clean-up; what is left is harmless
    return st;
  }
  if (auto st = files.MoveFile(tmp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); !st) {
    base::Ignore(files.DeleteFile(tmp));  // best-effort clean-up; what is left is harmless
    return st;
  }
  return {};
}

base::Status CreateDirectories(Files& files, std::string_view path) {
  auto info = files.GetFileInfo(path);
  if (info) {
    if (info->IsDirectory()) return {};
    return base::Fail(PathError("mkdir", path, ERROR_ALREADY_EXISTS));
  }
  std::string_view parent = PathDir(path);
  if (parent != path && !parent.empty()) {
    if (auto st = CreateDirectories(files, parent); !st) return st;
  }
  auto st = files.CreateDirectory(path);
  if (!st && base::WindowsCode(st.error()) == ERROR_ALREADY_EXISTS) return {};
  return st;
}

base::Status RemoveTree(Files& files, std::string_view path) {
  auto info = files.GetFileInfo(path);
  if (!info) {
    uint32_t code = base::WindowsCode(info.error());
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return base::Fail(info.error());
  }
  if (!info->IsDirectory()) return files.DeleteFile(path);
  base::Status first;
  auto keep = [&first](base::Status st) {
    if (!st && first) first = std::move(st);
  };
  // A link or junction to a folder goes by itself; what it points to stays.
  if (!info->IsReparsePoint()) {
    auto list = files.ListDirectory(path);
    if (!list) return base::Fail(list.error());
    for (const auto& e : *list) {
      std::string child = PathJoin(path, e.name);
      if (e.IsDirectory()) {
        keep(e.IsReparsePoint() ? files.RemoveDirectory(child) : RemoveTree(files, child));
      } else {
        keep(files.DeleteFile(child));
      }
    }
  }
  keep(files.RemoveDirectory(path));
  return first;
}

base::Status CreateJunction(Files& files, std::string_view link, std::string_view target) {
  std::u16string sub = base::ToUTF16("\\??\\" + std::string(target));
  std::u16string print = base::ToUTF16(target);
  // REPARSE_DATA_BUFFER of a mount point: tag, data length, reserved, then the substitute and
  // print names' offsets and lengths in bytes into the path buffer at 16, each name ended by a
  // zero character.
  size_t sub_bytes = sub.size() * 2, print_bytes = print.size() * 2;
  size_t data_len = 8 + sub_bytes + 2 + print_bytes + 2;
  if (data_len > 0xFFFF) return base::Fail(PathError("junction", link, ERROR_INVALID_NAME));
  std::vector<std::byte> buf(8 + data_len);
  auto put16 = [&](size_t off, size_t v) {
    buf[off] = std::byte(v & 0xFF);
    buf[off + 1] = std::byte((v >> 8) & 0xFF);
  };
  put16(0, IO_REPARSE_TAG_MOUNT_POINT & 0xFFFF);
  put16(2, IO_REPARSE_TAG_MOUNT_POINT >> 16);
  put16(4, data_len);
  put16(8, 0);
  put16(10, sub_bytes);
  put16(12, sub_bytes + 2);
  put16(14, print_bytes);
  for (size_t i = 0; i < sub.size(); ++i) put16(16 + 2 * i, sub[i]);
  for (size_t i = 0; i < print.size(); ++i) put16(16 + sub_bytes + 2 + 2 * i, print[i]);

  if (auto st = files.CreateDirectory(link); !st) return st;
  auto h = files.CreateFile(link, GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  base::Status st = h ? base::Status{} : base::Status(base::Fail(h.error()));
  if (h) {
    FileHandle owned(&files, *h);
    auto n = files.DeviceIoControl(*h, FSCTL_SET_REPARSE_POINT, buf, {});
    if (!n) st = base::Fail(PathError("junction", link, base::WindowsCode(n.error())));
  }
  if (!st) base::Ignore(files.RemoveDirectory(link));  // the failure is what counts
  return st;
}

bool Exists(Files& files, std::string_view path) { return files.GetFileInfo(path).has_value(); }

base::Result<FileID> IdentifyFile(Files& files, std::string_view path) {
  // Attributes only: no read or write access is asked, so a file open elsewhere for writing still
  // answers; backup semantics lets a folder answer too.
  auto h = files.CreateFile(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return base::Fail(h.error());
  FileHandle fh(&files, *h);
  auto info = files.GetFileInformationByHandle(*h);
  if (!info) return base::Fail(PathError("identify", path, base::WindowsCode(info.error())));
  return FileID{info->volume_serial, info->file_index};
}

std::string_view PathDir(std::string_view path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  size_t p = path.find_last_of("\\/");
  if (p == std::string_view::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : "";
  // Keep the backslash of a drive root ("C:\\") and of a volume root ("\\\\?\\Volume{…}\\").
  if (p == 2 && path[1] == ':') return path.substr(0, 3);
  if (p == 0) return path.substr(0, 1);
  return path.substr(0, p);
}

std::string_view PathBase(std::string_view path) {
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  size_t p = path.find_last_of("\\/");
  if (p == std::string_view::npos) {
    if (path.size() >= 2 && path[1] == ':') return path.substr(2);
    return path;
  }
  return path.substr(p + 1);
}

std::string PathJoin(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

}  // namespace win
