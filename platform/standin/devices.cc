// The device names of the stand-in's disks: "\\.\PhysicalDriveN" with the storage and disk
// controls answered as Windows lays them out, volume devices, and files and folders inside NTFS
// volumes.
#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "platform/standin/disks.h"
#include "platform/win/ioctl.h"

namespace standin {

namespace {

using win::Put;
using Bytes = std::vector<std::byte>;

// The reply a control would give with room enough; Copy fits it to the caller's buffer.
struct Reply {
  Bytes b;
  // The bytes start as zero, so a field that is not Put reads as 0.
  explicit Reply(size_t n) : b(n) {}
  std::span<std::byte> s() { return b; }
};

// Replies Windows truncates to the caller's buffer (the header tells the full size) once `min`
// bytes fit; below that ERROR_INSUFFICIENT_BUFFER.
base::Result<size_t> CopyTruncated(const Bytes& r, std::span<std::byte> out, size_t min) {
  // The check comes before the copy, so a caller whose buffer is too small finds it untouched.
  if (out.size() < min) return base::Fail(win::Errno(win::ERROR_INSUFFICIENT_BUFFER));
  // A cut reply is still a success, and the result is the count copied: a 120-byte reply into 64
  // bytes gives 64.
  size_t n = std::min(out.size(), r.size());
  std::memcpy(out.data(), r.data(), n);
  return n;
}
// Replies that are given whole or not at all.
base::Result<size_t> CopyWhole(const Bytes& r, std::span<std::byte> out) {
  if (out.size() < r.size()) return base::Fail(win::Errno(win::ERROR_INSUFFICIENT_BUFFER));
  std::memcpy(out.data(), r.data(), r.size());
  return r.size();
}

// A physical drive handle. Raw disk I/O goes in whole sectors (offset and length); opened with
// FILE_FLAG_NO_BUFFERING, the buffer's address must be sector-aligned too. Once the disk is
// pulled out every call fails with ERROR_NO_SUCH_DEVICE; without a medium (size 0) the geometry
// and length controls answer ERROR_NOT_READY.
class PhysicalDrive : public Object {
 public:
  // Disk(n) is dereferenced, so n must name a known disk; OpenShared makes sure with Present
  // first. open_id comes from RegisterOpen, and from here on this object owns that registration.
  PhysicalDrive(Disks& disks, int n, uint32_t access, uint32_t flags, int open_id)
      : disks_(disks), n_(n), spec_(*disks.Disk(n)), access_(access), flags_(flags), open_id_(open_id) {}
  // Until this runs, the handle's access and share mode count against later opens of the same
  // disk.
  ~PhysicalDrive() override { disks_.UnregisterOpen(n_, open_id_); }

  // The access right is checked first, then alignment, then Disks::Read does the work. A read that
  // runs over the end of the disk gives fewer bytes, and one that starts at the end gives 0.
  base::Result<size_t> ReadAt(std::span<std::byte> buf, uint64_t off) override {
    if (!(access_ & win::GENERIC_READ)) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    if (!Aligned(buf.size(), off, buf.data())) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    return disks_.Read(n_, buf, static_cast<int64_t>(off));
  }
  // Success can come with 0 bytes written, when Disks::Write plays a zero-write fault, so callers
  // must look at the count.
  base::Result<size_t> WriteAt(std::span<const std::byte> buf, uint64_t off) override {
    if (!(access_ & win::GENERIC_WRITE)) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    if (!Aligned(buf.size(), off, buf.data())) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    return disks_.Write(n_, buf, static_cast<int64_t>(off));
  }
  base::Result<uint64_t> Size() override { return static_cast<uint64_t>(disks_.Size(n_)); }
  // This object holds no data back, so there is nothing to push out; only the disk's presence is
  // reported.
  base::Status Flush() override {
    if (!disks_.Present(n_)) return base::Fail(win::Errno(win::ERROR_NO_SUCH_DEVICE));
    return {};
  }

  // No control looks at access_, so a handle opened with access 0 can still ask for properties,
  // geometry and layout.
  base::Result<size_t> DeviceIoControl(uint32_t code, std::span<const std::byte> in, std::span<std::byte> out,
                                       size_t*) override {
    if (!disks_.Present(n_)) return base::Fail(win::Errno(win::ERROR_NO_SUCH_DEVICE));
    bool no_medium = disks_.Size(n_) == 0;
    switch (code) {
      case win::IOCTL_STORAGE_QUERY_PROPERTY: {
        // The query begins with two 32-bit fields, the property id at 0 and the query type at 4,
        // hence the 8 bytes.
        if (in.size() < 8) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
        uint32_t id = win::Get<uint32_t>(in, 0), type = win::Get<uint32_t>(in, 4);
        // The property is judged before the query type, so an exists query for another property
        // fails instead of answering yes.
        if (id != win::StorageDeviceProperty && id != win::StorageAccessAlignmentProperty) {
          return base::Fail(win::Errno(win::ERROR_NOT_SUPPORTED));
        }
        if (type == 1) return size_t{0};  // PropertyExistsQuery
        if (type != win::PropertyStandardQuery) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
        Bytes r = id == win::StorageDeviceProperty ? DeviceDescriptor() : AlignmentDescriptor();
        // A caller can pass just the header, read Size from it, and ask again with a buffer of
        // that length.
        return CopyTruncated(r, out, win::kStorageDescriptorHeaderSize);
      }
      case win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX:
        if (no_medium) return base::Fail(win::Errno(win::ERROR_NOT_READY));
        // The minimum is the fixed geometry part; a caller with room for no more gets it without
        // the partition and detection blocks.
        return CopyTruncated(GeometryEx(), out, win::geometry_ex::Data);
      case win::IOCTL_DISK_UPDATE_PROPERTIES:
        // The partition table is read again: the stand-in reads it where it changes (Clean).
        return size_t{0};
      case win::IOCTL_DISK_GET_LENGTH_INFO: {
        if (no_medium) return base::Fail(win::Errno(win::ERROR_NOT_READY));
        Reply r(8);
        Put<int64_t>(r.s(), 0, disks_.Size(n_));
        return CopyWhole(r.b, out);
      }
      // A buffer too small for all entries gets none of them, so the caller has to grow it and ask
      // again.
      case win::IOCTL_DISK_GET_DRIVE_LAYOUT_EX: return CopyWhole(Layout(), out);
      default: return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION));
    }
  }

 private:
  // With 512-byte sectors, 1024 bytes at offset 512 pass, while offset 100 fails since 100 % 512
  // is 100. A length of 0 passes at an aligned offset. The address counts only under
  // FILE_FLAG_NO_BUFFERING. The sector size is a divisor here, so it must not be 0.
  bool Aligned(size_t n, uint64_t off, const void* p) const {
    bool addr = !(flags_ & win::FILE_FLAG_NO_BUFFERING) || reinterpret_cast<uintptr_t>(p) % spec_.sector_size == 0;
    return addr && n % spec_.sector_size == 0 && off % spec_.sector_size == 0;
  }

  // STORAGE_DEVICE_DESCRIPTOR and its texts, each ended by a zero byte.
  Bytes DeviceDescriptor() const {
    namespace dd = win::device_descriptor;
    Bytes r(dd::kSize);
    // Appends one text and stores where it starts, which is the reply's length before the append.
    // If "ACME" is the first text, its offset is kSize and the next text starts at kSize + 5,
    // after the zero byte.
    auto text = [&](size_t field, const std::string& s) {
      Put<uint32_t>(r, field, static_cast<uint32_t>(r.size()));
      for (char c : s) r.push_back(static_cast<std::byte>(c));
      r.push_back(std::byte{0});
    };
    // An offset of 0 tells the caller there is no such text, so an empty vendor or serial is
    // skipped. Model and revision get an offset even when empty, pointing at a lone zero byte.
    if (!spec_.vendor.empty()) text(dd::VendorIdOffset, spec_.vendor);
    text(dd::ProductIdOffset, spec_.model);
    text(dd::ProductRevisionOffset, spec_.revision);
    if (!spec_.serial.empty()) text(dd::SerialNumberOffset, spec_.serial);
    Put<uint32_t>(r, dd::Version, dd::kSize);
    // Size covers the texts too, so it can only be set after the last one is appended.
    Put<uint32_t>(r, dd::Size, static_cast<uint32_t>(r.size()));
    r[dd::DeviceType] = std::byte{0};  // FILE_DEVICE_DISK's SCSI peripheral type: direct access
    r[dd::RemovableMedia] = std::byte{spec_.removable};
    r[dd::CommandQueueing] = std::byte{1};
    Put<uint32_t>(r, dd::BusType, spec_.bus);
    return r;
  }

  Bytes AlignmentDescriptor() const {
    namespace ad = win::alignment_descriptor;
    Bytes r(ad::kSize);
    Put<uint32_t>(r, ad::Version, ad::kSize);
    Put<uint32_t>(r, ad::Size, ad::kSize);
    Put<uint32_t>(r, ad::BytesPerCacheLine, 64);
    Put<uint32_t>(r, ad::BytesPerLogicalSector, spec_.sector_size);
    // This may differ from the logical size: a disk can take 512-byte requests while storing
    // 4096-byte sectors.
    Put<uint32_t>(r, ad::BytesPerPhysicalSector, spec_.physical_sector_size);
    return r;
  }

  // DISK_GEOMETRY_EX, then DISK_PARTITION_INFO (24 bytes) and DISK_DETECTION_INFO (56 bytes).
  Bytes GeometryEx() const {
    namespace g = win::geometry_ex;
    // The layout is fetched on each call and not kept in the handle, so a Clean shows in the next
    // reply.
    const DiskLayout& l = *disks_.Layout(n_);
    int64_t size = disks_.Size(n_);
    Bytes r(g::Data + 24 + 56);
    // The classic made-up geometry. With 512-byte sectors a cylinder is 255 * 63 * 512 = 8225280
    // bytes, so a disk of 8000000000 bytes has 972. The remainder is dropped, so the exact size is
    // in DiskSize, not in the product of these fields.
    Put<int64_t>(r, g::Cylinders, size / (255LL * 63 * spec_.sector_size));
    Put<uint32_t>(r, g::MediaType, spec_.removable ? win::RemovableMedia : win::FixedMedia);
    Put<uint32_t>(r, g::TracksPerCylinder, 255);
    Put<uint32_t>(r, g::SectorsPerTrack, 63);
    Put<uint32_t>(r, g::BytesPerSector, spec_.sector_size);
    Put<int64_t>(r, g::DiskSize, size);
    size_t pi = g::Data;
    Put<uint32_t>(r, pi, 24);  // SizeOfPartitionInfo
    Put<uint32_t>(r, pi + 4, l.style);
    // GUID and signature share the same place at + 8. For a RAW disk neither is written and the
    // bytes stay zero.
    if (l.style == win::PARTITION_STYLE_GPT) {
      std::memcpy(r.data() + pi + 8, l.disk_guid.data(), 16);
    } else if (l.style == win::PARTITION_STYLE_MBR) {
      Put<uint32_t>(r, pi + 8, l.mbr_signature);
    }
    Put<uint32_t>(r, pi + 24, 56);  // SizeOfDetectInfo; DetectionType DetectNone
    return r;
  }

  // DRIVE_LAYOUT_INFORMATION_EX with one PARTITION_INFORMATION_EX per entry.
  Bytes Layout() const {
    namespace dl = win::drive_layout;
    namespace pe = win::partition_ex;
    const DiskLayout& l = *disks_.Layout(n_);
    // Empty MBR slots are entries too, so an MBR disk with one partition still reports at least
    // four.
    Bytes r(dl::Entries + pe::kSize * l.entries.size());
    Put<uint32_t>(r, dl::PartitionStyle, l.style);
    Put<uint32_t>(r, dl::PartitionCount, static_cast<uint32_t>(l.entries.size()));
    if (l.style == win::PARTITION_STYLE_GPT) {
      std::memcpy(r.data() + dl::DiskId, l.disk_guid.data(), 16);
      Put<int64_t>(r, dl::StartingUsableOffset, l.usable_start);
      Put<int64_t>(r, dl::UsableLength, l.usable_length);
      Put<uint32_t>(r, dl::MaxPartitionCount, l.max_partitions);
    } else if (l.style == win::PARTITION_STYLE_MBR) {
      Put<uint32_t>(r, dl::Signature, l.mbr_signature);
    }
    for (size_t i = 0; i < l.entries.size(); ++i) {
      const PartitionEntry& p = l.entries[i];
      // Each entry gets its own window, so the pe:: offsets below count from the start of that
      // entry.
      std::span<std::byte> e = std::span<std::byte>(r).subspan(dl::Entries + i * pe::kSize, pe::kSize);
      Put<uint32_t>(e, pe::PartitionStyle, p.gpt ? win::PARTITION_STYLE_GPT : win::PARTITION_STYLE_MBR);
      Put<int64_t>(e, pe::StartingOffset, p.offset);
      Put<int64_t>(e, pe::PartitionLength, p.length);
      Put<uint32_t>(e, pe::PartitionNumber, p.number);
      if (p.gpt) {
        std::memcpy(e.data() + pe::GptPartitionType, p.type_guid.data(), 16);
        std::memcpy(e.data() + pe::GptPartitionId, p.id_guid.data(), 16);
        Put<uint64_t>(e, pe::GptAttributes, p.attributes);
        // A longer name is cut at kNameChars, and a shorter one is followed by the zeros already
        // in the reply. A name that fills the field has no zero after it.
        for (size_t k = 0; k < p.name.size() && k < pe::kNameChars; ++k) Put<char16_t>(e, pe::GptName + 2 * k, p.name[k]);
      } else {
        e[pe::MbrPartitionType] = std::byte{p.mbr_type};
        e[pe::MbrBootIndicator] = std::byte{p.boot};
        // ReadMbr gives a number only to slots in use that are not containers, so the number
        // doubles as the recognised flag.
        e[pe::MbrRecognizedPartition] = std::byte{p.number != 0};
        Put<uint32_t>(e, pe::MbrHiddenSectors, p.hidden_sectors);
      }
    }
    return r;
  }

  // The destructor calls into this, so the Disks must outlive every open handle.
  Disks& disks_;
  int n_;
  DiskSpec spec_;
  uint32_t access_;
  uint32_t flags_;
  int open_id_;
};

// "\\.\PhysicalDrive12" -> 12.
std::optional<int> DriveNumber(std::string_view p) {
  constexpr std::string_view kPrefix = "\\\\.\\PhysicalDrive";
  // The prefix alone, with no digits, is not a drive name. The empty result lets OpenShared try
  // the path as a volume.
  if (p.size() <= kPrefix.size() || !base::EqualFoldASCII(p.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
  int n = 0;
  for (char c : p.substr(kPrefix.size())) {
    // The limit is tested before the next digit is added, so n ends at 1000009 at most and cannot
    // overflow. A trailing backslash or other character also makes it no drive name.
    if (c < '0' || c > '9' || n > 100000) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// A volume's device name and the path inside it: "\\?\Volume{…}" + "\\rest", "\\.\C:" + "".
struct VolumePath {
  // Points into the list held by Disks; it is not owned here.
  const Backing* volume = nullptr;
  std::string inner;  // empty: the device itself
};

// Cuts a path into device and rest: "\\.\C:\dir\a.txt" gives the volume of "\\.\C:" and
// "\dir\a.txt". A lone backslash after the device stays in inner, so it means the root folder and
// not the device. An empty result means the name belongs to no volume here.
std::optional<VolumePath> SplitVolume(const Disks& d, std::string_view p) {
  std::string_view dev;
  if ((p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\")) && p.size() > 4) {
    std::string_view rest = p.substr(4);
    if (base::EqualFoldASCII(rest.substr(0, 7), "Volume{")) {
      size_t close = rest.find('}');
      if (close == std::string_view::npos) return std::nullopt;
      // close counts from after the 4-character prefix, so 4 is added back, and 1 more to keep the
      // brace.
      dev = p.substr(0, 4 + close + 1);
    } else if (rest.size() >= 2 && rest[1] == ':' && p.starts_with("\\\\.\\")) {
      dev = p.substr(0, 6);
    }
  }
  if (dev.empty()) return std::nullopt;
  // dev has no trailing backslash; FindVolume adds it. Volumes of a pulled or cleaned disk are not
  // found, so their paths are treated as unknown names.
  const Backing* v = d.FindVolume(dev);
  if (v == nullptr) return std::nullopt;
  return VolumePath{v, std::string(p.substr(dev.size()))};
}

// Answers come in three kinds: an empty optional when the name is not one of these devices, a
// failed Result when it is but cannot be opened or listed, and otherwise the object or listing.
class DiskDevices : public DeviceProvider {
 public:
  explicit DiskDevices(Host& host) : host_(host) {}

  std::optional<base::Result<std::shared_ptr<Object>>> Open(std::string_view path, uint32_t access) override {
    return OpenShared(path, access, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, 0);
  }

  std::optional<base::Result<std::shared_ptr<Object>>> OpenShared(std::string_view path, uint32_t access, uint32_t share,
                                                                  uint32_t flags) override {
    Disks& d = host_.disks();
    if (auto n = DriveNumber(path)) {
      // Present is also false for a number no disk has, so the lookups after this line can rely on
      // the disk being known.
      if (!d.Present(*n)) return base::Fail(win::PathError("open", path, win::ERROR_FILE_NOT_FOUND));
      // Registering comes before the handle is built, so a sharing clash leaves nothing to undo.
      // The id passes to PhysicalDrive, whose destructor gives it back.
      auto id = d.RegisterOpen(*n, access, share);
      if (!id) return base::Fail(win::PathError("open", path, base::WindowsCode(id.error())));
      return std::shared_ptr<Object>(std::make_shared<PhysicalDrive>(d, *n, access, flags, *id));
    }
    auto vp = SplitVolume(d, path);
    if (!vp) return std::nullopt;
    // Share mode and flags matter for drive handles only; the volume paths do not use them.
    if (vp->inner.empty()) return NewVolumeObject(d.ViewOf(*vp->volume), access);
    auto f = OpenVolumeFile(d.ViewOf(*vp->volume), vp->inner);
    if (!f) return base::Fail(win::PathError("open", path, base::WindowsCode(f.error())));
    return std::move(*f);
  }

  std::optional<base::Result<std::vector<win::FileInfo>>> List(std::string_view path) override {
    Disks& d = host_.disks();
    auto vp = SplitVolume(d, path);
    if (!vp) return std::nullopt;
    // The bare device has no inner path, so its root folder is listed.
    auto l = ListVolumeFolder(d.ViewOf(*vp->volume), vp->inner.empty() ? "\\" : vp->inner);
    if (!l) return base::Fail(win::PathError("list", path, base::WindowsCode(l.error())));
    return std::move(*l);
  }

 private:
  Host& host_;
};

}  // namespace

// The provider keeps a reference to the host, which must outlive it.
std::unique_ptr<DeviceProvider> NewDiskDevices(Host& host) { return std::make_unique<DiskDevices>(host); }

}  // namespace standin
