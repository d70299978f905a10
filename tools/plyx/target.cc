/*
 * Writes a restored disk to a file or a raw device so that an unfinished restore does not pass for
 * a whole one. OpenTarget picks the kind from the path and prepares it; Write then takes pieces in
 * any order, and Finish completes the target. Finish does not take mu_, so every Write must have
 * returned before it is called. Both kinds send their bytes through writeAll. A file target
 * dropped unfinished deletes its partial file, while the start of a device stays zeroed until
 * Finish.
 */
#include "tools/plyx/target.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "platform/win/ioctl.h"

namespace plyxtool {

namespace {

base::Status writeAll(win::Files& files, win::Handle h, const std::string& path, std::span<const std::byte> data,
                      uint64_t off) {
  // One call may take fewer bytes than offered: if 65536 of 1048576 are taken, the next call
  // offers the other 983040 at off + 65536.
  for (size_t done = 0; done < data.size();) {
    auto n = files.WriteAt(h, data.subspan(done), off + done);
    if (!n) return base::Fail("writing {} at offset {}: {}", path, off + done, n.error());
    // Without this check a write that takes nothing would repeat forever.
    if (*n == 0) return base::Fail("writing {} at offset {}: nothing was written", path, off + done);
    done += *n;
  }
  return {};
}

class fileTarget : public Target {
 public:
  fileTarget(win::Files& files, std::string path, std::string partial, win::FileHandle h)
      : files_(files), path_(std::move(path)), partial_(std::move(partial)), h_(std::move(h)) {}
  ~fileTarget() override {
    if (done_) return;
    // The file was opened without sharing, so it cannot be deleted before its handle is closed.
    h_.Reset();
    base::Ignore(files_.DeleteFile(partial_));  // best-effort clean-up; what is left is harmless
  }

  base::Status Size(int64_t size) {
    if (auto st = files_.SetEndOfFile(h_.get(), uint64_t(size)); !st) {
      return base::Fail("sizing {} to {} bytes: {}", partial_, size, st.error());
    }
    return {};
  }
  // A file system takes one write of a file at a time anyway; waiting here lets the other
  // writers sleep rather than spin in the kernel on the file's lock.
  base::Status Write(int64_t off, std::span<const std::byte> data) override {
    std::lock_guard l(mu_);
    return writeAll(files_, h_.get(), partial_, data, uint64_t(off));
  }
  bool NeedsZeros() const override { return false; }
  base::Status Finish() override {
    if (auto st = files_.FlushFileBuffers(h_.get()); !st) return base::Fail("flushing {}: {}", partial_, st.error());
    // Release gives the handle up first, so the destructor does not close it again if this call or
    // the rename fails.
    if (auto st = files_.CloseHandle(h_.Release()); !st) return base::Fail("closing {}: {}", partial_, st.error());
    if (auto st = files_.MoveFile(partial_, path_, win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH); !st) {
      return base::Fail("renaming {} to {}: {}", partial_, path_, st.error());
    }
    // Set last: any earlier return leaves it false, and the destructor then deletes the partial
    // file.
    done_ = true;
    return {};
  }

 private:
  win::Files& files_;
  std::string path_, partial_;
  win::FileHandle h_;
  bool done_ = false;
  std::mutex mu_;  // one Write at a time
};

// A disk takes whole sectors only: a write that starts or ends inside a sector reads it first.
// Two pieces may share a sector, so writes take turns.
class deviceTarget : public Target {
 public:
  // The head covers min(size, kDeviceHead) bytes, so a disk smaller than a mebibyte lives wholly
  // in memory until Finish.
  deviceTarget(win::Files& files, std::string path, win::FileHandle h, uint32_t sector, int64_t size)
      : files_(files), path_(std::move(path)), h_(std::move(h)), sector_(sector),
        head_(size_t(std::min(size, kDeviceHead))) {}

  // Clears the head before anything else is written.
  base::Status Start() { return writeSectors(0, head_); }

  base::Status Write(int64_t off, std::span<const std::byte> data) override {
    std::lock_guard l(mu_);
    // The part of a piece inside the head is only kept in memory. With a full head, 1000 bytes at
    // offset 1048000 put 576 into head_ and send the other 424 to the disk at 1048576.
    if (off < int64_t(head_.size())) {
      size_t n = std::min(data.size(), head_.size() - size_t(off));
      std::memcpy(head_.data() + off, data.data(), n);
      off += int64_t(n);
      data = data.subspan(n);
    }
    if (data.empty()) return {};
    return writeSectors(off, data);
  }
  bool NeedsZeros() const override { return true; }
  base::Status Finish() override {
    // Everything else is on the disk before the head goes down.
    if (auto st = files_.FlushFileBuffers(h_.get()); !st) return base::Fail("flushing {}: {}", path_, st.error());
    if (auto st = writeSectors(0, head_); !st) return st;
    // The head needs a flush of its own, so that success is reported only after it was flushed as
    // well.
    if (auto st = files_.FlushFileBuffers(h_.get()); !st) return base::Fail("flushing {}: {}", path_, st.error());
    return {};
  }

 private:
  base::Status writeSectors(int64_t off, std::span<const std::byte> data) {
    const int64_t s = sector_;
    const int64_t end = off + int64_t(data.size());
    // Rounds the range out to whole sectors. With 512-byte sectors, 100 bytes at offset 1000 end
    // at 1100, so lo is 512 and hi is 1536.
    const int64_t lo = off / s * s, hi = (end + s - 1) / s * s;
    if (lo == off && hi == end) return writeAll(files_, h_.get(), path_, data, uint64_t(off));
    std::vector<std::byte> buf(size_t(hi - lo));
    // Only the first and last sector can hold bytes outside the range that must survive; those
    // between are overwritten whole. A range within one sector reads that sector twice, with the
    // same result.
    for (int64_t at : {lo, hi - s}) {
      auto part = std::span(buf).subspan(size_t(at - lo), size_t(s));
      auto n = files_.ReadAt(h_.get(), part, uint64_t(at));
      if (!n) return base::Fail("reading {} at offset {}: {}", path_, at, n.error());
      if (*n != part.size()) return base::Fail("reading {} at offset {}: the disk ends there", path_, at);
    }
    std::memcpy(buf.data() + (off - lo), data.data(), data.size());
    return writeAll(files_, h_.get(), path_, buf, uint64_t(lo));
  }

  win::Files& files_;
  std::string path_;
  win::FileHandle h_;
  uint32_t sector_;
  std::vector<std::byte> head_;  // the first mebibyte: zeros until pieces land in it
  std::mutex mu_;                // one Write at a time
};

base::Result<std::unique_ptr<Target>> openDevice(win::Files& files, const std::string& path, int64_t size) {
  auto h = files.CreateFile(path, win::GENERIC_READ | win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                            win::OPEN_EXISTING, 0);
  if (!h) return base::Fail("opening {}: {}", path, h.error());
  // From here fh owns the handle, so the error returns below close it.
  win::FileHandle fh(&files, *h);
  std::array<std::byte, 8> len{};
  auto n = files.DeviceIoControl(*h, win::IOCTL_DISK_GET_LENGTH_INFO, {}, len);
  if (!n) return base::Fail("reading the size of {}: {}", path, n.error());
  if (*n < len.size()) return base::Fail("reading the size of {}: a reply of {} bytes", path, *n);
  int64_t length = win::Get<int64_t>(len, 0);
  // Checked before Start makes the first write, so a disk that is too small keeps its contents.
  if (length < size) return base::Fail("{} holds {} bytes, the image needs {}", path, length, size);
  std::array<std::byte, 256> geo{};
  auto g = files.DeviceIoControl(*h, win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, geo);
  if (!g) return base::Fail("reading the geometry of {}: {}", path, g.error());
  if (*g < win::geometry_ex::BytesPerSector + 4) return base::Fail("reading the geometry of {}: a reply of {} bytes", path, *g);
  uint32_t sector = win::Get<uint32_t>(geo, win::geometry_ex::BytesPerSector);
  // Zero needs its own test because it passes the power-of-two one, and writeSectors divides by
  // the sector size. 4096 & 4095 is 0 and passes; 520 & 519 is 512 and is refused. The upper limit
  // makes a full head a whole number of sectors.
  if (sector == 0 || (sector & (sector - 1)) != 0 || sector > kDeviceHead) {
    return base::Fail("{} reports a sector size of {} bytes", path, sector);
  }
  auto t = std::make_unique<deviceTarget>(files, path, std::move(fh), sector, size);
  if (auto st = t->Start(); !st) return base::Fail(st.error());
  return std::unique_ptr<Target>(std::move(t));
}

}  // namespace

bool IsDevicePath(std::string_view p) {
  // In "\\?\C:\disk.img" the drive letter is at index 4 and the colon at index 5, so it counts as
  // a file.
  return p.starts_with("\\\\.\\") || (p.starts_with("\\\\?\\") && !(p.size() >= 6 && p[5] == ':'));
}

std::string PartialName(std::string_view path) { return std::string(path) + ".partial"; }

base::Result<std::unique_ptr<Target>> OpenTarget(win::Files& files, const std::string& path, int64_t size) {
  if (IsDevicePath(path)) return openDevice(files, path, size);
  std::string partial = PartialName(path);
  // CREATE_ALWAYS empties a partial file left by an earlier run, so none of its old bytes show up
  // in ranges that are never written.
  auto h = files.CreateFile(partial, win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL);
  if (!h) return base::Fail("creating {}: {}", partial, h.error());
  auto t = std::make_unique<fileTarget>(files, path, partial, win::FileHandle(&files, *h));
  // If sizing fails, t goes out of scope unfinished and removes the partial file.
  if (auto st = t->Size(size); !st) return base::Fail(st.error());
  return std::unique_ptr<Target>(std::move(t));
}

}  // namespace plyxtool
