#include "internal/imaging/dest.h"

#include <gtest/gtest.h>

#include "testing/testhost/testhost.h"

namespace imaging {
namespace {

const std::string kPin(43, 'A');

TEST(ParseDestination, KindsAndRefusals) {
  auto host = standin::Host::Empty();
  // Spaces and tabs around the text are dropped before it is judged, as they easily come along
  // when pasting.
  auto local = parseDestination("  C:\\Images\\pc.plyx \t", *host);
  ASSERT_TRUE(local) << local.error();
  EXPECT_TRUE(local->isLocal());
  EXPECT_EQ(local->Local, "C:\\Images\\pc.plyx");
  EXPECT_EQ(local->Name, "pc.plyx");
  EXPECT_EQ(local->String(), "C:\\Images\\pc.plyx");
  EXPECT_EQ(local->storedAs(), "C:\\Images\\pc.plyx");

  // A UNC path counts as a full path although it has no drive letter.
  auto share = parseDestination("\\\\nas\\images\\pc.plyx", *host);
  ASSERT_TRUE(share) << share.error();
  EXPECT_EQ(share->Name, "pc.plyx");

  // Upload URLs are told from paths without regard to letter case.
  auto server = parseDestination(" HTTPS://Images.Example:8443/upload?key=k3y&pin=" + kPin + " ", *host);
  ASSERT_TRUE(server) << server.error();
  EXPECT_TRUE(server->isServer());
  // The URL carries no image name, so parsing supplies one; the checks below build on whatever it
  // chose.
  EXPECT_TRUE(server->Name.ends_with(".plyx"));
  // The exact match also shows that neither the key nor the pin appears in the text meant for the
  // log.
  EXPECT_EQ(server->String(), "server Images.Example:8443, as " + server->Name);
  EXPECT_EQ(server->storedAs(), server->Name + " on Images.Example:8443");

  auto badURL = parseDestination("https://host/?key=k", *host);
  ASSERT_FALSE(badURL);
  EXPECT_EQ(badURL.error().Text(),
            "invalid upload URL: the key or pin is missing. Copy the whole URL printed by plyxserver");

  // "D:pc.plyx" names a drive but no root, so Windows would resolve it against that drive's
  // current folder.
  for (const char* rel : {"images\\pc.plyx", "pc.plyx", "D:pc.plyx"}) {
    auto r = parseDestination(rel, *host);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().Text(), base::Quote(rel) +
                                    " is not a full file path. Use Browse\u2026 to choose a file, or paste an upload URL");
  }
}

TEST(ParseDestination, PortalNeedsABuiltInAddress) {
  auto host = standin::Host::Empty();
  if (!portalBaseURL(*host).empty()) GTEST_SKIP() << "this build carries a portal address";
  auto r = parseDestination("   ", *host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "choose where to save the image, or paste an upload URL from plyxserver");
}

TEST(Names, LogPathFor) {
  struct Case {
    const char* image;
    const char* want;
  };
  // Only a dot in the last path component starts an extension: "img.d\pc" gains ".log". "x.log"
  // becomes "x.log.log", since replacing its extension would give the log the image's own path.
  const Case cases[] = {
      {"D:\\img\\pc.plyx", "D:\\img\\pc.log"},
      {"D:\\img.d\\pc", "D:\\img.d\\pc.log"},
      {"x.log", "x.log.log"},
      {"D:\\a\\b.c.plyx", "D:\\a\\b.c.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(logPathFor(c.image), c.want) << c.image;
}

TEST(Names, DefaultImageName) {
  base::Time may1;
  auto t = base::ParseRFC3339("2024-05-01T12:00:00Z");
  ASSERT_TRUE(t);
  may1 = *t;  // UTC: the log time prints it in its own offset
  struct Case {
    const char* host;
    const char* want;
  };
  // A run of unsuitable characters becomes one dash, so " #" gives "Desk-2"; dots and dashes at
  // the ends go, and "pc" stands in when nothing is left. The two bytes of "\xC3\xBC" also yield
  // one dash. That literal is split because the "c" of "che" would otherwise be read as another
  // hex digit.
  const Case cases[] = {
      {"Front Desk #2", "Front-Desk-2-2024-05-01.plyx"},
      {"..--##--..", "pc-2024-05-01.plyx"},
      {"", "pc-2024-05-01.plyx"},
      {"pc_7.lab", "pc_7.lab-2024-05-01.plyx"},
      {"-K\xC3\xBC" "che-", "K-che-2024-05-01.plyx"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultImageName(c.host, may1), c.want) << c.host;
}

// The host name is the DNS host name in its own case and length, not the NetBIOS name that
// %COMPUTERNAME% holds (upper case, cut to 15 characters).
TEST(Names, HostNameIsTheDNSHostName) {
  testhost::TempHost h({{"computerName", "FRONTDESK-RECEP"}, {"hostName", "FrontDesk-Reception-2"}});
  EXPECT_EQ(h.host().system().Getenv("COMPUTERNAME"), "FRONTDESK-RECEP");
  EXPECT_EQ(hostName(h.host()), "FrontDesk-Reception-2");
  std::string name = defaultImageName(h.host());
  EXPECT_TRUE(name.starts_with("FrontDesk-Reception-2-")) << name;
  // The name holds today's date, so only its length is compared, using a sample date of equal
  // width.
  EXPECT_EQ(name.size(), std::string("FrontDesk-Reception-2-2024-05-01.plyx").size()) << name;
}

TEST(Destination, LogPathOfServerBesideExecutableOrInTemp) {
  testhost::TempHost h;
  auto d = parseDestination("https://srv:9/?key=k&pin=" + kPin, h.host());
  ASSERT_TRUE(d);
  // A fixed name makes the expected log name independent of the one parsing chose.
  d->Name = "pc-2024-05-01.plyx";
  std::string log = d->logPath();
  EXPECT_TRUE(log.ends_with("\\pc-2024-05-01.log")) << log;
  // No ".write-test-" file stays behind.
  auto exe = h.host().system().ExecutablePath();
  ASSERT_TRUE(exe);
  auto entries = h.host().files().ListDirectory(win::PathDir(*exe));
  // A folder that cannot be listed skips this check instead of failing the test.
  if (entries) {
    for (const auto& e : *entries) EXPECT_FALSE(e.name.starts_with(".write-test-")) << e.name;
  }
}

TEST(Destination, ShareIsAcceptedUncheckedAndFreeSpaceIsRead) {
  testhost::TempHost h;
  const sysdisk::storageCalls calls = sysdisk::storageOf(h.host());
  // Left without partitions, as neither path below is meant to get as far as a comparison with
  // them.
  sysdisk::diskInfo disk;
  EXPECT_TRUE(checkTarget(calls, "\\\\nas\\images\\pc.plyx", disk));
  auto free = freeSpace("D:\\", h.host());
  ASSERT_TRUE(free) << free.error();
  EXPECT_GT(*free, 0u);
  // A drive that does not exist.
  auto bad = checkTarget(calls, "Q:\\pc.plyx", disk);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("finding volume of Q:\\")) << bad.error();
}

TEST(Destination, LastDestinationRoundTrip) {
  testhost::TempHost h;
  auto& reg = h.host().registry();
  // A value that was never saved reads as empty, not as an error.
  EXPECT_EQ(loadLastDestination(reg), "");
  saveLastDestination(reg, "D:\\Images\\pc.plyx");
  EXPECT_EQ(loadLastDestination(reg), "D:\\Images\\pc.plyx");
  // The second save must replace the first, not add to it.
  saveLastDestination(reg, "https://srv/?key=k&pin=" + kPin);
  EXPECT_EQ(loadLastDestination(reg), "https://srv/?key=k&pin=" + kPin);
}

}  // namespace
}  // namespace imaging
