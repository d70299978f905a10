// win::Files over the host folder: plain files and folders are Linux files; device names go to
// the device providers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "platform/standin/parts.h"
#include "platform/win/ioctl.h"

namespace standin {

namespace {

base::Error PathErr(std::string_view op, std::string_view path, uint32_t code) { return win::PathError(op, path, code); }

// ENOENT is "file not found" when the folder exists and "path not found" when it does not.
uint32_t MissingCode(const MappedPath& m) { return m.parent_exists ? win::ERROR_FILE_NOT_FOUND : win::ERROR_PATH_NOT_FOUND; }

// Windows counts steps of 100 ns from 1601, and the constant is 1970 in those steps. One second
// and 250 ns after 1970 gives 10000000 + 2 + 116444736000000000; the remaining 50 ns are dropped.
uint64_t FileTime(const struct timespec& ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100 +
         116444736000000000ULL;
}

// The target of a Linux link as written, or "" when it cannot be read.
std::string LinkTarget(const std::string& real) {
  char buf[4096];
  // readlink writes no closing zero, so the string is built from the count it returns.
  ssize_t n = ::readlink(real.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// A junction is a Linux link whose target ends in "/" (a junction always names a folder); any
// other Linux link is a symbolic link.
bool IsJunctionTarget(std::string_view target) { return target.size() > 1 && target.back() == '/'; }

// `lst` must come from lstat: with stat a link would arrive as its target and the link branches
// would never be taken. Links and folders keep the default size; only other entries get one.
win::FileInfo InfoOf(const std::string& real, const struct stat& lst, std::string name) {
  win::FileInfo fi;
  fi.name = std::move(name);
  fi.last_write_time = FileTime(lst.st_mtim);
  if (S_ISLNK(lst.st_mode)) {
    // Decided from the link's text alone, so a junction is still reported as a folder when its
    // target does not exist.
    if (IsJunctionTarget(LinkTarget(real))) {
      fi.attributes = win::FILE_ATTRIBUTE_REPARSE_POINT | win::FILE_ATTRIBUTE_DIRECTORY;
      fi.reparse_tag = win::IO_REPARSE_TAG_MOUNT_POINT;
      return fi;
    }
    struct stat st;
    // Here the link is followed, to tell a link to a folder from a link to a file. A link whose
    // target is missing counts as a file link.
    bool dir = ::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    fi.attributes = win::FILE_ATTRIBUTE_REPARSE_POINT | (dir ? win::FILE_ATTRIBUTE_DIRECTORY : win::FILE_ATTRIBUTE_ARCHIVE);
    fi.reparse_tag = win::IO_REPARSE_TAG_SYMLINK;
    return fi;
  }
  if (S_ISDIR(lst.st_mode)) {
    fi.attributes = win::FILE_ATTRIBUTE_DIRECTORY;
  } else {
    fi.attributes = win::FILE_ATTRIBUTE_ARCHIVE;
    fi.size = static_cast<uint64_t>(lst.st_size);
  }
  // Read-only means that the owner's write bit is off. Folders never get the attribute, whatever
  // their mode.
  if ((lst.st_mode & S_IWUSR) == 0 && !S_ISDIR(lst.st_mode)) fi.attributes |= win::FILE_ATTRIBUTE_READONLY;
  return fi;
}

// An open file or folder. It owns the descriptor and closes it in the destructor, not in
// CloseHandle, so a call that still holds the shared pointer can finish on a valid descriptor.
class FileObject : public Object {
 public:
  // `real` is the Linux path it was opened by; `host` and `writable` let an open folder become a
  // junction.
  FileObject(int fd, bool dir, Host* host = nullptr, std::string real = {}, bool writable = false)
      : fd_(fd), dir_(dir), host_(host), real_(std::move(real)), writable_(writable) {}
  ~FileObject() override { ::close(fd_); }

  // Reads at the given offset without moving any position. pread may return less than asked, so
  // the loop goes on until the buffer is full or the file ends; a short count therefore means the
  // end of the file, and 0 that `off` is at or past it.
  base::Result<size_t> ReadAt(std::span<std::byte> buf, uint64_t off) override {
    if (dir_) return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION));
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(off + done));
      if (n < 0) {
        // A signal interrupted the call before it moved any bytes, so the same piece is tried
        // again.
        if (errno == EINTR) continue;
        return base::Fail(win::Errno(FromErrno(errno)));
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
  // Returns the full count or an error, never a short count. When a later piece fails, the pieces
  // already written stay in the file.
  base::Result<size_t> WriteAt(std::span<const std::byte> buf, uint64_t off) override {
    if (dir_) return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION));
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pwrite(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(off + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(win::Errno(FromErrno(errno)));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }
  base::Status Flush() override {
    // fsync reports EINVAL for descriptors that cannot be synced, such as some special files;
    // there the flush counts as done.
    if (::fsync(fd_) != 0 && errno != EINVAL) return base::Fail(win::Errno(FromErrno(errno)));
    return {};
  }
  base::Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return base::Fail(win::Errno(FromErrno(errno)));
    return static_cast<uint64_t>(st.st_size);
  }
  base::Status SetEndOfFile(uint64_t size) override {
    // Works in both directions: a larger size extends the file with zeros.
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return base::Fail(win::Errno(FromErrno(errno)));
    return {};
  }
  base::Result<win::HandleFileInfo> Information() override {
    struct stat st;
    // Asks the descriptor, not the path, so the answer stays right after the file has been renamed
    // or deleted.
    if (::fstat(fd_, &st) != 0) return base::Fail(win::Errno(FromErrno(errno)));
    win::HandleFileInfo fi;
    fi.attributes = dir_ ? win::FILE_ATTRIBUTE_DIRECTORY : win::FILE_ATTRIBUTE_ARCHIVE;
    if (!dir_ && (st.st_mode & S_IWUSR) == 0) fi.attributes |= win::FILE_ATTRIBUTE_READONLY;
    // The device number folded into the 32 bits of a volume serial number; the inode is the
    // file index.
    fi.volume_serial = static_cast<uint32_t>(st.st_dev ^ (st.st_dev >> 32));
    // Linux gives folders a size of their own; it is hidden here.
    fi.size = dir_ ? 0 : static_cast<uint64_t>(st.st_size);
    fi.links = static_cast<uint32_t>(st.st_nlink);
    fi.file_index = static_cast<uint64_t>(st.st_ino);
    return fi;
  }
  base::Result<size_t> DeviceIoControl(uint32_t code, std::span<const std::byte> in, std::span<std::byte> out,
                                       size_t* partial) override {
    // Only turning a folder into a junction is handled here. Every other control goes to the base
    // class.
    if (code == win::FSCTL_SET_REPARSE_POINT && dir_) return SetMountPoint(in);
    return Object::DeviceIoControl(code, in, out, partial);
  }

  // The Linux path of what is open: every link on the way resolved, as the kernel keeps it.
  base::Result<std::string> RealPath() const {
    // The kernel shows each open descriptor as a link to what it refers to. For a pipe or socket
    // the text is like "pipe:[123]", without a leading "/", and is refused below.
    std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    std::string p = LinkTarget(proc);
    if (p.empty() || p[0] != '/') return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    return p;
  }

 private:
  // FSCTL_SET_REPARSE_POINT with a mount point's REPARSE_DATA_BUFFER: the empty folder becomes a
  // junction to the substitute name's folder ("\\??\\C:\\Users"), which need not exist yet.
  base::Result<size_t> SetMountPoint(std::span<const std::byte> in) {
    // The folder's descriptor is always read-only, so `writable_` is what tells whether the caller
    // asked for write access.
    if (!writable_ || host_ == nullptr) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    // Gives a non-empty folder its own error code before anything is changed. If the folder cannot
    // be listed, the rmdir below still refuses one that has entries.
    if (DIR* d = ::opendir(real_.c_str())) {
      bool empty = true;
      while (dirent* de = ::readdir(d)) {
        std::string_view n = de->d_name;
        if (n != "." && n != "..") empty = false;
      }
      ::closedir(d);
      if (!empty) return base::Fail(win::Errno(win::ERROR_DIR_NOT_EMPTY));
    }
    // Reads a little-endian 16-bit value: bytes 34 12 give 0x1234. It checks no bounds, so it may
    // be called only after the size checks below have covered the offset.
    auto u16 = [&](size_t off) {
      return static_cast<uint16_t>(std::to_integer<uint16_t>(in[off]) | std::to_integer<uint16_t>(in[off + 1]) << 8);
    };
    // The fixed part is 16 bytes: tag, data length and a reserved field in the first 8, then the
    // offsets and lengths of the two names. All fixed fields read below lie within it.
    if (in.size() < 16) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    uint32_t tag = u16(0) | uint32_t{u16(2)} << 16;
    if (tag != win::IO_REPARSE_TAG_MOUNT_POINT) return base::Fail(win::Errno(win::ERROR_NOT_SUPPORTED));
    size_t off = 16 + size_t{u16(8)}, len = u16(10);
    // An odd length would split a UTF-16 unit, and the name must end inside the buffer. The data
    // length at offset 4 leaves out the first 8 bytes, so they are added before comparing.
    if (len % 2 != 0 || off + len > in.size() || 8 + size_t{u16(4)} > in.size()) {
      return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    }
    std::u16string w;
    for (size_t i = 0; i < len; i += 2) w.push_back(static_cast<char16_t>(u16(off + i)));
    std::string target = base::FromUTF16(w);
    if (!target.starts_with("\\??\\")) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    auto m = host_->Map(std::string_view(target).substr(4));
    if (!m) return base::Fail(m.error());
    // Closing slashes are stripped so that the link gets just one, added below. That slash is what
    // IsJunctionTarget looks for; without it the link would be read back as a symbolic link.
    std::string dest = m->real;
    while (dest.size() > 1 && dest.back() == '/') dest.pop_back();
    // The folder has to go first, because symlink does not replace an existing name. The order
    // also matters for failure: when rmdir fails, the link is not attempted.
    if (::rmdir(real_.c_str()) != 0 || ::symlink((dest + "/").c_str(), real_.c_str()) != 0) {
      return base::Fail(win::Errno(FromErrno(errno)));
    }
    return size_t{0};
  }

  int fd_;
  bool dir_;
  Host* host_;
  // The path as mapped at open time. It is not updated when the folder is moved; RealPath gives
  // the current one.
  std::string real_;
  bool writable_;
};

// "\\.\PhysicalDrive0", "\\.\C:" and "\\?\Volume{…}" are device names. "\\?\C:\x" is not: its
// sixth character is the colon of a drive, so it is mapped like "C:\x".
bool IsDeviceName(std::string_view p) {
  return p.substr(0, 4) == "\\\\.\\" || (p.substr(0, 4) == "\\\\?\\" && !(p.size() >= 6 && p[5] == ':'));
}

// Keeps no state of its own: open objects live in the host's handle table. Each call on a handle
// takes a shared pointer first, so the object survives even if another task closes the handle
// meanwhile.
class StandinFiles : public win::Files {
 public:
  explicit StandinFiles(Host& host) : host_(host) {}

  // Device names go to the providers and everything else is mapped to a Linux path. Most refusals
  // are decided before open(2), because its errno would not tell apart the Windows codes that
  // callers expect.
  base::Result<win::Handle> CreateFile(std::string_view path, uint32_t access, uint32_t share, uint32_t disposition,
                                       uint32_t flags) override {
    if (IsDeviceName(path)) {
      auto dev = host_.OpenDevice(path, access, share, flags);
      // Two levels of answer: an empty optional means that no provider knows the name, which
      // becomes "file not found". An error inside it comes from the provider and is passed on as
      // it is.
      if (!dev) return base::Fail(PathErr("open", path, win::ERROR_FILE_NOT_FOUND));
      if (!*dev) return base::Fail(dev->error());
      return host_.handles().Add(std::move(**dev));
    }
    auto m = host_.Map(path);
    if (!m) return base::Fail(PathErr("open", path, base::WindowsCode(m.error())));
    int of = O_CLOEXEC;
    bool write = (access & (win::GENERIC_WRITE | 0x0002 /* FILE_WRITE_DATA */ | 0x0004 /* FILE_APPEND_DATA */)) != 0;
    of |= write ? O_RDWR : O_RDONLY;
    switch (disposition) {
      // O_EXCL makes open itself fail if the file appears after Map looked, so the check further
      // down is not the only guard.
      case win::CREATE_NEW: of |= O_CREAT | O_EXCL; break;
      case win::CREATE_ALWAYS: of |= O_CREAT | O_TRUNC; break;
      case win::OPEN_EXISTING: break;
      case win::OPEN_ALWAYS: of |= O_CREAT; break;
      case win::TRUNCATE_EXISTING: of |= O_TRUNC; break;
      default: return base::Fail(PathErr("open", path, win::ERROR_INVALID_PARAMETER));
    }
    // If the last part of the path is a link, open now fails with ELOOP instead of following it;
    // the second open below deals with that.
    if (flags & win::FILE_FLAG_OPEN_REPARSE_POINT) of |= O_NOFOLLOW;
    // OPEN_EXISTING and TRUNCATE_EXISTING do not create, so a missing file ends here. The next
    // line stops the creating ones when the folder is missing as well.
    if (!m->exists && !(of & O_CREAT)) return base::Fail(PathErr("open", path, MissingCode(*m)));
    if (!m->exists && !m->parent_exists) return base::Fail(PathErr("open", path, win::ERROR_PATH_NOT_FOUND));
    struct stat st;
    // stat follows links, so a link to a folder takes the folder rules too.
    bool is_dir = m->exists && ::stat(m->real.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
      // A folder opens with backup semantics only, and is never truncated; opened for writing, it
      // may become a junction.
      if (!(flags & win::FILE_FLAG_BACKUP_SEMANTICS) || disposition == win::CREATE_ALWAYS ||
          disposition == win::TRUNCATE_EXISTING) {
        return base::Fail(PathErr("open", path, win::ERROR_ACCESS_DENIED));
      }
      // Replaces the flags gathered so far: Linux refuses to open a folder for writing. The
      // caller's wish lives on in `write`, which the object receives below.
      of = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    }
    if (m->exists && disposition == win::CREATE_NEW) return base::Fail(PathErr("open", path, win::ERROR_FILE_EXISTS));
    int fd = ::open(m->real.c_str(), of, 0644);
    if (fd < 0 && errno == ELOOP && (flags & win::FILE_FLAG_OPEN_REPARSE_POINT)) {
      // O_PATH opens the link itself. Such a descriptor answers fstat, so the handle can give
      // information, but it cannot be read or written.
      fd = ::open(m->real.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // Saved at once, since the calls that build the error may change errno.
      int e = errno;
      uint32_t code = e == ENOENT ? MissingCode(*m) : e == EEXIST ? win::ERROR_FILE_EXISTS : FromErrno(e);
      return base::Fail(PathErr("open", path, code));
    }
    // From here on the object owns the descriptor.
    return host_.handles().Add(std::make_shared<FileObject>(fd, is_dir, &host_, m->real, write));
  }

  // `o` keeps the object alive after Remove has taken it out of the table, so OnClose still has
  // something to run on. A handle that is unknown or already removed fails and gets no OnClose.
  base::Status CloseHandle(win::Handle h) override {
    auto o = host_.handles().Get(h);
    if (!o || !host_.handles().Remove(h)) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    o->OnClose();
    return {};
  }

  // The offset comes from the caller; the handle's pointer is neither used nor moved. WriteAt
  // below works the same way, and only Write uses the pointer.
  base::Result<size_t> ReadAt(win::Handle h, std::span<std::byte> buf, uint64_t off) override {
    auto o = host_.handles().Get(h);
    if (!o) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    return o->ReadAt(buf, off);
  }
  base::Result<size_t> WriteAt(win::Handle h, std::span<const std::byte> buf, uint64_t off) override {
    auto o = host_.handles().Get(h);
    if (!o) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    return o->WriteAt(buf, off);
  }
  // Moves the handle's pointer without touching the file. With a size of 100, FILE_END and -30
  // give 70, while -101 gives -1 and fails with the pointer unchanged. A position past the end is
  // accepted.
  base::Result<uint64_t> SetFilePointer(win::Handle h, int64_t distance, uint32_t method) override {
    auto o = host_.handles().Get(h);
    if (!o) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    int64_t base = 0;
    if (method == win::FILE_CURRENT) {
      base = static_cast<int64_t>(o->pointer.load());
    } else if (method == win::FILE_END) {
      auto size = o->Size();
      // FILE_END needs a size, so on an object that cannot tell one the seek fails with that
      // object's error.
      if (!size) return base::Fail(size.error());
      base = static_cast<int64_t>(*size);
    } else if (method != win::FILE_BEGIN) {
      return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    }
    if (base + distance < 0) return base::Fail(win::Errno(win::ERROR_NEGATIVE_SEEK));
    o->pointer = static_cast<uint64_t>(base + distance);
    return o->pointer.load();
  }
  base::Result<size_t> Write(win::Handle h, std::span<const std::byte> buf) override {
    auto o = host_.handles().Get(h);
    if (!o) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    auto n = o->WriteAt(buf, o->pointer.load());
    // Advances by what was written; after a failed write the pointer stays where it was.
    if (n) o->pointer += *n;
    return n;
  }

  base::Result<size_t> DeviceIoControl(win::Handle h, uint32_t code, std::span<const std::byte> in,
                                       std::span<std::byte> out, size_t* partial) override {
    auto o = host_.handles().Get(h);
    if (!o) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    // Objects get a valid `partial` whether or not the caller wants the count, so they need not
    // test it for null.
    size_t ignored = 0;
    return o->DeviceIoControl(code, in, out, partial != nullptr ? partial : &ignored);
  }
  base::Status FlushFileBuffers(win::Handle h) override {
    auto o = host_.handles().Get(h);
    if (!o) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    return o->Flush();
  }
  base::Result<uint64_t> GetFileSize(win::Handle h) override {
    auto o = host_.handles().Get(h);
    if (!o) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    return o->Size();
  }
  base::Status SetEndOfFile(win::Handle h, uint64_t size) override {
    auto o = host_.handles().Get(h);
    if (!o) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    return o->SetEndOfFile(size);
  }

  base::Result<win::HandleFileInfo> GetFileInformationByHandle(win::Handle h) override {
    auto o = host_.handles().Get(h);
    if (!o) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    return o->Information();
  }

  base::Result<win::FileInfo> GetFileInfo(std::string_view path) override {
    auto m = host_.Map(path);
    if (!m) return base::Fail(PathErr("stat", path, base::WindowsCode(m.error())));
    struct stat st;
    // lstat describes a link itself, not its target. If the entry disappears after Map saw it, the
    // answer is the same as if it had never been there.
    if (!m->exists || ::lstat(m->real.c_str(), &st) != 0) return base::Fail(PathErr("stat", path, MissingCode(*m)));
    // The name is the last part of the mapped path, not the caller's spelling.
    return InfoOf(m->real, st, m->real.substr(m->real.find_last_of('/') + 1));
  }

  base::Result<std::vector<win::FileInfo>> ListDirectory(std::string_view path) override {
    if (IsDeviceName(path)) {
      // As with OpenDevice, an empty answer means that nobody lists this name; a provider's own
      // error is returned unchanged.
      if (auto r = host_.ListDevice(path)) return std::move(*r);
      return base::Fail(PathErr("list", path, win::ERROR_PATH_NOT_FOUND));
    }
    auto m = host_.Map(path);
    if (!m) return base::Fail(PathErr("list", path, base::WindowsCode(m.error())));
    if (!m->exists) return base::Fail(PathErr("list", path, win::ERROR_PATH_NOT_FOUND));
    DIR* d = ::opendir(m->real.c_str());
    if (d == nullptr) {
      uint32_t code = errno == ENOTDIR ? win::ERROR_DIRECTORY : FromErrno(errno);
      return base::Fail(PathErr("list", path, code));
    }
    std::vector<win::FileInfo> out;
    while (dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      std::string real = m->real + "/" + de->d_name;
      struct stat st;
      // An entry deleted between readdir and lstat is left out, and the rest of the listing goes
      // on. The order is the one readdir gives.
      if (::lstat(real.c_str(), &st) != 0) continue;
      out.push_back(InfoOf(real, st, de->d_name));
    }
    ::closedir(d);
    return out;
  }

  base::Status CreateDirectory(std::string_view path) override {
    auto m = host_.Map(path);
    if (!m) return base::Fail(PathErr("mkdir", path, base::WindowsCode(m.error())));
    // Tested before the parent, and before mkdir, so that an existing name gets its own code.
    if (m->exists) return base::Fail(PathErr("mkdir", path, win::ERROR_ALREADY_EXISTS));
    if (!m->parent_exists) return base::Fail(PathErr("mkdir", path, win::ERROR_PATH_NOT_FOUND));
    if (::mkdir(m->real.c_str(), 0755) != 0) return base::Fail(PathErr("mkdir", path, FromErrno(errno)));
    return {};
  }

  // Removes a real folder only when it is empty, as rmdir demands. A link to a folder goes through
  // unlink instead, so that the link disappears and the target keeps its contents.
  base::Status RemoveDirectory(std::string_view path) override {
    auto m = host_.Map(path);
    if (!m) return base::Fail(PathErr("rmdir", path, base::WindowsCode(m.error())));
    if (!m->exists) return base::Fail(PathErr("rmdir", path, MissingCode(*m)));
    struct stat st;
    if (::lstat(m->real.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      struct stat tgt;
      // Only a link known to lead to something other than a folder is refused. When stat fails the
      // target is missing, and the link can still be removed, as a junction may point to a folder
      // that does not exist.
      if (::stat(m->real.c_str(), &tgt) == 0 && !S_ISDIR(tgt.st_mode)) {
        return base::Fail(PathErr("rmdir", path, win::ERROR_DIRECTORY));
      }
      if (::unlink(m->real.c_str()) != 0) return base::Fail(PathErr("rmdir", path, FromErrno(errno)));
      return {};
    }
    if (::rmdir(m->real.c_str()) != 0) {
      uint32_t code = errno == ENOTDIR ? win::ERROR_DIRECTORY : FromErrno(errno);
      return base::Fail(PathErr("rmdir", path, code));
    }
    return {};
  }

  base::Status DeleteFile(std::string_view path) override {
    auto m = host_.Map(path);
    if (!m) return base::Fail(PathErr("remove", path, base::WindowsCode(m.error())));
    if (!m->exists) return base::Fail(PathErr("remove", path, MissingCode(*m)));
    struct stat st;
    // Because of lstat only real folders are refused here. A link is deleted as a link, even one
    // that leads to a folder.
    if (::lstat(m->real.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return base::Fail(PathErr("remove", path, win::ERROR_ACCESS_DENIED));
    }
    if (::unlink(m->real.c_str()) != 0) return base::Fail(PathErr("remove", path, FromErrno(errno)));
    return {};
  }

  base::Status MoveFile(std::string_view from, std::string_view to, uint32_t flags) override {
    if (flags & win::MOVEFILE_DELAY_UNTIL_REBOOT) {
      // Only written down here; the restart does it (RunPendingFileOperations).
      if (flags & win::MOVEFILE_COPY_ALLOWED) return base::Fail(PathErr("rename", from, win::ERROR_INVALID_PARAMETER));
      if (!host_.elevated()) return base::Fail(PathErr("rename", from, win::ERROR_ACCESS_DENIED));
      // An empty `to` gets through to the queue on this path; only the immediate move below
      // rejects it.
      if (auto st = QueuePendingFileOperation(host_, from, to, (flags & win::MOVEFILE_REPLACE_EXISTING) != 0); !st) {
        return base::Fail(PathErr("rename", from, base::WindowsCode(st.error())));
      }
      return {};
    }
    // From here the move is done at once. All refusals come before the rename, because rename(2)
    // would silently replace an existing file.
    if (to.empty()) return base::Fail(PathErr("rename", from, win::ERROR_INVALID_PARAMETER));
    auto a = host_.Map(from);
    if (!a) return base::Fail(PathErr("rename", from, base::WindowsCode(a.error())));
    auto b = host_.Map(to);
    if (!b) return base::Fail(PathErr("rename", to, base::WindowsCode(b.error())));
    if (!a->exists) return base::Fail(PathErr("rename", from, MissingCode(*a)));
    if (!b->parent_exists) return base::Fail(PathErr("rename", to, win::ERROR_PATH_NOT_FOUND));
    if (b->exists && !(flags & win::MOVEFILE_REPLACE_EXISTING)) {
      return base::Fail(PathErr("rename", to, win::ERROR_ALREADY_EXISTS));
    }
    struct stat st;
    // An existing folder is not replaced even with MOVEFILE_REPLACE_EXISTING. The exception is a
    // path renamed to itself, which rename(2) treats as success.
    if (b->exists && ::stat(b->real.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && a->real != b->real) {
      return base::Fail(PathErr("rename", to, win::ERROR_ACCESS_DENIED));
    }
    if (::rename(a->real.c_str(), b->real.c_str()) != 0) return base::Fail(PathErr("rename", from, FromErrno(errno)));
    if (flags & win::MOVEFILE_WRITE_THROUGH) {
      size_t slash = b->real.find_last_of('/');
      // The new name is an entry of the target's folder, so the folder is what gets synced.
      // "/c/a.txt" gives "/c", and "/a.txt", with its only slash at 0, gives "/".
      std::string dir = slash == 0 || slash == std::string::npos ? std::string("/") : b->real.substr(0, slash);
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
    return {};
  }

  // The flags are ignored: whether a link counts as a folder link is found out from its target
  // when it is listed.
  base::Status CreateSymbolicLink(std::string_view link, std::string_view target, uint32_t) override {
    auto m = host_.Map(link);
    if (!m) return base::Fail(PathErr("symlink", link, base::WindowsCode(m.error())));
    if (m->exists) return base::Fail(PathErr("symlink", link, win::ERROR_ALREADY_EXISTS));
    if (!m->parent_exists) return base::Fail(PathErr("symlink", link, win::ERROR_PATH_NOT_FOUND));
    std::string real;
    // "C:\Users" is absolute by its colon, "\Users" by its first character. "..\a" is neither, and
    // a single character is always taken as relative.
    bool absolute = target.size() >= 2 && (target[1] == ':' || target[0] == '\\' || target[0] == '/');
    if (absolute) {
      auto t = host_.Map(target);
      if (!t) return base::Fail(PathErr("symlink", target, base::WindowsCode(t.error())));
      real = t->real;
    } else {
      // A relative target is stored as given, with the slashes turned: "..\a" becomes "../a". It
      // is not mapped or looked up, so it may name something that does not exist yet.
      for (char c : target) real += c == '\\' ? '/' : c;
    }
    if (::symlink(real.c_str(), m->real.c_str()) != 0) return base::Fail(PathErr("symlink", link, FromErrno(errno)));
    return {};
  }

  base::Result<std::string> ReadLink(std::string_view path) override {
    auto m = host_.Map(path);
    if (!m) return base::Fail(PathErr("readlink", path, base::WindowsCode(m.error())));
    if (!m->exists) return base::Fail(PathErr("readlink", path, MissingCode(*m)));
    char buf[4096];
    ssize_t n = ::readlink(m->real.c_str(), buf, sizeof buf - 1);
    if (n < 0) {
      // readlink answers EINVAL for something that exists but is no link.
      uint32_t code = errno == EINVAL ? win::ERROR_NOT_A_REPARSE_POINT : FromErrno(errno);
      return base::Fail(PathErr("readlink", path, code));
    }
    std::string t(buf, static_cast<size_t>(n));
    // Takes off the slash that only marks a junction, so the caller sees the plain folder path.
    if (IsJunctionTarget(t)) t.pop_back();
    // An absolute target is a Linux path and has to be turned back into a Windows one. Relative
    // targets only need their slashes turned, undoing what CreateSymbolicLink did.
    if (!t.empty() && t[0] == '/') return host_.Unmap(t);
    for (char& c : t) {
      if (c == '/') c = '\\';
    }
    return t;
  }

  base::Result<win::FreeSpace> GetDiskFreeSpace(std::string_view path) override {
    auto m = host_.Map(path);
    if (!m) return base::Fail(PathErr("statfs", path, base::WindowsCode(m.error())));
    if (!m->exists) return base::Fail(PathErr("statfs", path, MissingCode(*m)));
    struct statvfs sv;
    if (::statvfs(m->real.c_str(), &sv) != 0) return base::Fail(PathErr("statfs", path, FromErrno(errno)));
    win::FreeSpace fs;
    // f_bavail leaves out the blocks reserved for the superuser, while f_bfree below counts them.
    // Both are in units of f_frsize: 1000 blocks of 4096 are 4096000 bytes. The cast makes the
    // product 64 bits wide.
    fs.free_to_caller = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
    fs.total = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
    fs.total_free = static_cast<uint64_t>(sv.f_bfree) * sv.f_frsize;
    return fs;
  }

  base::Result<std::string> GetFullPathName(std::string_view path) override {
    // A path starting with "/" is already a full Linux path and is returned unchanged.
    if (!path.empty() && path[0] == '/') return std::string(path);
    return host_.FullPath(path);
  }

  base::Result<std::string> GetFinalPathNameByHandle(win::Handle h) override {
    auto o = host_.handles().Get(h);
    if (!o) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    // Devices, pipes and the rest have no path of a drive.
    auto* file = dynamic_cast<FileObject*>(o.get());
    if (file == nullptr) return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION));
    auto real = file->RealPath();
    if (!real) return base::Fail(real.error());
    // The path has its links resolved, so a file opened through a junction is reported under the
    // junction's target.
    return "\\\\?\\" + host_.Unmap(*real);
  }

 private:
  Host& host_;
};

}  // namespace

// The result keeps a reference to `host`, which must outlive it.
std::unique_ptr<win::Files> NewFiles(Host& host) { return std::make_unique<StandinFiles>(host); }

}  // namespace standin
