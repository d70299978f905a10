#include "internal/inventory/archive.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <random>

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
    auto* copy = static_cast<char*>(malloc(data.size() + 1));
    memcpy(copy, data.data(), data.size());
    zip_source_t* s = zip_source_buffer(z, copy, data.size(), 1);
    ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

TEST(Extract, LimitCountsDeclaredSizes) {
  testhost::TempHost h;
  h.Write("drives/c/pkg.zip", "");
  makeZip(h.Path("drives/c/pkg.zip"),
          {{"sub/", ""}, {"sub\\a.inf", std::string(40, 'a')}, {"b.sys", std::string(40, 'b')}, {"c.cat", std::string(21, 'c')}});
  int written = -1;
  auto st = Extract("C:\\pkg.zip", "C:\\out", 100, h.host().files(), written);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the package unpacks to more than 100 bytes");
  EXPECT_EQ(written, 2);
  EXPECT_EQ(h.Read("drives/c/out/sub/a.inf"), std::string(40, 'a'));
  EXPECT_EQ(h.Read("drives/c/out/b.sys"), std::string(40, 'b'));
  EXPECT_FALSE(h.Exists("drives/c/out/c.cat"));

  ASSERT_TRUE(Extract("C:\\pkg.zip", "C:\\out2", 101, h.host().files(), written));
  EXPECT_EQ(written, 3);
  EXPECT_EQ(h.Read("drives/c/out2/c.cat"), std::string(21, 'c'));
}

TEST(Extract, RefusesUnsafeNames) {
  testhost::TempHost h;
  for (const char* bad : {"../evil.dll", "C:evil.dll", "x.inf:stream"}) {
    h.Write("drives/c/pkg.zip", "");
    makeZip(h.Path("drives/c/pkg.zip"), {{"ok.inf", "fine"}, {bad, "evil"}});
    int written = -1;
    auto st = Extract("C:\\pkg.zip", "C:\\out\\pkg", 1 << 20, h.host().files(), written);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), "unsafe file name " + base::Quote(bad) + " in the package");
    EXPECT_EQ(written, 1);
  }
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
  ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0), 0);
  ASSERT_EQ(zip_close(z), 0);
  // Declare 5 bytes in the local header and in the central directory; 10 follow.
  std::string bytes = h.Read("drives/c/pkg.zip");
  ASSERT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04"));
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
  EXPECT_NE(h.Read("drives/c/out/a.sys"), "0123456789");
}

// Content of mixed compressibility, as a driver store holds: text, repeated blocks, random bytes.
std::string mixed(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    switch (rng() % 3) {
      case 0: s += "[Strings]\r\nDeviceName=\"Quillmoor test device " + std::to_string(rng() % 1000) + "\"\r\n"; break;
      case 1: s.append(4096, static_cast<char>('A' + rng() % 26)); break;
      default:
        for (int i = 0; i < 3000; ++i) s += static_cast<char>(rng());
    }
  }
  s.resize(n);
  return s;
}

std::map<std::string, std::string> readZip(const std::string& path, std::vector<std::string>* order = nullptr) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(z, nullptr) << "zip error " << err;
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    struct tm dos = {};
    dos.tm_year = 80;
    dos.tm_mday = 1;
    dos.tm_isdst = -1;
    EXPECT_EQ(st.mtime, std::mktime(&dos)) << st.name;  // no modification time: 1980-01-01
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr);
    std::string data(st.size, '\0');
    zip_int64_t n = st.size ? zip_fread(f, data.data(), st.size) : 0;
    EXPECT_EQ(n, static_cast<zip_int64_t>(st.size)) << st.name;  // libzip checks the CRC at the end
    char more;
    EXPECT_EQ(zip_fread(f, &more, 1), 0) << st.name;
    zip_fclose(f);
    out[st.name] = data;
    if (order) order->push_back(st.name);
  }
  zip_close(z);
  return out;
}

TEST(ZipWriter, PiecesMakeOneStreamPerEntry) {
  testhost::TempHost h;
  std::map<std::string, std::string> want = {
      {"d/empty.txt", ""},
      {"d/small.inf", "[Version]\r\nSignature=\"$Windows NT$\"\r\n"},
      {"d/sub/exact.bin", mixed(1 << 20, 1)},              // one whole piece
      {"d/sub/large.sys", mixed((3 << 20) + 12345, 2)},    // four pieces, dictionary-primed
      {"d/sub/zeros.dat", std::string((2 << 20) + 1, '\0')},
  };
  for (const auto& [name, data] : want) h.Write("drives/c/src/" + name.substr(2), data);
  for (int threads : {1, 3}) {
    auto z = ZipWriter::Create(h.host().files(), "C:\\out.zip", threads);
    ASSERT_TRUE(z) << z.error();
    ASSERT_TRUE(zipDir(**z, "C:\\src", "d", h.host().files()));
    ASSERT_TRUE((*z)->AddBytes("inventory.json", "{}"));
    ASSERT_TRUE((*z)->Close());
    std::vector<std::string> order;
    auto got = readZip(h.Path("drives/c/out.zip"), &order);
    auto expect = want;
    expect["inventory.json"] = "{}";
    EXPECT_EQ(got.size(), expect.size());
    for (const auto& [name, data] : expect) EXPECT_TRUE(got[name] == data) << name << " threads " << threads;
    EXPECT_EQ(order, (std::vector<std::string>{"d/empty.txt", "d/small.inf", "d/sub/exact.bin", "d/sub/large.sys",
                                               "d/sub/zeros.dat", "inventory.json"}));
  }
}

TEST(ZipWriter, AFileGoneBeforeItsTurnFailsTheClose) {
  testhost::TempHost h;
  h.Write("drives/c/src/a.txt", "aaaa");
  auto z = ZipWriter::Create(h.host().files(), "C:\\out.zip", 2);
  ASSERT_TRUE(z);
  ASSERT_TRUE((*z)->AddFile("C:\\src\\gone.txt", 10, "gone.txt"));
  auto st = (*z)->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(base::WindowsCode(st.error()), win::ERROR_FILE_NOT_FOUND) << st.error();
  EXPECT_FALSE((*z)->AddBytes("late", "x"));

  // A folder with a file that cannot be opened stops the walk there.
  auto z2 = ZipWriter::Create(h.host().files(), "C:\\out2.zip", 1);
  ASSERT_TRUE(z2);
  EXPECT_FALSE(zipDir(**z2, "C:\\no-such-folder", "x", h.host().files()));
}

// Writes fail once the archive passes `limit` bytes.
class FullDisk : public win::ForwardingFiles {
 public:
  FullDisk(win::Files& f, uint64_t limit) : ForwardingFiles(f), limit_(limit) {}
  base::Result<size_t> WriteAt(win::Handle h, std::span<const std::byte> b, uint64_t off) override {
    if (off + b.size() > limit_) return base::Fail(win::Errno(112));  // ERROR_DISK_FULL
    return ForwardingFiles::WriteAt(h, b, off);
  }

 private:
  uint64_t limit_;
};

TEST(ZipWriter, AWriteFailureIsTheCloseError) {
  testhost::TempHost h;
  FullDisk full(h.host().files(), 10000);
  auto z = ZipWriter::Create(full, "C:\\out.zip", 2);
  ASSERT_TRUE(z);
  ASSERT_TRUE((*z)->AddBytes("big.bin", mixed(200000, 3)));
  auto st = (*z)->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(base::WindowsCode(st.error()), 112u) << st.error();
}

}  // namespace
}  // namespace inventory
