/*
 * Checks the window's rules as plain function calls, without a window, a service or a real disk.
 * The helpers `stick` and `job` fill in fixed defaults, so a case names just what matters to it.
 * Times are passed in as values, which lets the limits of ten minutes and three seconds be tested
 * without waiting. Rules with many outcomes run through tables whose rows hold the inputs and the
 * expected result.
 */
#include "internal/desktop/usbwindow_rules.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

using namespace std::chrono_literals;
using usbstick::Disk;

// The size is given in units of 2^30 bytes, which the texts print as GB: 16 becomes 17179869184
// bytes and reads "16.0 GB". An empty `refused` makes the disk usable.
Disk stick(const char* id, const char* model, int64_t gib, const char* refused = "", const char* path = "") {
  Disk d;
  d.ID = id;
  d.Model = model;
  d.Bus = "USB";
  d.Size = gib << 30;
  d.Sector = 512;
  d.Removable = true;
  d.Refused = refused;
  // Without a path the disk gets no volume, and its line ends after the size, as in "USB disk, 8.0
  // GB".
  if (*path) d.Volumes.push_back({"STICK", "FAT32", {path}});
  return d;
}

usbjob::usbJobState job(const char* state, int64_t done, int64_t total, const char* err = "", base::Time at = {}) {
  usbjob::usbJobState j;
  j.State = state;
  // usbStatus prints this text as it stands, so the expected lines for a write contain it whatever
  // disk is chosen.
  j.Disk = "Acme Stick, 16.0 GB (E:\\ STICK)";
  j.Done = done;
  j.Total = total;
  j.Error = err;
  // A zero time stands for now, which keeps the job fresh unless a test asks for an age.
  j.At = at.IsZero() ? base::Time::NowUTC() : at;
  return j;
}

TEST(USBLines, DescribeWithRefusal) {
  // Three shapes of a line: with a volume, with a refusal, and with an empty model, which reads
  // "USB disk".
  std::vector<Disk> disks = {stick("a", "Acme Stick", 16, "", "E:\\"), stick("b", "Big Drive", 300,
                                                                             "larger than 256 GB: probably not a USB stick"),
                             stick("c", "", 8)};
  EXPECT_EQ(usbLines(disks), (std::vector<std::string>{
                                 "Acme Stick, 16.0 GB (E:\\ STICK)",
                                 "Big Drive, 300.0 GB  \u2014 cannot be used: larger than 256 GB: probably not a USB stick",
                                 "USB disk, 8.0 GB",
                             }));
}

TEST(USBReselect, KeepsTheChosenIDElseTheOnlyUsable) {
  Disk a = stick("a", "A", 8), b = stick("b", "B", 8), bad = stick("x", "X", 300, "too big");
  struct {
    std::optional<Disk> chosen;
    std::vector<Disk> disks;
    int want;
  } cases[] = {
      {std::nullopt, {a}, 0},                 // one usable stick is chosen by itself
      {std::nullopt, {bad, a}, 1},            // refused ones do not count
      {std::nullopt, {a, b}, -1},             // two: the user chooses
      {b, {a, bad, b}, 2},                    // the chosen one stays, wherever it moved
      {b, {a}, 0},                            // gone: the only usable one
      {b, {a, stick("c", "C", 8)}, -1},       // gone, and two others
      {bad, {bad, a}, 0},                     // a chosen refused disk stays chosen
      {std::nullopt, {bad}, -1},
      {std::nullopt, {}, -1},
  };
  // The row index is printed with a failure, since the rows have no names.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(usbReselect(cases[i].chosen, cases[i].disks), cases[i].want) << i;
}

TEST(USBJob, ShownRunningAndPoll) {
  base::Time now = base::Time::NowUTC();
  // Ages are counted back from the one `now` above, so they are exact however long the test takes.
  auto ago = [&](std::chrono::nanoseconds d) { return base::Time{now.utc - d, 0}; };
  EXPECT_FALSE(usbShownJob(std::nullopt, now));
  // Nine and eleven minutes lie on either side of kUSBOutcomeShown.
  EXPECT_TRUE(usbShownJob(job("done", 1, 1, "", ago(9min)), now));
  EXPECT_FALSE(usbShownJob(job("done", 1, 1, "", ago(11min)), now));
  EXPECT_FALSE(usbShownJob(job("failed", 0, 0, "x", ago(11min)), now));
  EXPECT_FALSE(usbShownJob(job("cancelled", 0, 0, "x", ago(11min)), now));
  EXPECT_TRUE(usbShownJob(job("writing", 1, 2, "", ago(11min)), now));  // a running job is always shown

  for (const char* s : {"downloading", "writing", "verifying"}) EXPECT_TRUE(usbRunning(job(s, 0, 0))) << s;
  for (const char* s : {"done", "failed", "cancelled"}) EXPECT_FALSE(usbRunning(job(s, 0, 0))) << s;
  EXPECT_FALSE(usbRunning(std::nullopt));

  // The start must lie more than three seconds after a default TimePoint, which the last check
  // uses for a list that was never fetched.
  auto t = base::TimePoint{} + 100s;
  EXPECT_EQ(usbPoll(true, t, t), "usb-status");
  // Exactly three seconds is not yet over the limit; one millisecond more is.
  EXPECT_EQ(usbPoll(false, t, t + 3s), "");
  EXPECT_EQ(usbPoll(false, t, t + 3001ms), "usb-list");
  EXPECT_EQ(usbPoll(false, base::TimePoint{}, t), "usb-list");  // never listed
}

TEST(USBButton, Rules) {
  // A running write offers an enabled Stop even with no disk chosen, because the button then acts
  // on the job and not on the choice.
  EXPECT_EQ(usbWriteButton(true, std::nullopt).text, "Stop");
  EXPECT_TRUE(usbWriteButton(true, std::nullopt).enabled);
  EXPECT_EQ(usbWriteButton(false, std::nullopt).text, "Write");
  EXPECT_FALSE(usbWriteButton(false, std::nullopt).enabled);
  EXPECT_TRUE(usbWriteButton(false, stick("a", "A", 8)).enabled);
  EXPECT_FALSE(usbWriteButton(false, stick("a", "A", 8, "Windows runs from this disk")).enabled);
}

TEST(USBStatus, FirstRuleThatApplies) {
  Disk ok = stick("a", "Acme Stick", 16, "", "E:\\"), bad = stick("b", "Big Drive", 300, "larger than 256 GB");
  std::vector<Disk> disks = {ok, bad};
  // The rows follow the order of the tests in usbStatus. Most have a usable chosen disk, so a job
  // or error rule that stopped matching would show up as "Ready to write". In the row with 999 of
  // 1000 the bar is 999 and the text says 99%: the percentage is cut, not rounded.
  struct {
    std::string err;
    std::optional<usbjob::usbJobState> job;
    std::vector<Disk> disks;
    std::optional<Disk> chosen;
    std::string status;
    int bar;
  } cases[] = {
      {"the Quillmoor service did not answer", job("writing", 5, 10), disks, ok,
       "The Quillmoor service does not answer: the Quillmoor service did not answer", 0},
      {"", job("downloading", 3 << 20, 0), disks, ok, "Downloading the restore system\u2026 3 MB", 0},
      {"", job("writing", 1, 3), disks, ok, "Writing Acme Stick, 16.0 GB (E:\\ STICK)\u2026 33%. Do not take the stick out.",
       333},
      {"", job("verifying", 999, 1000), disks, ok,
       "Checking Acme Stick, 16.0 GB (E:\\ STICK)\u2026 99%. Do not take the stick out.", 999},
      {"", job("writing", 5, 0), disks, ok, "Writing Acme Stick, 16.0 GB (E:\\ STICK)\u2026 0%. Do not take the stick out.",
       0},
      {"", job("done", 10, 10), disks, ok,
       "Done: the stick is ready. Take it out and keep it with the PC. To use it, plug it in, turn the PC on while "
       "pressing its boot-menu key, and choose the USB stick.",
       1000},
      {"", job("failed", 0, 0, "opening the stick: Access is denied."), disks, ok,
       "The stick was not written: opening the stick: Access is denied.", 0},
      {"", job("cancelled", 0, 0, "Stopped. The stick is not usable until it is written again."), disks, ok,
       "The stick was not written: Stopped. The stick is not usable until it is written again.", 0},
      {"", std::nullopt, disks, bad, "This disk cannot be used: larger than 256 GB.", 0},
      {"", std::nullopt, disks, ok, "Ready to write Acme Stick, 16.0 GB (E:\\ STICK).", 0},
      {"", std::nullopt, disks, std::nullopt, "Choose the USB stick to write.", 0},
      {"", std::nullopt, {}, std::nullopt, "No USB stick found. Plug one in; it shows up here by itself.", 0},
  };
  for (const auto& c : cases) {
    auto v = usbStatus(c.err, c.job, c.disks, c.chosen);
    EXPECT_EQ(v.status, c.status);
    // The expected status is printed to identify the row when just the bar is wrong.
    EXPECT_EQ(v.bar, c.bar) << c.status;
  }
}

TEST(USBTexts, Questions) {
  EXPECT_EQ(usbEraseQuestion(stick("a", "Acme Stick", 16, "", "E:\\")),
            "Erase everything on this disk and put the restore system on it?\n\nAcme Stick, 16.0 GB (E:\\ STICK)\n\n"
            "Files on it now are lost.");
  EXPECT_EQ(usbWriteFailed("a USB stick is being written already"),
            "The stick could not be written:\n\na USB stick is being written already");
}

}  // namespace
}  // namespace desktop
