/*
 * Builds the disk records from numbered physical drives. USBDisks first collects the protected
 * disk numbers, then probes one number after another. Probe reads the drive's own data, closes it,
 * and has VolumesTouching match every listed volume's extents against the number. The verdict and
 * the ID are added to the probed record afterwards, so the order inside USBDisks matters.
 */
#include "internal/windisk/usb.h"

#include <fmt/format.h>

#include <array>

#include "internal/windisk/windisk.h"
#include "platform/win/ioctl.h"

namespace windisk {

Touching VolumesTouching(int disk, win::Files& files, win::Volumes& volumes) {
  Touching out;
  for (const std::string& name : ListVolumes(volumes)) {
    auto extents = VolumeDiskExtents(name, files);
    // A volume whose extents cannot be read is dropped whole, so it cannot set SpansOtherDisks
    // either.
    if (!extents) continue;
    bool here = false, elsewhere = false;
    // Extents on disks 1 and 2, asked for disk 2, set both flags; two extents on disk 2 alone set
    // only `here`.
    for (const Extent& e : *extents) (e.Disk == disk ? here : elsewhere) = true;
    if (!here) continue;
    Volume v;
    v.GUIDPath = name;
    v.Paths = VolumeMountPaths(name, volumes);
    if (auto fs = FileSystemOf(name, volumes)) {
      v.FileSystem = fs->first;
      v.Label = fs->second;
    }
    out.Volumes.push_back(std::move(v));
    out.SpansOtherDisks = out.SpansOtherDisks || elsewhere;
  }
  return out;
}

base::Result<Probed> Probe(int disk, win::Files& files, win::Volumes& volumes) {
  auto h = OpenDevice(fmt::format("\\\\.\\PhysicalDrive{}", disk), win::GENERIC_READ, files);
  if (!h) return base::Fail(h.error());
  Probed p;
  usbstick::Disk& d = p.Disk;
  d.Number = disk;

  std::array<std::byte, win::kStoragePropertyQuerySize> query{};
  win::Put<uint32_t>(query, 0, win::StorageDeviceProperty);
  win::Put<uint32_t>(query, 4, win::PropertyStandardQuery);
  if (auto r = IOCTL(*h, win::IOCTL_STORAGE_QUERY_PROPERTY, query, 1024)) {
    DeviceDescriptor dd;
    if (ParseDeviceDescriptor(*r, dd)) {
      d.Model = std::move(dd.Model);
      d.Serial = std::move(dd.Serial);
      d.Bus = std::move(dd.Bus);
      d.Removable = dd.Removable;
    }
  }
  // The size test comes before the reads, so a short reply leaves sector and size at zero.
  if (auto r = IOCTL(*h, win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, 256); r && r->size() >= win::geometry_ex::Data) {
    d.Sector = static_cast<int>(win::Get<uint32_t>(*r, win::geometry_ex::BytesPerSector));
    d.Size = win::Get<int64_t>(*r, win::geometry_ex::DiskSize);
  }
  // Asked after the geometry because its answer replaces that size: 99 MiB from the geometry and
  // 98 MiB here give 98 MiB. If this query fails, the geometry's 99 MiB stands.
  if (auto r = IOCTL(*h, win::IOCTL_DISK_GET_LENGTH_INFO, {}, 8); r && r->size() >= 8) {
    d.Size = win::Get<int64_t>(*r, 0);
  }
  h->Reset();  // the volumes are asked with the drive closed

  Touching t = VolumesTouching(disk, files, volumes);
  for (const Volume& v : t.Volumes) d.Volumes.push_back(v.Stick());
  p.SpansOtherDisks = t.SpansOtherDisks;
  return p;
}

std::set<int> Protected(std::span<const std::string> extra, win::Host& host) {
  std::set<int> out;
  // Goes from path to volume to extents, so a volume spread over several disks marks them all. A
  // path that does not resolve adds nothing.
  auto mark = [&](std::string_view path) {
    auto vol = VolumeGUIDPath(path, host.volumes());
    if (!vol) return;
    auto extents = VolumeDiskExtents(*vol, host.files());
    if (!extents) return;
    for (const Extent& e : *extents) out.insert(e.Disk);
  };
  if (auto w = host.volumes().GetWindowsDirectory()) mark(*w);
  if (auto exe = host.system().ExecutablePath()) mark(*exe);
  for (const std::string& p : extra) mark(p);
  uint32_t drives = host.volumes().GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    // Bit 0 stands for A, so a mask of 4 (bit 2) yields only "C:\".
    if (!(drives & (1u << i))) continue;
    std::string root = fmt::format("{}:\\", static_cast<char>('A' + i));
    for (const char* f : {"pagefile.sys", "swapfile.sys", "hiberfil.sys"}) {
      if (host.files().GetFileInfo(root + f)) {  // the final link is not followed
        mark(root);
        break;
      }
    }
  }
  return out;
}

std::vector<usbstick::Disk> USBDisks(int64_t needed, std::span<const std::string> extra, win::Host& host) {
  std::set<int> protect = Protected(extra, host);
  std::vector<usbstick::Disk> out;
  for (int n = 0; n <= kMaxDiskNumber; ++n) {
    auto p = Probe(n, host);
    // A drive that opens but whose descriptor could not be read has a blank bus and is skipped
    // here too.
    if (!p || p->Disk.Bus != "USB") continue;
    usbstick::Disk& d = p->Disk;
    d.System = protect.contains(n);
    // System has to be set before this call, since the check sees nothing but the record and
    // `needed`. Its message wins over the spanning one below.
    if (auto st = usbstick::Check(d, needed); !st) {
      d.Refused = st.error().Text();
    } else if (p->SpansOtherDisks) {
      d.Refused = "a volume on it spans other disks";
    }
    // Taken once System and Refused are set, and before the record is moved into the list.
    d.ID = usbstick::Fingerprint(d);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace windisk
