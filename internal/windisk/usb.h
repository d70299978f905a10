// The disks that could take a restore image: one physical disk probed into a usbstick::Disk, the
// volumes that touch a disk, the disks that must never be overwritten, and every USB disk with
// the stick check's verdict. Plain functions over the seam; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/usbstick/usbstick.h"
#include "platform/win/files.h"
#include "platform/win/host.h"
#include "platform/win/volumes.h"

namespace windisk {

// One volume found on a disk: its name as the enumeration gives it ("\\?\Volume{…}\", with the
// closing backslash) and what travels on into the disk record.
struct Volume {
  std::string GUIDPath;
  std::string Label;
  std::string FileSystem;
  std::vector<std::string> Paths;
  usbstick::Volume Stick() const { return {Label, FileSystem, Paths}; }
  bool operator==(const Volume&) const = default;
};

// The volumes with an extent on `disk`, in enumeration order, and whether any of them also has
// an extent on another disk. Never fails: what cannot be read is left out.
struct Touching {
  std::vector<Volume> Volumes;
  bool SpansOtherDisks = false;
};
Touching VolumesTouching(int disk, win::Files& files, win::Volumes& volumes);

// "\\.\PhysicalDriveN" probed: number, model, serial, bus, size, sector, removable and volumes.
// Fails only when the drive cannot be opened; a query that fails leaves its fields at zero.
struct Probed {
  usbstick::Disk Disk;
  bool SpansOtherDisks = false;
};
base::Result<Probed> Probe(int disk, win::Files& files, win::Volumes& volumes);

// The disk numbers that hold the Windows folder, the running program, one of `extra` or a drive
// root with a paging, swap or hibernation file. Never fails.
std::set<int> Protected(std::span<const std::string> extra, win::Host& host);

// The disk numbers USBDisks tries: 0 to 63.
inline constexpr int kMaxDiskNumber = 63;

// Every USB disk numbered 0 to 63, in number order, refused ones included: System, Refused (the
// stick check's message for an image of `needed` bytes, else "a volume on it spans other disks")
// and, last, ID set. Never fails: disks that cannot be probed are left out.
std::vector<usbstick::Disk> USBDisks(int64_t needed, std::span<const std::string> extra, win::Host& host);

inline Touching VolumesTouching(int disk, win::Host& host) { return VolumesTouching(disk, host.files(), host.volumes()); }
inline base::Result<Probed> Probe(int disk, win::Host& host) { return Probe(disk, host.files(), host.volumes()); }

}  // namespace windisk
