// Fixtures of the Win32 layer's tests that need Windows calls of their own, so that the tests
// themselves include no Windows header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win/types.h"

namespace win32 {

// A fresh folder under %TEMP%, removed with everything in it (links removed, never followed) at
// the end of the test.
class TestDir {
 public:
  explicit TestDir(std::string_view tag);
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// GetFileAttributesW of a UTF-16 path (INVALID_FILE_ATTRIBUTES when it fails).
uint32_t RawAttributes(std::u16string_view path);
// The path of a TestDir as UTF-16, converted by the system (MultiByteToWideChar, CP_UTF8).
std::u16string SystemWide(std::string_view utf8);
// CreatePipe: the read and the write end, to be closed through win::Files.
std::pair<win::Handle, win::Handle> AnonymousPipe();
// True once the process with this id has ended (or no longer exists).
bool ProcessEnded(uint32_t pid);
// SetEnvironmentVariableW.
void SetEnv(std::string_view name, std::string_view value);
// True when the program runs under Wine (ntdll exports wine_get_version).
bool UnderWine();
// CreateHardLinkW: `link` becomes another name of the existing file `target`; the system error.
uint32_t MakeHardLink(std::string_view link, std::string_view target);
// QueryServiceConfig2W(SERVICE_CONFIG_PRESHUTDOWN_INFO) of a service handle: the time-out in
// milliseconds, or the system error as the second value.
std::pair<uint32_t, uint32_t> PreshutdownTimeout(win::Handle service);
// FormatMessageW(FROM_SYSTEM | IGNORE_INSERTS) of an error number into a buffer of the test's
// own, without the final line end; empty when the system has no message for it.
std::string SystemMessage(uint32_t code);

}  // namespace win32

namespace win32 {
// This process's arguments as CommandLineToArgvW splits its command line.
std::vector<std::string> CommandLineArgs();
}  // namespace win32
