// Volume devices and files inside NTFS volumes. The NTFS answers (volume data, allocation
// bitmap, retrieval pointers, folder listings) come from the volume's own structures, read with
// libntfs-3g through a device of ours whose reads go to the volume's ReaderAt; nothing is
// mounted in the Linux sense and nothing is ever written.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "platform/standin/disks.h"
#include "platform/win/ioctl.h"

extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
// libntfs-3g defines these as macros.
#undef min
#undef max

namespace standin {

namespace {

using win::Get;
using win::Put;

// libntfs-3g keeps process-wide state (its logging, its error number); one lock serialises it.
std::mutex& NtfsLock() {
  static std::mutex mu;
  return mu;
}

// The device libntfs-3g reads: position and bounds over a ReaderAt.
struct RangeDevice {
  base::ReaderAt* reader;
  int64_t length;
  int64_t pos = 0;
};

RangeDevice* Dev(ntfs_device* d) { return static_cast<RangeDevice*>(d->d_private); }

s64 DevPread(ntfs_device* d, void* buf, s64 count, s64 off) {
  RangeDevice* r = Dev(d);
  if (off < 0 || count < 0) {
    errno = EINVAL;
    return -1;
  }
  if (off >= r->length) return 0;
  count = std::min<s64>(count, r->length - off);
  if (!r->reader->ReadAt({static_cast<std::byte*>(buf), static_cast<size_t>(count)}, off)) {
    errno = EIO;
    return -1;
  }
  return count;
}

ntfs_device_operations kRangeOps = {
    .open = [](ntfs_device* d, int) -> int {
      NDevSetOpen(d);
      NDevSetReadOnly(d);
      return 0;
    },
    .close = [](ntfs_device* d) -> int {
      NDevClearOpen(d);
      return 0;
    },
    .seek = [](ntfs_device* d, s64 off, int whence) -> s64 {
      RangeDevice* r = Dev(d);
      s64 p = whence == SEEK_SET ? off : whence == SEEK_CUR ? r->pos + off : r->length + off;
      if (p < 0) {
        errno = EINVAL;
        return -1;
      }
      return r->pos = p;
    },
    .read = [](ntfs_device* d, void* buf, s64 count) -> s64 {
      s64 n = DevPread(d, buf, count, Dev(d)->pos);
      if (n > 0) Dev(d)->pos += n;
      return n;
    },
    .write = [](ntfs_device*, const void*, s64) -> s64 {
      errno = EROFS;
      return -1;
    },
    .pread = DevPread,
    .pwrite = [](ntfs_device*, const void*, s64, s64) -> s64 {
      errno = EROFS;
      return -1;
    },
    .sync = [](ntfs_device*) -> int { return 0; },
    .stat = [](ntfs_device* d, struct stat* st) -> int {
      std::memset(st, 0, sizeof *st);
      st->st_mode = S_IFREG | 0444;
      st->st_size = Dev(d)->length;
      return 0;
    },
    .ioctl = [](ntfs_device*, unsigned long, void*) -> int {
      errno = ENOTTY;
      return -1;
    },
};

// One read-only libntfs-3g volume over a VolumeView. Callers hold NtfsLock.
class Ntfs {
 public:
  static base::Result<std::unique_ptr<Ntfs>> Mount(const VolumeView& v) {
    static std::once_flag quiet;
    std::call_once(quiet, [] { ntfs_log_set_handler(ntfs_log_handler_null); });
    std::unique_ptr<Ntfs> n(new Ntfs());
    n->range_ = {v.reader.get(), v.length};
    n->reader_ = v.reader;
    n->dev_ = ntfs_device_alloc("standin-volume", 0, &kRangeOps, &n->range_);
    if (n->dev_ == nullptr) return base::Fail(win::Errno(win::ERROR_NOT_ENOUGH_MEMORY));
    n->vol_ = ntfs_device_mount(n->dev_, NTFS_MNT_RDONLY | NTFS_MNT_IGNORE_HIBERFILE);
    if (n->vol_ == nullptr) return base::Fail(win::Errno(win::ERROR_UNRECOGNIZED_VOLUME));
    ntfs_set_ignore_case(n->vol_);
    return n;
  }
  ~Ntfs() {
    if (vol_ != nullptr) {
      ntfs_umount(vol_, FALSE);  // frees the device too
    } else if (dev_ != nullptr) {
      ntfs_device_free(dev_);
    }
  }
  ntfs_volume* vol() const { return vol_; }

  // The inode of a path inside the volume ("\\a\\b"); ERROR_FILE_NOT_FOUND or
  // ERROR_PATH_NOT_FOUND when it is not there.
  base::Result<ntfs_inode*> Lookup(std::string_view inner) {
    std::string p(inner);
    std::replace(p.begin(), p.end(), '\\', '/');
    ntfs_inode* ni = ntfs_pathname_to_inode(vol_, nullptr, p.empty() ? "/" : p.c_str());
    if (ni != nullptr) return ni;
    size_t slash = p.find_last_of('/');
    bool parent = slash == 0 || (slash != std::string::npos &&
                                 [&] {
                                   ntfs_inode* d = ntfs_pathname_to_inode(vol_, nullptr, p.substr(0, slash).c_str());
                                   if (d != nullptr) ntfs_inode_close(d);
                                   return d != nullptr;
                                 }());
    return base::Fail(win::Errno(parent ? win::ERROR_FILE_NOT_FOUND : win::ERROR_PATH_NOT_FOUND));
  }

 private:
  Ntfs() = default;
  RangeDevice range_{};
  std::shared_ptr<base::ReaderAt> reader_;
  ntfs_device* dev_ = nullptr;
  ntfs_volume* vol_ = nullptr;
};

bool IsNtfs(const VolumeView& v) { return v.file_system == "NTFS"; }

// The boot sector fields that give a file system's size.
struct FsSize {
  int64_t sectors = 0;  // as the boot sector counts them
  uint32_t bytes_per_sector = 0, sectors_per_cluster = 0;
  uint8_t major = 0, minor = 0;
  uint64_t serial = 0;
  int64_t BytesPerCluster() const { return int64_t{bytes_per_sector} * sectors_per_cluster; }
  int64_t Clusters() const { return sectors_per_cluster ? sectors / sectors_per_cluster : 0; }
  // The end of the last whole cluster: as far as the file system lets its volume be read.
  int64_t End() const { return Clusters() * BytesPerCluster(); }
};

// NTFS: bytes per sector at 0x0B, sectors per cluster at 0x0D (above 0x80 a negative power of
// two), total sectors at 0x28, serial at 0x48. ReFS: "FSRS" at 0x10, sectors at 0x18, bytes per
// sector at 0x20, sectors per cluster at 0x24, version at 0x28, serial at 0x38.
std::optional<FsSize> ReadFsSize(const VolumeView& v) {
  std::byte b[512];
  if (v.length < 512 || !v.reader->ReadAt(b, 0)) return std::nullopt;
  std::span<const std::byte> s(b);
  FsSize f;
  if (v.file_system == "NTFS") {
    f.bytes_per_sector = Get<uint16_t>(s, 0x0B);
    uint8_t spc = Get<uint8_t>(s, 0x0D);
    f.sectors_per_cluster = spc <= 0x80 ? spc : (0x100 - spc < 32 ? 1u << (0x100 - spc) : 0);
    f.sectors = Get<int64_t>(s, 0x28);
    f.serial = Get<uint64_t>(s, 0x48);
  } else if (v.file_system == "ReFS") {
    if (std::memcmp(b + 0x10, "FSRS", 4) != 0) return std::nullopt;
    f.sectors = Get<int64_t>(s, 0x18);
    f.bytes_per_sector = Get<uint32_t>(s, 0x20);
    f.sectors_per_cluster = Get<uint32_t>(s, 0x24);
    f.major = Get<uint8_t>(s, 0x28);
    f.minor = Get<uint8_t>(s, 0x29);
    f.serial = Get<uint64_t>(s, 0x38);
  } else {
    return std::nullopt;
  }
  if (f.sectors <= 0 || f.bytes_per_sector == 0 || f.sectors_per_cluster == 0) return std::nullopt;
  return f;
}

base::Status NeedOut(std::span<std::byte> out, size_t n) {
  if (out.size() < n) return base::Fail(win::Errno(win::ERROR_INSUFFICIENT_BUFFER));
  return {};
}

class VolumeObject : public Object {
 public:
  VolumeObject(VolumeView v, uint32_t access) : v_(std::move(v)), access_(access) {}

  base::Result<size_t> ReadAt(std::span<std::byte> buf, uint64_t off) override {
    if (!(access_ & win::GENERIC_READ)) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    if (off % 512 != 0 || buf.size() % 512 != 0) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    // As a mounted file system checks reads of its volume: up to its own end only, unless this
    // handle was given FSCTL_ALLOW_EXTENDED_DASD_IO. A read from the end on is the end of file
    // (no bytes), one across it is cut short.
    const uint64_t end = extended_ ? static_cast<uint64_t>(v_.length) : ReadableEnd();
    if (off >= end) return size_t{0};
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - off));
    if (auto st = v_.reader->ReadAt(buf.first(n), static_cast<int64_t>(off)); !st) return base::Fail(st.error());
    return n;
  }
  base::Result<size_t> WriteAt(std::span<const std::byte> buf, uint64_t off) override {
    if (!(access_ & win::GENERIC_WRITE)) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    if (!v_.write) return base::Fail(win::Errno(win::ERROR_WRITE_PROTECT));
    if (off % 512 != 0 || buf.size() % 512 != 0) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    if (off + buf.size() > static_cast<uint64_t>(v_.length)) return base::Fail(win::Errno(win::ERROR_DISK_FULL));
    if (auto st = v_.write(buf, static_cast<int64_t>(off)); !st) return base::Fail(st.error());
    return buf.size();
  }
  base::Result<uint64_t> Size() override { return static_cast<uint64_t>(v_.length); }

  base::Result<size_t> DeviceIoControl(uint32_t code, std::span<const std::byte> in, std::span<std::byte> out,
                                       size_t* partial) override {
    switch (code) {
      case win::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
        namespace de = win::disk_extents;
        if (!v_.disk_extent) return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION));
        // The first piece holds what the spans elsewhere do not.
        std::vector<SpanExtent> all = {{v_.disk_extent->first, v_.disk_extent->second, v_.length}};
        for (const SpanExtent& e : v_.spans) {
          all[0].length -= e.length;
          all.push_back(e);
        }
        size_t need = de::Extents + de::kEntrySize * all.size();
        if (auto st = NeedOut(out, need); !st) return base::Fail(st.error());
        std::memset(out.data(), 0, need);
        Put<uint32_t>(out, de::NumberOfDiskExtents, static_cast<uint32_t>(all.size()));
        for (size_t i = 0; i < all.size(); ++i) {
          size_t at = de::Extents + de::kEntrySize * i;
          Put<uint32_t>(out, at + de::DiskNumber, static_cast<uint32_t>(all[i].disk));
          Put<int64_t>(out, at + de::StartingOffset, all[i].offset);
          Put<int64_t>(out, at + de::ExtentLength, all[i].length);
        }
        return need;
      }
      case win::FSCTL_ALLOW_EXTENDED_DASD_IO:
        extended_ = true;
        return size_t{0};
      case win::FSCTL_GET_NTFS_VOLUME_DATA: return VolumeData(out);
      case win::FSCTL_GET_REFS_VOLUME_DATA: return RefsVolumeData(out);
      case win::FSCTL_GET_VOLUME_BITMAP: return Bitmap(in, out, partial);
      default: return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION));
    }
  }

 private:
  base::Status Mounted() {
    if (!IsNtfs(v_)) return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION));
    if (ntfs_) return {};
    auto n = Ntfs::Mount(v_);
    if (!n) return base::Fail(n.error());
    ntfs_ = std::move(*n);
    return {};
  }

  // The end of what the file system covers (the whole volume for one whose size is not known).
  uint64_t ReadableEnd() {
    std::call_once(fs_once_, [this] {
      if (v_.file_system == "NTFS" || v_.file_system == "ReFS") fs_ = ReadFsSize(v_);
    });
    return static_cast<uint64_t>(fs_ ? std::min(fs_->End(), v_.length) : v_.length);
  }

  // REFS_VOLUME_DATA_BUFFER from the boot sector; the free clusters are not counted.
  base::Result<size_t> RefsVolumeData(std::span<std::byte> out) {
    namespace rv = win::refs_volume_data;
    if (v_.file_system != "ReFS") return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION));
    if (auto st = NeedOut(out, rv::kSize); !st) return base::Fail(st.error());
    ReadableEnd();
    if (!fs_) return base::Fail(win::Errno(win::ERROR_UNRECOGNIZED_VOLUME));
    std::memset(out.data(), 0, rv::kSize);
    Put<uint32_t>(out, rv::ByteCount, rv::kSize);
    Put<uint32_t>(out, rv::MajorVersion, fs_->major);
    Put<uint32_t>(out, rv::MinorVersion, fs_->minor);
    Put<uint32_t>(out, rv::BytesPerPhysicalSector, fs_->bytes_per_sector);
    Put<uint64_t>(out, rv::VolumeSerialNumber, fs_->serial);
    Put<int64_t>(out, rv::NumberSectors, fs_->sectors);
    Put<int64_t>(out, rv::TotalClusters, fs_->Clusters());
    Put<uint32_t>(out, rv::BytesPerSector, fs_->bytes_per_sector);
    Put<uint32_t>(out, rv::BytesPerCluster, static_cast<uint32_t>(fs_->BytesPerCluster()));
    return rv::kSize;
  }

  base::Result<size_t> VolumeData(std::span<std::byte> out) {
    namespace nv = win::ntfs_volume_data;
    std::lock_guard l(NtfsLock());
    if (auto st = Mounted(); !st) return base::Fail(st.error());
    if (auto st = NeedOut(out, nv::kSize); !st) return base::Fail(st.error());
    ntfs_volume* vol = ntfs_->vol();
    size_t n = out.size() >= nv::kSize + nv::kExtendedSize ? nv::kSize + nv::kExtendedSize : nv::kSize;
    std::memset(out.data(), 0, n);
    if (!counted_) counted_ = ntfs_volume_get_free_space(vol) == 0;
    std::byte boot[512];
    if (v_.reader->ReadAt(boot, 0)) std::memcpy(out.data() + nv::VolumeSerialNumber, boot + 0x48, 8);
    Put<int64_t>(out, nv::NumberSectors, v_.length / vol->sector_size);
    Put<int64_t>(out, nv::TotalClusters, vol->nr_clusters);
    Put<int64_t>(out, nv::FreeClusters, std::max<int64_t>(vol->free_clusters, 0));
    Put<uint32_t>(out, nv::BytesPerSector, vol->sector_size);
    Put<uint32_t>(out, nv::BytesPerCluster, vol->cluster_size);
    Put<uint32_t>(out, nv::BytesPerFileRecordSegment, vol->mft_record_size);
    Put<uint32_t>(out, nv::ClustersPerFileRecordSegment,
                  vol->mft_record_size >= vol->cluster_size ? vol->mft_record_size / vol->cluster_size : 0);
    Put<int64_t>(out, nv::MftValidDataLength, vol->mft_na != nullptr ? vol->mft_na->initialized_size : 0);
    Put<int64_t>(out, nv::MftStartLcn, vol->mft_lcn);
    Put<int64_t>(out, nv::Mft2StartLcn, vol->mftmirr_lcn);
    Put<int64_t>(out, nv::MftZoneStart, vol->mft_zone_start);
    Put<int64_t>(out, nv::MftZoneEnd, vol->mft_zone_end);
    if (n > nv::kSize) {
      // NTFS_EXTENDED_VOLUME_DATA: ByteCount, MajorVersion, MinorVersion.
      Put<uint32_t>(out, nv::kSize, nv::kExtendedSize);
      Put<uint16_t>(out, nv::kSize + 4, vol->major_ver);
      Put<uint16_t>(out, nv::kSize + 6, vol->minor_ver);
    }
    return n;
  }

  // VOLUME_BITMAP_BUFFER from the starting LCN rounded down to a multiple of 8. A reply that
  // cannot hold the rest of the volume carries what fits and fails with ERROR_MORE_DATA.
  base::Result<size_t> Bitmap(std::span<const std::byte> in, std::span<std::byte> out, size_t* partial) {
    namespace vb = win::volume_bitmap;
    std::lock_guard l(NtfsLock());
    if (auto st = Mounted(); !st) return base::Fail(st.error());
    if (in.size() < 8) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    if (auto st = NeedOut(out, vb::Buffer + 8); !st) return base::Fail(st.error());
    ntfs_volume* vol = ntfs_->vol();
    int64_t total = vol->nr_clusters;
    int64_t start = Get<int64_t>(in, 0);
    if (start < 0 || start >= total) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    start &= ~int64_t{7};
    int64_t clusters = total - start;
    size_t need = static_cast<size_t>((clusters + 7) / 8);
    size_t room = out.size() - vb::Buffer;
    size_t n = std::min(need, room);
    if (!bitmap_) {
      ntfs_attr* na = ntfs_attr_open(vol->lcnbmp_ni, AT_DATA, AT_UNNAMED, 0);
      if (na == nullptr) return base::Fail(win::Errno(win::ERROR_IO_DEVICE));
      bitmap_ = na;
    }
    s64 got = ntfs_attr_pread(bitmap_, start / 8, static_cast<s64>(n), out.data() + vb::Buffer);
    if (got != static_cast<s64>(n)) return base::Fail(win::Errno(win::ERROR_IO_DEVICE));
    if (n == need && clusters % 8 != 0) {
      // Bits past the last cluster are padding of the $Bitmap file, not clusters.
      out[vb::Buffer + n - 1] &= static_cast<std::byte>((1u << (clusters % 8)) - 1);
    }
    Put<int64_t>(out, vb::StartingLcn, start);
    Put<int64_t>(out, vb::BitmapSize, clusters);
    if (n < need) {
      *partial = vb::Buffer + n;
      return base::Fail(win::Errno(win::ERROR_MORE_DATA));
    }
    return vb::Buffer + n;
  }

 public:
  ~VolumeObject() override {
    std::lock_guard l(NtfsLock());
    if (bitmap_ != nullptr) ntfs_attr_close(bitmap_);
    ntfs_.reset();
  }

 private:
  VolumeView v_;
  uint32_t access_;
  std::atomic<bool> extended_{false};  // FSCTL_ALLOW_EXTENDED_DASD_IO was sent on this handle
  std::once_flag fs_once_;
  std::optional<FsSize> fs_;
  std::unique_ptr<Ntfs> ntfs_;
  ntfs_attr* bitmap_ = nullptr;
  bool counted_ = false;  // the free clusters have been counted
};

// One run of a file's clusters: VCNs [vcn, vcn + length) at LCN lcn (-1 when not allocated).
struct FileRun {
  int64_t vcn, lcn, length;
};

class FileInVolume : public Object {
 public:
  explicit FileInVolume(std::vector<FileRun> runs) : runs_(std::move(runs)) {}

  base::Result<size_t> DeviceIoControl(uint32_t code, std::span<const std::byte> in, std::span<std::byte> out,
                                       size_t* partial) override {
    namespace rp = win::retrieval_pointers;
    if (code != win::FSCTL_GET_RETRIEVAL_POINTERS) return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION));
    if (in.size() < 8) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    if (out.size() < rp::Extents + rp::kEntrySize) return base::Fail(win::Errno(win::ERROR_INSUFFICIENT_BUFFER));
    int64_t vcn = std::max<int64_t>(Get<int64_t>(in, 0), 0);
    size_t i = 0;
    while (i < runs_.size() && runs_[i].vcn + runs_[i].length <= vcn) ++i;
    if (i == runs_.size()) return base::Fail(win::Errno(win::ERROR_HANDLE_EOF));
    size_t room = (out.size() - rp::Extents) / rp::kEntrySize;
    size_t count = std::min(room, runs_.size() - i);
    Put<uint32_t>(out, rp::ExtentCount, static_cast<uint32_t>(count));
    Put<uint32_t>(out, rp::ExtentCount + 4, 0);
    // As NTFS does, the reply starts at the first VCN of the run that holds the one asked for.
    Put<int64_t>(out, rp::StartingVcn, runs_[i].vcn);
    for (size_t k = 0; k < count; ++k) {
      const FileRun& r = runs_[i + k];
      size_t at = rp::Extents + k * rp::kEntrySize;
      Put<int64_t>(out, at + rp::NextVcn, r.vcn + r.length);
      Put<int64_t>(out, at + rp::Lcn, r.lcn < 0 ? int64_t{-1} : r.lcn);
    }
    size_t n = rp::Extents + count * rp::kEntrySize;
    if (i + count < runs_.size()) {
      *partial = n;
      return base::Fail(win::Errno(win::ERROR_MORE_DATA));
    }
    return n;
  }

 private:
  std::vector<FileRun> runs_;
};

}  // namespace

std::shared_ptr<Object> NewVolumeObject(VolumeView v, uint32_t access) {
  return std::make_shared<VolumeObject>(std::move(v), access);
}

base::Result<std::shared_ptr<Object>> OpenVolumeFile(const VolumeView& v, std::string_view inner) {
  if (!IsNtfs(v)) return base::Fail(win::Errno(win::ERROR_UNRECOGNIZED_VOLUME));
  std::lock_guard l(NtfsLock());
  auto n = Ntfs::Mount(v);
  if (!n) return base::Fail(n.error());
  auto ni = (*n)->Lookup(inner);
  if (!ni) return base::Fail(ni.error());
  std::vector<FileRun> runs;
  ntfs_attr* na = ntfs_attr_open(*ni, AT_DATA, AT_UNNAMED, 0);
  bool ok = true;
  if (na != nullptr) {
    if (NAttrNonResident(na)) {
      if (ntfs_attr_map_whole_runlist(na) != 0) {
        ok = false;
      } else {
        for (runlist_element* rl = na->rl; rl != nullptr && rl->length != 0; ++rl) {
          // Runs past the allocated size (LCN_ENOENT) end the list.
          if (rl->lcn < LCN_HOLE) break;
          runs.push_back({rl->vcn, rl->lcn, rl->length});
        }
      }
    }
    ntfs_attr_close(na);
  }
  ntfs_inode_close(*ni);
  if (!ok) return base::Fail(win::Errno(win::ERROR_IO_DEVICE));
  return std::shared_ptr<Object>(std::make_shared<FileInVolume>(std::move(runs)));
}

base::Result<std::vector<win::FileInfo>> ListVolumeFolder(const VolumeView& v, std::string_view inner) {
  if (!IsNtfs(v)) return base::Fail(win::Errno(win::ERROR_UNRECOGNIZED_VOLUME));
  std::lock_guard l(NtfsLock());
  auto n = Ntfs::Mount(v);
  if (!n) return base::Fail(n.error());
  auto ni = (*n)->Lookup(inner);
  if (!ni) return base::Fail(base::WindowsCode(ni.error()) == win::ERROR_FILE_NOT_FOUND
                                 ? win::Errno(win::ERROR_PATH_NOT_FOUND)
                                 : ni.error());
  std::vector<win::FileInfo> out;
  if (!((*ni)->mrec->flags & MFT_RECORD_IS_DIRECTORY)) {
    ntfs_inode_close(*ni);
    return base::Fail(win::Errno(win::ERROR_DIRECTORY));
  }
  s64 pos = 0;
  auto fill = [](void* dirent, const ntfschar* name, const int len, const int type, const s64, const MFT_REF mref,
                 const unsigned dt) -> int {
    if (type == FILE_NAME_DOS) return 0;  // the 8.3 alias of a long name
    char* utf8 = nullptr;
    if (ntfs_ucstombs(name, len, &utf8, 0) < 0) return 0;
    std::string s = utf8;
    free(utf8);
    if (s == "." || s == "..") return 0;
    if (MREF(mref) < FILE_first_user && s[0] == '$') return 0;  // the metadata files
    win::FileInfo fi;
    fi.name = std::move(s);
    fi.attributes = dt == NTFS_DT_DIR ? win::FILE_ATTRIBUTE_DIRECTORY : win::FILE_ATTRIBUTE_ARCHIVE;
    static_cast<std::vector<win::FileInfo>*>(dirent)->push_back(std::move(fi));
    return 0;
  };
  int rc = ntfs_readdir(*ni, &pos, &out, fill);
  ntfs_inode_close(*ni);
  if (rc != 0) return base::Fail(win::Errno(win::ERROR_IO_DEVICE));
  return out;
}

std::string NtfsLabel(const VolumeView& v) {
  std::lock_guard l(NtfsLock());
  auto n = Ntfs::Mount(v);
  if (!n || (*n)->vol()->vol_name == nullptr) return "";
  return (*n)->vol()->vol_name;
}

}  // namespace standin
