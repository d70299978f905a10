// win::Registry on the real Win32 calls, in a key of its own under HKEY_CURRENT_USER.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/win/host.h"
#include "platform/win/registry.h"

namespace win32 {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = "Software\\QuillmoorTest-" + std::to_string(win::Default().system().ProcessId());
    base::Ignore(reg_.DeleteTree(win::HKEY_CURRENT_USER, base_));
  }
  void TearDown() override { base::Ignore(reg_.DeleteTree(win::HKEY_CURRENT_USER, base_)); }
  win::Registry& reg_ = win::Default().registry();
  std::string base_;
};

TEST_F(RegistryTest, ValuesRoundTrip) {
  auto k = reg_.CreateKey(win::HKEY_CURRENT_USER, base_ + "\\Schlüssel 日本\\deeper", win::KEY_ALL_ACCESS);
  ASSERT_TRUE(k) << k.error();
  win::KeyHandle key(&reg_, *k);
  ASSERT_TRUE(win::SetStringValue(reg_, key.get(), "LastDestination", "D:\\Sicherung ü"));
  ASSERT_TRUE(win::SetDWORDValue(reg_, key.get(), "Count", 0xDEADBEEF));
  ASSERT_TRUE(win::SetQWORDValue(reg_, key.get(), "Big", 0x0123456789ABCDEFULL));
  std::vector<std::byte> blob(10000);  // larger than the first query buffer
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = std::byte(i * 7);
  ASSERT_TRUE(reg_.SetValue(key.get(), "Blob", win::REG_BINARY, blob));

  EXPECT_EQ(*win::GetStringValue(reg_, key.get(), "LastDestination"), "D:\\Sicherung ü");
  EXPECT_EQ(*win::GetDWORDValue(reg_, key.get(), "count"), 0xDEADBEEFu);  // names ignore case
  EXPECT_EQ(*win::GetQWORDValue(reg_, key.get(), "Big"), 0x0123456789ABCDEFULL);
  EXPECT_EQ(*win::GetQWORDValue(reg_, key.get(), "Count"), 0xDEADBEEFu);
  auto raw = reg_.QueryValue(key.get(), "Blob");
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->type, win::REG_BINARY);
  EXPECT_EQ(raw->data, blob);
  auto wrong = win::GetDWORDValue(reg_, key.get(), "LastDestination");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(base::WindowsCode(wrong.error()), win::ERROR_INVALID_DATATYPE);

  auto names = reg_.EnumValues(key.get());
  ASSERT_TRUE(names) << names.error();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"Big", "Blob", "Count", "LastDestination"}));
  ASSERT_TRUE(reg_.FlushKey(key.get()));

  ASSERT_TRUE(reg_.DeleteValue(key.get(), "Count"));
  auto gone = reg_.QueryValue(key.get(), "Count");
  ASSERT_FALSE(gone);
  EXPECT_EQ(base::WindowsCode(gone.error()), win::ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, KeysEnumerateAndDeleteAsATree) {
  for (const char* sub : {"\\a", "\\b ü", "\\b ü\\c"}) {
    auto k = reg_.CreateKey(win::HKEY_CURRENT_USER, base_ + sub, win::KEY_WRITE);
    ASSERT_TRUE(k) << k.error();
    win::KeyHandle h(&reg_, *k);
  }
  auto k = reg_.OpenKey(win::HKEY_CURRENT_USER, base_, win::KEY_READ);
  ASSERT_TRUE(k) << k.error();
  {
    win::KeyHandle key(&reg_, *k);
    auto names = reg_.EnumKeys(key.get());
    ASSERT_TRUE(names) << names.error();
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "b ü"}));
    // A key opened for reading refuses writes.
    auto st = win::SetDWORDValue(reg_, key.get(), "x", 1);
    ASSERT_FALSE(st);
    EXPECT_EQ(base::WindowsCode(st.error()), win::ERROR_ACCESS_DENIED);
  }
  ASSERT_TRUE(reg_.DeleteTree(win::HKEY_CURRENT_USER, base_));
  auto missing = reg_.OpenKey(win::HKEY_CURRENT_USER, base_ + "\\b ü\\c", win::KEY_READ);
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::WindowsCode(missing.error()), win::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(reg_.CloseKey(win::HKEY_CURRENT_USER));  // predefined keys are never closed
}

TEST(Registry, WindowsVersionValues) {
  win::Registry& reg = win::Default().registry();
  auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", win::KEY_READ);
  ASSERT_TRUE(k) << k.error();
  win::KeyHandle key(&reg, *k);
  auto build = win::GetStringValue(reg, key.get(), "CurrentBuildNumber");
  ASSERT_TRUE(build) << build.error();
  EXPECT_FALSE(build->empty());
}

}  // namespace
}  // namespace win32
