/*
 * Runs flushRegistry and regFlush against the registry of a temporary host and checks what they
 * log and return. The host's hives come from a JSON tree of keys and values built before the host
 * is created, so what must be absent afterwards is deleted through the registry itself.
 */
#include "internal/app/regflush.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/testhost/testhost.h"

namespace app {
namespace {

base::Json key() { return {{"keys", base::Json::object()}, {"values", base::Json::object()}}; }

TEST(FlushRegistry, CountsHivesAndLogsMissingOnes) {
  // SAM is present, SECURITY (removed here) and BCD00000000 are not; two user hives.
  base::Json users = key();
  users["keys"]["S-1-5-18"] = key();
  users["keys"]["S-1-5-21-1-2-3-1001"] = key();
  base::Json hklm = key();
  hklm["keys"]["SAM"] = key();
  base::Json extra = base::Json::object();
  extra["registry"]["HKEY_LOCAL_MACHINE"] = hklm;
  extra["registry"]["HKEY_USERS"] = users;
  testhost::TempHost h(extra);
  // The result is ignored because the test needs just the key's absence, whether or not there was
  // one to delete.
  base::Ignore(h.host().registry().DeleteTree(win::HKEY_LOCAL_MACHINE, "SECURITY"));
  std::vector<std::string> lines;
  flushRegistry([&](const std::string& s) { lines.push_back(s); }, h.host().registry());
  // One line for SECURITY and one for the total: the absent BCD00000000 adds no line of its own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("flushing the registry (HKLM\\SECURITY): ")) << lines[0];
  // SYSTEM, SOFTWARE, SAM and every user hive (ours and any the host starts with).
  auto& reg = h.host().registry();
  auto users_key = reg.OpenKey(win::HKEY_USERS, "", win::KEY_ENUMERATE_SUB_KEYS);
  ASSERT_TRUE(users_key);
  auto names = reg.EnumKeys(*users_key);
  ASSERT_TRUE(names);
  EXPECT_GE(names->size(), 2u);
  // With just the two seeded users this is 3 + 2 = 5.
  EXPECT_EQ(lines[1], fmt::format("registry written to disk ({} hives)", 3 + names->size()));
}

TEST(RegFlush, MissingKeyIsAnError) {
  testhost::TempHost h;
  auto st = regFlush(h.host().registry(), win::HKEY_LOCAL_MACHINE, "NO\\SUCH\\KEY");
  ASSERT_FALSE(st);
  EXPECT_EQ(base::WindowsCode(st.error()), win::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(regFlush(h.host().registry(), win::HKEY_LOCAL_MACHINE, "SOFTWARE"));
}

}  // namespace
}  // namespace app
