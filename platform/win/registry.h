// win::Registry: keys and values as the Windows registry API offers them, RegFlushKey included.
// Value data travels as Windows stores it (REG_SZ as UTF-16LE with its terminating zero,
// REG_DWORD as four little-endian bytes); the helpers below convert the common types.
//
// Thread safety: all calls may be made from several tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "platform/win/types.h"

namespace win {

// Predefined keys (HKEY values as Windows defines them).
inline constexpr Handle HKEY_CLASSES_ROOT = 0x80000000;
inline constexpr Handle HKEY_CURRENT_USER = 0x80000001;
inline constexpr Handle HKEY_LOCAL_MACHINE = 0x80000002;
inline constexpr Handle HKEY_USERS = 0x80000003;

// samDesired
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

struct RegValue {
  uint32_t type = REG_NONE;
  std::vector<std::byte> data;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // RegOpenKeyExW: ERROR_FILE_NOT_FOUND when the key does not exist.
  virtual base::Result<Handle> OpenKey(Handle root, std::string_view subkey, uint32_t access) = 0;
  // RegCreateKeyExW: opens the key, creating it and its missing parents.
  virtual base::Result<Handle> CreateKey(Handle root, std::string_view subkey, uint32_t access) = 0;
  // RegCloseKey (closing a predefined key does nothing).
  virtual base::Status CloseKey(Handle key) = 0;
  // RegQueryValueExW: ERROR_FILE_NOT_FOUND when the value does not exist.
  virtual base::Result<RegValue> QueryValue(Handle key, std::string_view name) = 0;
  // RegSetValueExW.
  virtual base::Status SetValue(Handle key, std::string_view name, uint32_t type, std::span<const std::byte> data) = 0;
  // RegDeleteValueW.
  virtual base::Status DeleteValue(Handle key, std::string_view name) = 0;
  // RegDeleteTreeW(root, subkey): the key with everything below it.
  virtual base::Status DeleteTree(Handle root, std::string_view subkey) = 0;
  // RegEnumKeyExW / RegEnumValueW over every index: the names of the subkeys and of the values.
  virtual base::Result<std::vector<std::string>> EnumKeys(Handle key) = 0;
  virtual base::Result<std::vector<std::string>> EnumValues(Handle key) = 0;
  // RegFlushKey: the key's changes are on disk when it returns.
  virtual base::Status FlushKey(Handle key) = 0;
};

// Owns an open key and closes it on every way out.
class KeyHandle {
 public:
  KeyHandle() = default;
  KeyHandle(Registry* reg, Handle h) : reg_(reg), h_(h) {}
  KeyHandle(KeyHandle&& o) noexcept : reg_(o.reg_), h_(o.h_) { o.h_ = kInvalidHandle; }
  KeyHandle& operator=(KeyHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      reg_ = o.reg_;
      h_ = o.h_;
      o.h_ = kInvalidHandle;
    }
    return *this;
  }
  ~KeyHandle() { Reset(); }
  Handle get() const { return h_; }
  bool valid() const { return h_ != kInvalidHandle; }
  void Reset() {
    if (valid() && reg_ != nullptr) base::Ignore(reg_->CloseKey(h_));  // a failed close leaves nothing to do
    h_ = kInvalidHandle;
  }

 private:
  Registry* reg_ = nullptr;
  Handle h_ = kInvalidHandle;
};

// Typed access over QueryValue/SetValue. A value of another type fails with
// ERROR_INVALID_DATATYPE; REG_EXPAND_SZ reads as a text, unexpanded.
inline constexpr uint32_t ERROR_INVALID_DATATYPE = 1804;

// The data of a REG_SZ value for a text (UTF-16LE with the terminating zero), and back (up to
// the first zero character).
inline std::vector<std::byte> RegStringData(std::string_view s) {
  std::u16string w = base::ToUTF16(s);
  std::vector<std::byte> out((w.size() + 1) * 2);
  for (size_t i = 0; i < w.size(); ++i) {
    out[2 * i] = std::byte(w[i] & 0xFF);
    out[2 * i + 1] = std::byte(w[i] >> 8);
  }
  return out;
}
inline std::string RegStringFromData(std::span<const std::byte> data) {
  std::u16string w;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(std::to_integer<uint16_t>(data[i]) | std::to_integer<uint16_t>(data[i + 1]) << 8);
    if (c == 0) break;
    w.push_back(c);
  }
  return base::FromUTF16(w);
}

inline base::Result<std::string> GetStringValue(Registry& reg, Handle key, std::string_view name) {
  auto v = reg.QueryValue(key, name);
  if (!v) return base::Fail(v.error());
  if (v->type != REG_SZ && v->type != REG_EXPAND_SZ) return base::Fail(Errno(ERROR_INVALID_DATATYPE));
  return RegStringFromData(v->data);
}
inline base::Result<uint64_t> GetQWORDValue(Registry& reg, Handle key, std::string_view name) {
  auto v = reg.QueryValue(key, name);
  if (!v) return base::Fail(v.error());
  size_t n = v->type == REG_QWORD ? 8 : v->type == REG_DWORD ? 4 : 0;
  if (n == 0 || v->data.size() < n) return base::Fail(Errno(ERROR_INVALID_DATATYPE));
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) x |= std::to_integer<uint64_t>(v->data[i]) << (8 * i);
  return x;
}
inline base::Result<uint32_t> GetDWORDValue(Registry& reg, Handle key, std::string_view name) {
  auto v = reg.QueryValue(key, name);
  if (!v) return base::Fail(v.error());
  if (v->type != REG_DWORD || v->data.size() < 4) return base::Fail(Errno(ERROR_INVALID_DATATYPE));
  uint32_t x = 0;
  for (size_t i = 0; i < 4; ++i) x |= std::to_integer<uint32_t>(v->data[i]) << (8 * i);
  return x;
}
inline base::Status SetStringValue(Registry& reg, Handle key, std::string_view name, std::string_view value) {
  return reg.SetValue(key, name, REG_SZ, RegStringData(value));
}
inline base::Status SetDWORDValue(Registry& reg, Handle key, std::string_view name, uint32_t value) {
  std::byte b[4];
  for (size_t i = 0; i < 4; ++i) b[i] = std::byte((value >> (8 * i)) & 0xFF);
  return reg.SetValue(key, name, REG_DWORD, b);
}
inline base::Status SetQWORDValue(Registry& reg, Handle key, std::string_view name, uint64_t value) {
  std::byte b[8];
  for (size_t i = 0; i < 8; ++i) b[i] = std::byte((value >> (8 * i)) & 0xFF);
  return reg.SetValue(key, name, REG_QWORD, b);
}

}  // namespace win
