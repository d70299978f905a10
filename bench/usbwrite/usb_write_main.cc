// usb_write_bench IMAGE STICK SHA256: writes IMAGE onto the stick image file STICK with
// usbstick::Write (digest check, write with the first megabyte last, flush, read back) and
// says on standard error whether the stick was opened with O_DIRECT ("direct") or, where the
// file system refuses that, through the page cache ("buffered"). The image is read through the
// page cache, as the standard tools read it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/context.h"
#include "base/text.h"
#include "internal/usbstick/usbstick.h"

namespace {

base::Error errnoError(const char* what, int64_t off) {
  return base::Error(std::string(what) + " at " + std::to_string(off) + ": " + std::strerror(errno));
}

// Borrows the descriptor: main opens it and closes it once usbstick::Write is done.
class FileImage : public base::ReaderAt {
 public:
  explicit FileImage(int fd) : fd_(fd) {}
  // Fills the whole buffer or fails. pread may return less than asked, so the loop goes on from
  // there: 1000 of 4096 bytes leads to a request for 3096 at off + 1000. A read interrupted by a
  // signal is repeated, and the end of the file is an error.
  base::Status ReadAt(std::span<std::byte> buf, int64_t off) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = pread(fd_, buf.data() + done, buf.size() - done, off + static_cast<int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(errnoError("read", off));
      if (n == 0) return base::Fail(base::Error::Windows(38, "reached the end of the file"));
      done += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
};

class FileStick : public usbstick::Device {
 public:
  explicit FileStick(int fd) : fd_(fd) {}
  // Reads in the same loop as FileImage, but the end of the file is no error: the count so far is
  // returned, which may be zero.
  base::Result<size_t> ReadAt(std::span<std::byte> buf, int64_t off) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = pread(fd_, buf.data() + done, buf.size() - done, off + static_cast<int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(errnoError("read", off));
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
  // Returns the count of one pwrite, which can be less than the buffer. Only a call interrupted by
  // a signal is repeated; a short write is passed on to the caller as it is.
  base::Result<size_t> WriteAt(std::span<const std::byte> buf, int64_t off) override {
    ssize_t n;
    do n = pwrite(fd_, buf.data(), buf.size(), off);
    while (n < 0 && errno == EINTR);
    if (n < 0) return base::Fail(errnoError("write", off));
    return static_cast<size_t>(n);
  }
  bool CanSync() const override { return true; }
  base::Status Sync() override {
    // fsync covers the whole file, so the offset in the message is just 0.
    if (fsync(fd_) != 0) return base::Fail(errnoError("fsync", 0));
    return {};
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: usb_write_bench IMAGE STICK SHA256\n");
    return 2;
  }
  // The digest is parsed before any file is opened, so a malformed one ends here with STICK
  // untouched; opening STICK below empties it.
  auto want = base::ParseHex(argv[3]);
  if (!want) {
    std::fprintf(stderr, "usb_write_bench: %s\n", want.error().Text().c_str());
    return 2;
  }
  int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    std::fprintf(stderr, "usb_write_bench: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  const char* mode = "direct";
  int out = open(argv[2], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_DIRECT, 0644);
  // Only EINVAL leads to the buffered attempt. Another error, such as a missing folder, keeps out
  // negative and is reported below.
  if (out < 0 && errno == EINVAL) {
    mode = "buffered";
    out = open(argv[2], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (out < 0) {
    std::fprintf(stderr, "usb_write_bench: %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "%s\n", mode);
  struct stat info;
  if (fstat(in, &info) != 0) {
    std::fprintf(stderr, "usb_write_bench: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  FileImage image(in);
  FileStick stick(out);
  auto st = usbstick::Write(base::Background(), stick, 512, image, info.st_size, {}, *want);
  close(out);
  close(in);
  if (!st) {
    std::fprintf(stderr, "usb_write_bench: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
