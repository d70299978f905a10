#include "internal/winsys/bootentry.h"

#include <vector>

#include "base/text.h"

namespace winsys {

namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::string_view(" \t\r\v\f").find(line[i]) != std::string_view::npos) ++i;
    size_t j = i;
    while (j < line.size() && std::string_view(" \t\r\v\f").find(line[j]) == std::string_view::npos) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool HasAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string NetworkBootEntry(std::string_view listing) {
  std::string text;
  for (size_t i = 0; i < listing.size(); ++i) {
    if (listing[i] == '\r' && i + 1 < listing.size() && listing[i + 1] == '\n') continue;
    text += listing[i];
  }
  std::string ipv4, plain;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find("\n\n", i);
    if (j == std::string::npos) j = text.size();
    std::string_view block = std::string_view(text).substr(i, j - i);
    std::string id, desc;
    size_t a = 0;
    while (a <= block.size()) {
      size_t b = block.find('\n', a);
      if (b == std::string_view::npos) b = block.size();
      auto f = Fields(block.substr(a, b - a));
      if (f.size() >= 2) {
        if (f[0] == "identifier") {
          id = f[1];
        } else if (f[0] == "description") {
          std::string d;
          for (size_t k = 1; k < f.size(); ++k) {
            if (k > 1) d += ' ';
            d += f[k];
          }
          desc = base::ToLowerASCII(d);
        }
      }
      a = b + 1;
    }
    i = j + 2;
    if (id.empty() || id[0] != '{' || id == "{fwbootmgr}" || id == "{bootmgr}") continue;
    if (HasAny(desc, {"ipv6", "ip6", "pxev6", "http"})) continue;
    if (!HasAny(desc, {"pxe", "network", "nic", "lan"})) continue;
    if (HasAny(desc, {"ipv4", "ip4", "pxev4"})) {
      if (ipv4.empty()) ipv4 = id;
    } else if (plain.empty()) {
      plain = id;
    }
  }
  return !ipv4.empty() ? ipv4 : plain;
}

}  // namespace winsys
