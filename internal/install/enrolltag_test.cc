#include "internal/install/enrolltag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testing/testhost/testhost.h"

namespace install {
namespace {

// A tag: the payload, then `l` (the payload's length unless given) and the magic.
std::string tag(const std::string& payload, int64_t l = -1, std::string_view magic = kEnrollMagic) {
  uint32_t n = l < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(l);
  std::string out = payload;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out += magic;
  return out;
}

std::string payloadOf(const std::string& token, size_t size) {
  std::string p = "{\"enrollToken\":\"" + token + "\"}";
  if (p.size() < size) p += std::string(size - p.size(), ' ');  // JSON allows trailing blanks
  return p;
}

TEST(EnrollTag, Cases) {
  const std::string body = "MZ" + std::string(5000, 'x');
  const std::string forty = payloadOf("tok-40", 40);
  struct Case {
    const char* name;
    std::string file;
    std::string token;
    uint64_t length;
  };
  const Case cases[] = {
      {"L = 40", body + tag(forty), "tok-40", 52},
      {"the largest L", body + tag(payloadOf("big", 4096)), "big", 4108},
      {"the tag is the whole file", tag(forty), "tok-40", 52},
      {"keys without regard to case", body + tag("{\"ENROLLTOKEN\":\"abc\"}"), "abc", 21 + 12},
      {"L = 0", body + tag("", 0), "", 0},
      {"L = 5000", body + tag(std::string(5000, ' '), 5000), "", 0},
      {"L larger than the file", "abc" + tag(forty, 44), "", 0},
      {"L larger than the file by one", tag(forty, 41), "", 0},
      {"another magic", body + tag(forty, -1, "QXENROL2"), "", 0},
      {"shorter than 12 bytes", "QXENROL1", "", 0},
      {"empty file", "", "", 0},
      {"bad JSON still has a length", body + tag("{\"enrollToken\":"), "", 15 + 12},
      {"not an object", body + tag("[\"enrollToken\"]"), "", 15 + 12},
      {"a token that is no text", body + tag("{\"enrollToken\":7}"), "", 17 + 12},
      {"no token", body + tag("{}"), "", 2 + 12},
      {"truncated tag", body + tag(forty).substr(0, 50), "", 0},
  };
  testhost::TempHost h;
  int n = 0;
  for (const auto& c : cases) {
    std::string rel = "drives/c/t/" + std::to_string(++n) + ".exe";
    h.Write(rel, c.file);
    auto [token, length] = enrollTag(h.host().files(), "C:\\t\\" + std::to_string(n) + ".exe");
    EXPECT_EQ(token, c.token) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
  }
  auto [token, length] = enrollTag(h.host().files(), "C:\\t\\missing.exe");
  EXPECT_EQ(token, "");
  EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace install
