// win::Volumes: volume enumeration and names, mount paths, file-system name and label, the
// Windows folder and the logical drives. Each call takes the character buffer size the caller
// would give the Windows function and fails as that function does when the answer does not fit
// (ERROR_FILENAME_EXCED_RANGE for paths, ERROR_MORE_DATA for lists).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/win/types.h"

namespace win {

inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;

// What GetVolumeInformationW tells of a volume.
struct VolumeInformation {
  std::string label;
  std::string file_system;  // "NTFS", "FAT32", …
  uint32_t serial = 0;
  uint32_t max_component = 255;
  uint32_t flags = 0;
};

class Volumes {
 public:
  virtual ~Volumes() = default;

  // FindFirstVolumeW: an enumeration handle and the first volume name ("\\\\?\\Volume{…}\\").
  // ERROR_NO_MORE_FILES when there is no volume.
  virtual base::Result<std::pair<Handle, std::string>> FindFirstVolume(size_t chars) = 0;
  // FindNextVolumeW: the next name; ERROR_NO_MORE_FILES at the end.
  virtual base::Result<std::string> FindNextVolume(Handle find, size_t chars) = 0;
  // FindVolumeClose.
  virtual base::Status FindVolumeClose(Handle find) = 0;

  // GetVolumePathNameW: the mount root that holds `path` ("C:\\", "C:\\Mount\\").
  virtual base::Result<std::string> GetVolumePathName(std::string_view path, size_t chars) = 0;
  // GetVolumeNameForVolumeMountPointW: the volume name of a mount root.
  virtual base::Result<std::string> GetVolumeNameForVolumeMountPoint(std::string_view root, size_t chars) = 0;
  // GetVolumePathNamesForVolumeNameW: the characters it writes (each path ended by a zero
  // character, the list closed by an empty text), as many as it reports.
  virtual base::Result<std::string> GetVolumePathNamesForVolumeName(std::string_view volume, size_t chars) = 0;
  // GetVolumeInformationW of a root ("C:\\" or "\\\\?\\Volume{…}\\").
  virtual base::Result<VolumeInformation> GetVolumeInformation(std::string_view root, size_t label_chars,
                                                               size_t fs_chars) = 0;

  // GetWindowsDirectoryW: "C:\\Windows".
  virtual base::Result<std::string> GetWindowsDirectory() = 0;
  // GetLogicalDrives: bit 0 is A:.
  virtual uint32_t GetLogicalDrives() = 0;
};

// Closes an enumeration handle of Volumes on every way out.
class FindVolumeHandle {
 public:
  FindVolumeHandle(Volumes& v, Handle h) : v_(v), h_(h) {}
  FindVolumeHandle(const FindVolumeHandle&) = delete;
  FindVolumeHandle& operator=(const FindVolumeHandle&) = delete;
  ~FindVolumeHandle() { base::Ignore(v_.FindVolumeClose(h_)); }  // a failed close leaves nothing to do
  Handle get() const { return h_; }

 private:
  Volumes& v_;
  Handle h_;
};

}  // namespace win
