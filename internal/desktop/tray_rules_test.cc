// The tray's rules in tables: the status line, the backup, restore-USB and driver balloons, the
// driver question, the menu and the icon record's fixed texts.
#include "internal/desktop/tray_rules.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

// Dereferences the parse result unchecked, so pass only well-formed times.
base::Time At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// The common starting point: registered, connected and idle with no last backup, which reads
// "Idle. No backup yet". A test then changes only the fields it is about.
service::pipeResponse Reply() {
  service::pipeResponse r;
  r.Version = "0.16.2";
  r.Status.Registered = true;
  r.Status.Connected = true;
  r.Status.Status.State = "idle";
  return r;
}

// Runs each case on the base reply with an offset of one hour, so the expected times are an hour
// later than the UTC times set.
TEST(TrayRules, StatusLine) {
  struct Case {
    std::string name;
    // Edits the base reply in place before the status line is read.
    std::function<void(service::pipeResponse&)> set;
    std::string want;
  };
  std::vector<Case> cases = {
      {"updating wins over everything", [](auto& r) { r.Status.Status.Updating = "0.16.3"; r.Status.Registered = false; },
       "Updating Quillmoor to 0.16.3\u2026"},
      {"not registered", [](auto& r) { r.Status.Registered = false; }, "Connecting to ferrowick\u2026"},
      {"waiting for a claim", [](auto& r) {
         r.Status.Status.State = "imaging";
         r.Status.Status.WaitingClaim = true;
         // With a total set, dropping the claim test would show a percentage instead, so the case
         // proves that the claim is looked at first.
         r.Status.Status.Total = 100;
       }, "Paused: claim this PC to continue"},
      {"busy phase", [](auto& r) {
         r.Status.Status.State = "imaging";
         r.Status.Status.Busy = true;
         // The total is not zero, so Busy alone must select the phase text.
         r.Status.Status.Total = 100;
         r.Status.Status.Phase = "Preparing the snapshot";
       }, "Preparing the snapshot\u2026"},
      {"no total yet", [](auto& r) {
         r.Status.Status.State = "imaging";
         // Busy and Total are left alone here; the zero total selects the phase and keeps the
         // division from running.
         r.Status.Status.Phase = "Reading the disk";
       }, "Reading the disk\u2026"},
      {"percent rounded down", [](auto& r) {
         r.Status.Status.State = "imaging";
         // 199900 / 4000 is 49.975, which must show as 49 and not 50. The sizes are in units of
         // 1024 and rounded to one decimal: 1999 bytes is 1.95, shown as 2.0 KB.
         r.Status.Status.Done = 1999;
         r.Status.Status.Total = 4000;
       }, "Backing up: 49% (2.0 KB of 3.9 KB)"},
      {"copying", [](auto& r) {
         r.Status.Status.State = "imaging";
         // The int64_t matters: 3 << 30 does not fit a 32-bit int.
         r.Status.Status.Done = int64_t{3} << 30;
         r.Status.Status.Total = int64_t{12} << 30;
       }, "Backing up: 25% (3.0 GB of 12.0 GB)"},
      {"offline with an error", [](auto& r) { r.Status.Connected = false; r.Status.Error = "dial tcp: timeout"; },
       "Offline: cannot reach ferrowick"},
      {"offline without an error is idle", [](auto& r) { r.Status.Connected = false; }, "Idle. No backup yet"},
      {"no backup yet", [](auto&) {}, "Idle. No backup yet"},
      {"last backup succeeded", [](auto& r) {
         // The 59 seconds check that the minute is cut: rounding would give 15:05.
         r.Status.Status.Last = uploadapi::LastBackup{.Finished = At("2027-01-02T14:04:59Z"), .OK = true};
       }, "Last backup: Jan 2 15:04, succeeded"},
      {"last backup failed, across midnight", [](auto& r) {
         // One hour east of 23:30 is the next day, month and year, so this fails if the date is
         // taken before the offset is added.
         r.Status.Status.Last = uploadapi::LastBackup{.Finished = At("2026-12-31T23:30:00Z"), .OK = false};
       }, "Last backup: Jan 1 00:30, failed"},
  };
  for (const auto& c : cases) {
    // A fresh reply for each case, so no edit leaks into the next one.
    service::pipeResponse r = Reply();
    c.set(r);
    EXPECT_EQ(statusLine(&r, 3600), c.want) << c.name;
  }
  // Null stands for a failed request, which no edit of a reply can express, hence outside the
  // table.
  EXPECT_EQ(statusLine(nullptr, 0), "The Quillmoor service is not running");
}

TEST(TrayRules, BackupBalloons) {
  EXPECT_EQ(backupStartedText("web"), "Started from ferrowick. You can keep working.");
  EXPECT_EQ(backupStartedText("initial"), "This PC is being backed up for the first time. You can keep working.");
  EXPECT_EQ(backupStartedText("local"), "Started from this PC. You can keep working.");
  // An empty origin falls into the same branch as "local".
  EXPECT_EQ(backupStartedText(""), "Started from this PC. You can keep working.");

  // 1536 << 20 bytes is 1536 MB in units of 1024, printed as 1.5 GB.
  uploadapi::LastBackup ok{.OK = true, .Size = int64_t{1536} << 20};
  EXPECT_EQ(backupFinishedBalloon(ok),
            (trayBalloon{"Backup finished", "The backup of this PC was uploaded and verified (1.5 GB).", false}));
  EXPECT_EQ(backupFinishedBalloon({.OK = false, .Message = "the disk was removed"}),
            (trayBalloon{"Backup failed", "the disk was removed", true}));
  EXPECT_EQ(backupFinishedBalloon({.OK = false, .Message = "cancelled"}), std::nullopt);
  EXPECT_NE(backupFinishedBalloon({.OK = false, .Message = "Cancelled"}), std::nullopt);  // only the exact word
}

TEST(TrayRules, RestoreUSBAnnouncements) {
  // A fixed time handed to the rule, so the ages in the table do not depend on when the test runs.
  base::Time now = At("2027-01-05T12:00:00Z");
  // Builds a job whose time lies `minutesAgo` before `now`. Equal arguments give equal times, so
  // keys can be computed from a second call.
  auto job = [&](std::string state, int minutesAgo, std::string disk = "", std::string error = "") {
    usbjob::usbJobState s;
    s.State = std::move(state);
    s.Disk = std::move(disk);
    s.Error = std::move(error);
    s.At = base::Time{now.utc - std::chrono::minutes(minutesAgo), 0};
    return std::optional<usbjob::usbJobState>(s);
  };
  // Built with the same formatter as the rule, so the test checks how the key is composed and not
  // the formatter's output.
  std::string failedKey = "failed" + base::FormatRFC3339Nano(job("failed", 5)->At);
  struct Case {
    std::string name;
    std::optional<usbjob::usbJobState> job;
    // The key the tray remembered from earlier; empty means it has seen no job yet in this run.
    std::string seen;
    std::optional<std::string> key;  // none: nothing changes
    // Compared only when a key is expected; a key without a balloon means remembered in silence.
    std::optional<trayBalloon> balloon;
  };
  // The cases pair age with memory. At 11 minutes an ended job is dropped and leaves no key; at 5
  // minutes with nothing seen it yields a key but no balloon, and with that key seen it yields
  // nothing. The job written for 30 minutes shows that the age limit spares running ones. The last
  // cases start from "writing", which is what lets an ended state raise its balloon.
  std::vector<Case> cases = {
      {"no job", std::nullopt, "", std::nullopt, std::nullopt},
      {"failed long before the tray started", job("failed", 11), "", std::nullopt, std::nullopt},
      {"failed 5 minutes before: remembered, not announced", job("failed", 5), "", failedKey, std::nullopt},
      {"the same failure again", job("failed", 5), failedKey, std::nullopt, std::nullopt},
      {"writing when the tray starts", job("writing", 30, "SanDisk Ultra 32 GB"), "", "writing",
       trayBalloon{"Making a restore USB stick",
                   "The restore system is being put on the USB stick SanDisk Ultra 32 GB. Leave it plugged in until "
                   "this PC says it is ready."}},
      {"downloading counts as writing", job("downloading", 0), "", "writing",
       trayBalloon{"Making a restore USB stick",
                   "The restore system is being put on the USB stick. Leave it plugged in until this PC says it is "
                   "ready."}},
      {"verifying after writing: one balloon", job("verifying", 0), "writing", std::nullopt, std::nullopt},
      {"done", job("done", 0), "writing", "done" + base::FormatRFC3339Nano(job("done", 0)->At),
       trayBalloon{"The restore USB stick is ready", "You can take it out now. Keep it with the PC."}},
      {"failed while watched", job("failed", 1, "", "the stick was removed"), "writing",
       "failed" + base::FormatRFC3339Nano(job("failed", 1)->At),
       trayBalloon{"The USB stick was not written", "the stick was removed", true}},
  };
  for (const auto& c : cases) {
    auto a = announceUSBRule(c.job, c.seen, now);
    // ASSERT and not EXPECT: it leaves the test on a mismatch, so the dereferences of `a` and the
    // expected key below always have a value.
    ASSERT_EQ(a.has_value(), c.key.has_value()) << c.name;
    if (!a) continue;
    EXPECT_EQ(a->key, *c.key) << c.name;
    EXPECT_EQ(a->balloon, c.balloon) << c.name;
  }
}

TEST(TrayRules, DriverAnnouncementsAndOffers) {
  using S = uploadapi::DriverSuggestion;
  // Has no version and no provider, so driverQuestion must show the bare package name without a
  // stray space or brackets.
  S cam{.InstanceID = "USB\\VID_1", .DeviceName = "Webcam", .PackageID = "p1", .PackageName = "Cam Driver"};
  S net{.InstanceID = "PCI\\VEN_2", .DeviceName = "Ethernet", .PackageID = "p2", .PackageName = "LAN Driver",
        .Version = "2.1", .Provider = "Realtek"};
  // Keeps the package of `net` but gets another device, so its key differs from that of `net` in
  // the instance ID alone.
  S pending = net;
  pending.InstanceID = "PCI\\VEN_3";
  pending.Pending = true;

  // Shared by the calls below up to the last announcement check, so their order matters: each one
  // relies on the keys the earlier ones added.
  std::set<std::string> offered;
  EXPECT_EQ(announceDriversRule({pending}, offered), std::nullopt);  // pending ones are not announced
  EXPECT_TRUE(offered.contains("PCI\\VEN_3|p2"));
  // Only the webcam is new here, so the text for a single device is used although the list has two
  // entries.
  EXPECT_EQ(announceDriversRule({cam, pending}, offered),
            (trayBalloon{"Driver available for Webcam",
                         "Your organization approved Cam Driver for this device, which has no driver. Click here to "
                         "install it."}));
  EXPECT_EQ(announceDriversRule({cam, pending}, offered), std::nullopt);  // once per run
  // An empty set, as at the start of a run: the webcam is announced again, now together with the
  // network card.
  std::set<std::string> fresh;
  auto two = announceDriversRule({cam, net}, fresh);
  // Stops here if there is no balloon, since the lines below dereference it.
  ASSERT_TRUE(two);
  EXPECT_EQ(two->title, "Drivers available for 2 devices");
  EXPECT_EQ(two->text,
            "Your organization approved drivers for devices on this PC that have none. Click here, or right-click the "
            "Quillmoor icon, to install them.");
  // A pending suggestion that is no longer pending later is not announced: its key was seen.
  pending.Pending = false;
  EXPECT_EQ(announceDriversRule({pending}, offered), std::nullopt);

  // The pending entry comes first, so -1 has to skip it and return position 1 in the whole list,
  // not 0 among the installable ones.
  std::vector<S> list = {S{.Pending = true}, cam, net};
  EXPECT_EQ(pickSuggestion(list, -1), 1u);
  EXPECT_EQ(pickSuggestion(list, 2), 2u);
  // Naming a pending entry gives none; it does not move on to the next installable one.
  EXPECT_EQ(pickSuggestion(list, 0), std::nullopt);
  // 3 equals the size of the list, the first position out of range.
  EXPECT_EQ(pickSuggestion(list, 3), std::nullopt);
  EXPECT_EQ(pickSuggestion({S{.Pending = true}}, -1), std::nullopt);

  EXPECT_EQ(driverQuestion(cam),
            "Webcam has no driver.\n\nYour organization approved this driver for it:\nCam Driver\n\nInstall it now? "
            "The device may restart briefly.");
  EXPECT_EQ(driverQuestion(net),
            "Ethernet has no driver.\n\nYour organization approved this driver for it:\nLAN Driver 2.1 (Realtek)\n\n"
            "Install it now? The device may restart briefly.");
  EXPECT_EQ(welcomeBalloon("QM-7KD2").title, "This PC's machine code is QM-7KD2");
}

// Flattens a menu to one string per item so that whole menus compare at once: "---" is a
// separator, round brackets mark a disabled item and a leading star the default one. IDs are not
// included and are checked apart.
std::vector<std::string> Texts(const std::vector<trayMenuItem>& m) {
  std::vector<std::string> out;
  for (const auto& i : m) {
    std::string t = i.separator() ? "---" : i.text;
    if (!i.separator() && !i.enabled) t = "(" + t + ")";
    // Added after the brackets, so a disabled default would read "*(...)".
    if (i.isDefault) t = "*" + t;
    out.push_back(t);
  }
  return out;
}

// The version in the first item comes from buildconfig::kVersion and not from the reply's Version,
// so the expected texts below must follow the built-in version.
TEST(TrayRules, Menu) {
  // No reply: only what needs none.
  EXPECT_EQ(Texts(trayMenu(nullptr, "https://ferrowick.example", 0)),
            (std::vector<std::string>{"(ferrowick Quillmoor 0.16.2)", "(The Quillmoor service is not running)", "---",
                                      "*Open the ferrowick website (sign in)", "(Back up now)",
                                      "Make a restore USB stick\u2026", "---", "Hide this icon until next sign-in"}));
  // No portal built in: no website item.
  EXPECT_EQ(Texts(trayMenu(nullptr, "", 0)),
            (std::vector<std::string>{"(ferrowick Quillmoor 0.16.2)", "(The Quillmoor service is not running)", "---",
                                      "(Back up now)", "Make a restore USB stick\u2026", "---",
                                      "Hide this icon until next sign-in"}));

  service::pipeResponse r = Reply();
  r.Status.CodeDisplay = "QM-7KD2-9XQ4";
  r.Status.StatusURL = "https://ferrowick.example/d/dev-1";
  // The pending entry sits at position 0 and the installable one at position 1, which lets the ID
  // check below tell list positions from a count of installable drivers.
  r.Status.Suggestions = {{.DeviceName = "Webcam", .Pending = true}, {.DeviceName = "Ethernet"}};
  // With a status URL the star moves from the website item to the PC's page.
  auto m = trayMenu(&r, "https://ferrowick.example", 0);
  EXPECT_EQ(Texts(m),
            (std::vector<std::string>{"(ferrowick Quillmoor 0.16.2)", "Machine code:  QM-7KD2-9XQ4   (click to copy)",
                                      "(Account: not claimed yet)", "(Idle. No backup yet)", "---",
                                      "*Open this PC's page", "Open the ferrowick website (sign in)", "Back up now",
                                      "Make a restore USB stick\u2026", "---", "(Installing driver for Webcam\u2026)",
                                      "Install driver for Ethernet\u2026", "---", "Hide this icon until next sign-in"}));
  // The indexes count separators and disabled lines too: 0 is the version, 4 the first separator,
  // 5 the page item.
  EXPECT_EQ(m[1].id, kCmdCopyCode);
  EXPECT_EQ(m[5].id, kCmdOpenPage);
  EXPECT_EQ(m[7].id, kCmdBackup);
  // 101, from list position 1, although it is the only driver that can be installed.
  EXPECT_EQ(m[11].id, kCmdDriverFirst + 1);
  EXPECT_EQ(m.back().id, kCmdHide);

  r.Status.Owner = "anna@example.org";
  // The same reply with a running backup: the item stays at its place but is disabled, so the
  // indexes do not shift.
  r.Status.Status.State = "imaging";
  auto busy = Texts(trayMenu(&r, "https://ferrowick.example", 0));
  EXPECT_EQ(busy[2], "(Account: anna@example.org)");
  EXPECT_EQ(busy[7], "(Back up now)");  // a backup runs
}

TEST(TrayRules, PortalURLsAndFixedTexts) {
  EXPECT_TRUE(portalURLAllowed("https://ferrowick.example", "https://ferrowick.example/d/1"));
  EXPECT_TRUE(portalURLAllowed("https://ferrowick.example", "https://ferrowick.example/"));
  // Begins with the base, but a dot follows where the slash must be.
  EXPECT_FALSE(portalURLAllowed("https://ferrowick.example", "https://ferrowick.example.evil.test/d/1"));
  // The bare base is refused as well, since the slash is part of the prefix.
  EXPECT_FALSE(portalURLAllowed("https://ferrowick.example", "https://ferrowick.example"));
  // With no portal built in, nothing may be opened.
  EXPECT_FALSE(portalURLAllowed("", "https://ferrowick.example/d/1"));
  EXPECT_FALSE(portalURLAllowed("https://ferrowick.example", "file:///C:/Windows/System32/calc.exe"));

  std::array<char16_t, 128> tip;
  // Filled with a visible letter, so a missing zero unit or an uncleared rest would show up.
  tip.fill(u'x');
  copyUTF16(tip, std::string(200, 'a'));
  EXPECT_EQ(win::NotifyText(tip), std::string(127, 'a'));  // cut at 127 units
  EXPECT_EQ(tip[127], u'\0');
  // The array still holds 127 letters from the copy before. This text takes 15 units, so unit 20
  // would still be "a" if only a single zero were written after it.
  copyUTF16(tip, "Quillmoor: Idle");
  EXPECT_EQ(win::NotifyText(tip), "Quillmoor: Idle");
  EXPECT_EQ(tip[20], u'\0');  // the rest is cleared
  // Room for three units and the ending zero.
  std::array<char16_t, 4> small;
  // Four units in all: the cut at three would end on the first half of the pair, so it moves back
  // to two.
  copyUTF16(small, "ab\U0001F600");  // a pair that does not fit is left out whole
  EXPECT_EQ(win::NotifyText(small), "ab");
  // Pair and letter make exactly three units, so nothing is cut and the pair stays whole.
  copyUTF16(small, "\U0001F600c");
  EXPECT_EQ(win::NotifyText(small), "\U0001F600c");
}

}  // namespace
}  // namespace desktop
