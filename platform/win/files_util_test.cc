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

TEST(RemoveTree, EverythingBelowGoesButNotWhatALinkPointsTo) {
  testhost::TempHost h;
  Files& f = h.host().files();
  h.Write("drives/c/tree/a.txt", "a");
  h.Write("drives/c/tree/sub/deeper/b.txt", "b");
  h.Write("drives/c/elsewhere/keep.txt", "keep");
  ASSERT_TRUE(f.CreateSymbolicLink("C:\\tree\\link", "C:\\elsewhere", SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(RemoveTree(f, "C:\\TREE"));
  EXPECT_FALSE(h.Exists("drives/c/tree"));
  EXPECT_TRUE(h.Exists("drives/c/elsewhere/keep.txt"));
  EXPECT_TRUE(RemoveTree(f, "C:\\tree")) << "a missing folder is no error";
  h.Write("drives/c/file.txt", "x");
  EXPECT_TRUE(RemoveTree(f, "C:\\file.txt"));
  EXPECT_FALSE(h.Exists("drives/c/file.txt"));
}

}  // namespace
}  // namespace win
