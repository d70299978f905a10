/*
 * Pins the exact texts the base helpers produce and the inputs their parsers refuse, mostly as
 * tables whose rows a closing loop sends through one call. The tests share no state, so their
 * order doesn't matter, and a new case in a table is just a new row. EXPECT lets the remaining
 * rows run after a mismatch. Several tables use Quote to show raw bytes in their failure messages,
 * so a fault in Quote also blurs what those tests report.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  };
  // Inputs holding NUL bytes pass an explicit length, because a plain literal would end at the
  // first NUL. The literal "\xff" "a\xc3" is split because a hex escape takes in every hex digit
  // after it, and the "a" would become part of the number.
  const Case cases[] = {
      {"hello", R"("hello")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},          // printable Unicode stays
      {"\U0001F600", "\"\U0001F600\""},                                   // outside the BMP, printable
      {"evil\u202Etxt", R"("evil\u202etxt")"},                           // bidi override
      {"\u00a0\u0085\u200b", R"("\u00a0\u0085\u200b")"},                 // no-break space, NEL, zero width
      {"\U000E0001", R"("\U000e0001")"},                                 // tag character
      {"\xff" "a\xc3", R"("\xffa\xc3")"},                                // each invalid byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                             // an encoded surrogate is invalid
      {"\xc0\xaf", R"("\xc0\xaf")"},                                     // overlong
  };
  // The message shows the expected text, not the input, since the input may hold control or
  // invalid bytes.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Duration, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Below one second the unit drops to ms, µs or ns and the fraction follows it, so 1100ns is
  // 1.1µs. From a minute up, the smaller units are printed even when zero: 1h + 500ms gives
  // 1h0m0.5s.
  const Case cases[] = {
      {0ns, "0s"},         {1ns, "1ns"},          {1100ns, "1.1\u00b5s"},  {2200us, "2.2ms"},
      {250ms, "250ms"},    {1500ms, "1.5s"},      {4min + 7s, "4m7s"},     {5min, "5m0s"},
      {90s, "1m30s"},      {167h, "167h0m0s"},    {1h + 500ms, "1h0m0.5s"}, {-1s, "-1s"},
      {59s, "59s"},        {3601s, "1h0m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Duration, Rounding) {
  // 4min + 7400ms is 247.4 s, which rounds down to 247 s, that is 4m7s.
  EXPECT_EQ(FormatDuration(Round(4min + 7400ms, 1s)), "4m7s");
  EXPECT_EQ(FormatDuration(Round(1500ms, 1s)), "2s");  // halfway goes away from zero
  EXPECT_EQ(FormatDuration(Round(-1500ms, 1s)), "-2s");
  // 89 s is just short of one and a half minutes and goes down to one; 90 s is exactly halfway and
  // goes up to two.
  EXPECT_EQ(FormatDuration(Round(89s, 1min)), "1m0s");
  EXPECT_EQ(FormatDuration(Round(90s, 1min)), "2m0s");
  EXPECT_EQ(FormatDuration(Round(29min, 1h)), "0s");
  EXPECT_EQ(FormatDuration(Round(30min, 1h)), "1h0m0s");
}

TEST(RFC3339, FormatAndParse) {
  using namespace std::chrono;
  Time t{sys_days{year{2026} / 12 / 31} + 5h + 31min + 41s + 123456789ns, 0};
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-31T05:31:41.123456789Z");
  EXPECT_EQ(FormatRFC3339UTC(t), "2026-12-31T05:31:41Z");
  // The same instant seen one hour east: only the shown hour moves, from 05 to 06, and the UTC
  // form stays unchanged.
  Time local{t.utc, 3600};
  EXPECT_EQ(FormatRFC3339Nano(local), "2026-12-31T06:31:41.123456789+01:00");
  EXPECT_EQ(FormatRFC3339UTC(local), "2026-12-31T05:31:41Z");
  // A negative offset that carries across midnight: 00:00 UTC on 2 January less 5 h 30 min is
  // 18:30 on 1 January. The half second prints as .5 because trailing zeros are dropped.
  Time half{sys_days{year{2026} / 1 / 2} + 500ms, -(5 * 3600 + 30 * 60)};
  EXPECT_EQ(FormatRFC3339Nano(half), "2026-01-01T18:30:00.5-05:30");
  EXPECT_EQ(FormatLogTime(local), "2026-12-31 06:31:41.123");

  for (const Time& x : {t, local, half}) {
    auto p = ParseRFC3339(FormatRFC3339Nano(x));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->utc, x.utc);
    // Equality of Time looks at utc alone, so a lost offset would go unnoticed without a check of
    // its own.
    EXPECT_EQ(p->offset, x.offset);
  }
  EXPECT_TRUE(Time{}.IsZero());
  // The zero value is stored as the smallest nanosecond count, which as a real date would fall in
  // 1677, so formatting and parsing both have to treat it as a special case.
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());
  EXPECT_FALSE(ParseRFC3339("1200-01-01T00:00:00Z"));  // outside what a time can hold
  // In order: month 13, a blank instead of T, no zone, 30 February, a point without digits, an
  // offset without its colon, and an empty text.
  for (const char* bad : {"2026-13-01T00:00:00Z", "2026-12-31 05:31:41Z", "2026-12-31T05:31:41",
                          "2026-02-30T00:00:00Z", "2026-12-31T05:31:41.Z", "2026-12-31T05:31:41+0100", ""}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Text, ListHexBase64) {
  // Items are joined by one blank and neither quoted nor escaped; the doubled backslashes exist
  // only in the C++ literals.
  EXPECT_EQ(FormatList({"C:\\", "D:\\Mount\\"}), "[C:\\ D:\\Mount\\]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(Hex(std::string_view("\x00\xab\xff", 3)), "00abff");
  const std::byte b[] = {std::byte{0xde}, std::byte{0xad}, std::byte{0x01}};
  EXPECT_EQ(HexSpaced(b), "de ad 01");
  EXPECT_EQ(*ParseHex("DEad01"), std::vector<std::byte>(std::begin(b), std::end(b)));
  EXPECT_FALSE(ParseHex("abc"));
  EXPECT_FALSE(ParseHex("zz"));

  EXPECT_EQ(Base64(std::string_view("")), "");
  EXPECT_EQ(Base64(std::string_view("f")), "Zg==");
  EXPECT_EQ(Base64(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(Base64(std::string_view("foo")), "Zm9v");
  const std::byte u[] = {std::byte{0xfb}, std::byte{0xff}};
  // The 16 bits of fb ff split into 62, 63 and, filled up with two zero bits, 60, which are "-",
  // "_" and "8". Both characters that differ from the standard alphabet are thus covered.
  EXPECT_EQ(Base64URL(u), "-_8");
  EXPECT_EQ(*ParseBase64URL("-_8"), std::vector<std::byte>(std::begin(u), std::end(u)));
  auto d = ParseBase64("Zm8=");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 2u);
  EXPECT_FALSE(ParseBase64("Zm8"));     // padding required
  EXPECT_FALSE(ParseBase64("Zm-="));    // URL alphabet in standard text
  EXPECT_FALSE(ParseBase64URL("Zm8="));  // no padding in URL text
}

TEST(UTF16, RoundTripsAndMalformedInput) {
  std::string s = "a\u20ac\U0001D11E";
  std::u16string w = ToUTF16(s);
  EXPECT_EQ(w, u"a\u20ac\U0001D11E");
  // One unit each for "a" and the euro sign, two for the clef.
  EXPECT_EQ(w.size(), 4u);  // the clef is a surrogate pair
  EXPECT_EQ(FromUTF16(w), s);
  EXPECT_EQ(ToUTF16("x\xffy"), u"x\uFFFDy");
  // ToUTF16 marks each bad byte, while ToValidUTF8 below turns the same two bytes into a single
  // mark.
  EXPECT_EQ(ToUTF16("\xe2\x82"), u"\uFFFD\uFFFD");  // truncated sequence: each byte
  const char16_t lone[] = {0xD800, u'x', 0xDC00};
  // The "x" after the unpaired high surrogate must survive instead of being swallowed as its
  // second half.
  EXPECT_EQ(FromUTF16(std::u16string_view(lone, 3)), "\uFFFDx\uFFFD");
}

TEST(UTF8, InvalidRunsBecomeOneReplacement) {
  struct Case {
    std::string in, want;
  };
  // Validity goes by the decoded value as well as the byte pattern: f4 90 80 80 is well formed in
  // shape but decodes to 0x110000, so all four bytes count as one invalid run. A NUL is valid
  // UTF-8 and stays.
  const Case cases[] = {
      {"plain \u20ac", "plain \u20ac"},
      {"a\xff\xfe\xfd" "b", "a?b"},            // one run, one mark
      {"a\xff" "b\xff" "c", "a?b?c"},              // two runs
      {"\xe2\x82", "?"},                     // a truncated sequence
      {"\xed\xa0\x80", "?"},                // an encoded surrogate
      {"\xc0\xaf", "?"},                     // an overlong slash
      {"x\xf4\x90\x80\x80", "x?"},         // past U+10FFFF
      {std::string("n\0ul", 4), std::string("n\0ul", 4)},
  };
  for (const Case& c : cases) EXPECT_EQ(ToValidUTF8(c.in, "?"), c.want) << Quote(c.in);
}

TEST(Trim, WhiteSpaceIsTheSixASCIICharacters) {
  struct Case {
    std::string in, want;
  };
  // The no-break space is the bytes c2 a0. Trimming that took a0 for a blank would cut the
  // character in half and leave invalid UTF-8 behind.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t\n\v\f\rword \t\n\v\f\r", "word"},
      {"  two  words  ", "two  words"},  // inside stays
      {"\r\nline\r\n", "line"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},   // NUL is no white space
      {"\u00a0x\u00a0", "\u00a0x\u00a0"},                   // nor is the no-break space
      {"\u3000x\u2003", "\u3000x\u2003"},                   // nor are the Unicode spaces
      {"\x1c" "x\x1f", "\x1c" "x\x1f"},                     // nor the separators isspace skips
      {"\x85x", "\x85x"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(Trim, ExplicitSets) {
  struct Case {
    std::string in, set, want, wantRight;
  };
  // The set " \0" needs its length of 2, or the NUL would be lost from it. Trimming stops at the
  // first character outside the set, so "\v value \f" keeps even its inner blanks. An empty set
  // removes nothing.
  const Case cases[] = {
      {" \tvalue \r\n", " \t\r\n", "value", " \tvalue"},
      {"\v value \f", " \t\r\n", "\v value \f", "\v value \f"},  // HTTP's white space only
      {std::string("NO NAME\0\0 ", 10), std::string(" \0", 2), "NO NAME", "NO NAME"},
      {"  label  ", " ", "label", "  label"},
      {"line \r\n", std::string(kLineEnds), "line ", "line "},
      {"----", "-", "", ""},
      {"", "-", "", ""},
      {"x", "", "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.in, c.set), c.want) << Quote(c.in);
    EXPECT_EQ(TrimRight(c.in, c.set), c.wantRight) << Quote(c.in);
  }
}

TEST(FormatSize, Table) {
  struct Case {
    int64_t n;
    std::string shortUnits, iec;
  };
  // The unit is picked before rounding: 1048575 / 1024 is 1023.999, still KB, and prints as
  // 1024.0. INT64_MAX is just under 8 times 2^60 and rounds to 8.0.
  const Case cases[] = {
      {0, "0 B", "0 B"},
      {-5, "-5 B", "-5 B"},
      {1023, "1023 B", "1023 B"},
      {1024, "1.0 KB", "1.0 KiB"},
      {1536, "1.5 KB", "1.5 KiB"},
      {1048575, "1024.0 KB", "1024.0 KiB"},  // one decimal, rounded; the unit is not raised
      {1048576, "1.0 MB", "1.0 MiB"},
      {402653184, "384.0 MB", "384.0 MiB"},
      {int64_t{1} << 30, "1.0 GB", "1.0 GiB"},
      {1000204886016, "931.5 GB", "931.5 GiB"},
      {int64_t{3} << 40, "3.0 TB", "3.0 TiB"},
      {int64_t{5} << 50, "5.0 PB", "5.0 PiB"},
      {INT64_MAX, "8.0 EB", "8.0 EiB"},
  };
  for (const auto& c : cases) {
    // Called without a unit to pin the default, which must match kShort.
    EXPECT_EQ(FormatSize(c.n), c.shortUnits) << c.n;
    EXPECT_EQ(FormatSize(c.n, SizeUnits::kShort), c.shortUnits) << c.n;
    EXPECT_EQ(FormatSize(c.n, SizeUnits::kIEC), c.iec) << c.n;
  }
}

}  // namespace
}  // namespace base
