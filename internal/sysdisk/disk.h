// The disk model: the physical disk that holds the Windows folder, read from its geometry,
// identity and partition layout into a diskInfo, each partition joined to the volume on it. It
// decides what can be imaged (checkSupported), names partitions in messages (description,
// displayName) and shows the disk in one line (summary).
//
// The storage calls are a storageCalls the caller hands in: windisk over a host (storageOf), or
// canned replies in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "internal/windisk/windisk.h"
#include "platform/win/files.h"
#include "platform/win/host.h"

namespace sysdisk {

struct volumeInfo {
  std::string GUIDPath;  // "\\\\?\\Volume{…}\\"
  std::string FileSystem;
  std::string Label;
  std::vector<std::string> Paths;  // mount paths, sorted
};

struct partitionInfo {
  uint32_t Number = 0;
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string TypeGUID;  // GPT, lower case without braces; empty on MBR
  std::string IDGUID;
  uint64_t Attributes = 0;
  std::string Name;
  uint8_t MBRType = 0;
  bool MBRBoot = false;
  std::optional<volumeInfo> Volume;  // the volume that starts at Offset
};

struct diskInfo {
  int Number = 0;
  std::string Path;  // "\\\\.\\PhysicalDrive%d"
  int64_t Size = 0;
  uint32_t LogicalSectorSize = 0;
  uint32_t PhysicalSectorSize = 0;
  std::string Model;
  std::string Serial;
  std::string Bus;
  uint32_t Style = 2;  // 0 MBR, 1 GPT, 2 RAW
  std::string GPTDiskID;
  int64_t GPTUsableStart = 0;
  int64_t GPTUsableLength = 0;
  uint32_t GPTMaxPartitions = 0;
  uint32_t MBRSignature = 0;
  std::vector<std::byte> LayoutRaw;  // the drive layout reply, unchanged
  std::vector<partitionInfo> Partitions;  // sorted by Offset
};

// The storage calls of the disk model and the capture plan.
struct storageCalls {
  std::function<base::Result<win::FileHandle>(std::string_view path, uint32_t access)> OpenDevice;
  std::function<base::Result<std::vector<std::byte>>(const win::FileHandle&, uint32_t code, std::span<const std::byte> in,
                                                     size_t first)>
      IOCTL;
  std::function<base::Result<std::string>(std::string_view path)> VolumePathRoot;
  std::function<base::Result<std::string>(std::string_view path)> VolumeGUIDPath;
  std::function<base::Result<std::pair<std::string, std::string>>(std::string_view root)> FileSystemOf;
  std::function<base::Result<std::vector<windisk::Extent>>(std::string_view volume)> VolumeDiskExtents;
  std::function<std::vector<std::string>(std::string_view volume)> VolumeMountPaths;
  std::function<std::string(std::span<const std::byte>, uint32_t)> CString;
  // The volume enumeration, GetWindowsDirectoryW, and the file calls of the capture plan.
  std::function<std::vector<std::string>()> ListVolumes;
  std::function<base::Result<std::string>()> WindowsDirectory;
  std::function<base::Result<win::FileHandle>(std::string_view path, uint32_t access, uint32_t share, uint32_t flags)>
      OpenFile;
  std::function<base::Result<std::vector<win::FileInfo>>(std::string_view folder)> ListDirectory;
};

// windisk over `host`, which must outlive the calls.
storageCalls storageOf(win::Host& host);

// The Windows volume's GUID path and the disk that holds it.
base::Result<std::pair<std::string, diskInfo>> systemDisk(const storageCalls& calls);
base::Result<diskInfo> loadDisk(const storageCalls& calls, int number);
// Fills the style fields, LayoutRaw and Partitions of `d` from a DRIVE_LAYOUT_INFORMATION_EX.
base::Status parseLayout(diskInfo& d, std::span<const std::byte> reply);
// The volumes that lie whole on the disk, by their starting offset.
std::map<int64_t, volumeInfo> volumesOnDisk(const storageCalls& calls, int number);
base::Status checkSupported(const diskInfo& d);

std::string styleName(uint32_t style);
std::string description(const partitionInfo& p);
std::string displayName(const partitionInfo& p);
bool isMBRContainer(const partitionInfo& p);
std::string summary(const diskInfo& d);
// A GUID in Windows memory order as lower-case 8-4-4-4-12 text.
std::string guidAt(std::span<const std::byte> b);

// A positional reader over an open device handle: partial reads are continued, a read that
// returns nothing is an unexpected end of file. Safe from several tasks at once.
class handleReader : public base::ReaderAt {
 public:
  // Owns the handle and closes it when done.
  explicit handleReader(win::FileHandle h) : h_(std::move(h)) {}
  // Reads through a handle that someone else keeps open for as long as this reader is used.
  handleReader(win::Files* files, win::Handle h) : h_(files, h), owned_(false) {}
  ~handleReader() override {
    if (!owned_) h_.Release();
  }
  base::Status ReadAt(std::span<std::byte> buf, int64_t off) override;
  const win::FileHandle& handle() const { return h_; }

 private:
  win::FileHandle h_;
  bool owned_ = true;
};

}  // namespace sysdisk
