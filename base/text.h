// The texts behind the system's format placeholders and the encodings every module shares:
// %q quoting, durations ("4m7s"), sizes ("1.5 GB"), RFC 3339 times, %v of a list of texts,
// hexadecimal, base64 and UTF-8 <-> UTF-16, and the trimming of white space.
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
// `s` with every run of bytes that are not valid UTF-8 replaced by `replacement` (one per run).
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// The white space TrimSpace removes: blank, tab, line feed, vertical tab, form feed and carriage
// return (what isspace counts in the "C" locale). Nothing outside ASCII counts: no-break space
// and the Unicode spaces stay, and so do NUL bytes.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
// Line ends only, for a line whose blanks belong to it.
inline constexpr std::string_view kLineEnds = "\r\n";

// `s` without the white space (kWhiteSpace) at its start and its end.
std::string_view TrimSpace(std::string_view s);
// `s` without any of the characters of `set` at its start and its end (HTTP's optional white
// space " \t" with the line ends, a fixed-width device field's blanks and NULs).
std::string_view Trim(std::string_view s, std::string_view set);
// `s` without any of the characters of `set` at its end only.
std::string_view TrimRight(std::string_view s, std::string_view set);

// The unit a size is shown in after its number.
enum class SizeUnits {
  kShort,  // "KB", "MB", "GB", … as Windows shows them (still powers of 1,024)
  kIEC,    // "KiB", "MiB", "GiB", …
};
// A size in bytes with one decimal in the largest power of 1,024 that keeps the number at least
// 1 (up to exbibytes): "1.5 GB", "931.5 GB", "1024.0 KB" for 1,048,575; below 1,024 (and for a
// negative size) the bytes themselves, "1023 B".
std::string FormatSize(int64_t n, SizeUnits units = SizeUnits::kShort);

// ASCII case folding, for Windows names and keys compared without regard to case.
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace base
