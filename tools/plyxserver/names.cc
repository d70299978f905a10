#include "tools/plyxserver/names.h"

#include <optional>

#include "base/text.h"

namespace plyxserver {

namespace {
constexpr size_t kMaxName = 200;

// The next code point of `s` from `i` (advanced past it), or nothing when the bytes there are not
// well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<char32_t> nextCodePoint(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    i++;
    return c;
  }
  size_t len = 0;
  char32_t cp = 0, min = 0;
  if ((c & 0xe0) == 0xc0) len = 2, cp = c & 0x1f, min = 0x80;
  else if ((c & 0xf0) == 0xe0) len = 3, cp = c & 0x0f, min = 0x800;
  else if ((c & 0xf8) == 0xf0) len = 4, cp = c & 0x07, min = 0x10000;
  else return std::nullopt;
  if (i + len > s.size()) return std::nullopt;
  for (size_t k = 1; k < len; k++) {
    if ((b(i + k) & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  i += len;
  return cp;
}

// The marks and overrides that make a name display in another order than its characters go
// ("invoice\u202Eyxlp.exe" shows as "invoiceexe.plyx").
bool changesDirection(char32_t cp) {
  return cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows opens a device instead of a file for these names, in any letter case and with any
// extension ("nul.plyx", "Com1.tar.gz", "LPT\u00b9"), also with blanks before the extension.
bool isWindowsDevice(std::string_view name) {
  std::string_view stem = base::TrimRight(name.substr(0, name.find('.')), " .");
  std::string up;
  for (char c : stem) up += asciiUpper(c);
  for (std::string_view dev : {"CON", "PRN", "AUX", "NUL"}) {
    if (up == dev) return true;
  }
  for (std::string_view dev : {"COM", "LPT"}) {
    if (!up.starts_with(dev)) continue;
    std::string_view num = std::string_view(up).substr(3);
    if (num.size() == 1 && num[0] >= '0' && num[0] <= '9') return true;
    // The superscript digits one, two and three, which Windows counts as digits here.
    if (num == "\xc2\xb9" || num == "\xc2\xb2" || num == "\xc2\xb3") return true;
  }
  return false;
}

}  // namespace

std::string CheckName(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > kMaxName) return "the name is longer than 200 bytes";
  if (name.front() == '.') return "the name may not begin with \".\"";
  if (name.back() == '.' || name.back() == ' ') return "the name may not end with \".\" or a blank";
  for (size_t i = 0; i < name.size();) {
    char c = name[i];
    std::optional<char32_t> cp = nextCodePoint(name, i);
    if (!cp) return "the name is not valid UTF-8";
    // Separators and what Windows refuses in a name, so the folder can be shared to Windows too.
    if (*cp < 0x20 || (*cp >= 0x7f && *cp <= 0x9f) ||
        (*cp < 0x80 && std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos)) {
      return "the name may not contain control characters or any of / \\ : * ? \" < > |";
    }
    if (changesDirection(*cp)) return "the name may not contain marks or overrides of the text direction";
  }
  if (isWindowsDevice(name)) {
    return "the name may not be a Windows device name (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9), "
           "with or without an extension";
  }
  if (name.ends_with(".partial")) return "the name may not end with \".partial\"";
  return {};
}

std::string Numbered(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  return std::string(name.substr(0, dot)) + "-" + std::to_string(n) + std::string(name.substr(dot));
}

}  // namespace plyxserver
