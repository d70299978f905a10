/*
 * Checks name cleaning on its own, then Extract on real zips in a temporary host folder. The zips
 * are written with libzip on the Linux path and unpacked through the host's win::Files under the
 * matching C: path, so both sides name the same file. The Extract tests look at the error text,
 * the `written` count and what is left on disk, because a failed run keeps the files it had
 * finished.
 */
#include "internal/inventory/archive.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "testing/testhost/testhost.h"

namespace inventory {
namespace {

TEST(CleanName, AcceptsAndRefuses) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"drivers\\x.inf", "drivers/x.inf"},
      {"a/../b.inf", "b.inf"},
      {"a//b/./c.sys", "a/b/c.sys"},
      {"a/b/../../c", "c"},
      {"x/", "x"},
      {"../x", nullptr},
      {"..", nullptr},
      {"a/../../x", nullptr},
      {"..\\x", nullptr},
      {"/x", nullptr},
      {"\\x", nullptr},
      {"C:x", nullptr},
      {"C:\\x", nullptr},
      {"x:stream", nullptr},
      {"", nullptr},
      {".", nullptr},
      {"a/..", nullptr},
  };
  for (const auto& c : cases) {
    auto r = cleanName(c.in);
    if (c.out == nullptr) {
      // value_or shows what a wrongly accepted name turned into.
      EXPECT_FALSE(r) << c.in << " -> " << r.value_or("");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

// A zip made with libzip on the host folder's Linux path: entries of the given names and contents
// (a name ending in "/" is a folder).
void makeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    if (name.ends_with("/")) {
      ASSERT_GE(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    // The final 1 passed to zip_source_buffer has libzip free the copy, so it must come from
    // malloc. The spare byte keeps an empty entry from asking for zero bytes.
    auto* copy = static_cast<char*>(malloc(data.size() + 1));
    memcpy(copy, data.data(), data.size());
    zip_source_t* s = zip_source_buffer(z, copy, data.size(), 1);
    ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8), 0);
  }
  // libzip reads the buffers only now, so they have to last until the close.
  ASSERT_EQ(zip_close(z), 0);
}

TEST(Extract, LimitCountsDeclaredSizes) {
  testhost::TempHost h;
  h.Write("drives/c/pkg.zip", "");
  // The three files add up to 40 + 40 + 21 = 101 bytes, one over the first limit; the folder adds
  // nothing.
  makeZip(h.Path("drives/c/pkg.zip"),
          {{"sub/", ""}, {"sub\\a.inf", std::string(40, 'a')}, {"b.sys", std::string(40, 'b')}, {"c.cat", std::string(21, 'c')}});
  int written = -1;
  auto st = Extract("C:\\pkg.zip", "C:\\out", 100, h.host().files(), written);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the package unpacks to more than 100 bytes");
  // The total stood at 80 after two files, and the third was refused before it was created.
  EXPECT_EQ(written, 2);
  EXPECT_EQ(h.Read("drives/c/out/sub/a.inf"), std::string(40, 'a'));
  EXPECT_EQ(h.Read("drives/c/out/b.sys"), std::string(40, 'b'));
  EXPECT_FALSE(h.Exists("drives/c/out/c.cat"));

  // A total equal to the limit is accepted.
  ASSERT_TRUE(Extract("C:\\pkg.zip", "C:\\out2", 101, h.host().files(), written));
  EXPECT_EQ(written, 3);
  EXPECT_EQ(h.Read("drives/c/out2/c.cat"), std::string(21, 'c'));
}

TEST(Extract, RefusesUnsafeNames) {
  testhost::TempHost h;
  for (const char* bad : {"../evil.dll", "C:evil.dll", "x.inf:stream"}) {
    h.Write("drives/c/pkg.zip", "");
    // The good entry comes first, which is why each run ends with one file written.
    makeZip(h.Path("drives/c/pkg.zip"), {{"ok.inf", "fine"}, {bad, "evil"}});
    int written = -1;
    auto st = Extract("C:\\pkg.zip", "C:\\out\\pkg", 1 << 20, h.host().files(), written);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), "unsafe file name " + base::Quote(bad) + " in the package");
    EXPECT_EQ(written, 1);
  }
  // With C:\out\pkg as the destination, "../evil.dll" would have landed here.
  EXPECT_FALSE(h.Exists("drives/c/out/evil.dll"));
  int written = 0;
  auto st = Extract("C:\\missing.zip", "C:\\out", 100, h.host().files(), written);
  EXPECT_FALSE(st);
  EXPECT_EQ(written, 0);
}

TEST(Extract, ContentLongerThanDeclaredIsDamage) {
  testhost::TempHost h;
  h.Write("drives/c/pkg.zip", "");
  std::string path = h.Path("drives/c/pkg.zip");
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  static const char kData[] = "0123456789";
  zip_int64_t i = zip_file_add(z, "a.sys", zip_source_buffer(z, kData, 10, 0), 0);
  ASSERT_GE(i, 0);
  // Stored without compression, so the ten content bytes and their compressed size stay as they
  // are when the declared size is altered.
  ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0), 0);
  ASSERT_EQ(zip_close(z), 0);
  // Declare 5 bytes in the local header and in the central directory; 10 follow.
  std::string bytes = h.Read("drives/c/pkg.zip");
  ASSERT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04"));
  // The uncompressed size starts at byte 22 of a local header and byte 24 of a directory header,
  // lowest byte first, so one byte turns 10 into 5.
  bytes[22] = 5;
  size_t cd = bytes.find(std::string("PK\x01\x02"));
  ASSERT_NE(cd, std::string::npos);
  bytes[cd + 24] = 5;
  h.Write("drives/c/pkg.zip", bytes);
  int written = -1;
  auto st = Extract("C:\\pkg.zip", "C:\\out", 100, h.host().files(), written);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Zip archive inconsistent") << st.error();
  EXPECT_EQ(written, 0);
  // The file may exist, since it is created before the first read, but must not hold the whole
  // content.
  EXPECT_NE(h.Read("drives/c/out/a.sys"), "0123456789");
}

}  // namespace
}  // namespace inventory
