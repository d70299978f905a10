// win::System on Win32: the process's environment and executable, the Windows folder, the version
// from RtlGetVersion, the computer's names, firmware tables and the driver store.
// GetSystemFirmwareTable and SetupGetInfDriverStoreLocationW are looked up by name in the system
// folder's DLLs at first use.
#include "platform/win32/win32.h"

#include <lm.h>

#include <algorithm>
#include <vector>

namespace win32 {
namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
using FirmwareTableFn = UINT(WINAPI*)(DWORD, DWORD, PVOID, DWORD);
using DriverStoreFn = BOOL(WINAPI*)(PCWSTR, PVOID, PCWSTR, PWSTR, DWORD, PDWORD);

// Calls `get(buf, size)` (a W function that returns the characters written, or the size needed
// when the buffer is too small) with a growing buffer.
template <class F>
base::Result<std::string> GrowingText(F get, DWORD first = MAX_PATH) {
  // The buffer at least doubles on each retry. For a 300-character path, 260 is too small, the
  // call answers 301, and the next size is max(301, 520) = 520.
  std::wstring buf(first, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = get(buf.data(), static_cast<DWORD>(buf.size()));
    // Zero is ambiguous, which is why the last error is cleared before each call: if it is still
    // ERROR_SUCCESS the text is empty, otherwise the call failed.
    if (n == 0 && ::GetLastError() != ERROR_SUCCESS) return base::Fail(LastError());
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(std::max<size_t>(n, buf.size() * 2));
  }
}

// Has no fields. What it keeps between calls is the looked-up function pointers in function-local
// statics, which every instance shares and which the language initializes once even when threads
// race. Callers see UTF-8; Wide and Narrow convert at each Windows call.
class Win32System : public win::System {
 public:
  std::optional<std::string> Getenv(std::string_view name) override {
    std::wstring w = Wide(name);
    std::wstring buf(256, L'\0');
    for (;;) {
      ::SetLastError(ERROR_SUCCESS);
      DWORD n = ::GetEnvironmentVariableW(w.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
      // A variable set to an empty value also returns 0, so only ERROR_ENVVAR_NOT_FOUND means
      // unset. Without the reset before the call, an old error could make an empty variable look
      // missing.
      if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
      // Here n counts the ending zero: a 5000-character value answers 5001, and the second pass
      // returns 5000, which fits. Looping also covers a value that grows between the two calls.
      buf.resize(n);
    }
  }

  std::vector<std::string> Environ() override {
    std::vector<std::string> out;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return out;
    // The block is a run of zero-ended NAME=value texts closed by an empty one, so the walk steps
    // over each text plus its zero and stops at a zero in first position.
    for (const wchar_t* p = block; *p != 0;) {
      std::wstring_view e(p);
      out.push_back(Narrow(e));
      p += e.size() + 1;
    }
    ::FreeEnvironmentStringsW(block);
    return out;
  }

  base::Result<std::string> ExecutablePath() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      // On truncation this call returns the buffer size rather than the size needed, so
      // GrowingText's contract does not fit and the buffer is simply doubled, 260 to 520 and so
      // on.
      DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return base::Fail(LastError());
      if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
      buf.resize(buf.size() * 2);  // truncated: the name is longer
    }
  }

  uint32_t ProcessId() override { return ::GetCurrentProcessId(); }

  base::Result<std::string> SystemWindowsDirectory() override {
    return GrowingText([](wchar_t* b, DWORD n) { return ::GetSystemWindowsDirectoryW(b, n); });
  }

  base::Result<std::string> GetSystemDirectory() override {
    return GrowingText([](wchar_t* b, DWORD n) { return ::GetSystemDirectoryW(b, n); });
  }

  win::OSVersionInfo RtlGetVersion() override {
    OSVERSIONINFOEXW v{};
    // Must be set before the call: the size tells Windows that this is the extended structure,
    // with the service pack, suite and product fields.
    v.dwOSVersionInfoSize = sizeof v;  // 284
    static auto fn = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    win::OSVersionInfo out;
    // Zero is the success status. On a missing export or a failure the caller gets a
    // default-constructed OSVersionInfo, with no error reported.
    if (fn == nullptr || fn(&v) != 0) return out;
    out.major = v.dwMajorVersion;
    out.minor = v.dwMinorVersion;
    out.build = v.dwBuildNumber;
    out.platform_id = v.dwPlatformId;
    out.csd_version = NarrowZ(v.szCSDVersion, std::size(v.szCSDVersion));
    out.service_pack_major = v.wServicePackMajor;
    out.service_pack_minor = v.wServicePackMinor;
    out.suite_mask = v.wSuiteMask;
    out.product_type = v.wProductType;
    return out;
  }

  uint32_t GetSystemFirmwareTable(uint32_t provider, uint32_t table, std::span<std::byte> buf) override {
    static auto fn = reinterpret_cast<FirmwareTableFn>(lookup(L"kernel32.dll", "GetSystemFirmwareTable"));
    if (fn == nullptr) return 0;
    // An empty span becomes a null buffer of size 0, which asks for the size. A result larger than
    // the span means that the table was not copied and gives the size needed; 0 means failure.
    return fn(provider, table, buf.empty() ? nullptr : buf.data(), static_cast<DWORD>(buf.size()));
  }

  base::Result<std::string> SetupGetInfDriverStoreLocation(std::string_view inf) override {
    static auto fn = reinterpret_cast<DriverStoreFn>(lookup(L"setupapi.dll", "SetupGetInfDriverStoreLocationW"));
    if (fn == nullptr) return base::Fail(CodeError(ERROR_PROC_NOT_FOUND));
    // One fixed buffer of 32768 characters and no retry: a longer location comes back as an error,
    // and `need` is not read.
    std::vector<wchar_t> buf(32768);
    DWORD need = 0;
    if (!fn(Wide(inf).c_str(), nullptr, nullptr, buf.data(), static_cast<DWORD>(buf.size()), &need)) {
      return base::Fail(LastError());
    }
    return NarrowZ(buf.data(), buf.size());
  }

  // On a buffer too small GetComputerNameExW fails with ERROR_MORE_DATA and sets the size needed,
  // its ending zero included; on success the size is the characters copied, without it.
  base::Result<std::string> GetComputerNameEx(uint32_t format) override {
    // 16 characters hold any NetBIOS name with its zero; a longer DNS name takes a second pass. A
    // 20-character name sets n to 21, then succeeds with n = 20.
    std::wstring buf(MAX_COMPUTERNAME_LENGTH + 1, L'\0');
    for (;;) {
      DWORD n = static_cast<DWORD>(buf.size());
      if (::GetComputerNameExW(static_cast<COMPUTER_NAME_FORMAT>(format), buf.data(), &n)) {
        return Narrow(std::wstring_view(buf.data(), std::min<size_t>(n, buf.size())));
      }
      // Retrying only when a larger size is asked for guarantees that the buffer grows on each
      // pass, so the loop cannot spin on the same size.
      if (::GetLastError() != ERROR_MORE_DATA || n <= buf.size()) return base::Fail(LastError());
      buf.resize(n);
    }
  }

  base::Status SetComputerNameEx(uint32_t format, std::string_view name) override {
    if (!::SetComputerNameExW(static_cast<COMPUTER_NAME_FORMAT>(format), Wide(name).c_str())) return base::Fail(LastError());
    return {};
  }

  uint32_t SetThreadExecutionState(uint32_t flags) override {
    // Returns the previous state, or 0 on failure. A continuous state belongs to the calling
    // thread, so it has to be cleared from the thread that set it.
    return static_cast<uint32_t>(::SetThreadExecutionState(static_cast<EXECUTION_STATE>(flags)));
  }

  base::Result<uint32_t> NetGetJoinInformation() override {
    LPWSTR name = nullptr;
    NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
    NET_API_STATUS s = ::NetGetJoinInformation(nullptr, &name, &status);
    // Windows allocates the name, which is not used here; freeing it before the status check
    // covers both ways out.
    if (name != nullptr) ::NetApiBufferFree(name);
    // The error is the return value itself, not the thread's last error, hence CodeError.
    if (s != NERR_Success) return base::Fail(CodeError(s));
    return static_cast<uint32_t>(status);
  }

 private:
  // Gives null when either the DLL or the export is missing. Callers store the result in a static,
  // so a failed lookup is not tried again in this process.
  static void* lookup(const wchar_t* dll, const char* name) {
    HMODULE m = LoadSystemLibrary(dll);  // kept loaded for the life of the process
    return m == nullptr ? nullptr : reinterpret_cast<void*>(::GetProcAddress(m, name));
  }
};

}  // namespace

std::unique_ptr<win::System> NewSystem() { return std::make_unique<Win32System>(); }

}  // namespace win32
