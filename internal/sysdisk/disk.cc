#include "internal/sysdisk/disk.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/win/ioctl.h"

namespace sysdisk {

namespace {

constexpr std::string_view kZeroGUID = "00000000-0000-0000-0000-000000000000";
constexpr std::string_view kLDMMetadata = "5808c8aa-7e8f-42e0-85d2-e1e90434cfb3";
constexpr std::string_view kLDMData = "af9b60a0-1431-4f62-bc68-3311714a69ad";
constexpr std::string_view kStorageSpaces = "e75caf8f-f680-4cee-afa3-b001e56efc2d";

struct gptType {
  std::string_view guid, text;
};
constexpr gptType kGPTTypes[] = {
    {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "EFI system partition"},
    {"e3c9e316-0b5c-4db8-817d-f92df00215ae", "Microsoft reserved partition"},
    {"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", "Basic data partition"},
    {"de94bba4-06d1-4d40-a16a-bfd50179d6ac", "Windows recovery partition"},
    {kLDMMetadata, "LDM metadata partition"},
    {kLDMData, "LDM data partition"},
    {kStorageSpaces, "Storage Spaces partition"},
};

template <class T>
T le(std::span<const std::byte> b, size_t off) {
  return win::Get<T>(b, off);
}

std::vector<std::byte> propertyQuery(uint32_t property) {
  std::vector<std::byte> q(win::kStoragePropertyQuerySize);
  win::Put<uint32_t>(q, 0, property);
  win::Put<uint32_t>(q, 4, win::PropertyStandardQuery);
  return q;
}

}  // namespace

storageCalls storageOf(win::Host& host) {
  storageCalls c;
  c.OpenDevice = [&host](std::string_view p, uint32_t a) { return windisk::OpenDevice(p, a, host.files()); };
  c.IOCTL = [](const win::FileHandle& h, uint32_t code, std::span<const std::byte> in, size_t first) {
    return windisk::IOCTL(h, code, in, first);
  };
  c.VolumePathRoot = [&host](std::string_view p) { return windisk::VolumePathRoot(p, host.volumes()); };
  c.VolumeGUIDPath = [&host](std::string_view p) { return windisk::VolumeGUIDPath(p, host.volumes()); };
  c.FileSystemOf = [&host](std::string_view r) { return windisk::FileSystemOf(r, host.volumes()); };
  c.VolumeDiskExtents = [&host](std::string_view v) { return windisk::VolumeDiskExtents(v, host.files()); };
  c.VolumeMountPaths = [&host](std::string_view v) { return windisk::VolumeMountPaths(v, host.volumes()); };
  c.CString = [](std::span<const std::byte> b, uint32_t off) { return windisk::CString(b, off); };
  c.ListVolumes = [&host] { return windisk::ListVolumes(host.volumes()); };
  c.WindowsDirectory = [&host] { return host.volumes().GetWindowsDirectory(); };
  c.OpenFile = [&host](std::string_view p, uint32_t access, uint32_t share,
                       uint32_t flags) -> base::Result<win::FileHandle> {
    auto h = host.files().CreateFile(p, access, share, win::OPEN_EXISTING, flags);
    if (!h) return base::Fail(h.error());
    return win::FileHandle(&host.files(), *h);
  };
  c.ListDirectory = [&host](std::string_view p) { return host.files().ListDirectory(p); };
  return c;
}

base::Result<std::pair<std::string, diskInfo>> systemDisk(const storageCalls& calls) {
  auto windir = calls.WindowsDirectory();
  if (!windir) return base::Fail(windir.error());
  auto vol = calls.VolumeGUIDPath(*windir);
  if (!vol) return base::Fail(vol.error());
  auto extents = calls.VolumeDiskExtents(*vol);
  if (!extents) return base::Fail("locating the Windows volume on disk: {}", extents.error());
  if (extents->size() != 1) return base::Fail("the Windows volume spans {} disks; this is not supported", extents->size());
  auto d = loadDisk(calls, (*extents)[0].Disk);
  if (!d) return base::Fail(d.error());
  return std::make_pair(std::move(*vol), std::move(*d));
}

base::Result<diskInfo> loadDisk(const storageCalls& calls, int number) {
  diskInfo d;
  d.Number = number;
  d.Path = fmt::format("\\\\.\\PhysicalDrive{}", number);
  auto h = calls.OpenDevice(d.Path, win::GENERIC_READ);
  if (!h) return base::Fail(h.error());

  auto geo = calls.IOCTL(*h, win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, 256);
  if (!geo) return base::Fail("reading disk geometry: {}", geo.error());
  if (geo->size() < 32) return base::Fail("reading disk geometry: short reply of {} bytes", geo->size());
  d.LogicalSectorSize = le<uint32_t>(*geo, win::geometry_ex::BytesPerSector);
  d.Size = le<int64_t>(*geo, win::geometry_ex::DiskSize);
  if (auto len = calls.IOCTL(*h, win::IOCTL_DISK_GET_LENGTH_INFO, {}, 8); len && len->size() >= 8) {
    d.Size = le<int64_t>(*len, 0);
  }
  if (d.LogicalSectorSize == 0) d.LogicalSectorSize = 512;
  d.PhysicalSectorSize = d.LogicalSectorSize;

  namespace dd = win::device_descriptor;
  auto q = propertyQuery(win::StorageDeviceProperty);
  if (auto desc = calls.IOCTL(*h, win::IOCTL_STORAGE_QUERY_PROPERTY, q, 1024); desc && desc->size() >= 32) {
    d.Model = std::string(base::TrimSpace(calls.CString(*desc, le<uint32_t>(*desc, dd::VendorIdOffset)) + " " +
                      calls.CString(*desc, le<uint32_t>(*desc, dd::ProductIdOffset))));
    d.Serial = calls.CString(*desc, le<uint32_t>(*desc, dd::SerialNumberOffset));
    d.Bus = windisk::BusTypeName(le<uint32_t>(*desc, dd::BusType));
  }
  q = propertyQuery(win::StorageAccessAlignmentProperty);
  if (auto al = calls.IOCTL(*h, win::IOCTL_STORAGE_QUERY_PROPERTY, q, 64); al && al->size() >= 24) {
    uint32_t phys = le<uint32_t>(*al, win::alignment_descriptor::BytesPerPhysicalSector);
    if (phys >= d.LogicalSectorSize) d.PhysicalSectorSize = phys;
  }

  // Room for 16 entries at first; IOCTL grows it as needed.
  auto layout = calls.IOCTL(*h, win::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, 2352);
  if (!layout) return base::Fail("reading partition layout: {}", layout.error());
  if (auto st = parseLayout(d, *layout); !st) return base::Fail(st.error());

  auto vols = volumesOnDisk(calls, number);
  for (auto& p : d.Partitions) {
    if (auto it = vols.find(p.Offset); it != vols.end()) p.Volume = it->second;
  }
  return d;
}

base::Status parseLayout(diskInfo& d, std::span<const std::byte> r) {
  namespace dl = win::drive_layout;
  namespace pe = win::partition_ex;
  if (r.size() < dl::Entries) return base::Fail("short partition layout reply");
  d.LayoutRaw.assign(r.begin(), r.end());
  d.Style = le<uint32_t>(r, dl::PartitionStyle);
  if (d.Style == win::PARTITION_STYLE_MBR) {
    d.MBRSignature = le<uint32_t>(r, dl::Signature);
  } else if (d.Style == win::PARTITION_STYLE_GPT) {
    d.GPTDiskID = guidAt(r.subspan(dl::DiskId, 16));
    d.GPTUsableStart = le<int64_t>(r, dl::StartingUsableOffset);
    d.GPTUsableLength = le<int64_t>(r, dl::UsableLength);
    d.GPTMaxPartitions = le<uint32_t>(r, dl::MaxPartitionCount);
  }
  uint32_t count = le<uint32_t>(r, dl::PartitionCount);
  d.Partitions.clear();
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = dl::Entries + size_t{i} * pe::kSize;
    if (r.size() < at + pe::kSize) return base::Fail("truncated partition layout reply");
    auto e = r.subspan(at, pe::kSize);
    partitionInfo p;
    p.Offset = le<int64_t>(e, pe::StartingOffset);
    p.Length = le<int64_t>(e, pe::PartitionLength);
    p.Number = le<uint32_t>(e, pe::PartitionNumber);
    if (p.Length < 1) continue;
    if (p.Offset < 0) return base::Fail("a partition starts before the disk");
    if (p.Length > std::numeric_limits<int64_t>::max() - p.Offset) {
      return base::Fail("a partition extends beyond the end of the disk");
    }
    if (le<uint32_t>(e, pe::PartitionStyle) == win::PARTITION_STYLE_GPT) {
      p.TypeGUID = guidAt(e.subspan(pe::GptPartitionType, 16));
      if (p.TypeGUID == kZeroGUID) continue;
      p.IDGUID = guidAt(e.subspan(pe::GptPartitionId, 16));
      p.Attributes = le<uint64_t>(e, pe::GptAttributes);
      std::u16string name;
      for (size_t k = 0; k < pe::kNameChars; ++k) {
        char16_t c = le<char16_t>(e, pe::GptName + 2 * k);
        if (c == 0) break;
        name += c;
      }
      p.Name = base::FromUTF16(name);
    } else {
      p.MBRType = static_cast<uint8_t>(e[pe::MbrPartitionType]);
      p.MBRBoot = e[pe::MbrBootIndicator] != std::byte{0};
      if (p.MBRType == 0 || isMBRContainer(p)) continue;
    }
    d.Partitions.push_back(std::move(p));
  }
  std::stable_sort(d.Partitions.begin(), d.Partitions.end(),
                   [](const partitionInfo& a, const partitionInfo& b) { return a.Offset < b.Offset; });
  for (size_t i = 1; i < d.Partitions.size(); ++i) {
    const auto& prev = d.Partitions[i - 1];
    if (d.Partitions[i].Offset < prev.Offset + prev.Length) {
      return base::Fail("partitions {} and {} overlap", prev.Number, d.Partitions[i].Number);
    }
  }
  if (!d.Partitions.empty() && d.Partitions.back().Offset + d.Partitions.back().Length > d.Size) {
    return base::Fail("a partition extends beyond the end of the disk");
  }
  return {};
}

std::map<int64_t, volumeInfo> volumesOnDisk(const storageCalls& calls, int number) {
  std::map<int64_t, volumeInfo> out;
  for (const std::string& name : calls.ListVolumes()) {
    auto ex = calls.VolumeDiskExtents(name);
    if (!ex || ex->size() != 1 || (*ex)[0].Disk != number) continue;
    volumeInfo v;
    v.GUIDPath = name;
    v.Paths = calls.VolumeMountPaths(name);
    if (auto fs = calls.FileSystemOf(name)) {
      v.FileSystem = fs->first;
      v.Label = fs->second;
    }
    out[(*ex)[0].Offset] = std::move(v);
  }
  return out;
}

base::Status checkSupported(const diskInfo& d) {
  if (d.Style != win::PARTITION_STYLE_MBR && d.Style != win::PARTITION_STYLE_GPT) {
    return base::Fail("the system disk has no partition table");
  }
  if (d.Partitions.empty()) return base::Fail("no partitions found on the system disk");
  for (const auto& p : d.Partitions) {
    if (p.TypeGUID == kLDMMetadata || p.TypeGUID == kLDMData || (p.TypeGUID.empty() && p.MBRType == 0x42)) {
      return base::Fail("dynamic disks are not supported");
    }
    if (p.TypeGUID == kStorageSpaces) return base::Fail("Storage Spaces disks are not supported");
  }
  return {};
}

std::string styleName(uint32_t style) {
  switch (style) {
    case win::PARTITION_STYLE_MBR: return "MBR";
    case win::PARTITION_STYLE_GPT: return "GPT";
    default: return "RAW";
  }
}

std::string description(const partitionInfo& p) {
  if (p.TypeGUID.empty()) return fmt::format("MBR partition type 0x{:02X}", p.MBRType);
  for (const auto& t : kGPTTypes) {
    if (t.guid == p.TypeGUID) return std::string(t.text);
  }
  return "GPT partition " + p.TypeGUID;
}

std::string displayName(const partitionInfo& p) {
  if (p.Volume) {
    for (const auto& m : p.Volume->Paths) {
      if (m.size() == 3 && m[1] == ':') return m.substr(0, 2);
    }
  }
  return description(p);
}

bool isMBRContainer(const partitionInfo& p) { return p.MBRType == 0x05 || p.MBRType == 0x0F || p.MBRType == 0x85; }

std::string summary(const diskInfo& d) {
  std::string names;
  for (const auto& p : d.Partitions) {
    if (!names.empty()) names += ", ";
    names += displayName(p);
  }
  return fmt::format("Disk {} \u00b7 {} \u00b7 {} \u00b7 {} \u00b7 {}", d.Number, d.Model.empty() ? "unknown model" : d.Model,
                     base::FormatSize(d.Size), styleName(d.Style), names);
}

std::string guidAt(std::span<const std::byte> b) {
  auto u = [&](size_t i) { return static_cast<unsigned>(b[i]); };
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", le<uint32_t>(b, 0),
                     le<uint16_t>(b, 4), le<uint16_t>(b, 6), u(8), u(9), u(10), u(11), u(12), u(13), u(14), u(15));
}

base::Status handleReader::ReadAt(std::span<std::byte> buf, int64_t off) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = h_.files()->ReadAt(h_.get(), buf.subspan(done), static_cast<uint64_t>(off) + done);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail("unexpected EOF reading {} bytes at offset {} (got {})", buf.size(), off, done);
    done += *n;
  }
  return {};
}

}  // namespace sysdisk
