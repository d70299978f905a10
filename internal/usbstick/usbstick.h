// USB disks as candidates for a restore stick, independent of how they are found: the disk and
// volume records that the USB disk discovery fills and the local pipe carries as JSON, the rules
// that refuse a disk, the published checksum list, and the engine that writes an image to a
// stick and reads it back. No Windows calls here: the stick is reached through Device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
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

// The SHA-256 digest that a checksum list in the format of the common tools ("<hex>  name" or
// "<hex> *name" per line) gives for `name`: the first line of exactly two fields that names it.
// "bad checksum line for NAME" when its digest is not 64 hexadecimal digits, "no checksum for
// NAME" without such a line. A line longer than 64 KiB ends the list.
base::Result<std::array<std::byte, 32>> ChecksumFor(std::string_view contents, std::string_view name);

// The engine moves the image in blocks of 1 MiB, each in a buffer that starts at a 4,096-byte
// boundary, as a disk opened without buffering requires.
inline constexpr int64_t kBlockSize = int64_t{1} << 20;
inline constexpr size_t kBufferAlign = 4096;

// What the write engine needs of a stick. Offsets and lengths the engine passes are whole
// multiples of the sector size and buffers start at a kBufferAlign boundary.
class Device {
 public:
  virtual ~Device() = default;
  // Reads up to buf.size() bytes at off and gives the count; fewer only at the end of the stick.
  virtual base::Result<size_t> ReadAt(std::span<std::byte> buf, int64_t off) = 0;
  // Writes buf at off and gives the count written; anything short of buf.size() is a failure
  // for the engine (retrying zero-byte writes is the device's own business).
  virtual base::Result<size_t> WriteAt(std::span<const std::byte> buf, int64_t off) = 0;
  // Whether the device has a flush that Write calls after the last block, and the flush.
  virtual bool CanSync() const { return false; }
  virtual base::Status Sync() { return {}; }
};

// Called with ("write" or "verify", bytes done, image size).
using Progress = std::function<void(std::string_view step, int64_t done, int64_t total)>;

// Writes `size` bytes of `image` (a negative size: all of it, up to where its reads fail with
// the end-of-file error, ERROR_HANDLE_EOF, as win::FileReader's do) to the stick and reads them
// back. First the image's SHA-256 must equal `expected` ("the restore
// system download is damaged; try again", nothing written); then the blocks at 1 MiB, 2 MiB, …
// and the block at 0 last, so that a stick that fails half-way has no partition table; the last
// block is padded with zeros to a whole sector. After the optional Sync every block is read back
// and compared byte for byte with the image. The context is looked at before each block; its
// error is returned as it is. Memory: two 1 MiB blocks and their alignment slack.
base::Status Write(const base::Context& ctx, Device& device, int sectorSize, base::ReaderAt& image, int64_t size,
                   const Progress& progress, std::span<const std::byte> expected);

}  // namespace usbstick
