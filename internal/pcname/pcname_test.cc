#include "internal/pcname/pcname.h"

#include <gtest/gtest.h>

#include <set>

namespace pcname {
namespace {

TEST(PCName, FromSerial) {
  struct {
    std::string_view serial, name;
  } cases[] = {
      {"  ab-12-cd-34  ", "PC-AB12CD34"},
      {"\tMXL1234ABC\r\n", "PC-MXL1234ABC"},
      {"ABCDEFGH1234567890XY", "PC-1234567890XY"},  // the last 12 of 20
      {"abcd", "PC-ABCD"},
      {"a-b-c", ""},                   // three letters and digits
      {"7777777", ""},                 // one character repeated
      {"aAaA", ""},                    // the same letter in either case
      {"To Be Filled By O.E.M.", ""},  // a placeholder, in any case
      {"XYZ to BE filled 123", ""},
      {"System Serial Number", ""},
      {"N/A", ""},
      {"na", ""},
      {"none", ""},
      {"0123456789", ""},
      {"12345678", ""},
      {"123456789", ""},
      {"1234567890", ""},
      {"12345678901", "PC-12345678901"},  // not on the list
      {"   ", ""},
      {"", ""},
      {"Ä-ÖÜ-ß", ""},  // letters outside A to Z are dropped
  };
  for (const auto& c : cases) EXPECT_EQ(FromSerial(c.serial), c.name) << c.serial;
}

TEST(PCName, RandomNamesUseTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string name = Random();
    ASSERT_EQ(name.size(), 11u) << name;
    EXPECT_EQ(name.substr(0, 3), "PC-");
    for (char c : name.substr(3)) EXPECT_NE(kAlphabet.find(c), std::string_view::npos) << name;
    seen.insert(name);
  }
  EXPECT_GT(seen.size(), 190u) << "random names repeat";
}

TEST(PCName, ForFallsBackToARandomName) {
  EXPECT_EQ(For("MXL1234ABC"), "PC-MXL1234ABC");
  for (std::string_view serial : {"To be filled by O.E.M.", "1111", "n/A", "x-y"}) {
    std::string name = For(serial);
    EXPECT_EQ(name.size(), 11u) << serial;
    EXPECT_EQ(name.substr(0, 3), "PC-") << serial;
    EXPECT_EQ(name.find_first_not_of(kAlphabet, 3), std::string::npos) << serial;
  }
}

}  // namespace
}  // namespace pcname
