// USB disks as candidates for a restore stick, independent of how they are found: the disk and
// volume records that the USB disk discovery fills and the local pipe carries as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace usbstick {

// One volume found on a disk.
struct Volume {
  std::string Label;               // "label", left out when empty
  std::string FileSystem;          // "fs", left out when empty: NTFS, FAT32 …
  std::vector<std::string> Paths;  // "paths", left out when empty: drive roots such as E:\ or folders
  bool operator==(const Volume&) const = default;
};
base::Json ToJson(const Volume& v);
base::Status FromJson(const base::Json& j, Volume& v);

// One physical disk.
struct Disk {
  std::string ID;               // "id": the disk's identity (Fingerprint of the record)
  int Number = 0;               // "number": the N of \\.\PhysicalDriveN
  std::string Model;            // "model": vendor and product text
  std::string Serial;           // "serial", left out when empty
  std::string Bus;              // "bus": "USB" for USB disks
  int64_t Size = 0;             // "size": bytes; 0 when there is no medium
  int Sector = 0;               // "sector": logical sector size in bytes
  bool Removable = false;       // "removable", left out when false: a stick or card reader
  std::vector<Volume> Volumes;  // "volumes", left out when empty, in the order found
  bool System = false;          // "system", left out when false: holds Windows, the program, the data folder or a paging file
  std::string Refused;          // "refused", left out when empty: why the disk may not be used
  bool operator==(const Disk&) const = default;
};
base::Json ToJson(const Disk& d);
base::Status FromJson(const base::Json& j, Disk& d);

// The largest disk taken for a stick, and the sector sizes a stick may have.
inline constexpr int64_t kMaxDiskSize = int64_t{256} << 30;

// Whether the disk may take an image of `needed` bytes (0: size unknown yet): the first rule it
// breaks, in the order Windows disk, bus, medium, size, room, sector size, as the error.
base::Status Check(const Disk& d, int64_t needed);
// The disk's identity: 16 hexadecimal digits of the SHA-256 of bus, model, serial and size.
// Two identical sticks without serial numbers share it; a disk whose size changes gets another.
std::string Fingerprint(const Disk& d);
// One line for people: "SanDisk Ultra, 28.7 GB (E:\ STICK)".
std::string Describe(const Disk& d);
// A size in binary units: "28.7 GB", "512 MB", "1023 KB".
std::string Human(int64_t bytes);

}  // namespace usbstick
