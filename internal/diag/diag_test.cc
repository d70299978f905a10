#include "internal/diag/diag.h"

#include <gtest/gtest.h>

namespace diag {
namespace {

TEST(Cap, KeepsTheEndFromAWholeLine) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string want;
    bool cut;
  };
  const std::string late = std::string(5000, 'a') + "\nend";  // line feed beyond the first 4 KiB of the tail
  const Case cases[] = {
      {"short", "abc\ndef", 7, "abc\ndef", false},
      {"empty", "", 0, "", false},
      {"cut at a line", "first\nsecond\nthird", 14, "second\nthird", true},
      {"cut at the last line", "first\nsecond\nthird", 7, "third", true},
      {"line feed is the first byte of the tail", "ab\ncd", 3, "cd", true},
      {"no line feed", "abcdef", 3, "def", true},
      {"line feed too far in", "x" + late, late.size(), late, true},
  };
  for (const Case& c : cases) {
    auto [got, cut] = Cap(c.text, c.limit);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(cut, c.cut) << c.name;
  }
}

TEST(Cap, LargeAnswerFitsTheLimit) {
  std::string text;
  for (int i = 0; text.size() <= kMaxAnswer + 100; ++i) text += "line " + std::to_string(i) + "\n";
  auto [got, cut] = Cap(text, kMaxAnswer);
  EXPECT_TRUE(cut);
  EXPECT_LE(got.size(), kMaxAnswer);
  EXPECT_GT(got.size(), kMaxAnswer - 4096);
  EXPECT_EQ(got.substr(0, 5), "line ");
  EXPECT_TRUE(text.ends_with(got));
}

}  // namespace
}  // namespace diag
