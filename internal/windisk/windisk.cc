/*
 * Calls the Windows storage interfaces through the given seam and turns their raw replies into
 * plain values. A path becomes a mount root, then a volume name, then a list of extents; that last
 * step goes through OpenDevice and IOCTL, as drive queries do. Replies are checked for length
 * before fields are read from them.
 */
#include "internal/windisk/windisk.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "platform/win/ioctl.h"

namespace windisk {

namespace {

// Growth stops once a buffer of this size has failed, but the last one tried can be larger: from 8
// bytes the steps reach 32 MiB, which is still below the limit, and then 128 MiB.
constexpr size_t kMaxReply = 64 << 20;

// Filled once, before any other code of the module runs.
const std::array<std::string, 20> kBusTypes = {
    "",     "SCSI", "ATAPI",   "ATA",   "IEEE 1394",           "SSA",            "Fibre", "USB", "RAID", "iSCSI",
    "SAS",  "SATA", "SD",      "MMC",   "Virtual", "File-backed virtual", "Storage Spaces", "NVMe",  "SCM", "UFS"};

}  // namespace

base::Result<win::FileHandle> OpenDevice(std::string_view path, uint32_t access, win::Files& files) {
  auto h = files.CreateFile(path, access, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING, 0);
  if (!h) return base::Fail("opening {}: {}", path, h.error());
  // The handle keeps a pointer to `files` and IOCTL calls through it, so `files` must outlive the
  // handle.
  return win::FileHandle(&files, *h);
}

base::Result<std::vector<std::byte>> IOCTL(const win::FileHandle& h, uint32_t code, std::span<const std::byte> in,
                                           size_t first) {
  for (size_t size = first;; size *= 4) {
    std::vector<std::byte> buf(size);
    auto n = h.files()->DeviceIoControl(h.get(), code, in, buf);
    if (n) {
      // Cuts the buffer to the bytes returned; the minimum keeps a count above the buffer's size
      // from lengthening it.
      buf.resize(std::min(*n, buf.size()));
      return buf;
    }
    uint32_t err = base::WindowsCode(n.error());
    bool grow = err == win::ERROR_INSUFFICIENT_BUFFER || err == win::ERROR_MORE_DATA;
    // A size of 0 has to give up here, as four times 0 is 0 and the loop would never end. Errors
    // other than the two that ask for room are returned at once.
    if (!grow || size == 0 || size >= kMaxReply) return base::Fail(n.error());
  }
}

base::Result<std::string> VolumePathRoot(std::string_view path, win::Volumes& volumes) {
  auto r = volumes.GetVolumePathName(path, 1024);
  if (!r) return base::Fail("finding volume of {}: {}", path, r.error());
  return r;
}

base::Result<std::string> VolumeGUIDPath(std::string_view path, win::Volumes& volumes) {
  auto root = VolumePathRoot(path, volumes);
  if (!root) return base::Fail(root.error());
  // Windows accepts only a mount point here, not a path to some file, hence the root looked up
  // first.
  auto name = volumes.GetVolumeNameForVolumeMountPoint(*root, 128);
  if (!name) return base::Fail("finding volume name of {}: {}", *root, name.error());
  return name;
}

base::Result<std::pair<std::string, std::string>> FileSystemOf(std::string_view root, win::Volumes& volumes) {
  auto vi = volumes.GetVolumeInformation(root, 261, 64);
  if (!vi) return base::Fail(vi.error());
  return std::make_pair(vi->file_system, vi->label);
}

base::Result<std::vector<Extent>> VolumeDiskExtents(std::string_view volume, win::Files& files) {
  namespace de = win::disk_extents;
  // With the closing backslash Windows would open the volume's root folder, not the volume device
  // that answers the extents control.
  if (volume.ends_with('\\')) volume.remove_suffix(1);
  auto h = OpenDevice(volume, 0, files);
  if (!h) return base::Fail(h.error());
  auto r = IOCTL(*h, win::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, 256);
  if (!r) return base::Fail(r.error());
  if (r->size() < de::Extents) return base::Fail("short disk extents reply");
  uint32_t count = win::Get<uint32_t>(*r, de::NumberOfDiskExtents);
  std::vector<Extent> out;
  // Bounded by the stated count and by the bytes received: a count of 5 in a reply with room for 2
  // entries gives 2.
  for (size_t i = 0; i < count && de::Extents + de::kEntrySize * (i + 1) <= r->size(); ++i) {
    size_t at = de::Extents + de::kEntrySize * i;
    out.push_back({static_cast<int>(win::Get<uint32_t>(*r, at + de::DiskNumber)),
                   win::Get<int64_t>(*r, at + de::StartingOffset), win::Get<int64_t>(*r, at + de::ExtentLength)});
  }
  return out;
}

std::vector<std::string> VolumeMountPaths(std::string_view volume, win::Volumes& volumes) {
  auto r = volumes.GetVolumePathNamesForVolumeName(volume, 1024);
  if (!r) return {};
  std::vector<std::string> out;
  std::string_view s = *r;
  // The names come as one text separated by zero bytes: "C:\", zero, "D:\", zero, zero gives two
  // paths. Empty pieces are skipped, and a last name without its zero is still taken.
  while (!s.empty()) {
    size_t z = s.find('\0');
    std::string_view piece = s.substr(0, z);
    if (!piece.empty()) out.emplace_back(piece);
    if (z == std::string_view::npos) break;
    s.remove_prefix(z + 1);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string CString(std::span<const std::byte> buf, uint32_t offset) {
  // Has to precede the iterator arithmetic, which is undefined past the end, and the later
  // `&*start`, which needs at least one byte.
  if (offset == 0 || offset >= buf.size()) return "";
  auto start = buf.begin() + offset;
  auto end = std::find(start, buf.end(), std::byte{0});
  return std::string(base::TrimSpace(std::string_view(reinterpret_cast<const char*>(&*start), static_cast<size_t>(end - start))));
}

// 7 gives "USB"; 20, the first number past the table, gives the blank entry 0.
const std::string& BusTypeName(uint32_t bus) { return bus < kBusTypes.size() ? kBusTypes[bus] : kBusTypes[0]; }

bool ParseDeviceDescriptor(std::span<const std::byte> r, DeviceDescriptor& out) {
  namespace dd = win::device_descriptor;
  // 32 bytes reach through the bus type, the last field read here. The text offsets may point
  // further, and CString checks each against the actual reply.
  if (r.size() < 32) return false;
  // Trimmed again after joining, so a missing vendor gives "Cruzer" and not " Cruzer", and two
  // missing texts give "" instead of a blank.
  out.Model = std::string(base::TrimSpace(CString(r, win::Get<uint32_t>(r, dd::VendorIdOffset)) + " " +
                                          CString(r, win::Get<uint32_t>(r, dd::ProductIdOffset))));
  out.Serial = CString(r, win::Get<uint32_t>(r, dd::SerialNumberOffset));
  out.Bus = BusTypeName(win::Get<uint32_t>(r, dd::BusType));
  out.Removable = r[dd::RemovableMedia] != std::byte{0};
  return true;
}

std::vector<std::string> ListVolumes(win::Volumes& volumes) {
  std::vector<std::string> out;
  auto first = volumes.FindFirstVolume(128);
  if (!first) return out;
  win::FindVolumeHandle find(volumes, first->first);
  // The call that starts the search already delivers a name, so it is stored before the loop asks
  // for the next.
  out.push_back(first->second);
  for (;;) {
    auto next = volumes.FindNextVolume(find.get(), 128);
    // The normal end of the enumeration also arrives as a failure, so it and a real error both
    // return the names gathered so far.
    if (!next) break;
    out.push_back(std::move(*next));
  }
  return out;
}

}  // namespace windisk
