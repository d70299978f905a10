// The texts behind the system's format placeholders and the encodings every module shares:
// %q quoting, durations ("4m7s"), RFC 3339 times, %v of a list of texts, hexadecimal, base64
// and UTF-8 <-> UTF-16.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// %q: a double-quoted text with backslash escapes; printable Unicode stays as it is, each
// invalid UTF-8 byte becomes \xNN.
std::string Quote(std::string_view s);

// A duration in hours, minutes and seconds with unit letters and no leading zero units
// ("4m7s", "1h0m0s", "1.5s", "250ms", "0s").
std::string FormatDuration(std::chrono::nanoseconds d);
// d rounded to the nearest multiple of m (halfway away from zero), e.g. to whole seconds.
std::chrono::nanoseconds Round(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

// A point in time with the zone offset it is shown in. The zero value (no time) reads and prints
// as 0001-01-01T00:00:00Z; other times are kept in nanoseconds, which reach from 1678 to 2262.
struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> utc{ZeroUTC()};
  int32_t offset = 0;  // seconds east of UTC

  static constexpr std::chrono::sys_time<std::chrono::nanoseconds> ZeroUTC() {
    return std::chrono::sys_time<std::chrono::nanoseconds>::min();
  }
  bool IsZero() const { return utc == ZeroUTC(); }
  bool operator==(const Time& o) const { return utc == o.utc; }
  auto operator<=>(const Time& o) const { return utc <=> o.utc; }

  // The current time in the machine's local zone.
  static Time Now();
  // The current time in UTC.
  static Time NowUTC();
  Time UTC() const { return Time{utc, 0}; }
};

// "2026-12-31T05:31:41Z": UTC, whole seconds.
std::string FormatRFC3339UTC(const Time& t);
// "2026-12-31T06:31:41.123456789+01:00": the time's own offset ("Z" for UTC), up to nine
// fractional digits with trailing zeros dropped.
std::string FormatRFC3339Nano(const Time& t);
// Reads either form (and any fraction of up to nine digits).
Result<Time> ParseRFC3339(std::string_view s);
// "2006-01-02 15:04:05.000" in the time's own offset, the log line prefix.
std::string FormatLogTime(const Time& t);

// %v of a list of texts: "[C:\ D:\Mount\]".
std::string FormatList(const std::vector<std::string>& items);

// Lower-case hexadecimal of bytes.
std::string Hex(std::span<const std::byte> b);
std::string Hex(std::string_view b);
// "% x": bytes as lower-case hexadecimal pairs separated by blanks.
std::string HexSpaced(std::span<const std::byte> b);
Result<std::vector<std::byte>> ParseHex(std::string_view s);

// Standard base64 with padding; unpadded URL-safe base64.
std::string Base64(std::span<const std::byte> b);
std::string Base64(std::string_view b);
std::string Base64URL(std::span<const std::byte> b);
Result<std::vector<std::byte>> ParseBase64(std::string_view s);
Result<std::vector<std::byte>> ParseBase64URL(std::string_view s);

// UTF-8 <-> UTF-16 (surrogate pairs; malformed input becomes U+FFFD).
std::u16string ToUTF16(std::string_view s);
std::string FromUTF16(std::u16string_view s);

// ASCII case folding, for Windows names and keys compared without regard to case.
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace base
