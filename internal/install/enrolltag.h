// The enrollment tag: a block the download service appends to the executable, so that a
// signed-in user's download carries the user's enrollment token. From the end of the file:
//   -(L + 12)  L bytes  a UTF-8 JSON object whose "enrollToken" holds the token
//   -12        4 bytes  L, unsigned 32-bit little-endian, 1 <= L <= 4096
//   -8         8 bytes  the ASCII magic "QXENROL1"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/win/files.h"

namespace install {

inline constexpr std::string_view kEnrollMagic = "QXENROL1";
inline constexpr uint32_t kMaxEnrollPayload = 4096;

// The token of the tag at the end of the file at `path` and the tag's length (L + 12), or
// ("", 0) when the file carries no tag (it cannot be read, is shorter than 12 bytes, does not
// end with the magic, or L is outside 1 to 4096 or larger than the file before it). A payload
// that does not decode gives an empty token but still the tag's length, so that it is cut.
std::pair<std::string, uint64_t> enrollTag(win::Files& files, std::string_view path);

}  // namespace install
