/*
 * Covers the manifest file, the order and bounds of pieces, the strict reading of entries and the
 * lineage JSON. `piece` builds decoded values and `entry` builds raw bytes, so tests can hold
 * contents that encodePieces would never write, such as a zero flag of 2. The file tests run on a
 * temporary host whose drive C: appears under drives/c.
 */
#include "internal/plyx/manifest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "testing/testhost/testhost.h"

namespace plyx {
namespace {

// Keeps the rule that a zero piece has an all-zero hash, so `h` is ignored for one.
Piece piece(int64_t off, uint32_t len, bool zero, uint8_t h) {
  Piece p{off, len, zero, {}};
  if (!zero) p.Hash.fill(std::byte{h});
  return p;
}

// The hash and the reserved bytes stay zero; tests set single bytes afterwards where they need
// others.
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
  // The gap between 4096 and 1048576 is deliberate input: a manifest need not cover the disk
  // without holes.
  Manifest m{piece(0, 4096, true, 0), piece(1048576, 1048576, false, 0xAB), piece(2097152, 12, false, 0x01)};
  ASSERT_TRUE(WriteManifestFile("C:\\m.manifest", m, f));
  // The temporary file must have been renamed, not copied.
  EXPECT_FALSE(h.Exists("drives/c/m.manifest.tmp"));
  std::string raw = h.Read("drives/c/m.manifest");
  ASSERT_EQ(raw.size(), 8u + 3 * 32);
  EXPECT_EQ(raw.substr(0, 8), "PLYXMAN1");
  // Entry 1 starts at 8 + 32 = 40, so its zero flag is byte 52 and its hash starts at byte 56.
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
  // The fourth case overlaps, with a piece at 2048 inside the 4096 bytes from 0; the last one only
  // touches and is accepted.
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
  // Together with the flag of 2, this entry would fail CheckEntries twice over.
  e[13] = '\x7F';
  h.Write("drives/c/x.manifest", "PLYXMAN1" + e);
  auto r = ReadManifestFile("C:\\x.manifest", f);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)[0].Zero);
  // The read error is passed on as it is, so the Windows code can still be taken from it.
  EXPECT_EQ(base::WindowsCode(ReadManifestFile("C:\\missing", f).error()), win::ERROR_FILE_NOT_FOUND);
}

// Offsets come from files: an end that does not fit in 64 bits leaves no room for another piece
// (and must not wrap around to a negative end that anything would follow).
TEST(Manifest, SortedNearTheLargestOffset) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // A wrapped end would be negative, and the piece at 0 would then seem to follow it.
  EXPECT_FALSE(sorted({piece(kMax - 500, 4096, false, 1), piece(0, 4096, false, 2)}));
  EXPECT_FALSE(sorted({piece(kMax - 500, 4096, false, 1), piece(kMax, 1, false, 2)}));
  // Ends at exactly kMax, the largest end that still fits.
  EXPECT_TRUE(sorted({piece(kMax - 4096, 4096, false, 1)}));
  EXPECT_TRUE(sorted({piece(0, 4096, false, 1), piece(kMax - 4096, 4096, false, 2)}));
}

// In an image the entries are read strictly; the manifest file stays lenient.
TEST(Manifest, StrictEntries) {
  struct Case {
    const char* name;
    int at;         // byte of the second entry to set
    uint8_t value;
    const char* want;  // "" when the block is fine
  } cases[] = {
      {"zero flag 1", 12, 1, ""},
      {"zero flag 2", 12, 2, "manifest entry 1 (disk offset 4096): zero flag 2 is not 0 or 1"},
      {"zero flag 255", 12, 255, "manifest entry 1 (disk offset 4096): zero flag 255 is not 0 or 1"},
      {"reserved 13", 13, 1, "manifest entry 1 (disk offset 4096): reserved bytes are not zero"},
      {"reserved 15", 15, 0x80, "manifest entry 1 (disk offset 4096): reserved bytes are not zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string block = entry(0, 4096, 0) + entry(4096, 4096, 0);
    // Skips the first entry's 32 bytes, which is why the errors name entry 1 and disk offset 4096.
    block[32 + c.at] = char(c.value);
    auto st = CheckEntries(std::as_bytes(std::span(block)));
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.want);
    // The same block still decodes into both entries, whatever CheckEntries said.
    EXPECT_EQ(decodePieces(std::as_bytes(std::span(block))).size(), 2u);
  }
}

TEST(Manifest, PieceBounds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // kMax - 1048575 is a multiple of 1 MiB, so 1048575 bytes from there end at kMax and one more
  // overflows. The piece at kMax - 500 breaks two bounds, overflow and boundary, and the expected
  // text fixes which one is reported.
  struct Case {
    int64_t off;
    uint32_t len;
    const char* want;
  } cases[] = {
      {0, 1048576, ""},
      {kMax - 1048575, 1048575, ""},  // the last mebibyte of offsets, up to the largest one
      {kMax - 1048575, 1048576, "piece of 1048576 bytes at disk offset 9223372036853727232 ends past the largest disk offset"},
      {5 * 1048576 + 100, 1048476, ""},
      {0, 0, "piece length 0 is not 1 to 1048576"},
      {0, 1048577, "piece length 1048577 is not 1 to 1048576"},
      {-1, 1, "negative disk offset -1"},
      {100, 1048576, "piece of 1048576 bytes at disk offset 100 crosses a 1 MiB boundary"},
      {kMax - 500, 1048576, "piece of 1048576 bytes at disk offset 9223372036854775307 ends past the largest disk offset"},
      {kMax, 1, "piece of 1 bytes at disk offset 9223372036854775807 ends past the largest disk offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off);
    auto st = CheckPieceBounds(c.off, c.len);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.want);
  }
}

TEST(Lineage, JsonKeysAndOmission) {
  EXPECT_EQ(base::DumpJSON(ToJson(Lineage{})), "{}");
  Lineage full{"full", std::nullopt};
  EXPECT_EQ(base::DumpJSON(ToJson(full)), R"({"kind":"full"})");
  Lineage inc{"incremental", Parent{"u-1", std::string(64, 'a')}};
  std::string js = base::DumpJSON(ToJson(inc));
  EXPECT_EQ(js, R"({"kind":"incremental","parent":{"id":"u-1","sha256":")" + std::string(64, 'a') + "\"}}");
  EXPECT_EQ(*LineageFromJson(*base::ParseJSON(js)), inc);
  // A key in other letter case is accepted, and the unknown "tool" is ignored.
  EXPECT_EQ(*LineageFromJson(*base::ParseJSON(R"({"Kind":"full","tool":"x"})")), full);
  // A parent that is not an object fails the whole lineage instead of being read as absent.
  EXPECT_FALSE(LineageFromJson(*base::ParseJSON(R"({"parent":"nope"})")));
}

}  // namespace
}  // namespace plyx
