#include "internal/pcname/pcname.h"

#include <array>
#include <random>

#include <openssl/rand.h>

#include "base/text.h"

namespace pcname {
namespace {

// Serials that firmware makers leave in unset fields, compared trimmed and in small letters.
constexpr std::string_view kPlaceholderParts[] = {"o.e.m",   "oem",     "default", "serial",        "to be filled",
                                                  "system",  "chassis", "invalid", "unknown",       "not specified",
                                                  "not applicable"};
constexpr std::string_view kPlaceholders[] = {"none",      "n/a",        "na",      "0123456789",
                                              "123456789", "1234567890", "12345678"};

bool saysNothing(std::string_view lower) {
  if (lower.empty()) return true;
  for (auto p : kPlaceholderParts) {
    if (lower.find(p) != std::string_view::npos) return true;
  }
  for (auto p : kPlaceholders) {
    if (lower == p) return true;
  }
  return false;
}

}  // namespace

std::string FromSerial(std::string_view serial) {
  std::string lower = base::ToLowerASCII(base::TrimSpace(serial));
  if (saysNothing(lower)) return "";
  std::string kept;
  for (char c : lower) {
    if (c >= 'a' && c <= 'z') {
      kept += static_cast<char>(c - 'a' + 'A');
    } else if (c >= '0' && c <= '9') {
      kept += c;
    }
  }
  if (kept.size() < 4 || kept.find_first_not_of(kept[0]) == std::string::npos) return "";
  if (kept.size() > 12) kept.erase(0, kept.size() - 12);
  return "PC-" + kept;
}

std::string Random() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // OpenSSL's generator could not be seeded: the platform's own source, which std::random_device
    // reads on Linux and Windows.
    std::random_device dev;
    for (auto& b : bytes) b = static_cast<unsigned char>(dev());
  }
  std::string name = "PC-";
  for (unsigned char b : bytes) name += kAlphabet[b & 0x1f];
  return name;
}

std::string For(std::string_view serial) {
  std::string name = FromSerial(serial);
  return name.empty() ? Random() : name;
}

}  // namespace pcname
