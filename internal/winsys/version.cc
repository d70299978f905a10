#include "internal/winsys/version.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/record.h"
#include "base/text.h"
#include "internal/winsys/powershell.h"
#include "platform/win/registry.h"

namespace winsys {

std::string OSVersion::String() const {
  std::string name = ProductName;
  if (Build >= 22000 && name.starts_with("Windows 10")) name = "Windows 11" + name.substr(10);
  return std::string(base::TrimSpace(fmt::format("{} {} (build {}.{})", name, DisplayVersion, Build, UBR)));
}

// Read leniently: a member of the wrong type (a negative number, say) stays empty or zero.
constexpr base::Field<OSVersion> kOSVersion[] = {
    base::F<&OSVersion::ProductName>("productName", base::kLax),
    base::F<&OSVersion::EditionID>("editionId", base::kLax),
    base::F<&OSVersion::DisplayVersion>("displayVersion", base::kLax),
    base::F<&OSVersion::Major>("major", base::kLax),
    base::F<&OSVersion::Minor>("minor", base::kLax),
    base::F<&OSVersion::Build>("build", base::kLax),
    base::F<&OSVersion::UBR>("ubr", base::kLax)};
QM_JSON_RECORD(OSVersion, kOSVersion)

OSVersion OSVersionFromJson(const base::Json& j) {
  OSVersion v;
  (void)FromJson(j, v);  // only something other than an object fails, and gives the empty version
  return v;
}

OSVersion ReadOSVersion(win::Host& host) {
  OSVersion v;
  win::OSVersionInfo info = host.system().RtlGetVersion();
  v.Major = info.major;
  v.Minor = info.minor;
  v.Build = info.build;
  win::Registry& reg = host.registry();
  auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                       win::KEY_QUERY_VALUE | win::KEY_WOW64_64KEY);
  if (!k) return v;
  win::KeyHandle key(&reg, *k);
  if (auto s = win::GetStringValue(reg, key.get(), "ProductName")) v.ProductName = *s;
  if (auto s = win::GetStringValue(reg, key.get(), "EditionID")) v.EditionID = *s;
  if (auto s = win::GetStringValue(reg, key.get(), "DisplayVersion")) v.DisplayVersion = *s;
  if (auto n = win::GetQWORDValue(reg, key.get(), "UBR")) v.UBR = *n;
  return v;
}

SMBIOSRecord ParseSMBIOS(std::span<const std::byte> raw) {
  SMBIOSRecord rec;
  if (raw.size() < 8) return rec;
  auto u8 = [&](size_t i) { return std::to_integer<uint8_t>(raw[i]); };
  uint32_t len = u8(4) | u8(5) << 8 | u8(6) << 16 | static_cast<uint32_t>(u8(7)) << 24;
  size_t end = std::min<size_t>(raw.size(), 8 + static_cast<size_t>(len));
  size_t p = 8;
  while (p + 4 <= end) {
    uint8_t type = u8(p), flen = u8(p + 1);
    if (flen < 4 || p + flen > end) break;
    // The strings area runs to the first pair of zero bytes.
    size_t s = p + flen, q = s;
    while (q + 1 < end && !(u8(q) == 0 && u8(q + 1) == 0)) ++q;
    size_t strings_end = std::min(q, end);
    if (type == 1 && flen > 24) {
      std::vector<std::string_view> pieces;
      std::string_view area(reinterpret_cast<const char*>(raw.data()) + s, strings_end - s);
      size_t i = 0;
      while (i <= area.size()) {
        size_t j = area.find('\0', i);
        if (j == std::string_view::npos) j = area.size();
        pieces.push_back(area.substr(i, j - i));
        i = j + 1;
      }
      auto str = [&](size_t off) {
        uint8_t n = u8(p + off);
        if (n == 0 || n > pieces.size()) return std::string();
        return std::string(base::TrimSpace(pieces[n - 1]));
      };
      rec.Manufacturer = str(4);
      rec.Product = str(5);
      rec.Serial = str(7);
      const std::byte* u = raw.data() + p + 8;
      bool zeros = std::all_of(u, u + 16, [](std::byte b) { return b == std::byte{0}; });
      bool ones = std::all_of(u, u + 16, [](std::byte b) { return b == std::byte{0xFF}; });
      if (!zeros && !ones) {
        auto b = [&](int i) { return std::to_integer<uint32_t>(u[i]); };
        rec.UUID = fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                               b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24, b(4) | b(5) << 8, b(6) | b(7) << 8, b(8), b(9),
                               b(10), b(11), b(12), b(13), b(14), b(15));
      }
      return rec;
    }
    p = q + 2;
  }
  return rec;
}

SMBIOSRecord SMBIOSSystem(win::Host& host) {
  win::System& sys = host.system();
  uint32_t size = sys.GetSystemFirmwareTable(win::FIRMWARE_RSMB, 0, {});
  if (size == 0 || size > 1 << 20) return {};
  std::vector<std::byte> buf(size);
  uint32_t got = sys.GetSystemFirmwareTable(win::FIRMWARE_RSMB, 0, buf);
  if (got == 0) return {};
  buf.resize(std::min<size_t>(got, buf.size()));
  return ParseSMBIOS(buf);
}

base::Result<std::string> DriverStoreINF(std::string_view inf, win::Host& host) {
  return host.system().SetupGetInfDriverStoreLocation(inf);
}

}  // namespace winsys
