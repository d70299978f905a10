#include "internal/goldsrc/goldsrc.h"

#include <array>

#include "base/text.h"

namespace goldsrc {

namespace {

// Texts firmware leaves in fields nobody filled in, tested in this order.
constexpr std::array<std::string_view, 12> kPlaceholders = {
    "system product name", "system manufacturer", "to be filled by o.e.m", "default string",
    "not applicable",      "not specified",       "invalid",               "unknown",
    "none",                "n/a",                 "oem",                   "o.e.m.",
};

constexpr size_t kMaxBytes = 100;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string clean(std::string_view text) {
  std::string joined;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i > start) {
      if (!joined.empty()) joined += ' ';
      joined.append(text.substr(start, i - start));
    }
  }
  std::string lower = base::ToLowerASCII(joined);
  for (std::string_view p : kPlaceholders) {
    if (lower.starts_with(p)) return "";
  }
  if (joined.size() > kMaxBytes) {
    // Never cut inside a UTF-8 sequence: back off to the start of the character.
    size_t n = kMaxBytes;
    while (n > 0 && (static_cast<unsigned char>(joined[n]) & 0xC0) == 0x80) --n;
    joined.resize(n);
  }
  return joined;
}

std::string Hardware(std::string_view manufacturer, std::string_view model) {
  std::string make = clean(manufacturer);
  std::string name = clean(model);
  if (name.empty()) return "";
  if (make.empty()) return name;
  if (base::ToLowerASCII(name).starts_with(base::ToLowerASCII(make))) return name;
  return make + " " + name;
}

}  // namespace goldsrc

namespace goldsrc {

std::string Classify(std::string_view imageState, bool auditInProgress, bool oobeInProgress) {
  // Blanks, tabs and line ends around the registry value; the rest of the white space stays.
  std::string up(base::Trim(imageState, " \t\r\n"));
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (auditInProgress) return "audit";
  if (up == "IMAGE_STATE_COMPLETE") return "complete";
  if (up == "IMAGE_STATE_UNDEPLOYABLE" || up.ends_with("_RESEAL_TO_AUDIT")) return "audit";
  if (oobeInProgress || up.ends_with("_RESEAL_TO_OOBE")) return "oobe";
  return "";
}

}  // namespace goldsrc
