#include "base/args.h"

#include <gtest/gtest.h>

namespace base {
namespace {

constexpr Option kOpts[] = {{"to", true}, {"quiet", false}, {"workers", true}};

TEST(ArgsTest, OptionsAndOperandsInAnyOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string to;
    bool quiet;
    std::vector<std::string> operands;
  } cases[] = {
      {{"--to", "d.img", "a.plyx", "b.plyx"}, "d.img", false, {"a.plyx", "b.plyx"}},
      {{"a.plyx", "--quiet", "--to=d.img", "b.plyx"}, "d.img", true, {"a.plyx", "b.plyx"}},
      {{"a.plyx", "--to", "--quiet"}, "--quiet", false, {"a.plyx"}},  // a value is taken as it is
      {{"--", "--quiet", "-"}, "", false, {"--quiet", "-"}},
      {{"--to=", "x"}, "", false, {"x"}},
  };
  for (const Case& c : cases) {
    auto a = ParseArgs(c.args, kOpts);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->Value("to"), c.to);
    EXPECT_EQ(a->Has("quiet"), c.quiet);
    EXPECT_EQ(a->Operands, c.operands);
    EXPECT_FALSE(a->Has("help"));
  }
  auto h = ParseArgs({"x", "-h"}, kOpts);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Has("help"));
  EXPECT_TRUE(ParseArgs({"--help"}, kOpts)->Has("help"));
}

TEST(ArgsTest, BadCommandLinesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--loud", "a"}, "unknown option --loud"},
      {{"--loud=1"}, "unknown option --loud"},
      {{"-q"}, "unknown option -q"},
      {{"a", "--to"}, "option --to needs a value"},
      {{"--quiet=yes"}, "option --quiet takes no value"},
      {{"--to", "a", "--to", "b"}, "option --to is given twice"},
  };
  for (const Case& c : cases) {
    auto a = ParseArgs(c.args, kOpts);
    ASSERT_FALSE(a) << c.want;
    EXPECT_EQ(a.error().Text(), c.want);
  }
}

TEST(ArgsTest, WholeNumbers) {
  auto a = ParseArgs({"--workers", "4"}, kOpts);
  ASSERT_TRUE(a);
  EXPECT_EQ(*IntValue(*a, "workers", 0, 1, 64), 4);
  EXPECT_EQ(*IntValue(*a, "to", 7, 1, 64), 7);  // absent
  for (const char* bad : {"0", "65", "4x", "", "-1", "99999999999999999999"}) {
    auto b = ParseArgs({"--workers", bad}, kOpts);
    ASSERT_TRUE(b);
    auto n = IntValue(*b, "workers", 0, 1, 64);
    ASSERT_FALSE(n) << bad;
    EXPECT_NE(n.error().Text().find("option --workers"), std::string::npos);
  }
}

}  // namespace
}  // namespace base
