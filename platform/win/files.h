// win::Files: files, folders, devices and links, as the Windows file API offers them. Paths are
// Windows paths in UTF-8 ("C:\\ProgramData\\ferrowick\\state.json", "\\\\.\\PhysicalDrive0").
// Every failure carries the Windows error number (base::WindowsCode).
//
// Thread safety: all calls may be made from several tasks at once; positioned reads and writes on
// one handle do not disturb each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/win/types.h"

namespace win {

// dwDesiredAccess
inline constexpr uint32_t GENERIC_READ = 0x80000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t DELETE_ACCESS = 0x00010000;  // DELETE
inline constexpr uint32_t FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr uint32_t FILE_WRITE_ATTRIBUTES = 0x0100;  // also what SetNamedPipeHandleState needs
// dwShareMode
inline constexpr uint32_t FILE_SHARE_READ = 1;
inline constexpr uint32_t FILE_SHARE_WRITE = 2;
inline constexpr uint32_t FILE_SHARE_DELETE = 4;
// SetFilePointerEx's dwMoveMethod
inline constexpr uint32_t FILE_BEGIN = 0;
inline constexpr uint32_t FILE_CURRENT = 1;
inline constexpr uint32_t FILE_END = 2;
// dwCreationDisposition
inline constexpr uint32_t CREATE_NEW = 1;
inline constexpr uint32_t CREATE_ALWAYS = 2;
inline constexpr uint32_t OPEN_EXISTING = 3;
inline constexpr uint32_t OPEN_ALWAYS = 4;
inline constexpr uint32_t TRUNCATE_EXISTING = 5;
// dwFlagsAndAttributes and file attributes
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr uint32_t FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr uint32_t FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr uint32_t FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr uint32_t FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr uint32_t FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
// MoveFileExW
inline constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr uint32_t MOVEFILE_COPY_ALLOWED = 0x2;
// The move (or, without a new name, the deletion) happens at the next restart; needs an elevated
// process, as it is kept under HKLM (PendingFileRenameOperations). A folder goes only if it is
// empty by then.
inline constexpr uint32_t MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
inline constexpr uint32_t MOVEFILE_WRITE_THROUGH = 0x8;
// CreateSymbolicLinkW
inline constexpr uint32_t SYMBOLIC_LINK_FLAG_DIRECTORY = 0x1;
// Reparse tags
inline constexpr uint32_t IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
inline constexpr uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;

// What GetFileAttributesExW / FindNextFileW tell of a file, without following a final link.
struct FileInfo {
  std::string name;             // the name as stored (listing only)
  uint32_t attributes = 0;      // FILE_ATTRIBUTE_*
  uint32_t reparse_tag = 0;     // IO_REPARSE_TAG_* when FILE_ATTRIBUTE_REPARSE_POINT is set
  uint64_t size = 0;
  uint64_t last_write_time = 0;  // FILETIME: 100 ns units since 1601-01-01 UTC
  bool IsDirectory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  bool IsReparsePoint() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
};

// GetFileInformationByHandle (BY_HANDLE_FILE_INFORMATION without its times). The volume serial
// number and the file index together name one file of the machine, whichever path, link or
// hard link led to it.
struct HandleFileInfo {
  uint32_t attributes = 0;     // FILE_ATTRIBUTE_*
  uint32_t volume_serial = 0;  // dwVolumeSerialNumber
  uint64_t size = 0;           // nFileSizeHigh:nFileSizeLow
  uint32_t links = 0;          // nNumberOfLinks
  uint64_t file_index = 0;     // nFileIndexHigh:nFileIndexLow
};

// GetDiskFreeSpaceExW
struct FreeSpace {
  uint64_t free_to_caller = 0;
  uint64_t total = 0;
  uint64_t total_free = 0;
};

class Files {
 public:
  virtual ~Files() = default;

  // CreateFileW: opens or creates a file, a folder (with FILE_FLAG_BACKUP_SEMANTICS) or a device.
  virtual base::Result<Handle> CreateFile(std::string_view path, uint32_t access, uint32_t share,
                                          uint32_t disposition, uint32_t flags) = 0;
  // CloseHandle.
  virtual base::Status CloseHandle(Handle h) = 0;
  // ReadFile with an OVERLAPPED offset: the bytes read, fewer at the end of a file, 0 past it.
  virtual base::Result<size_t> ReadAt(Handle h, std::span<std::byte> buf, uint64_t off) = 0;
  // WriteFile with an OVERLAPPED offset: the bytes written.
  virtual base::Result<size_t> WriteAt(Handle h, std::span<const std::byte> buf, uint64_t off) = 0;
  // SetFilePointerEx: moves the handle's file pointer by `distance` from FILE_BEGIN, FILE_CURRENT
  // or FILE_END; the new position. A position before the start fails with ERROR_NEGATIVE_SEEK.
  // (Not pure: a test double without it fails with ERROR_CALL_NOT_IMPLEMENTED.)
  virtual base::Result<uint64_t> SetFilePointer(Handle h, int64_t distance, uint32_t method);
  // WriteFile at the file pointer, without OVERLAPPED (the handle is not open for overlapped
  // I/O): the bytes written, which may be fewer than asked and even 0; the pointer moves past them.
  virtual base::Result<size_t> Write(Handle h, std::span<const std::byte> buf);
  // DeviceIoControl: the number of reply bytes written into `out`. A reply that does not fit
  // fails with ERROR_MORE_DATA when the part that fits was written (its length goes to *partial,
  // when given, as lpBytesReturned does) or with ERROR_INSUFFICIENT_BUFFER when nothing was.
  virtual base::Result<size_t> DeviceIoControl(Handle h, uint32_t code, std::span<const std::byte> in,
                                               std::span<std::byte> out, size_t* partial = nullptr) = 0;
  // FlushFileBuffers.
  virtual base::Status FlushFileBuffers(Handle h) = 0;
  // GetFileSizeEx.
  virtual base::Result<uint64_t> GetFileSize(Handle h) = 0;
  // SetFileInformationByHandle(FileEndOfFileInfo).
  virtual base::Status SetEndOfFile(Handle h, uint64_t size) = 0;
  // GetFileInformationByHandle.
  virtual base::Result<HandleFileInfo> GetFileInformationByHandle(Handle h) = 0;

  // GetFileAttributesExW (a final link is not followed; its attributes carry the reparse flag).
  virtual base::Result<FileInfo> GetFileInfo(std::string_view path) = 0;
  // FindFirstFileW / FindNextFileW over "path\\*", without "." and "..".
  virtual base::Result<std::vector<FileInfo>> ListDirectory(std::string_view path) = 0;
  // CreateDirectoryW (the parent must exist).
  virtual base::Status CreateDirectory(std::string_view path) = 0;
  // RemoveDirectoryW (the folder must be empty; a link to a folder is removed, not followed).
  virtual base::Status RemoveDirectory(std::string_view path) = 0;
  // DeleteFileW (a link is removed, not followed).
  virtual base::Status DeleteFile(std::string_view path) = 0;
  // MoveFileExW with MOVEFILE_* flags. An empty `to` is no new name (NULL): with
  // MOVEFILE_DELAY_UNTIL_REBOOT, `from` is deleted at the next restart.
  virtual base::Status MoveFile(std::string_view from, std::string_view to, uint32_t flags) = 0;
  // CreateSymbolicLinkW.
  virtual base::Status CreateSymbolicLink(std::string_view link, std::string_view target, uint32_t flags) = 0;
  // FSCTL_GET_REPARSE_POINT of a symbolic link or junction: its target.
  virtual base::Result<std::string> ReadLink(std::string_view path) = 0;
  // GetDiskFreeSpaceExW.
  virtual base::Result<FreeSpace> GetDiskFreeSpace(std::string_view path) = 0;
  // GetFullPathNameW: an absolute, normalised path.
  virtual base::Result<std::string> GetFullPathName(std::string_view path) = 0;
  // GetFinalPathNameByHandleW(FILE_NAME_NORMALIZED | VOLUME_NAME_DOS) of an open file or folder
  // (a folder is opened with FILE_FLAG_BACKUP_SEMANTICS): the path that names it with every
  // link and junction on the way resolved, short names long and in the case stored, as Windows
  // gives it ("\\?\C:\Users\x.txt"; the caller removes the "\\?\" prefix).
  // (Not pure: a test double without it fails with ERROR_CALL_NOT_IMPLEMENTED.)
  virtual base::Result<std::string> GetFinalPathNameByHandle(Handle h);
};

// Forwards every call to another Files; a test derives from it and overrides only the calls it
// makes fail (as LevelDB's EnvWrapper does).
class ForwardingFiles : public Files {
 public:
  explicit ForwardingFiles(Files& target) : f_(target) {}
  base::Result<Handle> CreateFile(std::string_view p, uint32_t a, uint32_t s, uint32_t d, uint32_t fl) override {
    return f_.CreateFile(p, a, s, d, fl);
  }
  base::Status CloseHandle(Handle h) override { return f_.CloseHandle(h); }
  base::Result<size_t> ReadAt(Handle h, std::span<std::byte> b, uint64_t o) override { return f_.ReadAt(h, b, o); }
  base::Result<size_t> WriteAt(Handle h, std::span<const std::byte> b, uint64_t o) override { return f_.WriteAt(h, b, o); }
  base::Result<uint64_t> SetFilePointer(Handle h, int64_t d, uint32_t m) override { return f_.SetFilePointer(h, d, m); }
  base::Result<size_t> Write(Handle h, std::span<const std::byte> b) override { return f_.Write(h, b); }
  base::Result<size_t> DeviceIoControl(Handle h, uint32_t c, std::span<const std::byte> i, std::span<std::byte> o,
                                       size_t* partial = nullptr) override {
    return f_.DeviceIoControl(h, c, i, o, partial);
  }
  base::Status FlushFileBuffers(Handle h) override { return f_.FlushFileBuffers(h); }
  base::Result<uint64_t> GetFileSize(Handle h) override { return f_.GetFileSize(h); }
  base::Status SetEndOfFile(Handle h, uint64_t s) override { return f_.SetEndOfFile(h, s); }
  base::Result<HandleFileInfo> GetFileInformationByHandle(Handle h) override {
    return f_.GetFileInformationByHandle(h);
  }
  base::Result<FileInfo> GetFileInfo(std::string_view p) override { return f_.GetFileInfo(p); }
  base::Result<std::vector<FileInfo>> ListDirectory(std::string_view p) override { return f_.ListDirectory(p); }
  base::Status CreateDirectory(std::string_view p) override { return f_.CreateDirectory(p); }
  base::Status RemoveDirectory(std::string_view p) override { return f_.RemoveDirectory(p); }
  base::Status DeleteFile(std::string_view p) override { return f_.DeleteFile(p); }
  base::Status MoveFile(std::string_view a, std::string_view b, uint32_t fl) override { return f_.MoveFile(a, b, fl); }
  base::Status CreateSymbolicLink(std::string_view l, std::string_view t, uint32_t fl) override {
    return f_.CreateSymbolicLink(l, t, fl);
  }
  base::Result<std::string> ReadLink(std::string_view p) override { return f_.ReadLink(p); }
  base::Result<FreeSpace> GetDiskFreeSpace(std::string_view p) override { return f_.GetDiskFreeSpace(p); }
  base::Result<std::string> GetFullPathName(std::string_view p) override { return f_.GetFullPathName(p); }
  base::Result<std::string> GetFinalPathNameByHandle(Handle h) override { return f_.GetFinalPathNameByHandle(h); }

 private:
  Files& f_;
};

// Owns a handle of a Files and closes it on every way out.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(Files* files, Handle h) : files_(files), h_(h) {}
  FileHandle(FileHandle&& o) noexcept : files_(o.files_), h_(o.Release()) {}
  FileHandle& operator=(FileHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      files_ = o.files_;
      h_ = o.Release();
    }
    return *this;
  }
  ~FileHandle() { Reset(); }

  Handle get() const { return h_; }
  bool valid() const { return h_ != kInvalidHandle; }
  Files* files() const { return files_; }
  Handle Release() {
    Handle h = h_;
    h_ = kInvalidHandle;
    return h;
  }
  void Reset() {
    if (valid() && files_ != nullptr) base::Ignore(files_->CloseHandle(h_));  // a failed close leaves nothing to do
    h_ = kInvalidHandle;
  }

 private:
  Files* files_ = nullptr;
  Handle h_ = kInvalidHandle;
};

// Helpers over Files for whole small files (state files, logs, JSON).
base::Result<std::string> ReadWholeFile(Files& files, std::string_view path);
// Writes `data` to path + ".tmp", flushes it, and renames it over `path`.
base::Status WriteFileAtomic(Files& files, std::string_view path, std::string_view data);
// Creates or truncates `path` and writes `data`.
base::Status WriteWholeFile(Files& files, std::string_view path, std::string_view data);
// Creates a folder and its missing parents (no error when it exists).
base::Status CreateDirectories(Files& files, std::string_view path);
// Deletes a folder with everything in it (links and junctions are removed, not followed); a
// missing folder is no error. The first failure is returned, after the rest was tried.
base::Status RemoveTree(Files& files, std::string_view path);
// Makes `link` a new junction to the folder `target` (a full path such as "C:\\Users"), as
// "mklink /J" does: an empty folder given a mount-point reparse point (FSCTL_SET_REPARSE_POINT
// with "\\??\\" + target as its substitute name and the target as its print name). A folder
// that cannot be made one is removed again.
base::Status CreateJunction(Files& files, std::string_view link, std::string_view target);
// True when the path names something (a file, a folder or a link).
bool Exists(Files& files, std::string_view path);
// The identity of the file or folder a path names, following links: the volume serial number and
// file index of GetFileInformationByHandle. Two paths name the same file exactly when their
// identities are equal (compare these, not names: case, short names, links and hard links all
// give one file several names). A path that names nothing fails with the open's error.
struct FileID {
  uint32_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileID&) const = default;
};
base::Result<FileID> IdentifyFile(Files& files, std::string_view path);

// Windows path text helpers: the parent ("C:\\a\\b" -> "C:\\a", "C:\\a" -> "C:\\"), the last
// element, and joining with one backslash.
std::string_view PathDir(std::string_view path);
std::string_view PathBase(std::string_view path);
std::string PathJoin(std::string_view dir, std::string_view name);

}  // namespace win
