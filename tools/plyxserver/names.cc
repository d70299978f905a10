#include "tools/plyxserver/names.h"

namespace plyxserver {

namespace {
constexpr size_t kMaxName = 200;
}  // namespace

std::string CheckName(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > kMaxName) return "the name is longer than 200 bytes";
  if (name.front() == '.') return "the name may not begin with \".\"";
  if (name.back() == '.' || name.back() == ' ') return "the name may not end with \".\" or a blank";
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Separators and what Windows refuses in a name, so the folder can be shared to Windows too.
    if (u < 0x20 || u == 0x7f || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) {
      return "the name may not contain control characters or any of / \\ : * ? \" < > |";
    }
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
