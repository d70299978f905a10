// win::Volumes on Win32: each call gets the character buffer the caller asked for, so that a
// too-small buffer fails here exactly as it does for the caller on Windows.
#include "platform/win32/win32.h"

#include <vector>

namespace win32 {
namespace {

// A count of 0 still gives one element, so data() points at real storage, while the calls below
// pass the caller's own 0 on to Windows. The elements start as zeros.
std::vector<wchar_t> Buffer(size_t chars) { return std::vector<wchar_t>(chars == 0 ? 1 : chars); }

class Win32Volumes : public win::Volumes {
 public:
  base::Result<std::pair<win::Handle, std::string>> FindFirstVolume(size_t chars) override {
    auto buf = Buffer(chars);
    HANDLE h = ::FindFirstVolumeW(buf.data(), static_cast<DWORD>(chars));
    // FindFirstVolumeW signals failure with INVALID_HANDLE_VALUE rather than null.
    if (h == INVALID_HANDLE_VALUE) return base::Fail(LastError());
    // The search handle now belongs to the caller, who passes it to FindNextVolume and ends it
    // with FindVolumeClose.
    return std::pair{FromHandle(h), NarrowZ(buf.data(), buf.size())};
  }

  base::Result<std::string> FindNextVolume(win::Handle find, size_t chars) override {
    auto buf = Buffer(chars);
    // The end of the list comes out here too, as a failure with ERROR_NO_MORE_FILES, so callers
    // tell it from a real error by its code.
    if (!::FindNextVolumeW(ToHandle(find), buf.data(), static_cast<DWORD>(chars))) return base::Fail(LastError());
    return NarrowZ(buf.data(), buf.size());
  }

  base::Status FindVolumeClose(win::Handle find) override {
    if (!::FindVolumeClose(ToHandle(find))) return base::Fail(LastError());
    return {};
  }

  base::Result<std::string> GetVolumePathName(std::string_view path, size_t chars) override {
    auto buf = Buffer(chars);
    if (!::GetVolumePathNameW(Wide(path).c_str(), buf.data(), static_cast<DWORD>(chars))) {
      return base::Fail(LastError());
    }
    return NarrowZ(buf.data(), buf.size());
  }

  base::Result<std::string> GetVolumeNameForVolumeMountPoint(std::string_view root, size_t chars) override {
    auto buf = Buffer(chars);
    if (!::GetVolumeNameForVolumeMountPointW(Wide(root).c_str(), buf.data(), static_cast<DWORD>(chars))) {
      return base::Fail(LastError());
    }
    return NarrowZ(buf.data(), buf.size());
  }

  base::Result<std::string> GetVolumePathNamesForVolumeName(std::string_view volume, size_t chars) override {
    auto buf = Buffer(chars);
    DWORD n = 0;
    if (!::GetVolumePathNamesForVolumeNameW(Wide(volume).c_str(), buf.data(), static_cast<DWORD>(chars), &n)) {
      return base::Fail(LastError());
    }
    // The buffer holds several zero-ended names and one more zero after the last, so NarrowZ would
    // keep just the first name. The text is cut by the count n instead, zeros included, and the
    // minimum keeps the view inside the buffer.
    return Narrow(std::wstring_view(buf.data(), std::min<size_t>(n, buf.size())));
  }

  base::Result<win::VolumeInformation> GetVolumeInformation(std::string_view root, size_t label_chars,
                                                            size_t fs_chars) override {
    auto label = Buffer(label_chars);
    auto fs = Buffer(fs_chars);
    win::VolumeInformation vi;
    DWORD serial = 0, max_component = 0, flags = 0;
    if (!::GetVolumeInformationW(Wide(root).c_str(), label.data(), static_cast<DWORD>(label_chars), &serial,
                                 &max_component, &flags, fs.data(), static_cast<DWORD>(fs_chars))) {
      return base::Fail(LastError());
    }
    vi.label = NarrowZ(label.data(), label.size());
    vi.file_system = NarrowZ(fs.data(), fs.size());
    vi.serial = serial;
    vi.max_component = max_component;
    vi.flags = flags;
    return vi;
  }

  base::Result<std::string> GetWindowsDirectory() override {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
      UINT n = ::GetWindowsDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
      if (n == 0) return base::Fail(LastError());
      // On success n is the length without the closing zero, so it is below the buffer size. On a
      // short buffer n is the size needed with the zero: for a 299-character path the first call
      // returns 300, the buffer grows to 300, and the second call returns 299.
      if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
      buf.resize(n);
    }
  }

  // A bit mask with A: in bit 0, B: in bit 1 and so on. Windows reports failure as 0, which is
  // passed on without an error.
  uint32_t GetLogicalDrives() override { return ::GetLogicalDrives(); }
};

}  // namespace

std::unique_ptr<win::Volumes> NewVolumes() { return std::make_unique<Win32Volumes>(); }

}  // namespace win32
