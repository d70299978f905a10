#include "internal/agent/agent.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(Rebase, MovesPortalURLsOntoTheClientsBase) {
  struct Case {
    const char* url;
    const char* base;
    const char* want;
  };
  const Case cases[] = {
      {"https://other.example/d/ABC?x=1#f", "https://portal.example/", "https://portal.example/d/ABC?x=1#f"},
      {"https://user:pw@other.example:8443/d/1", "https://portal.example", "https://portal.example/d/1"},
      {"/d/1", "https://portal.example", "https://portal.example/d/1"},
      {"d/1", "https://portal.example", "d/1"},
      {"https://other.example", "https://portal.example", "https://other.example"},
      {"https://other.example?x", "https://portal.example", "https://other.example?x"},
      {"mailto:a@b", "https://portal.example", "mailto:a@b"},
      {"https://other.example/%zz", "https://portal.example", "https://other.example/%zz"},
      {"https://other.example/a\nb", "https://portal.example", "https://other.example/a\nb"},
      {"", "https://portal.example", ""},
      {"https://other.example/d", "", "https://other.example/d"},
  };
  for (const Case& c : cases) EXPECT_EQ(rebase(c.url, c.base), c.want) << c.url;
}

TEST(Label, PrinterThenDriverThenKind) {
  uploadapi::Assignment a{.ID = "1", .Kind = "bundle"};
  EXPECT_EQ(Label(a), "bundle");
  a.Driver = uploadapi::DriverDownload{.Name = "Intel LAN"};
  EXPECT_EQ(Label(a), "driver Intel LAN");
  a.Printer = uploadapi::Printer{.Name = "Office"};
  EXPECT_EQ(Label(a), "printer Office");
}

}  // namespace
}  // namespace agent
