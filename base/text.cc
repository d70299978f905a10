/*
 * Turns bytes, text, durations and times into printable forms and parses several of them back.
 * Quoting, UTF-16 conversion and UTF-8 repair build on DecodeRune, AppendUTF8 or both. The time
 * formatters split a Time into calendar fields with ToCivil, while the duration formatter fills a
 * buffer from its end. Parsers return a failed Result rather than a partial value. The functions
 * share constant tables only, so no call depends on an earlier one.
 */
#include "base/text.h"

#include <ctime>

#include <fmt/format.h>

namespace base {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 for
// an invalid byte (overlong forms, surrogates and values past U+10FFFF are invalid).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // tests below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  int32_t r;
  int32_t min;
  // The lead byte's high bits give the length and its low bits start the value; min is the
  // smallest code point that needs this length. C3 A9 starts with r = 3 and ends as 3 << 6 | 0x29
  // = 0xE9.
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    // Stray continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up end here.
    return {-1, 1};
  }
  // A sequence cut off by the end counts as one bad byte, so the caller goes on at the very next
  // byte.
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // The test against min catches overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

// Expects a code point up to 0x10FFFF and does not test for surrogates; callers replace those
// first. 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Printable as Unicode defines graphic characters plus the ASCII space. Without the full
// Unicode tables this leaves out the controls, the other spaces, the format characters,
// surrogates, private use and the noncharacters, which are what a message may smuggle in.
bool IsPrint(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  if (r == 0xAD || r == 0xA0 || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero width, marks
  if (r >= 0x2028 && r <= 0x202F) return false;  // separators, bidi embeddings
  if (r >= 0x205F && r <= 0x206F) return false;  // math space, invisible operators, bidi isolates
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;    // private use
  if (r >= 0xF0000) return false;                  // private use planes
  // The mask drops the plane and the lowest bit, so one test covers the last two code points of
  // each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;        // noncharacters U+xFFFE, U+xFFFF
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;    // noncharacters
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  return true;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// Walks s one code point at a time and escapes what is not printable. The bytes 61 FF 0A give
// a\xff\n between the quotes.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
      i += 1;
      continue;
    }
    i += n;
    // Tested before IsPrint, which accepts both characters and would let them through unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      AppendUTF8(out, static_cast<uint32_t>(r));
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
  }
  out += '"';
  return out;
}

namespace {
// Writes the fraction of v / 10^prec (".12345", trailing zeros and an empty fraction omitted)
// in front of the tail of buf; returns the new start and v / 10^prec.
std::pair<size_t, uint64_t> FmtFrac(char* buf, size_t w, uint64_t v, int prec) {
  // Digits come out lowest first, and print stays false until the first nonzero one, which drops
  // the trailing zeros. v = 1500 with prec = 3 skips two zeros, writes .5 and returns 1 as the
  // whole part.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}
// Writes v in decimal so that it ends just before index w, and returns the new start. Zero has its
// own branch because the loop would write no digit for it.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}
}  // namespace

// Builds the text from right to left, so each unit is written before its number. 1500000 ns gives
// 1.5ms, 90 s gives 1m30s and 3600 s gives 1h0m0s: once a larger unit appears, the smaller ones
// are kept even at zero.
std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest result, for the most negative count, takes 25 bytes.
  char buf[40];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negated after the cast, because the most negative int64_t has no positive counterpart and
  // negating it as signed would overflow.
  uint64_t u = neg ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The second byte goes in first, since the buffer fills backwards.
      buf[--w] = '\xB5';  // "µ" is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Rounds to the nearest multiple of m, halves away from zero: with m = 1000, 1500 becomes 2000 and
// -1500 becomes -2000. An m of zero or less returns d unchanged, which also keeps the remainder
// from dividing by zero.
std::chrono::nanoseconds Round(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  if (m.count() <= 0) return d;
  int64_t r = d.count() % m.count();
  if (d.count() < 0) {
    // The remainder takes the sign of d, so it is made positive before it is compared with half of
    // m.
    r = -r;
    if (r + r < m.count()) return d + std::chrono::nanoseconds(r);
    return d - m + std::chrono::nanoseconds(r);
  }
  if (r + r < m.count()) return d - std::chrono::nanoseconds(r);
  return d + m - std::chrono::nanoseconds(r);
}

Time Time::Now() {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  struct tm tm {};
#ifdef _WIN32
  // Windows' struct tm has no tm_gmtoff: the offset is the local wall time read as UTC, less now.
  localtime_s(&tm, &secs);
  return Time{now, static_cast<int32_t>(_mkgmtime(&tm) - secs)};
#else
  localtime_r(&secs, &tm);
  return Time{now, static_cast<int32_t>(tm.tm_gmtoff)};
#endif
}

Time Time::NowUTC() {
  return Time{std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), 0};
}

namespace {
struct Civil {
  int y;
  unsigned mo, d, h, mi, s;
  uint32_t ns;
};
// Splits t into calendar fields as seen at its own offset, which is added before the split.
Civil ToCivil(const Time& t) {
  using namespace std::chrono;
  auto local = t.utc + seconds(t.offset);
  // floor, not a truncating cast, keeps the rest of the day non-negative before 1970: one second
  // before the epoch is day -1 at 23:59:59.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto rest = local - day;
  auto hh = duration_cast<hours>(rest);
  auto mm = duration_cast<minutes>(rest - hh);
  auto ss = duration_cast<seconds>(rest - hh - mm);
  auto ns = duration_cast<nanoseconds>(rest - hh - mm - ss);
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(hh.count()), static_cast<unsigned>(mm.count()),
               static_cast<unsigned>(ss.count()), static_cast<uint32_t>(ns.count())};
}
// The sign is taken off first so that division and remainder work on a positive number: -19800
// gives -05:30. Seconds in an offset are not shown.
std::string Zone(int32_t offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  int32_t a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
}
}  // namespace

std::string FormatRFC3339UTC(const Time& t) {
  // The zero time has a fixed text, which ParseRFC3339 turns back into Time{}.
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  Civil c = ToCivil(t.UTC());
  // The fraction of a second is cut off, not rounded.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", c.y, c.mo, c.d, c.h, c.mi, c.s);
}

std::string FormatRFC3339Nano(const Time& t) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  Civil c = ToCivil(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.y, c.mo, c.d, c.h, c.mi, c.s);
  if (c.ns != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its size: 50000000 ns
    // becomes 050000000 and then .05.
    std::string frac = fmt::format("{:09d}", c.ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += Zone(t.offset);
  return out;
}

std::string FormatLogTime(const Time& t) {
  Civil c = ToCivil(t);
  // Cuts to whole milliseconds, so 999999999 ns shows as 999 and does not carry into the seconds.
  // The offset is applied but not written.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", c.y, c.mo, c.d, c.h, c.mi, c.s,
                     c.ns / 1000000);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time {}: not an RFC 3339 time", Quote(s)); };
  // Reads exactly n digits at a position and checks the bounds itself; signs and spaces are
  // refused.
  auto num = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The length test must stay ahead of the direct s[...] reads, which rely on it. Twenty is the
  // shortest accepted form, such as 2024-01-02T03:04:05Z.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, sec)) {
    return bad();
  }
  size_t i = 19;
  int64_t ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped, so finer fractions are cut to nanoseconds
      // and ns cannot overflow.
      if (digits < 9) {
        ns = ns * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return bad();
    // Scales a short fraction up to nanoseconds: .5 reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (; digits < 9; ++digits) ns *= 10;
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return bad();
    // -05:30 gives -(18000 + 1800) = -19800 seconds.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates that do not exist, such as 30 February. A leap second written as 60 is
  // refused as well.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  // Must come before the year test, which would refuse year 1.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && sec == 0 && ns == 0 && offset == 0) return Time{};
  // A signed 64-bit count of nanoseconds around 1970 runs from within 1677 to within 2262; these
  // are the years that fit whole.
  if (y < 1678 || y > 2261) return Fail("parsing time {}: year out of range", Quote(s));
  // The fields are wall time at the offset, so subtracting the offset gives UTC: 12:00 at +02:00
  // is stored as 10:00.
  auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{ns};
  return Time{local - seconds{offset}, offset};
}

// Joins the items with single spaces in brackets, as in [a b]; no items give []. The items are not
// quoted or escaped.
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string Hex(std::span<const std::byte> b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (std::byte x : b) {
    out += kHexDigits[std::to_integer<unsigned>(x) >> 4];
    out += kHexDigits[std::to_integer<unsigned>(x) & 15];
  }
  return out;
}
std::string Hex(std::string_view b) { return Hex(std::as_bytes(std::span(b.data(), b.size()))); }

std::string HexSpaced(std::span<const std::byte> b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += kHexDigits[std::to_integer<unsigned>(b[i]) >> 4];
    out += kHexDigits[std::to_integer<unsigned>(b[i]) & 15];
  }
  return out;
}

Result<std::vector<std::byte>> ParseHex(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // With an even length, the reads at 2 * i and 2 * i + 1 below stay inside s.
  if (s.size() % 2 != 0) return Fail("invalid hexadecimal text: odd length");
  std::vector<std::byte> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = val(s[2 * i]), lo = val(s[2 * i + 1]);
    // Names the first bad character: for 0g the high digit is fine, so byte 1 is reported.
    if (hi < 0 || lo < 0) return Fail("invalid hexadecimal text at byte {}", 2 * i + (hi < 0 ? 0 : 1));
    out[i] = static_cast<std::byte>(hi * 16 + lo);
  }
  return out;
}

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode64(std::span<const std::byte> b, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for every started group of three bytes: exact with padding, slightly too much
  // without.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return std::to_integer<uint32_t>(b[k]); };
  // Three bytes make 24 bits, cut into four 6-bit indexes: 4D 61 6E gives TWFu. The first index
  // needs no mask because v has no bits above the 24th.
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = b.size() - i;
  // One byte fills two characters, the second padded with four zero bits: 66 gives Zg, then ==
  // when padding is asked for.
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::vector<std::byte>> Decode64(std::string_view s, const char* alphabet, bool padded) {
  // Reverse table from character to 6-bit value, with -1 for bytes outside the alphabet. The index
  // is cast to unsigned char so that high bytes do not index below the array.
  int8_t val[256];
  std::fill(std::begin(val), std::end(val), static_cast<int8_t>(-1));
  for (int i = 0; i < 64; ++i) val[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  if (padded) {
    if (s.size() % 4 != 0) return Fail("illegal base64 data at input byte {}", s.size());
    // At most two '=' are taken off the end. One left over or in the middle is not in the alphabet
    // and fails in the loop.
    size_t pads = 0;
    while (pads < 2 && pads < s.size() && s[s.size() - 1 - pads] == '=') ++pads;
    s.remove_suffix(pads);
  } else if (s.size() % 4 == 1) {
    // A single character after the full groups carries six bits, too few for a byte.
    return Fail("illegal base64 data at input byte {}", s.size() - 1);
  }
  std::vector<std::byte> out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    int v = val[static_cast<unsigned char>(s[i])];
    if (v < 0) return Fail("illegal base64 data at input byte {}", i);
    // Bits already written are left in acc and shift out at the top; only the low bits counted by
    // `bits` still matter.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::byte>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, as in a canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail("illegal base64 data at input byte {}", s.size() - 1);
  return out;
}
}  // namespace

std::string Base64(std::span<const std::byte> b) { return Encode64(b, kStd, true); }
std::string Base64(std::string_view b) { return Base64(std::as_bytes(std::span(b.data(), b.size()))); }
// Written without padding, and ParseBase64URL accepts only that form: a '=' is an error there.
std::string Base64URL(std::span<const std::byte> b) { return Encode64(b, kURL, false); }
Result<std::vector<std::byte>> ParseBase64(std::string_view s) { return Decode64(s, kStd, true); }
Result<std::vector<std::byte>> ParseBase64URL(std::string_view s) { return Decode64(s, kURL, false); }

std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  // Enough for any input, since no sequence yields more UTF-16 units than it has bytes.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    i += n;
    // Each invalid byte becomes its own U+FFFD; runs are not merged as they are in ToValidUTF8.
    if (r < 0) r = 0xFFFD;
    if (r >= 0x10000) {
      // Splits the 20 bits above 0x10000 into two halves of ten: 0x1F600 leaves 0xF600, which
      // gives D83D DE00.
      uint32_t v = static_cast<uint32_t>(r) - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(r);
    }
  }
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // A high surrogate counts only with a low one right after it; the bounds test comes before the
    // read of s[i + 1].
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // An unpaired surrogate has no valid UTF-8 form, so it is replaced before AppendUTF8 sees
      // it.
      c = 0xFFFD;
    }
    AppendUTF8(out, c);
  }
  return out;
}

// Copies valid sequences unchanged and puts one replacement for a whole run of invalid bytes: 61
// FF FE 62 with ? gives a?b.
std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      if (!in_run) out += replacement;
      in_run = true;
    } else {
      out.append(s.substr(i, n));
      in_run = false;
    }
    i += n;
  }
  return out;
}

// The result is a view into s, so it must not outlive the text behind s. Text that is empty or
// made up only of characters in set gives an empty view.
std::string_view Trim(std::string_view s, std::string_view set) {
  size_t a = s.find_first_not_of(set);
  if (a == std::string_view::npos) return {};
  // The second search cannot fail, because the first one has found a character outside set.
  return s.substr(a, s.find_last_not_of(set) - a + 1);
}

std::string_view TrimRight(std::string_view s, std::string_view set) {
  size_t b = s.find_last_not_of(set);
  return b == std::string_view::npos ? std::string_view() : s.substr(0, b + 1);
}

std::string_view TrimSpace(std::string_view s) { return Trim(s, kWhiteSpace); }

// Both unit styles divide by 1024 and differ only in the suffix: 1536 gives 1.5 KiB or 1.5 KB.
// Negative sizes take the plain byte form.
std::string FormatSize(int64_t n, SizeUnits units) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr char kPrefixes[] = "KMGTPE";
  double v = static_cast<double>(n);
  // Starts at -1 because n is at least 1024 here, so the loop runs at least once and leaves a
  // valid index into kPrefixes.
  int unit = -1;
  while (v >= 1024 && unit < 5) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}{}", v, kPrefixes[unit], units == SizeUnits::kIEC ? "iB" : "B");
}

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so texts of different sizes cannot match; the loop also relies
  // on this to index b.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace base
