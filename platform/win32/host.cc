// win::Default() of the Windows build: one Win32 implementation of each interface, made at first
// use and kept for the life of the process; and the program's arguments from the UTF-16 command
// line.
#include "platform/win32/win32.h"

#include <shellapi.h>

#include <vector>

#include "base/text.h"

namespace win32 {

std::wstring Wide(std::string_view s) {
  std::u16string w = base::ToUTF16(s);
  return std::wstring(w.begin(), w.end());
}

std::string Narrow(std::wstring_view s) {
  return base::FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

std::string NarrowZ(const wchar_t* s, size_t max_chars) {
  size_t n = 0;
  while (n < max_chars && s[n] != 0) ++n;
  return Narrow(std::wstring_view(s, n));
}

base::Error LastError() { return win::Errno(static_cast<uint32_t>(::GetLastError())); }

base::Error LastPathError(std::string_view op, std::string_view path) {
  return win::PathError(op, path, static_cast<uint32_t>(::GetLastError()));
}

HMODULE LoadSystemLibrary(const wchar_t* name) { return ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

namespace {

class Win32Host : public win::Host {
 public:
  Win32Host()
      : files_(NewFiles()),
        volumes_(NewVolumes()),
        registry_(NewRegistry()),
        services_(NewServices()),
        pipes_(NewPipes()),
        security_(NewSecurity()),
        processes_(NewProcesses()),
        system_(NewSystem()),
        desktop_(NewDesktop()) {}

  win::Files& files() override { return *files_; }
  win::Volumes& volumes() override { return *volumes_; }
  win::Registry& registry() override { return *registry_; }
  win::Services& services() override { return *services_; }
  win::Pipes& pipes() override { return *pipes_; }
  win::Security& security() override { return *security_; }
  win::Processes& processes() override { return *processes_; }
  win::System& system() override { return *system_; }
  win::Desktop& desktop() override { return *desktop_; }

 private:
  std::unique_ptr<win::Files> files_;
  std::unique_ptr<win::Volumes> volumes_;
  std::unique_ptr<win::Registry> registry_;
  std::unique_ptr<win::Services> services_;
  std::unique_ptr<win::Pipes> pipes_;
  std::unique_ptr<win::Security> security_;
  std::unique_ptr<win::Processes> processes_;
  std::unique_ptr<win::System> system_;
  std::unique_ptr<win::Desktop> desktop_;
};

}  // namespace
}  // namespace win32

namespace win {

Host& Default() {
  static win32::Win32Host host;
  return host;
}

// What the system says, in its language; the table only where it has no message for the code.
std::string ErrorText(uint32_t code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) {
    if (buf != nullptr) ::LocalFree(buf);
    return TableErrorText(code);
  }
  // The message ends with a line break.
  std::string out(base::TrimRight(win32::Narrow(std::wstring_view(buf, n)), base::kLineEnds));
  ::LocalFree(buf);
  return out.empty() ? TableErrorText(code) : out;
}

std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (w == nullptr) {
    // Only when memory runs out: argv, read in the ANSI code page it was made in.
    for (int i = 1; i < argc; ++i) {
      int len = ::MultiByteToWideChar(CP_ACP, 0, argv[i], -1, nullptr, 0);
      std::wstring a(len > 0 ? len : 1, L'\0');
      if (len > 0) ::MultiByteToWideChar(CP_ACP, 0, argv[i], -1, a.data(), len);
      out.push_back(win32::NarrowZ(a.data(), a.size()));
    }
    return out;
  }
  for (int i = 1; i < n; ++i) out.push_back(win32::Narrow(std::wstring_view(w[i])));
  ::LocalFree(w);
  return out;
}

}  // namespace win
