#include "internal/diag/diag.h"

namespace diag {

std::pair<std::string, bool> Cap(std::string_view text, size_t limit) {
  if (text.size() <= limit) return {std::string(text), false};
  std::string_view tail = text.substr(text.size() - limit);
  size_t nl = tail.substr(0, 4096).find('\n');
  if (nl != std::string_view::npos) tail.remove_prefix(nl + 1);
  return {std::string(tail), true};
}

}  // namespace diag
