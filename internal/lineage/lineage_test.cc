#include "internal/lineage/lineage.h"

#include <gtest/gtest.h>

#include "testing/testhost/testhost.h"

namespace lineage {
namespace {

constexpr char kDir[] = "C:\\ProgramData\\Quillmoor";
constexpr char kRel[] = "drives/c/ProgramData/Quillmoor/";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win::CreateDirectories(h.host().files(), kDir));
    store = Store{.Dir = kDir, .Files = &h.host().files()};
  }
  std::vector<std::byte> digest(size_t n, uint8_t v = 0xab) { return std::vector<std::byte>(n, std::byte{v}); }
  plyx::Manifest sample() {
    plyx::Piece a{.Off = 0, .Len = 4096};
    a.Hash[0] = std::byte{7};
    plyx::Piece z{.Off = 4096, .Len = 1 << 20, .Zero = true};
    return {a, z};
  }
  testhost::TempHost h;
  Store store;
};

TEST_F(StoreTest, SaveThenLoad) {
  ASSERT_TRUE(store.Save("up-1", digest(32), sample()));
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(h.Read(std::string(kRel) + "last-backup.json"),
            R"({"uploadId":"up-1","sha256":")" + hex + R"(","Manifest":null})");
  auto l = store.Load();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->UploadID, "up-1");
  EXPECT_EQ(l->SHA256, hex);
  EXPECT_EQ(l->Manifest, sample());
}

TEST_F(StoreTest, EmptyManifestIsEightBytes) {
  ASSERT_TRUE(store.Save("up-2", digest(32), {}));
  EXPECT_EQ(h.Read(std::string(kRel) + "last-backup.manifest"), "PLYXMAN1");
  auto l = store.Load();
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->Manifest.empty());
}

TEST_F(StoreTest, IncompleteRecordLeavesTheOldOne) {
  ASSERT_TRUE(store.Save("up-1", digest(32), sample()));
  for (auto [id, n] : {std::pair<const char*, size_t>{"", 32}, {"up-9", 31}}) {
    auto st = store.Save(id, digest(n), {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "lineage: incomplete image record");
  }
  auto l = store.Load();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->UploadID, "up-1");
  EXPECT_EQ(l->Manifest, sample());
}

TEST_F(StoreTest, DamagedStoresLoadAsNothing) {
  std::string rel = kRel;
  struct Case {
    const char* name;
    std::string json;
    bool manifest;
  } cases[] = {
      {"short digest", R"({"uploadId":"u","sha256":")" + std::string(63, 'a') + R"("})", true},
      {"missing manifest", R"({"uploadId":"u","sha256":")" + std::string(64, 'a') + R"("})", false},
      {"empty identity", R"({"uploadId":"","sha256":")" + std::string(64, 'a') + R"("})", true},
      {"not JSON", "{", true},
  };
  for (const Case& c : cases) {
    store.Forget();
    h.Write(rel + "last-backup.json", c.json);
    if (c.manifest) h.Write(rel + "last-backup.manifest", "PLYXMAN1");
    EXPECT_FALSE(store.Load()) << c.name;
  }
  // The same record with its manifest and keys in other letter case does load.
  h.Write(rel + "last-backup.json", R"({"UPLOADID":"u","Sha256":")" + std::string(64, 'a') + R"(","Manifest":[1]})");
  h.Write(rel + "last-backup.manifest", "PLYXMAN1");
  EXPECT_TRUE(store.Load());
}

TEST_F(StoreTest, ForgetEmptiesTheStore) {
  ASSERT_TRUE(store.Save("up-1", digest(32), sample()));
  store.Forget();
  EXPECT_FALSE(store.Load());
  EXPECT_FALSE(h.Exists(std::string(kRel) + "last-backup.json"));
  EXPECT_FALSE(h.Exists(std::string(kRel) + "last-backup.manifest"));
}

TEST(Decide, PortalHasTheLastWord) {
  Last last{.UploadID = "p1", .SHA256 = std::string(64, 'c'), .Manifest = {{.Off = 0, .Len = 10}}};
  uploadapi::CreateResponse yes{.Incremental = true, .Parent = "p1"};
  uploadapi::CreateResponse other{.Incremental = true, .Parent = "p0"};
  uploadapi::CreateResponse no{.Incremental = false, .Parent = "p1"};

  Plan inc = Decide(yes, last);
  EXPECT_EQ(inc.Lineage.Kind, "incremental");
  ASSERT_TRUE(inc.Lineage.Parent);
  EXPECT_EQ(*inc.Lineage.Parent, (plyx::Parent{.ID = "p1", .SHA256 = last.SHA256}));
  EXPECT_EQ(inc.Prev, last.Manifest);

  Plan full{.Lineage = {.Kind = "full"}};
  EXPECT_EQ(Decide(other, last), full);
  EXPECT_EQ(Decide(no, last), full);
  EXPECT_EQ(Decide(yes, std::nullopt), full);

  EXPECT_EQ(Request(last, false).Parent, "p1");
  EXPECT_EQ(Request(last, false).ParentSHA256, last.SHA256);
  EXPECT_TRUE(Request(last, true).Parent.empty());
  EXPECT_TRUE(Request(std::nullopt, false).ParentSHA256.empty());
}

}  // namespace
}  // namespace lineage
