// windisk: the thin, stateless layer over the Windows storage interfaces. It opens devices,
// sends I/O controls with a reply buffer that grows on demand, maps paths to volumes and volumes
// to the disk extents that hold them, reads a volume's mount paths, file system and label, and
// reads texts out of control replies. Every call goes through the seam it is given (the
// platform's by default); nothing is kept between calls but the bus-type table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/win/files.h"
#include "platform/win/host.h"
#include "platform/win/volumes.h"

namespace windisk {

// One piece of a volume on one disk.
struct Extent {
  int Disk = 0;        // the N of "\\\\.\\PhysicalDrive%d"
  int64_t Offset = 0;  // from the start of that disk
  int64_t Length = 0;
  bool operator==(const Extent&) const = default;
};

// CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING). Volumes are
// opened with access 0 (queries only), physical drives with GENERIC_READ.
// Fails with "opening <path>: <cause>".
base::Result<win::FileHandle> OpenDevice(std::string_view path, uint32_t access,
                                         win::Files& files);

// DeviceIoControl with a fresh zero-filled reply buffer of `first` bytes, grown four-fold while
// the control answers ERROR_INSUFFICIENT_BUFFER or ERROR_MORE_DATA and the size is below 64 MiB.
// The reply is exactly the bytes the control returned.
base::Result<std::vector<std::byte>> IOCTL(const win::FileHandle& h, uint32_t code, std::span<const std::byte> in,
                                           size_t first);

// The mount root that holds `path` ("C:\\", a mounted folder). Fails with
// "finding volume of <path>: <cause>".
base::Result<std::string> VolumePathRoot(std::string_view path, win::Volumes& volumes);
// The volume name ("\\\\?\\Volume{…}\\") of the volume that holds `path`. Fails with
// VolumePathRoot's error or "finding volume name of <root>: <cause>".
base::Result<std::string> VolumeGUIDPath(std::string_view path, win::Volumes& volumes);

// GetVolumeInformationW of a root: (file-system name, label); the system error unchanged.
base::Result<std::pair<std::string, std::string>> FileSystemOf(std::string_view root,
                                                               win::Volumes& volumes);

// The disk extents of a volume (a volume name with or without its closing backslash).
base::Result<std::vector<Extent>> VolumeDiskExtents(std::string_view volume, win::Files& files);

// The volume's mount paths, sorted; empty when they cannot be read.
std::vector<std::string> VolumeMountPaths(std::string_view volume, win::Volumes& volumes);

// The text at `offset` of a control reply, up to its zero byte or the reply's end, trimmed of
// white space; "" for an offset of 0 or at or past the end.
std::string CString(std::span<const std::byte> buf, uint32_t offset);

// The Bus text of a STORAGE_BUS_TYPE number ("USB", "NVMe", …); "" for numbers outside the table.
const std::string& BusTypeName(uint32_t bus);

// What a STORAGE_DEVICE_DESCRIPTOR reply says of a disk (at least 32 bytes, else nothing).
struct DeviceDescriptor {
  std::string Model;  // vendor and product, joined by one blank
  std::string Serial;
  std::string Bus;
  bool Removable = false;
};
// False (and `out` untouched) when the reply is shorter than 32 bytes.
bool ParseDeviceDescriptor(std::span<const std::byte> reply, DeviceDescriptor& out);

// The volume names of the enumeration (FindFirstVolumeW / FindNextVolumeW, 128-character
// buffer), in its order; the list ends at the first failure, and is empty when it cannot start.
std::vector<std::string> ListVolumes(win::Volumes& volumes);

// The same calls through a whole host's seam.
inline base::Result<win::FileHandle> OpenDevice(std::string_view path, uint32_t access, win::Host& host) {
  return OpenDevice(path, access, host.files());
}
inline base::Result<std::string> VolumePathRoot(std::string_view path, win::Host& host) {
  return VolumePathRoot(path, host.volumes());
}
inline base::Result<std::string> VolumeGUIDPath(std::string_view path, win::Host& host) {
  return VolumeGUIDPath(path, host.volumes());
}
inline base::Result<std::pair<std::string, std::string>> FileSystemOf(std::string_view root, win::Host& host) {
  return FileSystemOf(root, host.volumes());
}
inline base::Result<std::vector<Extent>> VolumeDiskExtents(std::string_view volume, win::Host& host) {
  return VolumeDiskExtents(volume, host.files());
}
inline std::vector<std::string> VolumeMountPaths(std::string_view volume, win::Host& host) {
  return VolumeMountPaths(volume, host.volumes());
}
inline std::vector<std::string> ListVolumes(win::Host& host) { return ListVolumes(host.volumes()); }

}  // namespace windisk
