// Where plyx restore writes a disk, so that only a complete restore ever looks like a disk:
//
//   a file    is written as NAME.partial, sized up front (unwritten ranges read as zeros), and
//             renamed over NAME only by Finish; an unfinished one is deleted.
//   a device  ("\\.\PhysicalDriveN" and the other device names) has its first mebibyte, where the
//             partition table lives, cleared when it is opened and written last, by Finish; an
//             unfinished restore leaves a disk without a partition table. A device keeps whatever
//             it held before, so the caller writes every zero range too (NeedsZeros).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/win/files.h"

namespace plyxtool {

class Target {
 public:
  // Discards an unfinished target (see above).
  virtual ~Target() = default;
  // Writes disk bytes at `off` (any length and offset; pieces never overlap). Safe to call from
  // several tasks at once.
  virtual base::Status Write(int64_t off, std::span<const std::byte> data) = 0;
  // True when ranges the image stores as zeros must be written as zeros.
  virtual bool NeedsZeros() const = 0;
  // Flushes the disk and makes it complete. On failure the target stays unfinished.
  virtual base::Status Finish() = 0;
};

// True for a device name: "\\.\…", or "\\?\…" that is not a drive path ("\\?\C:\…").
bool IsDevicePath(std::string_view path);
// The name a file target is written under until it is complete.
std::string PartialName(std::string_view path);
// The size of the first range of a device that is written last.
inline constexpr int64_t kDeviceHead = 1 << 20;

// Opens the target for a disk of `size` bytes. A device must hold at least `size` bytes.
base::Result<std::unique_ptr<Target>> OpenTarget(win::Files& files, const std::string& path, int64_t size);

}  // namespace plyxtool
