// win::Files on Win32. Reads and writes at offsets go through an OVERLAPPED record, so several
// tasks can use one handle at once, whether it was opened for overlapped I/O or not.
#include "platform/win32/win32.h"

#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace win32 {
namespace {

// One event per thread for waiting on an overlapped handle's request.
HANDLE ThreadEvent() {
  // The event is manual-reset, as GetOverlappedResult expects. One per thread is enough because
  // each caller waits for its request in Finish before it starts another. Without an event, the
  // wait would be on the file handle itself, which any other task's request on that handle can
  // signal.
  thread_local OwnedHandle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return ev.get();
}

// Splits the offset into the record's two 32-bit halves: 0x180000000 gives Offset 0x80000000 and
// OffsetHigh 1. The event belongs to the calling thread, so the record must be waited for on that
// thread.
OVERLAPPED At(uint64_t off) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(off);
  ov.OffsetHigh = static_cast<DWORD>(off >> 32);
  ov.hEvent = ThreadEvent();
  return ov;
}

// Waits for a request that went pending; false with the last error set when it failed.
bool Finish(HANDLE h, OVERLAPPED& ov, BOOL ok, DWORD& done) {
  // The request completed at once and the call itself has already filled in done.
  if (ok) return true;
  if (::GetLastError() != ERROR_IO_PENDING) return false;
  // Blocks until the request ends. The system writes to ov and the caller's buffer until then, so
  // neither may go out of scope before this returns.
  return ::GetOverlappedResult(h, &ov, &done, TRUE) != 0;
}

// A single request moves at most this much (a multiple of every sector size).
constexpr size_t kMaxIO = size_t{1} << 30;

// Joins the halves into one count of 100-nanosecond ticks since 1601; 1970 is 116444736000000000
// on this scale.
uint64_t FileTimeOf(const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

// Falls back to the whole path when PathBase yields nothing, so the name is empty only for an
// empty path.
std::string_view LastElement(std::string_view path) {
  std::string_view b = win::PathBase(path);
  return b.empty() ? path : b;
}

// Holds no fields: all state is in the caller's handles and the per-thread events. Paths go
// through Wide on the way in and Narrow on the way out. Failures of path calls carry the operation
// and the path, those of handle calls only the system's error. Many methods share their name with
// the API function they wrap, so the leading :: is what keeps them from calling themselves.
class Win32Files : public win::Files {
 public:
  base::Result<win::Handle> CreateFile(std::string_view path, uint32_t access, uint32_t share, uint32_t disposition,
                                       uint32_t flags) override {
    HANDLE h = ::CreateFileW(Wide(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return base::Fail(LastPathError("open", path));
    return FromHandle(h);
  }

  base::Status CloseHandle(win::Handle h) override {
    if (!::CloseHandle(ToHandle(h))) return base::Fail(LastError());
    return {};
  }

  base::Result<size_t> ReadAt(win::Handle h, std::span<std::byte> buf, uint64_t off) override {
    OVERLAPPED ov = At(off);
    DWORD done = 0;
    // The clamp comes before the cast: a 4 GiB span would otherwise become a DWORD of 0. A larger
    // buffer gets a short count, and the caller continues from there. On a handle not opened for
    // overlapped I/O this also moves the file pointer that Write uses.
    BOOL ok = ::ReadFile(ToHandle(h), buf.data(), static_cast<DWORD>(std::min(buf.size(), kMaxIO)), &done, &ov);
    if (!Finish(ToHandle(h), ov, ok, done)) {
      // With an OVERLAPPED record, a read that starts at or past the end fails with this error;
      // callers see it as zero bytes read.
      if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
      return base::Fail(LastError());
    }
    return size_t{done};
  }

  base::Result<size_t> WriteAt(win::Handle h, std::span<const std::byte> buf, uint64_t off) override {
    OVERLAPPED ov = At(off);
    DWORD done = 0;
    // At most kMaxIO bytes go out per call, so a caller with more has to loop on the returned
    // count.
    BOOL ok = ::WriteFile(ToHandle(h), buf.data(), static_cast<DWORD>(std::min(buf.size(), kMaxIO)), &done, &ov);
    if (!Finish(ToHandle(h), ov, ok, done)) return base::Fail(LastError());
    return size_t{done};
  }

  // The distance is signed and counts from the start, the current position or the end, as method
  // says. A distance of 0 from the current position just reports it: after 4 bytes written at 4,
  // it returns 8.
  base::Result<uint64_t> SetFilePointer(win::Handle h, int64_t distance, uint32_t method) override {
    LARGE_INTEGER d, pos;
    d.QuadPart = distance;
    if (!::SetFilePointerEx(ToHandle(h), d, &pos, method)) return base::Fail(LastError());
    return static_cast<uint64_t>(pos.QuadPart);
  }

  base::Result<size_t> Write(win::Handle h, std::span<const std::byte> buf) override {
    DWORD done = 0;
    // The null OVERLAPPED makes the write start at the file pointer and advance it, which needs a
    // handle opened without FILE_FLAG_OVERLAPPED.
    if (!::WriteFile(ToHandle(h), buf.data(), static_cast<DWORD>(std::min(buf.size(), kMaxIO)), &done, nullptr)) {
      return base::Fail(LastError());
    }
    return size_t{done};
  }

  base::Result<size_t> DeviceIoControl(win::Handle h, uint32_t code, std::span<const std::byte> in,
                                       std::span<std::byte> out, size_t* partial) override {
    OVERLAPPED ov = At(0);
    DWORD done = 0;
    // Empty spans are passed as null. The const_cast is there because the API declares its input
    // buffer as non-const.
    BOOL ok = ::DeviceIoControl(ToHandle(h), code, in.empty() ? nullptr : const_cast<std::byte*>(in.data()),
                                static_cast<DWORD>(in.size()), out.empty() ? nullptr : out.data(),
                                static_cast<DWORD>(out.size()), &done, &ov);
    if (!Finish(ToHandle(h), ov, ok, done)) {
      DWORD err = ::GetLastError();
      // The reply was cut off, but out already holds its first done bytes, often including the
      // size needed. The call still fails; partial is written in this case alone, so callers
      // should initialise it.
      if (err == ERROR_MORE_DATA && partial != nullptr) *partial = done;
      return base::Fail(CodeError(err));
    }
    return size_t{done};
  }

  base::Status FlushFileBuffers(win::Handle h) override {
    if (!::FlushFileBuffers(ToHandle(h))) return base::Fail(LastError());
    return {};
  }

  base::Result<uint64_t> GetFileSize(win::Handle h) override {
    LARGE_INTEGER n;
    if (!::GetFileSizeEx(ToHandle(h), &n)) return base::Fail(LastError());
    return static_cast<uint64_t>(n.QuadPart);
  }

  base::Status SetEndOfFile(win::Handle h, uint64_t size) override {
    // Sets the size directly, growing or cutting the file, without using or moving the file
    // pointer as the API's own SetEndOfFile would.
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(ToHandle(h), FileEndOfFileInfo, &info, sizeof info)) {
      return base::Fail(LastError());
    }
    return {};
  }

  base::Result<win::HandleFileInfo> GetFileInformationByHandle(win::Handle h) override {
    BY_HANDLE_FILE_INFORMATION d;
    if (!::GetFileInformationByHandle(ToHandle(h), &d)) return base::Fail(LastError());
    win::HandleFileInfo fi;
    fi.attributes = d.dwFileAttributes;
    fi.volume_serial = d.dwVolumeSerialNumber;
    fi.size = (uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow;
    fi.links = d.nNumberOfLinks;
    // Together with volume_serial this tells whether two handles are open on the same file,
    // whatever names they were opened by.
    fi.file_index = (uint64_t{d.nFileIndexHigh} << 32) | d.nFileIndexLow;
    return fi;
  }

  base::Result<win::FileInfo> GetFileInfo(std::string_view path) override {
    std::wstring w = Wide(path);
    WIN32_FILE_ATTRIBUTE_DATA d;
    // Describes a link itself, not its target, which is why the reparse check below can succeed.
    if (!::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d)) return base::Fail(LastPathError("stat", path));
    win::FileInfo fi;
    fi.name = std::string(LastElement(path));
    fi.attributes = d.dwFileAttributes;
    fi.size = (uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow;
    fi.last_write_time = FileTimeOf(d.ftLastWriteTime);
    if (fi.IsReparsePoint()) {
      // Only the directory entry carries the reparse tag.
      WIN32_FIND_DATAW fd;
      HANDLE f = ::FindFirstFileExW(w.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
      // If the lookup fails the call still succeeds, with reparse_tag left as FileInfo initialises
      // it.
      if (f != INVALID_HANDLE_VALUE) {
        fi.reparse_tag = fd.dwReserved0;
        ::FindClose(f);
      }
    }
    return fi;
  }

  base::Result<std::vector<win::FileInfo>> ListDirectory(std::string_view path) override {
    std::wstring pattern = Wide(win::PathJoin(path, "*"));
    WIN32_FIND_DATAW fd;
    HANDLE f = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                  FIND_FIRST_EX_LARGE_FETCH);
    std::vector<win::FileInfo> out;
    if (f == INVALID_HANDLE_VALUE) {
      // An empty drive root has no "." entry; any other failure is the folder's.
      if (::GetLastError() == ERROR_FILE_NOT_FOUND && isDirectory(path)) return out;
      return base::Fail(LastPathError("list", path));
    }
    do {
      std::wstring_view n = fd.cFileName;
      // In a do-while, continue jumps to the condition, so FindNextFileW still advances.
      if (n == L"." || n == L"..") continue;
      win::FileInfo fi;
      fi.name = Narrow(n);
      fi.attributes = fd.dwFileAttributes;
      // dwReserved0 holds a tag only when the reparse attribute is set; otherwise its content is
      // undefined.
      fi.reparse_tag = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? fd.dwReserved0 : 0;
      fi.size = (uint64_t{fd.nFileSizeHigh} << 32) | fd.nFileSizeLow;
      fi.last_write_time = FileTimeOf(fd.ftLastWriteTime);
      out.push_back(std::move(fi));
    } while (::FindNextFileW(f, &fd));
    // Taken before FindClose, which may change the last error.
    DWORD err = ::GetLastError();
    ::FindClose(f);
    // The loop ends on any failure of FindNextFileW. Only ERROR_NO_MORE_FILES means the listing is
    // complete; otherwise the entries gathered so far are dropped.
    if (err != ERROR_NO_MORE_FILES) return base::Fail(win::PathError("list", path, err));
    return out;
  }

  base::Status CreateDirectory(std::string_view path) override {
    if (!::CreateDirectoryW(Wide(path).c_str(), nullptr)) return base::Fail(LastPathError("mkdir", path));
    return {};
  }

  base::Status RemoveDirectory(std::string_view path) override {
    if (!::RemoveDirectoryW(Wide(path).c_str())) return base::Fail(LastPathError("rmdir", path));
    return {};
  }

  base::Status DeleteFile(std::string_view path) override {
    if (!::DeleteFileW(Wide(path).c_str())) return base::Fail(LastPathError("remove", path));
    return {};
  }

  base::Status MoveFile(std::string_view from, std::string_view to, uint32_t flags) override {
    std::wstring f = Wide(from), t = Wide(to);
    // An empty new name becomes null, which MoveFileExW accepts only with
    // MOVEFILE_DELAY_UNTIL_REBOOT and takes as a delete at the next restart.
    if (!::MoveFileExW(f.c_str(), to.empty() ? nullptr : t.c_str(), flags)) return base::Fail(LastPathError("rename", from));
    return {};
  }

  base::Status CreateSymbolicLink(std::string_view link, std::string_view target, uint32_t flags) override {
    // Developer mode lets an unelevated process make links; older systems refuse the flag, so
    // try without it once.
    constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    std::wstring l = Wide(link), t = Wide(target);
    if (::CreateSymbolicLinkW(l.c_str(), t.c_str(), flags | kUnprivileged)) return {};
    // Only a refused flag leads to the second try, so other errors are reported from the first
    // one.
    if (::GetLastError() == ERROR_INVALID_PARAMETER && ::CreateSymbolicLinkW(l.c_str(), t.c_str(), flags)) return {};
    return base::Fail(LastPathError("symlink", link));
  }

  base::Result<std::string> ReadLink(std::string_view path) override {
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link instead of following it, and
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory at all.
    OwnedHandle h(::CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return base::Fail(LastPathError("readlink", path));
    std::vector<std::byte> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD n = 0;
    if (!::DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &n,
                           nullptr)) {
      return base::Fail(LastPathError("readlink", path));
    }
    // REPARSE_DATA_BUFFER: tag, then the substitute and print names' offsets and lengths (bytes)
    // into a path buffer that starts at 20 for a symbolic link (after its flags), 16 for a
    // junction.
    auto u16 = [&](size_t off) { return off + 2 <= n ? uint16_t(std::to_integer<uint16_t>(buf[off]) | std::to_integer<uint16_t>(buf[off + 1]) << 8) : uint16_t{0}; };
    // The 8-byte header and the four 2-byte name fields end at 16; a shorter reply has no names to
    // read.
    if (n < 16) return base::Fail(win::PathError("readlink", path, ERROR_NOT_A_REPARSE_POINT));
    // Little-endian: a symbolic link starts with 0C 00 00 A0, so the halves 0x000C and 0xA000 give
    // 0xA000000C.
    uint32_t tag = u16(0) | uint32_t{u16(2)} << 16;
    size_t base_off;
    if (tag == IO_REPARSE_TAG_SYMLINK) {
      base_off = 20;
    } else if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
      base_off = 16;
    } else {
      return base::Fail(win::PathError("readlink", path, ERROR_NOT_A_REPARSE_POINT));
    }
    // Reads an offset and the length after it, both in bytes. For a symbolic link with offset 0
    // and length 12, it copies 6 characters from byte 20. A name that would run past the n bytes
    // received comes back empty.
    auto name = [&](size_t off_field) -> std::wstring {
      size_t off = base_off + u16(off_field), len = u16(off_field + 2);
      if (off + len > n) return {};
      std::wstring w(len / 2, L'\0');
      std::memcpy(w.data(), buf.data() + off, len / 2 * 2);
      return w;
    };
    std::wstring target = name(12);  // PrintName
    if (target.empty()) {
      target = name(8);  // SubstituteName, "\\??\\C:\\…"
      if (target.starts_with(L"\\??\\")) target.erase(0, 4);
    }
    return Narrow(target);
  }

  base::Result<win::FreeSpace> GetDiskFreeSpace(std::string_view path) override {
    ULARGE_INTEGER caller, total, free;
    if (!::GetDiskFreeSpaceExW(Wide(path).c_str(), &caller, &total, &free)) {
      return base::Fail(LastPathError("statfs", path));
    }
    return win::FreeSpace{caller.QuadPart, total.QuadPart, free.QuadPart};
  }

  base::Result<std::string> GetFullPathName(std::string_view path) override {
    std::wstring w = Wide(path);
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = ::GetFullPathNameW(w.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
      if (n == 0) return base::Fail(LastPathError("abs", path));
      // On success n excludes the terminating zero, so it is below the buffer size. Otherwise n is
      // the size needed with it: a 300-character path returns 301 for the first 260, then 300 for
      // 301.
      if (n < out.size()) {
        out.resize(n);
        return Narrow(out);
      }
      out.resize(n);
    }
  }

  base::Result<std::string> GetFinalPathNameByHandle(win::Handle h) override {
    std::wstring out(MAX_PATH, L'\0');
    // Loops rather than retrying once, since the file can be renamed to a longer path between two
    // calls.
    for (;;) {
      DWORD n = ::GetFinalPathNameByHandleW(ToHandle(h), out.data(), static_cast<DWORD>(out.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) return base::Fail(LastError());
      // A buffer too small gives the size needed with the terminating zero; a filled one the
      // length without it.
      if (n < out.size()) {
        out.resize(n);
        return Narrow(out);
      }
      out.resize(n);
    }
  }

 private:
  static bool isDirectory(std::string_view path) {
    DWORD a = ::GetFileAttributesW(Wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
};

}  // namespace

std::unique_ptr<win::Files> NewFiles() { return std::make_unique<Win32Files>(); }

}  // namespace win32
