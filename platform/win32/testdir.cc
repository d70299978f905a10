/*
 * Makes and clears scratch folders for tests, and wraps single Windows calls that set up a
 * condition or read back a result. The folder code works through win::Default()'s files, while the
 * free functions call Windows directly and so give tests a second view of what the layer did.
 * Failures come back as plain values such as an error number, an invalid handle or an empty text,
 * and clean-up errors are dropped.
 */
#include "platform/win32/testdir.h"

#include "platform/win32/win32.h"

#include <winsvc.h>

namespace win32 {
namespace {

// Deletes depth first, because a folder must be empty before it can be removed. If the listing
// fails, for instance because the path does not exist, the final removal is still tried and its
// error ignored.
void RemoveAll(win::Files& f, const std::string& path) {
  auto list = f.ListDirectory(path);
  if (list) {
    for (const auto& e : *list) {
      std::string p = win::PathJoin(path, e.name);
      // A junction or directory link is removed as an entry of its own; descending into it would
      // delete the files of its target, outside the test folder.
      if (e.IsDirectory() && !e.IsReparsePoint()) {
        RemoveAll(f, p);
      } else if (e.IsDirectory()) {
        base::Ignore(f.RemoveDirectory(p));  // a test folder left behind is harmless
      } else {
        base::Ignore(f.DeleteFile(p));  // best-effort clean-up; what is left is harmless
      }
    }
  }
  base::Ignore(f.RemoveDirectory(path));  // a test folder left behind is harmless
}

}  // namespace

TestDir::TestDir(std::string_view tag) {
  win::Host& h = win::Default();
  std::string temp = h.system().Getenv("TEMP").value_or("C:\\Windows\\Temp");
  // Tag "files" in process 1234 gives qm-win32-files-1234. Two live TestDirs with the same tag in
  // one process would share a folder, and the second would empty it.
  path_ = win::PathJoin(temp, "qm-win32-" + std::string(tag) + "-" + std::to_string(h.system().ProcessId()));
  // Process ids are reused, so an earlier run may have left a folder of this name.
  RemoveAll(h.files(), path_);
  base::Ignore(win::CreateDirectories(h.files(), path_));  // the tests that use it report a missing folder
}

TestDir::~TestDir() { RemoveAll(win::Default().files(), path_); }

uint32_t RawAttributes(std::u16string_view path) {
  std::wstring w(path.begin(), path.end());
  return ::GetFileAttributesW(w.c_str());
}

std::u16string SystemWide(std::string_view utf8) {
  // The first call only measures. The explicit length means no ending zero is counted, and invalid
  // UTF-8 gives 0 and so an empty result.
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return std::u16string(w.begin(), w.end());
}

std::pair<win::Handle, win::Handle> AnonymousPipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return {win::kInvalidHandle, win::kInvalidHandle};
  return {FromHandle(r), FromHandle(w)};
}

bool ProcessEnded(uint32_t pid) {
  OwnedHandle p(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!p.valid()) return true;
  // A zero time-out makes this a poll: a process still running gives false at once.
  return ::WaitForSingleObject(p.get(), 0) == WAIT_OBJECT_0;
}

void SetEnv(std::string_view name, std::string_view value) {
  ::SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str());
}

uint32_t MakeHardLink(std::string_view link, std::string_view target) {
  return ::CreateHardLinkW(Wide(link).c_str(), Wide(target).c_str(), nullptr) ? 0 : ::GetLastError();
}

std::pair<uint32_t, uint32_t> PreshutdownTimeout(win::Handle service) {
  SERVICE_PRESHUTDOWN_INFO info{};
  DWORD n = 0;
  if (!::QueryServiceConfig2W(reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(service)), SERVICE_CONFIG_PRESHUTDOWN_INFO,
                              reinterpret_cast<BYTE*>(&info), sizeof info, &n)) {
    return {0, ::GetLastError()};
  }
  return {info.dwPreshutdownTimeout, 0};
}

bool UnderWine() {
  HMODULE nt = ::GetModuleHandleW(L"ntdll.dll");
  return nt != nullptr && ::GetProcAddress(nt, "wine_get_version") != nullptr;
}

std::string SystemMessage(uint32_t code) {
  wchar_t buf[4096];
  // With no arguments supplied, inserts such as %1 must stay as they are. On failure n is 0, so
  // the trimming loop reads nothing and the result is empty.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             static_cast<DWORD>(std::size(buf)), nullptr);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n')) --n;
  return Narrow(std::wstring_view(buf, n));
}

}  // namespace win32

#include <shellapi.h>

namespace win32 {

std::vector<std::string> CommandLineArgs() {
  int n = 0;
  // The array and its strings are one allocation, so a single LocalFree releases them, after
  // Narrow has converted each one.
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(Narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

}  // namespace win32
