/*
 * Checks that parsed members keep their order, that lookup prefers an exact name, and that
 * malformed text comes back as an error value.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Json, KeepsOrderAndReadsKeysWithoutCase) {
  auto j = ParseJSON(R"({"zeta":1,"Alpha":2,"alpha":3})");
  ASSERT_TRUE(j);
  EXPECT_EQ(DumpJSON(*j), R"({"zeta":1,"Alpha":2,"alpha":3})");
  ASSERT_NE(Member(*j, "alpha"), nullptr);
  EXPECT_EQ(*Member(*j, "alpha"), 3);  // an exact match wins
  // No member is spelled "ZETA", so the pass without case finds "zeta".
  EXPECT_EQ(*Member(*j, "ZETA"), 1);
  EXPECT_EQ(Member(*j, "beta"), nullptr);
  EXPECT_EQ(Member(Json::array(), "x"), nullptr);
}

TEST(Json, ParseErrorsAreValues) {
  for (const char* bad : {"", "{", R"({"a":})", "[1,2] x"}) {
    auto j = ParseJSON(bad);
    ASSERT_FALSE(j) << bad;
    // rfind with position 0 matches at the start alone, so this is a prefix test.
    EXPECT_EQ(j.error().Text().rfind("invalid JSON: ", 0), 0u) << j.error();
  }
}

}  // namespace
}  // namespace base
