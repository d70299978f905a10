#include "internal/goldsrc/goldsrc.h"

#include <string>

#include <gtest/gtest.h>

namespace goldsrc {
namespace {

TEST(Clean, PlaceholdersAndSpacing) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  To Be Filled   By O.E.M.  ", ""},
      {"TO BE FILLED BY O.E.M.", ""},
      {"System Product Name", ""},
      {"Default string", ""},
      {"N/A", ""},
      {"OEM", ""},
      {"OEMx board", ""},  // begins with a placeholder
      {"", ""},
      {"   ", ""},
      {"Dell\tInc.", "Dell Inc."},
      {"  ThinkPad \n X1  ", "ThinkPad X1"},
      {"Noneless", ""},
      {"Latitude 5440", "Latitude 5440"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

TEST(Clean, CutsAt100BytesOnACharacterBoundary) {
  EXPECT_EQ(clean(std::string(150, 'x')), std::string(100, 'x'));
  // 99 ASCII bytes and a two-byte character that would straddle the limit.
  std::string s = std::string(99, 'a') + "\xC3\xA9" + "b";
  EXPECT_EQ(clean(s), std::string(99, 'a'));
}

TEST(Hardware, Rules) {
  struct Case {
    std::string make, model, want;
  };
  const Case cases[] = {
      {"LENOVO", "Lenovo ThinkPad", "Lenovo ThinkPad"},
      {"LENOVO", "20XW", "LENOVO 20XW"},
      {"Dell Inc.", "To Be Filled By O.E.M.", ""},
      {"", "OptiPlex 7010", "OptiPlex 7010"},
      {"System manufacturer", "OptiPlex 7010", "OptiPlex 7010"},
      {"HP", "", ""},
      {"  HP  ", "hp  EliteBook 840", "hp EliteBook 840"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hardware(c.make, c.model), c.want) << c.make << " / " << c.model;
}

}  // namespace
}  // namespace goldsrc
