#include "internal/inventory/manifest.h"

#include <gtest/gtest.h>

namespace inventory {
namespace {

Printer printer(std::string name, std::string driver, std::string host, std::string proto, int64_t port) {
  Printer p;
  p.Name = std::move(name);
  p.DriverName = std::move(driver);
  p.Port.Host = std::move(host);
  p.Port.Protocol = std::move(proto);
  p.Port.PortNumber = port;
  return p;
}

TEST(Validate, RefusalsInOrder) {
  struct Case {
    Printer p;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {printer("P", "D", "10.0.0.5", "raw", 9100), nullptr},
      {printer("P", "D", "10.0.0.5", "raw", 65535), nullptr},
      {printer("P", "D", "lp.example", "lpr", 0), nullptr},  // an LPR port's number is not looked at
      {printer("", "D", "h", "raw", 9100), "printer without a name, driver or address"},
      {printer("P", "", "h", "raw", 9100), "printer without a name, driver or address"},
      {printer("P", "D", "", "bogus", 0), "printer without a name, driver or address"},
      {printer("P", "D", "h", "ipp", 631), "printer \"P\": unknown port protocol \"ipp\""},
      {printer("P", "D", "h", "RAW", 9100), "printer \"P\": unknown port protocol \"RAW\""},
      {printer("P", "D", "h", "raw", 0), "printer \"P\": bad port number"},
      {printer("P", "D", "h", "raw", 65536), "printer \"P\": bad port number"},
      {printer("P", "D", "h", "raw", -1), "printer \"P\": bad port number"},
  };
  for (const auto& c : cases) {
    auto st = Validate(c.p);
    if (c.err == nullptr) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st) << c.err;
      EXPECT_EQ(st.error().Text(), c.err);
    }
  }
}

TEST(Address, RawAndLpr) {
  EXPECT_EQ(Address({.Host = "10.0.0.5", .PortNumber = 9100, .Protocol = "raw"}), "10.0.0.5:9100");
  EXPECT_EQ(Address({.Host = "lp.example", .PortNumber = 515, .Protocol = "lpr", .Queue = "q1"}),
            "lp.example (LPR queue q1)");
}

TEST(Manifest, JsonKeysOmitRulesAndIndentation) {
  Manifest m{.Computer = "PC1", .OS = "Windows 11 Pro", .Arch = "amd64", .ClientVersion = "0.16.2"};
  m.CollectedAt = *base::ParseRFC3339("2026-12-31T05:31:41.5Z");
  std::string empty = ManifestText(m);
  EXPECT_EQ(empty,
            "{\n  \"computer\": \"PC1\",\n  \"os\": \"Windows 11 Pro\",\n  \"arch\": \"amd64\",\n"
            "  \"clientVersion\": \"0.16.2\",\n  \"collectedAt\": \"2026-12-31T05:31:41.5Z\",\n"
            "  \"drivers\": null,\n  \"printers\": null\n}");

  m.Drivers.push_back({.PublishedName = "oem3.inf", .Dir = "drivers/oem3", .Inf = "prn.inf"});
  m.Drivers.push_back({.PublishedName = "oem4.inf", .Dir = "drivers/oem4", .Inf = "x.inf",
                       .Devices = {{.Name = "Cam"}, {.Name = "Pad", .HardwareID = "USB\\VID_1", .Class = "HIDClass"}}});
  Printer p = printer("P", "D", "lp", "lpr", 0);
  p.Port.Name = "LPR_lp";
  m.Printers.push_back(p);
  m.Warnings = {"w1"};
  base::Json j = ToJson(m);
  EXPECT_FALSE(j["drivers"][0].contains("devices"));
  EXPECT_EQ(j["drivers"][1]["devices"][0].dump(), R"({"name":"Cam"})");
  EXPECT_EQ(j["drivers"][1]["devices"][1].dump(), R"({"name":"Pad","hardwareId":"USB\\VID_1","class":"HIDClass"})");
  EXPECT_EQ(j["printers"][0].dump(),
            R"({"name":"P","driverName":"D","port":{"name":"LPR_lp","host":"lp","protocol":"lpr"}})");
  EXPECT_EQ(j["warnings"].dump(), R"(["w1"])");
  Manifest back;
  ASSERT_TRUE(FromJson(*base::ParseJSON(ManifestText(m)), back));
  EXPECT_EQ(back, m);
}

}  // namespace
}  // namespace inventory
