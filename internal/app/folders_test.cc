#include "internal/app/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/win/registry.h"
#include "testing/testhost/testhost.h"

namespace app {
namespace {

TEST(Folders, NamesAndFallbacks) {
  testhost::TempHost h(base::Json{{"environment", {{"ProgramData", ""}, {"ProgramFiles", ""}, {"TMP", "D:\\tmp"}}}});
  EXPECT_EQ(dataDir(h.host()), "C:\\ProgramData\\ferrowick");
  EXPECT_EQ(installedExe(h.host()), "C:\\Program Files\\ferrowick\\Quillmoor.exe");
  EXPECT_EQ(installLogPath(h.host()), "D:\\tmp\\Quillmoor-install.log");

  testhost::TempHost o(base::Json{{"environment", {{"ProgramData", "E:\\Data"}, {"ProgramFiles", "E:\\Apps"}}}});
  EXPECT_EQ(installDir(o.host()), "E:\\Apps\\ferrowick");
  EXPECT_EQ(statePath(o.host()), "E:\\Data\\ferrowick\\state.json");
  EXPECT_EQ(updateDir(o.host()), "E:\\Data\\ferrowick\\updates");
  EXPECT_EQ(logsDir(o.host()), "E:\\Data\\ferrowick\\logs");
  EXPECT_EQ(workDir(o.host()), "E:\\Data\\ferrowick\\work");
  EXPECT_EQ(restoreUSBDir(o.host()), "E:\\Data\\ferrowick\\restore-usb");
}

TEST(Folders, SamePath) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"C:\\Program Files\\ferrowick\\Quillmoor.exe", "c:\\program files\\FERROWICK\\.\\quillmoor.exe", true},
      {"C:\\a\\b\\..\\c", "C:/a/c", true},
      {"C:\\a\\\\c\\", "C:\\a\\c", true},
      {"C:\\a", "D:\\a", false},
      {"C:\\a\\b", "C:\\a\\bb", false},
      {"\\\\srv\\share\\x\\..\\y", "\\\\SRV\\share\\y", true},
      {"a\\..\\..\\b", "..\\b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(samePath(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(Folders, InstalledOldCopiesAndTray) {
  testhost::TempHost h;
  EXPECT_FALSE(isInstalled(h.host()));
  h.Write("drives/c/Program Files/ferrowick/Quillmoor.exe", "exe");
  h.Write("drives/c/Program Files/ferrowick/Quillmoor.exe.old-1767160000000000000", "old");
  h.Write("drives/c/Program Files/ferrowick/Quillmoor.exe.old-1767160000000000001", "old");
  h.Write("drives/c/Program Files/ferrowick/notes.txt", "keep");
  EXPECT_TRUE(isInstalled(h.host()));
  removeOldCopies(h.host());
  EXPECT_TRUE(h.Exists("drives/c/Program Files/ferrowick/Quillmoor.exe"));
  EXPECT_TRUE(h.Exists("drives/c/Program Files/ferrowick/notes.txt"));
  EXPECT_FALSE(h.Exists("drives/c/Program Files/ferrowick/Quillmoor.exe.old-1767160000000000000"));
  EXPECT_FALSE(h.Exists("drives/c/Program Files/ferrowick/Quillmoor.exe.old-1767160000000000001"));

  EXPECT_FALSE(trayRegistered(h.host()));
  win::Registry& reg = h.host().registry();
  auto k = reg.CreateKey(win::HKEY_LOCAL_MACHINE, kRunKey, win::KEY_ALL_ACCESS);
  ASSERT_TRUE(k);
  win::KeyHandle key(&reg, *k);
  ASSERT_TRUE(win::SetStringValue(reg, key.get(), kTrayValue, "\"C:\\Program Files\\ferrowick\\Quillmoor.exe\" tray"));
  EXPECT_TRUE(trayRegistered(h.host()));
}

TEST(Folders, SecureDataDir) {
  testhost::TempHost h;
  ASSERT_TRUE(secureDataDir(h.host()));
  struct stat st;
  ASSERT_EQ(::stat(h.Path("drives/c/ProgramData/ferrowick/logs").c_str(), &st), 0);
  ASSERT_EQ(::stat(h.Path("drives/c/ProgramData/ferrowick").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace app
