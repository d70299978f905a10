#include "base/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>

namespace base {
namespace {

TEST(Json, KeepsOrderAndReadsKeysWithoutCase) {
  auto j = ParseJSON(R"({"zeta":1,"Alpha":2,"alpha":3})");
  ASSERT_TRUE(j);
  EXPECT_EQ(DumpJSON(*j), R"({"zeta":1,"Alpha":2,"alpha":3})");
  ASSERT_NE(Member(*j, "alpha"), nullptr);
  EXPECT_EQ(*Member(*j, "alpha"), 3);  // an exact match wins
  EXPECT_EQ(*Member(*j, "ZETA"), 1);
  EXPECT_EQ(Member(*j, "beta"), nullptr);
  EXPECT_EQ(Member(Json::array(), "x"), nullptr);
}

// The tree is nlohmann's: same values, same member order, a repeated name in its first place
// with its last value; in small objects and in objects past the indexed size, nested too.
TEST(Json, TreeIsNlohmanns) {
  std::string big = "{";
  for (int i = 0; i < 100; i++) big += "\"k" + std::to_string(i % 60) + "\":[" + std::to_string(i) + ",{\"x\":null}],";
  big += R"("a long name that no short string buffer holds":"v","k3":true})";
  for (const std::string& text : {std::string(R"({"b":1,"a":[1,2.5,"s",false,null,{}],"b":{"c":-3},"d":[]})"),
                                  std::string(R"([1,{"x":1,"x":2},[[]]])"), std::string(R"("only")"), big}) {
    auto j = ParseJSON(text);
    ASSERT_TRUE(j) << j.error();
    EXPECT_EQ(DumpJSON(*j), Json::parse(text).dump()) << text;
  }
}

// An object of many members is read in time proportional to it (nlohmann's own builder searches
// the earlier members for every new one).
TEST(Json, ManyMembersParseInLinearTime) {
  std::string text = "{";
  for (int i = 0; i < 100000; i++) text += "\"VAR" + std::to_string(i) + "\":\"" + std::to_string(i) + "\",";
  text += R"("VAR7":"again"})";
  auto start = std::chrono::steady_clock::now();
  auto j = ParseJSON(text);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(j) << j.error();
  EXPECT_EQ(j->size(), 100000u);
  EXPECT_EQ((*j)["VAR7"], "again");
  EXPECT_EQ(std::next(j->begin(), 7).key(), "VAR7");
  EXPECT_LT(took, std::chrono::seconds(2));  // about 18 s with a search per member
}

TEST(Json, ParseErrorsAreValues) {
  for (const char* bad : {"", "{", R"({"a":})", "[1,2] x"}) {
    auto j = ParseJSON(bad);
    ASSERT_FALSE(j) << bad;
    EXPECT_EQ(j.error().Text().rfind("invalid JSON: ", 0), 0u) << j.error();
  }
}

std::string nestedArrays(int depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

std::string nestedObjects(int depth) {
  std::string s;
  for (int i = 0; i < depth; i++) s += R"({"a":)";
  return s + "1" + std::string(depth, '}');
}

TEST(Json, DeepNestingIsRefusedBeforeParsing) {
  const std::string refused[] = {
      nestedArrays(100000),
      nestedObjects(100000),
      R"({"x":)" + nestedObjects(100000) + R"(,"y":1})",  // the member after it grows the map
      R"([{"k":[)" + nestedArrays(100000) + "]}]",
      std::string(300000, '['),  // never closed
      nestedArrays(kMaxJSONDepth + 1),
      R"(["a\\",)" + nestedArrays(kMaxJSONDepth) + "]",  // an escaped backslash ends no string early
  };
  for (const auto& text : refused) {
    auto j = ParseJSON(text);
    ASSERT_FALSE(j) << text.substr(0, 40);
    EXPECT_EQ(j.error().Text(), "invalid JSON: nested deeper than 512 levels") << text.substr(0, 40);
  }
}

TEST(Json, NestingUpToTheBoundAndBracketsInTextsParse) {
  const std::string accepted[] = {
      nestedArrays(kMaxJSONDepth),
      nestedObjects(kMaxJSONDepth),
      nestedArrays(kMaxJSONDepth - 1, R"(["[[[[{{{{", "\"[[[[", "\\\\"])"),
      R"({"text":")" + std::string(100000, '[') + R"("})",
      nestedArrays(300, "[]") + "  ",
  };
  for (const auto& text : accepted) {
    auto j = ParseJSON(text);
    ASSERT_TRUE(j) << text.substr(0, 40) << ": " << j.error();
    EXPECT_EQ(DumpJSON(*j), DumpJSON(*ParseJSON(DumpJSON(*j))));
  }
  auto j = ParseJSON(nestedArrays(kMaxJSONDepth - 1, R"(["\"[[", "\\\\"])"));
  ASSERT_TRUE(j);
  const Json* v = &*j;
  for (int i = 0; i < kMaxJSONDepth - 1; i++) v = &(*v)[0];
  EXPECT_EQ(*v, Json::parse(R"(["\"[[", "\\\\"])"));
}

TEST(Json, IndentedTextIsNlohmannsForOrdinaryDocuments) {
  const char* docs[] = {
      "1",
      R"("a\"b\u00e9")",
      "null",
      "{}",
      "[]",
      R"({"b":1,"a":[1,2.5,-3,true,false,null,"x"],"e":{},"f":[],"g":{"h":{"i":[[],[{}]]}}})",
      R"([{"k\"ey":"v"},[1,[2,[3]]],"\u0001"])",
      nullptr,
  };
  for (const char** d = docs; *d; d++) {
    auto j = ParseJSON(*d);
    ASSERT_TRUE(j) << *d;
    EXPECT_EQ(DumpJSONIndented(*j), j->dump(2)) << *d;
  }
  Json bad = {{"name", std::string("caf\xc3")}};  // invalid UTF-8 is replaced, not thrown on
  EXPECT_EQ(DumpJSONIndented(bad), "{\n  \"name\": \"caf\ufffd\"\n}");
  auto deep = ParseJSON(nestedArrays(32));
  ASSERT_TRUE(deep);
  EXPECT_EQ(DumpJSONIndented(*deep), deep->dump(2));
}

TEST(Json, IndentedTextOfADeepDocumentIsProportionalToIt) {
  // Built from the inside out: nothing here recurses over the depth (nlohmann destroys trees
  // without recursion too).
  constexpr int kDepth = 50000;
  Json j = 7;
  for (int i = 0; i < kDepth; i++) {
    Json outer = Json::array();
    outer.push_back(std::move(j));
    j = (i % 2) ? Json{{"k", std::move(outer)}} : std::move(outer);
  }
  constexpr size_t kLevels = kDepth + kDepth / 2;
  std::string text = DumpJSONIndented(j);
  // Fully indented this would be some 11 GB; held at 32 levels every line is short.
  EXPECT_LT(text.size(), 200 * kLevels);  // two lines a level
  EXPECT_EQ(text.substr(0, 11), "{\n  \"k\": [\n");
  size_t seven = text.find('7');
  ASSERT_NE(seven, std::string::npos);
  EXPECT_EQ(text.substr(seven - 65, 66), "\n" + std::string(64, ' ') + "7");
  EXPECT_EQ(text.substr(text.size() - 2), "\n}");
}

}  // namespace
}  // namespace base
