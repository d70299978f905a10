#include "internal/plyx/manifest.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/testhost/testhost.h"

namespace plyx {
namespace {

Piece piece(int64_t off, uint32_t len, bool zero, uint8_t h) {
  Piece p{off, len, zero, {}};
  if (!zero) p.Hash.fill(std::byte{h});
  return p;
}

std::string entry(int64_t off, uint32_t len, uint8_t zero) {
  std::string e(32, '\0');
  std::vector<std::byte> b(32);
  PutU64(b.data(), uint64_t(off));
  PutU32(b.data() + 8, len);
  b[12] = std::byte{zero};
  std::memcpy(e.data(), b.data(), 32);
  return e;
}

TEST(ManifestFile, RoundTripAndLayout) {
  testhost::TempHost h;
  win::Files& f = h.host().files();
  Manifest m{piece(0, 4096, true, 0), piece(1048576, 1048576, false, 0xAB), piece(2097152, 12, false, 0x01)};
  ASSERT_TRUE(WriteManifestFile("C:\\m.manifest", m, f));
  EXPECT_FALSE(h.Exists("drives/c/m.manifest.tmp"));
  std::string raw = h.Read("drives/c/m.manifest");
  ASSERT_EQ(raw.size(), 8u + 3 * 32);
  EXPECT_EQ(raw.substr(0, 8), "PLYXMAN1");
  EXPECT_EQ(raw[8 + 32 + 12], '\0');
  EXPECT_EQ(uint8_t(raw[8 + 32 + 16]), 0xAB);
  EXPECT_EQ(raw[8 + 12], '\1');
  EXPECT_EQ(*ReadManifestFile("C:\\m.manifest", f), m);

  ASSERT_TRUE(WriteManifestFile("C:\\empty.manifest", {}, f));
  EXPECT_EQ(h.Read("drives/c/empty.manifest"), "PLYXMAN1");
  EXPECT_TRUE(ReadManifestFile("C:\\empty.manifest", f)->empty());
}

TEST(ManifestFile, BadFiles) {
  testhost::TempHost h;
  win::Files& f = h.host().files();
  struct Case {
    std::string content;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"PLYXMAN", "not a manifest file"},
      {"PLYXMAN2", "not a manifest file"},
      {"PLYXMAN1" + std::string(31, '\0'), "manifest length is not a whole number of entries"},
      {"PLYXMAN1" + entry(0, 4096, 0) + entry(2048, 10, 0), "manifest is not sorted"},
      {"PLYXMAN1" + entry(0, 4096, 0) + entry(4096, 10, 0), nullptr},
  };
  for (const auto& c : cases) {
    h.Write("drives/c/x.manifest", c.content);
    auto r = ReadManifestFile("C:\\x.manifest", f);
    if (c.err == nullptr) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // A zero flag other than exactly 1 reads as not zero; reserved bytes are ignored.
  std::string e = entry(0, 4096, 2);
  e[13] = '\x7F';
  h.Write("drives/c/x.manifest", "PLYXMAN1" + e);
  auto r = ReadManifestFile("C:\\x.manifest", f);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)[0].Zero);
  EXPECT_EQ(base::WindowsCode(ReadManifestFile("C:\\missing", f).error()), win::ERROR_FILE_NOT_FOUND);
}

TEST(Lineage, JsonKeysAndOmission) {
  EXPECT_EQ(base::DumpJSON(ToJson(Lineage{})), "{}");
  Lineage full{"full", std::nullopt};
  EXPECT_EQ(base::DumpJSON(ToJson(full)), R"({"kind":"full"})");
  Lineage inc{"incremental", Parent{"u-1", std::string(64, 'a')}};
  std::string js = base::DumpJSON(ToJson(inc));
  EXPECT_EQ(js, R"({"kind":"incremental","parent":{"id":"u-1","sha256":")" + std::string(64, 'a') + "\"}}");
  EXPECT_EQ(*LineageFromJson(*base::ParseJSON(js)), inc);
  EXPECT_EQ(*LineageFromJson(*base::ParseJSON(R"({"Kind":"full","tool":"x"})")), full);
  EXPECT_FALSE(LineageFromJson(*base::ParseJSON(R"({"parent":"nope"})")));
}

}  // namespace
}  // namespace plyx
