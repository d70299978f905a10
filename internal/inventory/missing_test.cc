#include "internal/inventory/missing.h"

#include <gtest/gtest.h>

#include "platform/standin/tools.h"
#include "testing/testhost/testhost.h"

namespace inventory {
namespace {

using uploadapi::MissingDevice;

TEST(FindMissing, ReadsTheQuery) {
  testhost::TempHost h;
  std::string reply;
  uint32_t code = 0;
  std::vector<std::string> names;
  standin::OverrideScript(h.host(), "missing-devices",
                          [&](standin::Host&, const base::Context&, const standin::ScriptRun& run, win::ProcessOutput& o) {
                            names.push_back(run.name);
                            o.out = reply;
                            o.exit_code = code;
                          });
  struct Case {
    std::string out;
    std::vector<MissingDevice> want;
    std::string err;  // whole text, or its start when it ends with "…"
  } cases[] = {
      {"JSON {\"Devices\":[]}\r\n", {}, ""},
      {"noise\r\nJSON {\"devices\":[{\"InstanceID\":\"PCI\\\\VEN_1\",\"Name\":\"\",\"Class\":\"\","
       "\"IDs\":[\"PCI\\\\VEN_1&DEV_2\",\"PCI\\\\VEN_1\",\"PCI\\\\CC_0200\",\"PCI\\\\CC_02\",\"PCI\\\\X\"]},"
       "{\"InstanceID\":\"USB\\\\NOIDS\",\"Name\":\"Bare\",\"IDs\":[]},"
       "{\"InstanceID\":\"\",\"Name\":\"No path\",\"IDs\":[\"A\"]},"
       "{\"InstanceID\":\"ACPI\\\\1\",\"Name\":\"Sensor\",\"Class\":\"Sensor\",\"IDs\":[\"ACPI\\\\1\"]}]}\r\n",
       {{.InstanceID = "PCI\\VEN_1", .Name = "Unknown device",
         .HardwareIDs = {"PCI\\VEN_1&DEV_2", "PCI\\VEN_1", "PCI\\CC_0200", "PCI\\CC_02", "PCI\\X"}},
        {.InstanceID = "ACPI\\1", .Name = "Sensor", .Class = "Sensor", .HardwareIDs = {"ACPI\\1"}}},
       ""},
      {"", {}, "no reply from the device query: "},
      {"JSON {\"Devices\":[{\"IDs\":\"A\"}]}", {}, "reading the device query's reply: json: member \"Devices\": …"},
      {"JSON nope", {}, "reading the device query's reply: …"},
  };
  for (const auto& c : cases) {
    reply = c.out;
    auto r = findMissing(base::Background(), h.host());
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      if (c.err.ends_with("…")) {
        EXPECT_TRUE(r.error().Text().starts_with(c.err.substr(0, c.err.size() - 3))) << r.error();
      } else {
        EXPECT_EQ(r.error().Text(), c.err);
      }
    }
  }
  reply = "JSON {\"Devices\":[]}";
  code = 1;
  auto r = findMissing(base::Background(), h.host());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("powershell: exit status 1: JSON")) << r.error();
  EXPECT_EQ(names.back(), "missing-devices");
}

TEST(Scripts, NameThemselvesAndTakeNoInputFromTheirText) {
  for (auto [script, name] : {std::pair{kMissingDevicesScript, "missing-devices"}}) {
    EXPECT_EQ(standin::ScriptName(script), name);
    auto params = standin::ReadScriptParams(script);
    ASSERT_TRUE(params);
    EXPECT_TRUE(params->entries().empty());
  }
}

}  // namespace
}  // namespace inventory
