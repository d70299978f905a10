// What the Win32 side of the seam shares: UTF-8 <-> UTF-16 at the seam's edge, seam handles as
// Windows handles, errors from GetLastError, and the constructors of each interface's
// implementation. Only files of platform/win32 include this (and so <windows.h>).
//
// Include it first: the seam's headers are read before <windows.h>, whose macros share names
// with the seam's constants (ERROR_FILE_NOT_FOUND) and calls (CreateFile). After it, code here
// uses the Windows macros for constants (same values) and the W functions by their full names;
// the seam's call names are freed from the A/W macros below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/win/host.h"
#include "platform/win/ioctl.h"

#include <windows.h>

#undef CreateFile
#undef DeleteFile
#undef MoveFile
#undef CreateDirectory
#undef RemoveDirectory
#undef CreateSymbolicLink
#undef GetDiskFreeSpace
#undef GetFullPathName
#undef GetFinalPathNameByHandle
#undef WaitNamedPipe
#undef FindFirstVolume
#undef FindNextVolume
#undef GetVolumePathName
#undef GetVolumeNameForVolumeMountPoint
#undef GetVolumePathNamesForVolumeName
#undef GetVolumeInformation
#undef GetWindowsDirectory
#undef GetSystemDirectory
#undef LookupPrivilegeValue
#undef ShellExecute
#undef SetNamedSecurityInfo
#undef GetEnvironmentStrings
#undef GetComputerNameEx
#undef SetComputerNameEx
#undef CreateNamedPipe
#undef LookupAccountSid
#undef OpenSCManager
#undef OpenService
#undef CreateService
#undef QueryServiceConfig
#undef ChangeServiceConfig
#undef StartService

namespace win32 {

// Texts cross the seam as UTF-8 and are UTF-16 only here.
std::wstring Wide(std::string_view s);
std::string Narrow(std::wstring_view s);
// A zero-ended UTF-16 buffer up to its first zero character.
std::string NarrowZ(const wchar_t* s, size_t max_chars);

inline HANDLE ToHandle(win::Handle h) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h)); }
inline win::Handle FromHandle(HANDLE h) { return static_cast<win::Handle>(reinterpret_cast<uintptr_t>(h)); }

// The error of the call that just failed (GetLastError), and the same with "op path: " before it.
base::Error LastError();
base::Error LastPathError(std::string_view op, std::string_view path);
// An error for a Windows status returned rather than left in the thread (LSTATUS, Win32 codes).
inline base::Error CodeError(DWORD code) { return win::Errno(static_cast<uint32_t>(code)); }

// A Windows handle closed on every way out.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  OwnedHandle(OwnedHandle&& o) noexcept : h_(o.release()) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~OwnedHandle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The system folder's copy of a DLL (never one beside the program or in the current folder).
HMODULE LoadSystemLibrary(const wchar_t* name);

std::unique_ptr<win::Files> NewFiles();
std::unique_ptr<win::Volumes> NewVolumes();
std::unique_ptr<win::Registry> NewRegistry();
std::unique_ptr<win::Services> NewServices();
std::unique_ptr<win::Pipes> NewPipes();
std::unique_ptr<win::Security> NewSecurity();
std::unique_ptr<win::Processes> NewProcesses();
std::unique_ptr<win::System> NewSystem();
std::unique_ptr<win::Desktop> NewDesktop();

}  // namespace win32
