// The tray's story on the stand-in's headless desktop: the test process is the service
// "Quillmoor" and serves the real pipe with an agent whose status the test sets; the tray runs
// on a thread of its own as in the program, and the test drives it as the user would.
#include "internal/desktop/tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/scope.h"
#include "base/task.h"
#include "internal/app/folders.h"
#include "platform/standin/desktop_driver.h"
#include "platform/win/registry.h"
#include "platform/win/services.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// The fixture hands this to the host as QUILLMOOR_PORTAL_URL and also builds StatusURL from it, so
// the tests can recognise the pages that the tray opens by their address.
constexpr char kPortal[] = "https://ferrowick.example";

// Holds both ends of the conversation. The agent's callbacks answer the tray from the fields
// below, and the test changes those fields while the tray keeps polling. Set and the callbacks
// take mu_ for that reason. A change becomes visible only with a later refresh, so the tests wait
// for its effect instead of checking at once.
class TrayTest : public ::testing::Test {
 protected:
  // drv_ refers to the driver of th_'s host, so th_ must stay declared before it: members are
  // initialised in the order of their declaration.
  TrayTest() : th_(base::Json{{"environment", {{"QUILLMOOR_PORTAL_URL", kPortal}}}}), drv_(standin::Driver(th_.host())) {}

  // The starting point is a registered, connected and idle PC that has an owner and no backup. A
  // test that needs another first status calls Set before it starts the tray.
  void SetUp() override {
    ls_.Registered = true;
    ls_.Connected = true;
    ls_.DeviceID = "dev-1";
    ls_.CodeDisplay = "QM-7KD2-9XQ4";
    ls_.Owner = "anna@example.org";
    ls_.StatusURL = std::string(kPortal) + "/d/dev-1";
    ls_.Status.State = "idle";
    // The wait comes before mu_ is taken, so an answer that is held up does not block Set or the
    // other callbacks. TearDown fires release_ to cut the wait short.
    agent_.Status = [this] {
      if (slow_) release_.WaitFor(10s);  // a service that takes 10 s to answer
      std::lock_guard l(mu_);
      return ls_;
    };
    // The origin is recorded even when the request is then refused. An accepted request changes
    // the state to "imaging", so the tray learns of the backup from its next status, just as it
    // does for one started from the portal.
    agent_.StartBackup = [this](const std::string& origin) -> base::Status {
      std::lock_guard l(mu_);
      backups_.push_back(origin);
      if (!refuse_.empty()) return base::Fail("{}", refuse_);
      ls_.Status.State = "imaging";
      ls_.Status.Origin = origin;
      return {};
    };
    // Marks the matching suggestion as pending, which the tray sees at its next refresh. The
    // recorded entry joins both ids, for example "USB\VID_1|pkg-1", so one comparison checks the
    // pair.
    agent_.RequestDriver = [this](const base::Context&, const std::string& i, const std::string& p,
                                  const std::string&) -> base::Status {
      std::lock_guard l(mu_);
      drivers_.push_back(i + "|" + p);
      for (auto& s : ls_.Suggestions)
        if (s.InstanceID == i) s.Pending = true;
      return {};
    };
    agent_.USBState = [this] {
      std::lock_guard l(mu_);
      return usb_;
    };
    // The Run value that installation writes.
    auto& reg = th_.host().registry();
    // Without this value the tray would end at its Run-key check, so it must exist before any
    // StartTray.
    auto k = reg.CreateKey(win::HKEY_LOCAL_MACHINE, app::kRunKey, win::KEY_ALL_ACCESS);
    ASSERT_TRUE(k);
    win::KeyHandle key(&reg, *k);
    ASSERT_TRUE(win::SetStringValue(reg, key.get(), app::kTrayValue, "\"C:\\Program Files\\Quillmoor\\Quillmoor.exe\""));
  }

  // The order matters. A held status answer is released first, then the tray ends while its
  // service is still there, then the pipe server stops, and the service's main function returns
  // last.
  void TearDown() override {
    release_.Fire();
    EndTray();
    ctx_.Cancel();
    if (server_.Started()) {
      // A server that has not returned 3 s after the cancel may still be waiting for a client.
      // Connecting once and closing again gives that wait an end, so that Join can return.
      if (!served_.WaitFor(3s)) {
        auto c = th_.host().files().CreateFile(service::kPipeName, win::GENERIC_READ | win::FILE_WRITE_DATA, 0,
                                               win::OPEN_EXISTING, 0);
        if (c) base::Ignore(th_.host().files().CloseHandle(*c));
      }
      server_.Join();
    }
    // The service's main function blocks on stop_, so Join would wait forever if the event were
    // not fired first.
    if (service_.Started()) {
      stop_.Fire();
      service_.Join();
    }
    ::unsetenv("QUILLMOOR_SERVICE_NAME");
  }

  // This process becomes the running service "Quillmoor" and serves the pipe.
  void StartService() {
    // Each step needs the one before it: the service is registered, the dispatcher runs under its
    // name and reports it as running, and only then is the pipe served. On return the tray can
    // connect at its first attempt.
    auto& s = th_.host().services();
    auto scm = s.OpenSCManager(win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm);
    win::ServiceHandle m(&s, *scm);
    win::ServiceConfig cfg;
    cfg.binary_path_name = "\"C:\\Program Files\\Quillmoor\\Quillmoor.exe\" service";
    auto svc = s.CreateService(*scm, service::kServiceName, cfg);
    ASSERT_TRUE(svc);
    base::Ignore(s.CloseServiceHandle(*svc));
    ::setenv("QUILLMOOR_SERVICE_NAME", service::kServiceName, 1);
    base::Event running;
    service_ = base::Task([&, this] {
      // After reporting SERVICE_RUNNING the body stays in stop_.Wait(), which keeps the service in
      // that state until TearDown.
      base::Ignore(s.RunServiceDispatcher(service::kServiceName, [&](auto&, auto&, auto& report) {
        report(win::ServiceStatus{.current_state = win::SERVICE_RUNNING});
        running.Fire();
        stop_.Wait();
        return std::pair<bool, uint32_t>(false, 0);
      }));
    });
    ASSERT_TRUE(running.WaitFor(5s));
    // served_ fires once servePipe has returned. TearDown can wait for it with a time limit before
    // it commits to Join.
    server_ = base::Task([this] {
      service::servePipe(ctx_, agent_, [](const std::string&) {}, th_.host());
      served_.Fire();
    });
    ASSERT_TRUE(testwait::Until([&] { return th_.Exists("pipes/ferrowick-quillmoor"); }, 10s, "the pipe to be served"));
  }

  // Refreshes every 50 ms and leaves no pause between Run-key checks, so a changed status or a
  // removed Run value takes effect within a few ticks. Tests that sleep count on this: 200 ms is
  // about four refreshes.
  trayOptions Fast() {
    trayOptions o;
    o.refreshEvery = 50ms;
    o.runCheckEvery = 0ms;
    return o;
  }
  // Each run gets an event of its own, because some tests start a tray twice and the first run's
  // event has already fired. The task keeps its own shared pointer to it. rc_ is stored before the
  // event fires, so a test that has waited for ended() reads the final value.
  void StartTray(trayOptions o) {
    endedPtr_ = std::make_shared<base::Event>();
    tray_ = base::Task([this, o, ended = endedPtr_] {
      rc_ = runTray(th_.host(), o);
      ended->Fire();
    });
    // A tray may also end straight away, as in the handover test, so its end satisfies the wait as
    // well as an icon does.
    ASSERT_TRUE(testwait::Until([&] { return !drv_.TrayIcons().empty() || ended().Ready(); }, 5s, "the tray icon"));
    hwnd_ = drv_.Find(kTrayClass);
  }
  // Ends the tray by deleting its Run value and waits until runTray has returned. It does nothing
  // if no tray was started or the last one has ended, so TearDown can call it after a test already
  // has. A test that starts another tray afterwards must write the value again.
  void EndTray() {
    if (!tray_.Started() || ended().Ready()) return;
    auto& reg = th_.host().registry();
    if (auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, app::kRunKey, win::KEY_ALL_ACCESS)) {
      win::KeyHandle key(&reg, *k);
      base::Ignore(reg.DeleteValue(key.get(), app::kTrayValue));
    }
    tray_.Join();
  }
  // An empty string stands for no icon, so comparing the tip is also valid before the icon appears
  // and after it has gone.
  std::string Tip() {
    auto icons = drv_.TrayIcons();
    return icons.empty() ? "" : icons[0].tip;
  }
  bool TipIs(const std::string& want) {
    return testwait::Until([&] { return Tip() == want; }, 5s, "the tip \"" + want + "\"");
  }
  // The driver keeps earlier balloons, so this counts every one with the title since the test
  // began, not just those on screen.
  size_t BalloonsTitled(const std::string& title) {
    auto b = drv_.Balloons();
    return static_cast<size_t>(std::count_if(b.begin(), b.end(), [&](const auto& x) { return x.title == title; }));
  }
  // Returns at once if a balloon of this title was shown earlier in the test. To wait for a
  // repeated one, wait for BalloonsTitled to reach the higher count.
  bool Balloon(const std::string& title) {
    return testwait::Until([&] { return BalloonsTitled(title) > 0; }, 5s, "the balloon \"" + title + "\"");
  }
  // f runs while mu_ is held, so several changes reach the tray in one status, and f may change
  // other guarded fields such as refuse_. It must not lock mu_ itself: std::mutex is not recursive
  // and the call would deadlock.
  template <class F>
  void Set(F f) {
    std::lock_guard l(mu_);
    f(ls_);
  }
  // Opens the menu, finds the item of that text and closes the menu again.
  std::optional<standin::MenuItemInfo> MenuItem(const std::string& text) {
    // nullopt means either that the menu did not open or that it has no such item, so callers that
    // expect an item retry. The menu is closed before the search, and the wait for that keeps the
    // next click from meeting the old menu.
    if (!drv_.ClickTrayIcon(hwnd_, win::WM_RBUTTONUP)) return std::nullopt;
    if (!testwait::Until([&] { return drv_.OpenMenu().has_value(); }, 5s, "the tray menu")) return std::nullopt;
    auto items = *drv_.OpenMenu();
    drv_.DismissMenu();
    (void)testwait::Until([&] { return !drv_.OpenMenu().has_value(); }, 5s, "the menu to close");
    for (auto& i : items)
      if (i.text == text) return i;
    return std::nullopt;
  }
  // Gives false for a missing menu as well as for an item that cannot be picked. After a refused
  // pick the menu is still open and has to be dismissed, as the first test does.
  bool PickFromMenu(const std::string& item) {
    if (!drv_.ClickTrayIcon(hwnd_, win::WM_RBUTTONUP)) return false;
    if (!testwait::Until([&] { return drv_.OpenMenu().has_value(); }, 5s, "the tray menu")) return false;
    return drv_.PickMenuItem(item);
  }

  // Members are destroyed in reverse order. The tasks are declared after the mutex, the agent and
  // the events they use and so go before them, and the host goes last.
  testhost::TempHost th_;
  standin::DesktopDriver& drv_;
  std::mutex mu_;
  agent::LocalStatus ls_;
  std::vector<std::string> backups_, drivers_;
  std::optional<usbjob::usbJobState> usb_;
  std::string refuse_;
  // Atomic because the status callback reads it before it takes mu_.
  std::atomic<bool> slow_{false};
  base::Event release_;
  service::pipeAgent agent_;
  base::Context ctx_ = base::WithCancel(base::Background());
  base::Event stop_, served_;
  std::shared_ptr<base::Event> endedPtr_ = std::make_shared<base::Event>();
  base::Event& ended() { return *endedPtr_; }
  base::Task service_, server_, tray_;
  std::atomic<int> rc_{-1};
  win::Window hwnd_ = 0;
};

// Follows one backup from the portal and one from the menu, then a refused one. Balloons come from
// changes between two statuses, so each step waits until the tray has seen the state before it
// moves on.
TEST_F(TrayTest, TooltipAndBalloonsFollowABackupAndTheMenuStartsOne) {
  StartService();
  StartTray(Fast());
  EXPECT_EQ(drv_.Info(hwnd_)->text, "Quillmoor");
  EXPECT_FALSE(drv_.Info(hwnd_)->visible);  // never shown
  ASSERT_TRUE(TipIs("Quillmoor: Idle. No backup yet"));

  // A backup started from the portal.
  Set([](agent::LocalStatus& s) {
    s.Status.State = "imaging";
    s.Status.Origin = "web";
    // The tray's GB is 2^30 bytes: 3 << 30 of 12 << 30 is shown as 3.0 GB of 12.0 GB, or 25%.
    // Raising Done to 9 << 30 gives 75%.
    s.Status.Done = int64_t{3} << 30;
    s.Status.Total = int64_t{12} << 30;
  });
  // The origin selects the balloon's text: "web" reads as started from ferrowick, while "local"
  // further down reads as started from this PC.
  ASSERT_TRUE(Balloon("Backup started"));
  EXPECT_EQ(drv_.Balloons().back().text, "Started from ferrowick. You can keep working.");
  ASSERT_TRUE(TipIs("Quillmoor: Backing up: 25% (3.0 GB of 12.0 GB)"));
  Set([](agent::LocalStatus& s) { s.Status.Done = int64_t{9} << 30; });
  ASSERT_TRUE(TipIs("Quillmoor: Backing up: 75% (9.0 GB of 12.0 GB)"));
  Set([](agent::LocalStatus& s) {
    // Clears the origin and the progress along with the state, so the step from imaging to idle
    // with a fresh Last is all the tray has to recognise the finished backup.
    s.Status = {};
    s.Status.State = "idle";
    s.Status.Last = uploadapi::LastBackup{.Finished = base::Time::NowUTC(), .OK = true, .Size = int64_t{5} << 30};
  });
  ASSERT_TRUE(Balloon("Backup finished"));
  EXPECT_EQ(drv_.Balloons().back().text, "The backup of this PC was uploaded and verified (5.0 GB).");
  // Only the ending is compared, because the finish time was taken from the clock.
  ASSERT_TRUE(testwait::Until([&] { return Tip().ends_with(", succeeded"); }, 5s, "the last backup in the tip"));
  // The progress changed over several refreshes, yet the start was announced once.
  EXPECT_EQ(BalloonsTitled("Backup started"), 1u);

  // "Back up now" from the menu asks the service, which starts one from this PC.
  ASSERT_TRUE(PickFromMenu("Back up now"));
  // The callback appends on the service's side, so the size is read under mu_.
  ASSERT_TRUE(testwait::Until([&] {
    std::lock_guard l(mu_);
    return backups_.size() == 1;
  }, 5s, "the backup request"));
  EXPECT_EQ(backups_[0], "local");
  ASSERT_TRUE(Balloon("Backup started"));
  // The first backup's balloon already satisfies the wait above. Only a count of two proves that
  // the second backup was announced.
  ASSERT_TRUE(testwait::Until([&] { return BalloonsTitled("Backup started") == 2; }, 5s, "the second start"));
  EXPECT_EQ(drv_.Balloons().back().text, "Started from this PC. You can keep working.");

  // While it runs the menu's item is grey; a refusal shows the service's text.
  ASSERT_TRUE(drv_.ClickTrayIcon(hwnd_, win::WM_RBUTTONUP));
  ASSERT_TRUE(testwait::Until([&] { return drv_.OpenMenu().has_value(); }, 5s, "the tray menu"));
  auto items = *drv_.OpenMenu();
  auto backup = std::find_if(items.begin(), items.end(), [](auto& i) { return i.text == "Back up now"; });
  ASSERT_NE(backup, items.end());
  // StartBackup has set the state to "imaging", and that is what disables the item.
  EXPECT_FALSE(backup->enabled());
  EXPECT_TRUE(items[0].text == "ferrowick Quillmoor 0.16.2" && !items[0].enabled());
  EXPECT_FALSE(drv_.PickMenuItem("Back up now"));
  EXPECT_TRUE(drv_.DismissMenu());
  // Only the state goes back to idle. Last still holds the earlier success, so the tip ends in ",
  // succeeded" again.
  Set([this](agent::LocalStatus& s) {
    s.Status.State = "idle";
    refuse_ = "the disk is busy";
  });
  // Until the tray has seen the idle state the item is still grey and picking it would fail.
  ASSERT_TRUE(testwait::Until([&] { return Tip().ends_with(", succeeded"); }, 5s, "the idle tip"));
  ASSERT_TRUE(PickFromMenu("Back up now"));
  ASSERT_TRUE(testwait::Until([&] { return !drv_.MessageBoxes().empty(); }, 5s, "the warning box"));
  EXPECT_EQ(drv_.MessageBoxes()[0].text, "The backup could not be started:\n\nthe disk is busy");
  EXPECT_EQ(drv_.MessageBoxes()[0].flags, win::MB_ICONWARNING);

  // The machine code goes to the clipboard.
  ASSERT_TRUE(PickFromMenu("Machine code:  QM-7KD2-9XQ4   (click to copy)"));
  ASSERT_TRUE(Balloon("Machine code QM-7KD2-9XQ4 copied"));
  EXPECT_EQ(drv_.ClipboardText(), "QM-7KD2-9XQ4");
}

// The job goes from downloading through writing to done, and only its start and its end may
// produce a balloon.
TEST_F(TrayTest, RestoreUSBWriteShowsItsTwoBalloons) {
  StartService();
  StartTray(Fast());
  ASSERT_TRUE(TipIs("Quillmoor: Idle. No backup yet"));
  {
    std::lock_guard l(mu_);
    usb_ = usbjob::usbJobState{.State = "downloading", .At = base::Time::NowUTC()};
  }
  ASSERT_TRUE(Balloon("Making a restore USB stick"));
  {
    std::lock_guard l(mu_);
    // A new state within the same running job, which must not be announced again.
    usb_->State = "writing";
    usb_->Disk = "SanDisk Ultra 32 GB";
  }
  std::this_thread::sleep_for(200ms);  // four refreshes: still the one balloon for the running job
  {
    std::lock_guard l(mu_);
    usb_->State = "done";
    usb_->At = base::Time::NowUTC();
  }
  ASSERT_TRUE(Balloon("The restore USB stick is ready"));
  EXPECT_EQ(drv_.Balloons().back().text, "You can take it out now. Keep it with the PC.");
  EXPECT_EQ(BalloonsTitled("Making a restore USB stick"), 1u);
  // Counts balloons of any title, so an extra one with other wording would fail here too.
  EXPECT_EQ(drv_.Balloons().size(), 2u);
}

// StartService is not called, so every request for the status fails. What stays enabled in the
// menu is what the tray can do without the service.
TEST_F(TrayTest, ServiceNotRunningOffersOnlyWhatNeedsNoReply) {
  StartTray(Fast());
  ASSERT_TRUE(TipIs("Quillmoor: The Quillmoor service is not running"));
  ASSERT_TRUE(drv_.ClickTrayIcon(hwnd_, win::WM_LBUTTONUP));  // no page to open: the menu
  ASSERT_TRUE(testwait::Until([&] { return drv_.OpenMenu().has_value(); }, 5s, "the tray menu"));
  std::vector<std::string> enabled;
  auto menu = drv_.OpenMenu();
  ASSERT_TRUE(menu);
  for (auto& i : *menu)
    if (!i.separator() && i.enabled()) enabled.push_back(i.text);
  EXPECT_EQ(enabled, (std::vector<std::string>{"Open the ferrowick website (sign in)", "Make a restore USB stick\u2026",
                                               "Hide this icon until next sign-in"}));
  ASSERT_TRUE(drv_.PickMenuItem("Open the ferrowick website (sign in)"));
  // The host records started programs in processes.log, which is where an opened page shows up.
  // The address is kPortal with a slash added.
  ASSERT_TRUE(testwait::Until([&] { return th_.Read("processes.log").find("https://ferrowick.example/") != std::string::npos; },
                              5s, "the website opened"));
  EXPECT_TRUE(drv_.Balloons().empty());
  // "Hide this icon until next sign-in" ends the tray.
  ASSERT_TRUE(PickFromMenu("Hide this icon until next sign-in"));
  ASSERT_TRUE(ended().WaitFor(10s));
  EXPECT_EQ(rc_, 0);
  EXPECT_TRUE(drv_.TrayIcons().empty());
}

// Covers an approved driver from its announcement through the question and the request to the
// pending state. The suggestion is set before the tray starts, so the first status already carries
// it.
TEST_F(TrayTest, ApprovedDriverIsAnnouncedOnceAndInstalledThroughTheService) {
  Set([](agent::LocalStatus& s) {
    s.Suggestions = {{.InstanceID = "USB\\VID_1", .DeviceName = "Webcam", .PackageID = "pkg-1",
                      .PackageName = "Cam Driver", .Version = "1.2"}};
  });
  StartService();
  StartTray(Fast());
  ASSERT_TRUE(Balloon("Driver available for Webcam"));
  // Many refreshes later it is still the one balloon.
  ASSERT_TRUE(TipIs("Quillmoor: Idle. No backup yet"));
  std::this_thread::sleep_for(300ms);  // six refresh periods
  EXPECT_EQ(BalloonsTitled("Driver available for Webcam"), 1u);

  // The answer is set before the click that brings up the question, so the box finds it waiting.
  drv_.AnswerMessageBoxes({win::IDYES});
  ASSERT_TRUE(drv_.ClickBalloon(hwnd_));
  ASSERT_TRUE(Balloon("Installing driver"));
  EXPECT_EQ(drv_.Balloons().back().text, "Cam Driver will be installed for Webcam in a moment.");
  ASSERT_FALSE(drv_.MessageBoxes().empty());
  EXPECT_EQ(drv_.MessageBoxes()[0].text,
            "Webcam has no driver.\n\nYour organization approved this driver for it:\nCam Driver 1.2\n\nInstall it now? "
            "The device may restart briefly.");
  EXPECT_EQ(drv_.MessageBoxes()[0].flags, win::MB_YESNO | win::MB_ICONQUESTION);
  {
    std::lock_guard l(mu_);
    // One entry shows that a single Yes led to a single request, with the ids of the suggestion.
    EXPECT_EQ(drivers_, std::vector<std::string>{"USB\\VID_1|pkg-1"});
  }
  // Now pending: the menu shows it grey, and another balloon click offers nothing.
  std::optional<standin::MenuItemInfo> item;
  // The pending flag reaches the menu only with a later status, so the menu is opened again until
  // the item appears.
  ASSERT_TRUE(testwait::Until([&] {
    item = MenuItem("Installing driver for Webcam\u2026");
    return item.has_value();
  }, 5s, "the pending driver in the menu"));
  EXPECT_FALSE(item->enabled());
  ASSERT_TRUE(drv_.ClickBalloon(hwnd_));
  std::this_thread::sleep_for(100ms);
  // The one box is the question answered earlier. The second click found nothing left to install.
  EXPECT_EQ(drv_.MessageBoxes().size(), 1u);
}

// The first tray holds the session's mutex. A second one must give up after its attempts, leaving
// no window or icon, or take over if the first ends in time.
TEST_F(TrayTest, SecondTrayOfTheSessionWaitsAndGivesUp) {
  StartTray(Fast());
  trayOptions o = Fast();
  o.mutexAttempts = 4;
  o.mutexRetry = 50ms;
  auto t0 = std::chrono::steady_clock::now();
  // Runs on the test's own thread, which is possible because this tray returns by itself. Giving
  // up counts as a normal end, hence 0.
  EXPECT_EQ(runTray(th_.host(), o), 0);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 150ms);  // three waits between four attempts
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(drv_.TrayIcons().size(), 1u);
  auto wins = drv_.Windows();
  EXPECT_EQ(std::count_if(wins.begin(), wins.end(), [](auto& w) { return w.cls == kTrayClass; }), 1);

  // A tray that waits while the first one ends takes over within its wait.
  o.mutexAttempts = 40;
  // With 40 attempts 50 ms apart the tray waits for about 2 s (39 × 50 ms), which leaves room for
  // the first one to be closed in the meantime.
  base::Task second([&] { runTray(th_.host(), o); });
  // Whatever fails below, the second tray ends with its Run value.
  base::ScopeExit endSecond([&] {
    auto& reg = th_.host().registry();
    if (auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, app::kRunKey, win::KEY_ALL_ACCESS)) {
      win::KeyHandle key(&reg, *k);
      base::Ignore(reg.DeleteValue(key.get(), app::kTrayValue));
    }
    // The task uses the local o by reference, so it has to end before the test's locals go. The
    // guard is declared after the task and therefore runs before the task is destroyed.
    second.Join();
  });
  // Gives the second tray time to find the mutex taken, so that it really is waiting when the
  // first one closes.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(PickFromMenu("Hide this icon until next sign-in"));
  ASSERT_TRUE(ended().WaitFor(5s));
  ASSERT_TRUE(testwait::Until([&] { return drv_.TrayIcons().size() == 1; }, 5s, "the second tray's icon"));
  win::Window next = drv_.Find(kTrayClass);
  // A different handle proves that the icon belongs to the second tray and is not a leftover of
  // the first.
  EXPECT_NE(next, hwnd_);
  ASSERT_TRUE(drv_.ClickTrayIcon(next, win::WM_RBUTTONUP));
  ASSERT_TRUE(testwait::Until([&] { return drv_.OpenMenu().has_value(); }, 5s, "the second tray's menu"));
  ASSERT_TRUE(drv_.PickMenuItem("Hide this icon until next sign-in"));
}

TEST_F(TrayTest, RunValueRemovedEndsTheTray) {
  StartService();
  StartTray(Fast());
  ASSERT_TRUE(TipIs("Quillmoor: Idle. No backup yet"));
  // The tray survives several Run-key checks while the value exists, so its end below can be put
  // down to the removal.
  EXPECT_FALSE(ended().WaitFor(200ms));
  auto& reg = th_.host().registry();
  auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, app::kRunKey, win::KEY_ALL_ACCESS);
  ASSERT_TRUE(k);
  win::KeyHandle key(&reg, *k);
  ASSERT_TRUE(reg.DeleteValue(key.get(), app::kTrayValue));
  ASSERT_TRUE(ended().WaitFor(5s));
  EXPECT_TRUE(drv_.TrayIcons().empty());
  EXPECT_EQ(drv_.Find(kTrayClass), 0u);
}

// Requests must not run on the window's thread. With every status answer held up, the menu and the
// timer still have to work.
TEST_F(TrayTest, SlowServiceNeverStallsTheWindow) {
  StartService();
  // Set before the tray starts, so that its very first request is already held up.
  slow_ = true;
  StartTray(Fast());  // status requests with the real 5 s time-out
  // While the first request waits for the service, the window answers the user at once.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(drv_.ClickTrayIcon(hwnd_, win::WM_RBUTTONUP));
  ASSERT_TRUE(testwait::Until([&] { return drv_.OpenMenu().has_value(); }, 1s, "the menu while the service is slow"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  ASSERT_TRUE(drv_.DismissMenu());
  // No status has arrived yet, so the tip is still the one from the start.
  EXPECT_EQ(Tip(), "Quillmoor: connecting\u2026");
  // The timer goes on too: its Run-key check ends the tray well before the service answers.
  auto& reg = th_.host().registry();
  auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, app::kRunKey, win::KEY_ALL_ACCESS);
  ASSERT_TRUE(k);
  win::KeyHandle key(&reg, *k);
  ASSERT_TRUE(reg.DeleteValue(key.get(), app::kTrayValue));
  t0 = std::chrono::steady_clock::now();
  // The icon goes as soon as the Run-key check fails, but runTray returns only after its
  // outstanding request is over. That is why this limit is short and the one for ended() is long.
  ASSERT_TRUE(testwait::Until([&] { return drv_.TrayIcons().empty(); }, 2s, "the tray to end"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_TRUE(ended().WaitFor(10s));  // after its request has timed out
}

// Without an owner the tray shows the machine code and opens the PC's page. It remembers the
// device id for the user, so only another id brings a second welcome.
TEST_F(TrayTest, WelcomeOpensThePageOncePerRegistration) {
  Set([](agent::LocalStatus& s) { s.Owner.clear(); });
  StartService();
  StartTray(Fast());
  ASSERT_TRUE(Balloon("This PC's machine code is QM-7KD2-9XQ4"));
  ASSERT_TRUE(testwait::Until([&] { return th_.Read("processes.log").find("/d/dev-1") != std::string::npos; }, 5s,
                              "the PC's page opened"));
  // Waits until the tray has returned, so the registry is read after its last write.
  EndTray();
  auto& reg = th_.host().registry();
  auto k = reg.OpenKey(win::HKEY_CURRENT_USER, "Software\\Quillmoor", win::KEY_QUERY_VALUE);
  ASSERT_TRUE(k);
  win::KeyHandle key(&reg, *k);
  EXPECT_EQ(win::GetStringValue(reg, key.get(), "WelcomedDevice").value_or(""), "dev-1");

  // The next run of the tray does not welcome again; a new registration does.
  auto runKey = reg.CreateKey(win::HKEY_LOCAL_MACHINE, app::kRunKey, win::KEY_ALL_ACCESS);
  win::KeyHandle rk(&reg, *runKey);
  // EndTray deleted the value, and without it the next tray would end too. Here it only has to
  // exist, so any text will do.
  ASSERT_TRUE(win::SetStringValue(reg, rk.get(), app::kTrayValue, "x"));
  size_t before = drv_.Balloons().size();
  StartTray(Fast());
  ASSERT_TRUE(TipIs("Quillmoor: Idle. No backup yet"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(drv_.Balloons().size(), before);
  Set([](agent::LocalStatus& s) {
    // The id marks the registration as new. The address changes with it so that its page can be
    // told from the first one in the log.
    s.DeviceID = "dev-2";
    s.StatusURL = std::string(kPortal) + "/d/dev-2";
  });
  ASSERT_TRUE(testwait::Until([&] { return th_.Read("processes.log").find("/d/dev-2") != std::string::npos; }, 5s,
                              "the new registration's page"));
}

// The service reports 0.16.3 while this program is 0.16.2. The tray then starts the installed
// program with "tray handover" and ends. The replies come from a function in place of the pipe, so
// no service is started.
TEST_F(TrayTest, AnotherServiceVersionHandsOverToTheInstalledTray) {
  std::atomic<int> asked{0};
  auto fake = [&](const service::pipeRequest& r, base::Duration) -> base::Result<service::pipeResponse> {
    ++asked;
    service::pipeResponse resp;
    resp.Version = "0.16.3";
    resp.Status = ls_;
    EXPECT_EQ(r.Op, "status");
    return resp;
  };
  trayOptions o = Fast();
  o.ask = fake;
  StartTray(o);
  ASSERT_TRUE(ended().WaitFor(5s));
  std::string log = th_.Read("processes.log");
  EXPECT_NE(log.find("\"parameters\":\"tray handover\""), std::string::npos) << log;
  EXPECT_NE(log.find("Quillmoor.exe"), std::string::npos) << log;
  EXPECT_TRUE(drv_.TrayIcons().empty());

  // A tray started for the handover stays.
  o.handover = true;
  // The first tray ended by itself, not through EndTray, so the Run value is still there for this
  // one.
  StartTray(o);
  int a = asked;
  // The reply still carries the other version. More than three further requests show that a
  // handover tray carries on instead of handing over again.
  ASSERT_TRUE(testwait::Until([&] { return asked > a + 3; }, 5s, "refreshes of the new tray"));
  EXPECT_FALSE(ended().Ready());
  // The tray calls a function that refers to the local counter, so it must end before the test
  // returns. TearDown would be too late.
  EndTray();
}

}  // namespace
}  // namespace desktop
