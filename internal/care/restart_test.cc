#include "internal/care/restart.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/testhost/testhost.h"

namespace care {
namespace {

// What the stand-in's Windows tools were told (bcdedit's next start, shutdown's restart).
base::Json tools(const testhost::TempHost& h) {
  auto j = base::ParseJSON(h.Read("windows-tools.json"));
  return j ? *j : base::Json::object();
}

base::Json pc(base::Json bootEntries = nullptr) {
  base::Json j = {{"elevated", true}};
  if (!bootEntries.is_null()) j["firmwareBootEntries"] = std::move(bootEntries);
  return j;
}

TEST(Restart, PlainRestartIn15Seconds) {
  testhost::TempHost h(pc());
  ASSERT_TRUE(restartComputer("", h.host()));
  base::Json t = tools(h);
  ASSERT_TRUE(t.contains("restart")) << t.dump();
  EXPECT_EQ(t["restart"]["delay"], 15);
  EXPECT_EQ(t["restart"]["reason"], "p:4:1");
  EXPECT_EQ(t["restart"]["comment"], "ferrowick: restart requested from the portal");
  EXPECT_FALSE(t.contains("bootSequence"));
  // A restart already scheduled: the tool's failure is the result.
  auto again = restartComputer("", h.host());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "exit status 1190");
}

TEST(Restart, RestoreStartsFromTheNetworkOnce) {
  testhost::TempHost h(pc());
  ASSERT_TRUE(restartComputer("restore", h.host()));
  base::Json t = tools(h);
  // The IPv4 network entry of the default firmware list.
  EXPECT_EQ(t["bootSequence"], "{6b1f2c3b-0a4e-11ef-9c2d-806e6f6e6963}");
  EXPECT_TRUE(t.contains("restart"));
}

TEST(Restart, WithoutANetworkEntryItStillRestarts) {
  testhost::TempHost h(pc(base::Json::array({{{"identifier", "{bootmgr}"}, {"description", "Windows Boot Manager"}}})));
  auto st = restartComputer("restore", h.host());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "restarting, but not from the network: this PC has no network boot entry (turn on network boot in its "
            "firmware)");
  base::Json t = tools(h);
  EXPECT_TRUE(t.contains("restart"));
  EXPECT_FALSE(t.contains("bootSequence"));
}

TEST(Restart, NetworkBootErrors) {
  // Not elevated: bcdedit cannot open the store, and nothing is changed.
  testhost::TempHost h(base::Json{{"elevated", false}});
  auto st = bootNextNetwork(base::Background(), h.host());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "reading the firmware's boot entries: exit status 1");
  EXPECT_FALSE(tools(h).contains("bootSequence"));
}

}  // namespace
}  // namespace care
