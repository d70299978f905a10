// The rules of remote diagnostics: what may be read, and how an answer is cut to the size the
// portal takes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace diag {

// The answer sent to the portal is at most this long (1023 KiB).
inline constexpr size_t kMaxAnswer = 1047552;

// Cuts `text` to its last `limit` bytes, starting at a whole line when a line feed comes within
// the first 4 KiB of that tail. Returns the text and whether it was cut.
std::pair<std::string, bool> Cap(std::string_view text, size_t limit);

}  // namespace diag
