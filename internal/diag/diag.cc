#include "internal/diag/diag.h"

#include <re2/re2.h>

#include <vector>

#include "base/text.h"

namespace diag {

namespace {

template <size_t N>
std::string Joined(const std::array<std::string_view, N>& list) {
  std::string out;
  for (std::string_view s : list) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// `s` equals `entry` or begins with it followed by a backslash, without regard to case.
bool Below(std::string_view s, std::string_view entry) {
  if (s.size() < entry.size() || !base::EqualFoldASCII(s.substr(0, entry.size()), entry)) return false;
  return s.size() == entry.size() || s[entry.size()] == '\\';
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

// The names Windows opens as devices in any folder, with or without an extension ("nul.txt"):
// CON, PRN, AUX, NUL, COM0-9 and LPT0-9 (also with the superscript digits 1, 2, 3), CONIN$ and
// CONOUT$. Blanks before the extension do not change that ("nul .txt").
bool IsDeviceName(std::string_view element) {
  std::string_view stem = element.substr(0, element.find('.'));
  stem = base::TrimRight(stem, " ");
  std::string s = base::ToLowerASCII(stem);
  if (s == "con" || s == "prn" || s == "aux" || s == "nul" || s == "conin$" || s == "conout$") return true;
  if (s.size() < 4 || (s.substr(0, 3) != "com" && s.substr(0, 3) != "lpt")) return false;
  std::string_view digit = std::string_view(s).substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

std::string InvalidName(std::string_view element) { return base::Quote(element) + " is not a valid name"; }

}  // namespace

std::string FolderList() { return Joined(kFolders); }
std::string KeyList() { return Joined(kKeys); }

std::string SystemDrive(std::string_view value) {
  if (value.size() == 2 && value[1] == ':' &&
      ((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z'))) {
    return std::string(value);
  }
  return "C:";
}

bool InRoots(std::string_view rel) {
  if (rel.empty()) return false;
  for (std::string_view folder : kFolders) {
    if (Below(rel, folder)) return true;
  }
  return false;
}

base::Result<std::string> CleanPath(std::string_view requested, std::string_view drive) {
  std::string p(base::TrimSpace(requested));
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  if (p.empty()) return base::Fail("no path");
  if (p.starts_with("\\\\")) return base::Fail("network and device paths are not allowed");
  for (std::string_view var : {std::string_view("%SystemRoot%"), std::string_view("%windir%")}) {
    if (HasPrefixFold(p, var)) {
      p = "\\Windows" + p.substr(var.size());
      break;
    }
  }
  if (p.size() >= 2 && p[1] == ':') {
    if (!base::EqualFoldASCII(std::string_view(p).substr(0, 2), drive)) {
      return base::Fail("only the system drive ({}) can be read", drive);
    }
    p.erase(0, 2);
  }
  if (p.find('%') != std::string::npos) return base::Fail("environment variables other than %SystemRoot% are not allowed");

  std::vector<std::string_view> parts = Split(base::Trim(p, "\\"), '\\');
  std::string rel;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view e = parts[i];
    if (e.empty() || e == ".") continue;
    if (e == "..") return base::Fail("\"..\" is not allowed");
    // NUL and the other control characters are not allowed in Windows names either; a NUL would
    // also end the name early on its way to the system.
    if (e.find_first_of(":<>\"|") != std::string_view::npos || HasControl(e)) return base::Fail("{}", InvalidName(e));
    if (e.find_first_of("*?") != std::string_view::npos && i + 1 != parts.size()) {
      return base::Fail("wildcards are only allowed in the last part of a path");
    }
    if (e.back() == ' ' || e.back() == '.') return base::Fail("{}", InvalidName(e));
    if (IsDeviceName(e)) return base::Fail("{} is a device name", base::Quote(e));
    if (!rel.empty()) rel += '\\';
    rel += e;
  }
  std::string full = std::string(drive) + "\\" + rel;
  if (!InRoots(rel)) return base::Fail("{} is not in a folder diagnostics may read ({})", full, FolderList());
  return full;
}

base::Result<std::string> CleanKey(std::string_view requested) {
  std::string k(base::TrimSpace(requested));
  for (char& c : k) {
    if (c == '/') c = '\\';
  }
  std::string_view v = base::Trim(k, "\\");
  for (std::string_view prefix : {std::string_view("HKEY_LOCAL_MACHINE\\"), std::string_view("HKLM\\"),
                                  std::string_view("HKLM:\\")}) {
    if (HasPrefixFold(v, prefix)) v.remove_prefix(prefix.size());
  }
  std::string key;
  for (std::string_view e : Split(v, '\\')) {
    if (e.empty()) continue;
    // The registry gives ".." no meaning, but a key read as a path must not look as if it did;
    // a NUL would end the name early on its way to the system.
    if (e == "..") return base::Fail("\"..\" is not allowed");
    if (HasControl(e)) return base::Fail("{}", InvalidName(e));
    if (!key.empty()) key += '\\';
    key += e;
  }
  for (std::string_view allowed : kKeys) {
    if (Below(key, allowed)) return key;
  }
  return base::Fail("HKLM\\{} is not a key diagnostics may read ({})", key, KeyList());
}

base::Result<std::string> Filter(std::string_view text, std::string_view pattern) {
  std::unique_ptr<RE2> re;
  if (!pattern.empty()) {
    RE2::Options opts;
    opts.set_log_errors(false);
    re = std::make_unique<RE2>("(?i)" + std::string(pattern), opts);
    if (!re->ok()) return base::Fail("pattern: {}", re->error());
  }
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    t += text[i];
  }
  if (t.ends_with('\n')) t.pop_back();
  std::string out;
  if (t.empty() && text.empty()) return out;  // no text has no lines
  for (std::string_view line : Split(t, '\n')) {
    std::string bare;
    for (char c : line) {
      if (c != '\r') bare += c;
    }
    std::string_view check = base::TrimSpace(bare);
    if (check.starts_with('[') && check.ends_with(']') && check.find('%') != std::string_view::npos) continue;
    line = base::TrimRight(line, "\r");
    if (re && !RE2::PartialMatch(line, *re)) continue;
    out += line;
    out += '\n';
  }
  return out;
}

namespace {

std::string FromUTF16LE(std::string_view b) {
  std::u16string w;
  w.reserve(b.size() / 2);
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    w.push_back(static_cast<char16_t>(static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8));
  }
  return base::FromUTF16(w);
}

}  // namespace

std::string Decode(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return FromUTF16LE(bytes.substr(2));
  // The rest after a UTF-8 mark is taken as UTF-8 too, and repaired like any other: the answer
  // is always valid UTF-8.
  if (bytes.starts_with("\xEF\xBB\xBF")) return base::ToValidUTF8(bytes.substr(3), "?");
  if (bytes.size() >= 4 && bytes[1] == 0 && bytes[3] == 0 && bytes[0] != 0) return FromUTF16LE(bytes);
  return base::ToValidUTF8(bytes, "?");
}

std::pair<std::string, bool> Cap(std::string_view text, size_t limit) {
  if (text.size() <= limit) return {std::string(text), false};
  std::string_view tail = text.substr(text.size() - limit);
  size_t nl = tail.substr(0, 4096).find('\n');
  if (nl != std::string_view::npos) tail.remove_prefix(nl + 1);
  return {std::string(tail), true};
}

}  // namespace diag
