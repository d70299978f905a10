#include "platform/standin/standin.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/testhost/testhost.h"

namespace standin {
namespace {

uint32_t Code(const base::Error& e) { return base::WindowsCode(e); }

TEST(Standin, PathsIgnoreCaseAndKeepCreatedCase) {
  testhost::TempHost h;
  h.Write("drives/c/ProgramData/x", "hello");
  auto& f = h.host().files();
  auto text = win::ReadWholeFile(f, "C:\\PROGRAMDATA\\x");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello");
  EXPECT_TRUE(win::ReadWholeFile(f, "c:/programdata/X"));
  // A new file inside keeps the folder's case and its own.
  ASSERT_TRUE(win::WriteWholeFile(f, "c:\\PROGRAMDATA\\NewFile.TXT", "x"));
  EXPECT_TRUE(h.Exists("drives/c/ProgramData/NewFile.TXT"));
  auto list = f.ListDirectory("C:\\programdata");
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (auto& i : *list) names.push_back(i.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"NewFile.TXT", "x"}));
}

TEST(Standin, WindowsErrorNumbers) {
  testhost::TempHost h;
  auto& f = h.host().files();
  struct Case {
    const char* path;
    uint32_t code;
  } cases[] = {
      {"C:\\ProgramData\\missing.txt", win::ERROR_FILE_NOT_FOUND},
      {"C:\\NoSuchFolder\\missing.txt", win::ERROR_PATH_NOT_FOUND},
      {"Q:\\x", win::ERROR_PATH_NOT_FOUND},
      {"\\\\server\\share\\x", win::ERROR_BAD_NETPATH},
  };
  for (const auto& c : cases) {
    auto r = f.CreateFile(c.path, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING, 0);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(Code(r.error()), c.code) << c.path << ": " << r.error();
  }
  auto r = f.CreateFile("C:\\ProgramData\\missing.txt", win::GENERIC_READ, 0, win::OPEN_EXISTING, 0);
  EXPECT_EQ(r.error().Text(), "open C:\\ProgramData\\missing.txt: The system cannot find the file specified.");

  EXPECT_EQ(Code(f.CreateDirectory("C:\\ProgramData").error()), win::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Code(f.CreateDirectory("C:\\a\\b").error()), win::ERROR_PATH_NOT_FOUND);
  // A folder opens only with backup semantics, and never for writing.
  EXPECT_EQ(Code(f.CreateFile("C:\\Windows", win::GENERIC_READ, 0, win::OPEN_EXISTING, 0).error()),
            win::ERROR_ACCESS_DENIED);
  auto dir = f.CreateFile("C:\\Windows", win::GENERIC_READ, 0, win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(f.CloseHandle(*dir));
  EXPECT_EQ(Code(f.CloseHandle(*dir).error()), win::ERROR_INVALID_HANDLE);

  ASSERT_TRUE(win::WriteWholeFile(f, "C:\\a.txt", "1"));
  EXPECT_EQ(Code(f.CreateFile("C:\\a.txt", win::GENERIC_WRITE, 0, win::CREATE_NEW, 0).error()), win::ERROR_FILE_EXISTS);
  ASSERT_TRUE(win::WriteWholeFile(f, "C:\\b.txt", "2"));
  EXPECT_EQ(Code(f.MoveFile("C:\\a.txt", "C:\\b.txt", 0).error()), win::ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(f.MoveFile("C:\\a.txt", "C:\\B.TXT", win::MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(*win::ReadWholeFile(f, "C:\\b.txt"), "1");
  EXPECT_EQ(Code(f.DeleteFile("C:\\Windows").error()), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Code(f.RemoveDirectory("C:\\Windows").error()), win::ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(Code(f.DeleteFile("C:\\a.txt").error()), win::ERROR_FILE_NOT_FOUND);
}

TEST(Standin, PositionedIOAndSize) {
  testhost::TempHost h;
  auto& f = h.host().files();
  auto hd = f.CreateFile("D:\\img.bin", win::GENERIC_READ | win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, 0);
  ASSERT_TRUE(hd);
  win::FileHandle fh(&f, *hd);
  std::string a = "abcdef";
  ASSERT_EQ(*f.WriteAt(*hd, std::as_bytes(std::span(a)), 10), 6u);
  EXPECT_EQ(*f.GetFileSize(*hd), 16u);
  std::string buf(8, '?');
  EXPECT_EQ(*f.ReadAt(*hd, std::as_writable_bytes(std::span(buf)), 12), 4u);  // short at the end
  EXPECT_EQ(buf.substr(0, 4), "cdef");
  EXPECT_EQ(*f.ReadAt(*hd, std::as_writable_bytes(std::span(buf)), 100), 0u);
  ASSERT_TRUE(f.SetEndOfFile(*hd, 4));
  EXPECT_EQ(*f.GetFileSize(*hd), 4u);
  size_t before = h.host().handles().Count();
  fh.Reset();
  EXPECT_EQ(h.host().handles().Count(), before - 1);
}

TEST(Standin, LinksAreSeenNotFollowed) {
  testhost::TempHost h;
  auto& f = h.host().files();
  ASSERT_TRUE(f.CreateSymbolicLink("C:\\ProgramData\\link", "C:\\Windows", win::SYMBOLIC_LINK_FLAG_DIRECTORY));
  auto info = f.GetFileInfo("C:\\ProgramData\\link");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsReparsePoint());
  EXPECT_TRUE(info->IsDirectory());
  EXPECT_EQ(info->reparse_tag, win::IO_REPARSE_TAG_SYMLINK);
  EXPECT_EQ(*f.ReadLink("C:\\ProgramData\\link"), "C:\\Windows");
  EXPECT_EQ(Code(f.ReadLink("C:\\Windows").error()), win::ERROR_NOT_A_REPARSE_POINT);
  ASSERT_TRUE(f.RemoveDirectory("C:\\ProgramData\\link"));  // the link goes, the target stays
  EXPECT_TRUE(h.Exists("drives/c/Windows/System32"));
}

TEST(Standin, EnvironmentExecutableAndPaths) {
  testhost::TempHost h({{"environment", {{"ProgramData", "E:\\Data"}}}, {"computerName", "PC-7"}});
  auto& s = h.host().system();
  EXPECT_EQ(s.Getenv("programdata"), "E:\\Data");
  EXPECT_EQ(s.Getenv("SystemRoot"), "C:\\Windows");
  EXPECT_EQ(s.Getenv("COMPUTERNAME"), "PC-7");
  EXPECT_EQ(s.Getenv("NO_SUCH_VARIABLE"), std::nullopt);
  auto exe = s.ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->substr(0, 3), "Z:\\");
  EXPECT_TRUE(h.host().files().GetFileInfo(*exe));  // the running program, through Z:
  EXPECT_EQ(*h.host().files().GetFullPathName("C:\\a\\..\\b\\.\\c"), "C:\\b\\c");
  EXPECT_EQ(*h.host().files().GetFullPathName("x\\y"), "C:\\x\\y");
  EXPECT_EQ(h.host().Unmap(h.folder() + "/drives/d/img"), "D:\\img");
}

TEST(Standin, BadHostDescriptionsAreClearErrors) {
  std::string dir = testhost::MakeTempDir();
  auto missing = Host::Load(dir);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find(dir + "/host.json"), std::string::npos) << missing.error();
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{not json", "invalid JSON"},
      {"[1]", "not a JSON object"},
      {R"({"elevated":"yes"})", "\"elevated\" must be true or false"},
      {R"({"environment":{"A":1}})", "environment value A must be a text"},
      {R"({"drives":{"CC":"x"}})", "drive \"CC\" must be a letter"},
  };
  for (const auto& c : cases) {
    testhost::TempHost tmp;  // only for its writer
    std::filesystem::path p = dir + "/host.json";
    FILE* fp = fopen(p.c_str(), "w");
    fputs(c.text, fp);
    fclose(fp);
    auto r = Host::Load(dir);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error();
    EXPECT_NE(r.error().Text().find("host.json"), std::string::npos) << r.error();
  }
  testhost::RemoveAll(dir);
}

TEST(Standin, EmptyHostReachesLinuxPaths) {
  auto h = Host::Empty();
  auto info = h->files().GetFileInfo("/proc/self");
  EXPECT_TRUE(info);
  EXPECT_FALSE(h->elevated());
  EXPECT_EQ(base::WindowsCode(h->files().GetFileInfo("C:\\Windows").error()), win::ERROR_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace standin
