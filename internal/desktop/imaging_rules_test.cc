/*
 * Checks the window's rules with fixed inputs and exact expected texts, without opening a window.
 * Larger sets of cases are tables run through a loop, which adds a value from the case to most
 * failure messages so that the failing row can be found. Texts are compared whole, so a change of
 * wording, size format or duration format shows up here and needs the expected text changed with
 * it.
 */
#include "internal/desktop/imaging_rules.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

using namespace std::chrono_literals;

// The cases sit on both sides of each limit: 59 s and 60 s, 89 s and 90 s for rounding up, 3599 s
// and 3600 s for the change to hours. 5399 s shows that minutes are cut and not rounded once hours
// are shown: 1799 s remain, which is 29 full minutes. A negative time must still give a usable
// text.
TEST(RoundETA, Table) {
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "1 min"},           {59s, "1 min"},          {60s, "1 min"},          {89s, "1 min"},
      {90s, "2 min"},          {3599s, "60 min"},       {3600s, "1h 00m"},       {5399s, "1h 29m"},
      {5400s, "1h 30m"},       {10h + 5min + 59s, "10h 05m"}, {-5s, "1 min"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundETA(c.d), c.want) << c.d.count();
}

// Each row picks the good or the bad disk result through diskOK. The row with major version 6 has
// a build that is high enough, so it shows that the build number alone does not pass. Build 26100
// itself is accepted, as the limit is inclusive.
TEST(DetectView, BuildFirstThenDisk) {
  base::Result<std::string> disk = std::string("Disk 0: QM Virtual NVMe, 8.0 GB, GPT");
  base::Result<std::string> bad = base::Fail("the system disk is dynamic");
  struct {
    uint32_t major, build;
    bool diskOK;
    const char* status;
    bool ready;
  } cases[] = {
      {10, 22631, true, "This tool requires Windows 11 24H2 (build 26100) or later. This PC runs build 22631.", false},
      // Too old wins over a disk that cannot be imaged.
      {10, 19045, false, "This tool requires Windows 11 24H2 (build 26100) or later. This PC runs build 19045.", false},
      {6, 26100, true, "This tool requires Windows 11 24H2 (build 26100) or later. This PC runs build 26100.", false},
      {10, 26100, false, "Cannot image this PC: the system disk is dynamic", false},
      {10, 26100, true, "Source: Disk 0: QM Virtual NVMe, 8.0 GB, GPT", true},
      {10, 27000, true, "Source: Disk 0: QM Virtual NVMe, 8.0 GB, GPT", true},
  };
  for (const auto& c : cases) {
    auto v = detectView(c.major, c.build, c.diskOK ? disk : bad);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.ready, c.ready) << c.status;
  }
}

TEST(CopyView, PausesBusyAndCopying) {
  // The loop passes start plus since as the current time, so since is exactly the elapsed copy
  // time and the three-second limit can be tested to the millisecond.
  auto start = base::TimePoint{} + 1000s;
  // A quarter is done, so the bar is expected at 300,000,000 * 1000 / 1,200,000,000 = 250. The
  // size text counts in units of 1,048,576 bytes, which makes the same amount 286.1 MB.
  imaging::progressSnapshot copying{"Imaging", false, 300'000'000, 1'200'000'000, start};
  struct {
    imaging::progressSnapshot p;
    imaging::claimSnapshot c;
    bool net;
    std::chrono::nanoseconds since;
    bool marquee;
    std::optional<int> bar;
    std::string status;
  } cases[] = {
      {copying, {}, true, 10s, true, {},
       "Waiting for the network\u2026 The backup continues when the connection returns."},
      {copying, {"ABC-123", "https://x/claim", "", true}, false, 10s, true, {},
       "Paused at 50 GB: unclaimed images can't be larger. Claim code ABC-123 to continue."},
      {{"Creating snapshot of C:", true, 0, 0, {}}, {}, false, 0s, true, {}, "Creating snapshot of C:\u2026"},
      // Before the third second: no rate yet.
      {copying, {}, false, 2999ms, false, 250, "Imaging\u2026 286.1 MB of 1.1 GB"},
      // 300 MB in 3 s: 100 MB/s, 900 MB left: 9 s, shown as 1 min.
      {copying, {}, false, 3s, false, 250, "Imaging\u2026 286.1 MB of 1.1 GB \u00b7 100 MB/s \u00b7 about 1 min left"},
      // 300 MB in 100 s: 3 MB/s, 900 MB left: 300 s.
      {copying, {}, false, 100s, false, 250, "Imaging\u2026 286.1 MB of 1.1 GB \u00b7 3 MB/s \u00b7 about 5 min left"},
      // Nothing copied yet: no rate even late.
      {{"Imaging", false, 0, 1'200'000'000, start}, {}, false, 10s, false, 0, "Imaging\u2026 0 B of 1.1 GB"},
      // No total: the bar stays where it is.
      {{"Imaging", false, 0, 0, start}, {}, false, 1s, false, {}, "Imaging\u2026 0 B of 0 B"},
  };
  for (const auto& c : cases) {
    auto v = copyView(c.p, c.c, c.net, start + c.since);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.marquee, c.marquee) << c.status;
    EXPECT_EQ(v.bar, c.bar) << c.status;
  }
}

// While the capture runs, the link is cut after "/claim"; once it has ended, the full link with
// the code is shown. A claimed image gives the same text in both states, because claimedBy is
// tested before final.
TEST(ClaimView, Texts) {
  EXPECT_EQ(shownClaimURL("https://ferrowick.example/claim/ABC-123?x=1"), "https://ferrowick.example/claim");
  EXPECT_EQ(shownClaimURL("https://ferrowick.example/claimit"), "https://ferrowick.example/claim");
  EXPECT_EQ(shownClaimURL("/claim/ABC"), "/claim/ABC");  // only a "/claim" after the first character counts
  EXPECT_EQ(shownClaimURL("https://ferrowick.example/c"), "https://ferrowick.example/c");

  imaging::claimSnapshot open{"ABC-123", "https://p.example/claim/ABC-123", "", false};
  EXPECT_EQ(claimView(open, false),
            "Enter this code at https://p.example/claim to keep the image.\r\nUnclaimed images are limited to 50 GB "
            "and deleted after 72 hours.");
  EXPECT_EQ(claimView(open, true),
            "Not claimed yet: enter the code at https://p.example/claim/ABC-123 within 72 hours,\r\nor the image is "
            "deleted.");
  imaging::claimSnapshot claimed = open;
  claimed.claimedBy = "ann@example.com";
  EXPECT_EQ(claimView(claimed, false), "Claimed by ann@example.com. The image will be in that account.");
  EXPECT_EQ(claimView(claimed, true), "Claimed by ann@example.com. The image will be in that account.");
}

// The durations cover both directions of rounding to whole seconds: 4 min 7.4 s goes down to 4m7s,
// 1500 ms goes up to 2s. Sizes are shifted by 20 bits, so 3 << 20 is exactly 3.0 MB. In the portal
// case a path is passed in but must not appear in the text.
TEST(Outcome, Texts) {
  EXPECT_EQ(failedStatus("disk full"), "Failed: disk full");
  EXPECT_EQ(failedBox("disk full", "D:\\img\\pc.log"),
            "The image could not be created:\n\ndisk full\n\nDetails are in D:\\img\\pc.log");
  EXPECT_EQ(savedStatus("D:\\img\\pc.plyx", 3 << 20, 5 << 20, 4min + 7s + 400ms, 0, "D:\\img\\pc.log", false),
            "Image saved: D:\\img\\pc.plyx (3.0 MB for 5.0 MB of disk data) in 4m7s.");
  EXPECT_EQ(savedStatus("D:\\img\\pc.plyx", 3 << 20, 5 << 20, 1500ms, 2, "D:\\img\\pc.log", false),
            "Image saved: D:\\img\\pc.plyx (3.0 MB for 5.0 MB of disk data) in 2s. 2 warning(s) \u2014 see pc.log.");
  EXPECT_EQ(savedStatus("ferrowick (code ABC)", 3 << 20, 5 << 20, 61s, 0, "C:\\q\\pc.log", true),
            "Image uploaded and verified: 3.0 MB for 5.0 MB of disk data in 1m1s.");
}

TEST(Box, StartHintAndProposal) {
  EXPECT_EQ(startFor("", false), startStep::chooseFile);
  EXPECT_EQ(startFor("  \t", false), startStep::chooseFile);
  EXPECT_EQ(startFor("", true), startStep::parse);
  EXPECT_EQ(startFor("D:\\a.plyx", false), startStep::parse);
  EXPECT_EQ(cueBanner(true), "Leave empty to upload to ferrowick, or choose a file");
  EXPECT_EQ(cueBanner(false), "Choose a file, or paste an upload URL from plyxserver");

  // Only an absolute path is kept, with the spaces around it removed. A relative path and an
  // upload URL both fall back to the default name in the program's folder: the URL has neither a
  // colon as its second character nor two leading separators. The last row covers a network share.
  struct {
    const char* box;
    const char* want;
  } cases[] = {
      {"", "C:\\Tools\\pc-2024-05-01.plyx"},
      {"images\\x.plyx", "C:\\Tools\\pc-2024-05-01.plyx"},
      {"https://srv:8443/upload?t=1", "C:\\Tools\\pc-2024-05-01.plyx"},
      {" E:\\Backups\\front.plyx ", "E:\\Backups\\front.plyx"},
      {"\\\\nas\\share\\pc.plyx", "\\\\nas\\share\\pc.plyx"},
  };
  for (const auto& c : cases) EXPECT_EQ(proposedFile(c.box, "C:\\Tools", "pc-2024-05-01.plyx"), c.want) << c.box;
}

// The destination box must stay put when the window expands, while the bar and the button move
// down by the same 86 units: 52 to 138 and 117 to 203. These are unscaled values, before any dpi
// is applied.
TEST(Layout, Places) {
  EXPECT_EQ(placeOf(control::destBox, false), (rect{14, 14, 390, 25}));
  EXPECT_EQ(placeOf(control::destBox, true), (rect{14, 14, 390, 25}));
  EXPECT_EQ(placeOf(control::progressBar, false), (rect{14, 52, 492, 18}));
  EXPECT_EQ(placeOf(control::progressBar, true), (rect{14, 138, 492, 18}));
  EXPECT_EQ(placeOf(control::statusText, true), (rect{14, 166, 492, 34}));
  EXPECT_EQ(placeOf(control::actionButton, false), (rect{382, 117, 124, 28}));
  EXPECT_EQ(placeOf(control::actionButton, true), (rect{382, 203, 124, 28}));
  EXPECT_EQ(placeOf(control::codeText, false), (rect{14, 46, 492, 44}));
}

}  // namespace
}  // namespace desktop
