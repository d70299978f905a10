#include "platform/win/files.h"

#include <gtest/gtest.h>

#include "testing/testhost/testhost.h"

namespace win {
namespace {

TEST(PathText, DirBaseJoin) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  } cases[] = {
      {"C:\\a\\b.txt", "C:\\a", "b.txt"},
      {"C:\\a", "C:\\", "a"},
      {"C:\\a\\", "C:\\", "a"},
      {"C:\\", "C:\\", ""},
      {"dir\\x", "dir", "x"},
      {"x", "", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathDir(c.path), c.dir) << c.path;
    EXPECT_EQ(PathBase(c.path), c.base) << c.path;
  }
  EXPECT_EQ(PathJoin("C:\\", "x"), "C:\\x");
  EXPECT_EQ(PathJoin("C:\\a", "x"), "C:\\a\\x");
}

TEST(FileHelpers, AtomicWriteAndDirectories) {
  testhost::TempHost h;
  Files& f = h.host().files();
  ASSERT_TRUE(CreateDirectories(f, "C:\\ProgramData\\ferrowick\\logs"));
  ASSERT_TRUE(CreateDirectories(f, "C:\\ProgramData\\ferrowick\\logs"));  // exists: fine
  ASSERT_TRUE(WriteFileAtomic(f, "C:\\ProgramData\\ferrowick\\state.json", "{}"));
  ASSERT_TRUE(WriteFileAtomic(f, "C:\\ProgramData\\ferrowick\\state.json", "{\"a\":1}"));
  EXPECT_EQ(*ReadWholeFile(f, "C:\\ProgramData\\ferrowick\\state.json"), "{\"a\":1}");
  EXPECT_FALSE(Exists(f, "C:\\ProgramData\\ferrowick\\state.json.tmp"));
  // A failed write leaves the old file and no ".tmp".
  EXPECT_FALSE(WriteFileAtomic(f, "C:\\ProgramData\\Missing\\state.json", "x"));
  EXPECT_FALSE(Exists(f, "C:\\ProgramData\\Missing"));
  auto e = CreateDirectories(f, "C:\\ProgramData\\ferrowick\\state.json\\x");
  EXPECT_FALSE(e);
}

}  // namespace
}  // namespace win
