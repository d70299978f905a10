// The round trips the tool promises: capture a raw disk image, verify it, restore it byte for
// byte; an incremental on top verifies with its parent and the chain restores to the changed
// disk; damaged, truncated and foreign files fail verification with a clear message.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include "testing/testhost/testhost.h"
#include "tools/plyx/commands.h"
#include "tools/plyx/image.h"

namespace plyxtool {
namespace {

constexpr int64_t MiB = 1048576;

std::string diskBytes() {
  std::mt19937_64 r(9);
  std::string d;
  for (int i = 0; i < 12; i++) {
    std::string piece(MiB, '\0');
    switch (i % 4) {
      case 0:
        break;  // zeros
      case 1:
        for (auto& c : piece) c = char(r());
        break;
      case 2:
        for (size_t k = 0; k < MiB; k++) piece[k] = "abcdefgh\n"[(k + i) % 9];
        break;
      case 3:
        for (size_t k = 0; k < MiB / 3; k++) piece[k] = char(r());
        break;
    }
    d += piece;
  }
  d += std::string(777, 'x');  // a disk that does not end on a mebibyte
  return d;
}

class ToolTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) { return h.Path(name); }
  int run(int (*cmd)(win::Files&, const std::vector<std::string>&), std::vector<std::string> args) {
    return cmd(h.host().files(), args);
  }
  testhost::TempHost h;
};

TEST_F(ToolTest, CaptureVerifyRestoreChain) {
  std::string disk = diskBytes();
  h.Write("raw.img", disk);
  ASSERT_EQ(run(CaptureRaw, {"--from", path("raw.img"), path("full.plyx")}), 0);
  EXPECT_FALSE(h.Exists("full.plyx.partial"));
  EXPECT_EQ(run(Verify, {path("full.plyx")}), 0);
  EXPECT_EQ(run(Inspect, {path("full.plyx")}), 0);
  ASSERT_EQ(run(Restore, {"--to", path("out.img"), path("full.plyx")}), 0);
  EXPECT_TRUE(h.Read("out.img") == disk);

  // Change a few bytes in two pieces and zero a third.
  std::string changed = disk;
  changed[5 * MiB + 3] ^= 1;
  changed[10 * MiB + 100] = 'Z';
  std::fill(changed.begin() + 2 * MiB, changed.begin() + 3 * MiB, '\0');
  h.Write("raw.img", changed);
  ASSERT_EQ(run(CaptureRaw, {"--from", path("raw.img"), path("inc.plyx"), "--prev", path("full.plyx")}), 0);
  std::string inc = h.Read("inc.plyx");
  EXPECT_NE(inc.find("\"kind\": \"incremental\""), std::string::npos);
  EXPECT_EQ(run(Verify, {path("inc.plyx"), path("full.plyx")}), 0);
  ASSERT_EQ(run(Restore, {"--to", path("out2.img"), path("inc.plyx"), path("full.plyx")}), 0);
  EXPECT_TRUE(h.Read("out2.img") == changed);
  // Data records only for the two changed pieces and the newly zero one.
  auto scanned = ScanHeaders(h.host().files(), path("inc.plyx"));
  ASSERT_TRUE(scanned);
  std::set<int64_t> offs;
  for (const DataRecord& d : scanned->records) offs.insert(d.diskOff);
  EXPECT_EQ(offs, (std::set<int64_t>{2 * MiB, 5 * MiB, 10 * MiB}));
  EXPECT_EQ(scanned->manifest.size(), 13u);

  // The wrong parent breaks the chain.
  h.Write("raw.img", disk);
  ASSERT_EQ(run(CaptureRaw, {"--from", path("raw.img"), path("other.plyx")}), 0);
  EXPECT_EQ(run(Verify, {path("inc.plyx"), path("other.plyx")}), 1);
  EXPECT_EQ(run(Restore, {"--to", path("out3.img"), path("inc.plyx"), path("other.plyx")}), 1);
}

TEST_F(ToolTest, DamagedTruncatedAndForeignFiles) {
  h.Write("raw.img", diskBytes());
  ASSERT_EQ(run(CaptureRaw, {"--from", path("raw.img"), path("full.plyx")}), 0);
  std::string img = h.Read("full.plyx");

  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"flipped", [&] {
         std::string d = img;
         d[d.size() / 2] ^= 0x40;  // inside some record
         return d;
       }()},
      {"digest", [&] {
         std::string d = img;
         d.back() ^= 1;
         return d;
       }()},
      {"truncated", img.substr(0, img.size() / 3)},
      {"short", img.substr(0, 40)},
      {"foreign", std::string(100000, 'A')},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    h.Write(c.name, c.content);
    EXPECT_EQ(run(Verify, {path(c.name)}), 1) << c.name;
  }
  EXPECT_EQ(run(Verify, {path("missing.plyx")}), 1);
  EXPECT_EQ(run(Inspect, {path("truncated")}), 1);
  EXPECT_EQ(run(Restore, {"--to", path("o.img"), path("foreign")}), 1);
  EXPECT_EQ(run(CaptureRaw, {"--from", path("missing.img"), path("x.plyx")}), 1);
  EXPECT_FALSE(h.Exists("x.plyx.partial"));
}

}  // namespace
}  // namespace plyxtool
