// win::Registry on Win32. The seam's predefined keys are the 32-bit HKEY numbers; Windows' own
// handles for them are those numbers sign-extended to 64 bits.
#include "platform/win32/win32.h"

#include <vector>

namespace win32 {
namespace {

bool IsPredefined(win::Handle h) { return h >= 0x80000000 && h <= 0x80000006; }

HKEY ToKey(win::Handle h) {
  if (IsPredefined(h)) return reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(h)));
  return reinterpret_cast<HKEY>(static_cast<uintptr_t>(h));
}

base::Status Check(LSTATUS s) {
  if (s != ERROR_SUCCESS) return base::Fail(CodeError(static_cast<DWORD>(s)));
  return {};
}

class Win32Registry : public win::Registry {
 public:
  base::Result<win::Handle> OpenKey(win::Handle root, std::string_view subkey, uint32_t access) override {
    HKEY k = nullptr;
    if (auto st = Check(::RegOpenKeyExW(ToKey(root), Wide(subkey).c_str(), 0, access, &k)); !st) {
      return base::Fail(st.error());
    }
    return static_cast<win::Handle>(reinterpret_cast<uintptr_t>(k));
  }

  base::Result<win::Handle> CreateKey(win::Handle root, std::string_view subkey, uint32_t access) override {
    HKEY k = nullptr;
    if (auto st = Check(::RegCreateKeyExW(ToKey(root), Wide(subkey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          access, nullptr, &k, nullptr));
        !st) {
      return base::Fail(st.error());
    }
    return static_cast<win::Handle>(reinterpret_cast<uintptr_t>(k));
  }

  base::Status CloseKey(win::Handle key) override {
    if (IsPredefined(key)) return {};
    return Check(::RegCloseKey(ToKey(key)));
  }

  base::Result<win::RegValue> QueryValue(win::Handle key, std::string_view name) override {
    std::wstring w = Wide(name);
    win::RegValue v;
    v.data.resize(256);
    for (;;) {
      DWORD type = 0, size = static_cast<DWORD>(v.data.size());
      LSTATUS s = ::RegQueryValueExW(ToKey(key), w.c_str(), nullptr, &type,
                                     reinterpret_cast<BYTE*>(v.data.data()), &size);
      if (s == ERROR_MORE_DATA) {
        v.data.resize(std::max<size_t>(size, v.data.size() * 2));
        continue;
      }
      if (auto st = Check(s); !st) return base::Fail(st.error());
      v.type = type;
      v.data.resize(size);
      return v;
    }
  }

  base::Status SetValue(win::Handle key, std::string_view name, uint32_t type, std::span<const std::byte> data) override {
    return Check(::RegSetValueExW(ToKey(key), Wide(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                  static_cast<DWORD>(data.size())));
  }

  base::Status DeleteValue(win::Handle key, std::string_view name) override {
    return Check(::RegDeleteValueW(ToKey(key), Wide(name).c_str()));
  }

  base::Status DeleteTree(win::Handle root, std::string_view subkey) override {
    return Check(::RegDeleteTreeW(ToKey(root), Wide(subkey).c_str()));
  }

  base::Result<std::vector<std::string>> EnumKeys(win::Handle key) override {
    return names(key, [](HKEY k, DWORD i, wchar_t* b, DWORD* n) {
      return ::RegEnumKeyExW(k, i, b, n, nullptr, nullptr, nullptr, nullptr);
    });
  }

  base::Result<std::vector<std::string>> EnumValues(win::Handle key) override {
    return names(key, [](HKEY k, DWORD i, wchar_t* b, DWORD* n) {
      return ::RegEnumValueW(k, i, b, n, nullptr, nullptr, nullptr, nullptr);
    });
  }

  base::Status FlushKey(win::Handle key) override { return Check(::RegFlushKey(ToKey(key))); }

 private:
  // Every index until ERROR_NO_MORE_ITEMS; names are at most 16,383 characters (key names 255).
  template <class F>
  static base::Result<std::vector<std::string>> names(win::Handle key, F enumerate) {
    std::vector<std::string> out;
    std::vector<wchar_t> buf(16384);
    for (DWORD i = 0;; ++i) {
      DWORD n = static_cast<DWORD>(buf.size());
      LSTATUS s = enumerate(ToKey(key), i, buf.data(), &n);
      if (s == ERROR_NO_MORE_ITEMS) return out;
      if (auto st = Check(s); !st) return base::Fail(st.error());
      out.push_back(Narrow(std::wstring_view(buf.data(), n)));
    }
  }
};

}  // namespace

std::unique_ptr<win::Registry> NewRegistry() { return std::make_unique<Win32Registry>(); }

}  // namespace win32
