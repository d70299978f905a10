#include "internal/oneline/oneline.h"

#include <gtest/gtest.h>

namespace oneline {
namespace {

TEST(Oneline, EscapesUnsafeCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\nb\tc", "a\\nb\\tc"},
      {"a\r\nb", "a\\r\\nb"},
      {"evil \u202Etxt.exe", "evil \\u202etxt.exe"},
      {"nul\x01x", "nul\\u0001x"},
      {"c1 \u0085 del \x7F", "c1 \\u0085 del \\u007f"},
      {"bom\uFEFF sep\u2028", "bom\\ufeff sep\\u2028"},
      {"Grüße, 日本", "Grüße, 日本"},
      // Malformed UTF-8 without anything unsafe stays byte for byte ...
      {"bad \xFF\xC3 bytes", "bad \xFF\xC3 bytes"},
      {"overlong \xC0\xAF", "overlong \xC0\xAF"},
      // ... and becomes U+FFFD once the text is rebuilt.
      {"bad \xFF\nline", "bad \xEF\xBF\xBD\\nline"},
  };
  for (const auto& c : cases) EXPECT_EQ(Of(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace oneline
