// The restore-USB window against the real service: the built program runs as the service
// "Quillmoor" on a stand-in PC with USB disks, the fake portal publishes the restore system, and
// the window (in this process) is driven as a user drives it.
#include "internal/desktop/usbwindow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/desktop/usbwindow_rules.h"
#include "internal/service/pipe.h"
#include "platform/standin/desktop_driver.h"
#include "platform/win/services.h"
#include "testing/fakeportal/fakeportal.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
constexpr int64_t MiB = 1 << 20;

// An xorshift generator, so the same seed gives the same bytes in every run. The added 1 matters
// for seed 0: the state would otherwise be zero, and from zero the shifts produce nothing but zero
// bytes.
std::string randomBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// The first `n` bytes of the file, or fewer if it is shorter; a file that can't be opened gives an
// empty string. The tests use it to cut a stick image, which is larger than the restore system,
// down to the part that was written.
std::string readFile(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s.substr(0, n);
}

// Each test calls start(), which brings up the host and the service, and then open(), which runs
// the window on its own thread. The test thread plays the user through the desktop driver and
// learns about progress by polling the controls. Changes to `disks_` must be made before start(),
// which copies them into the host's description.
class USBWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = fixtures::BinaryDir() + "/cmd/quillmoor/quillmoor";
    // Skipping ends SetUp here, but TearDown still runs, so it has to cope with a portal, host and
    // work directory that were never made.
    if (!fixtures::Exists(exe_)) GTEST_SKIP() << "quillmoor is not built";
    std::string fixture = fixtures::Disk("gpt");
    ASSERT_FALSE(fixture.empty());
    auto portal = fakeportal::Portal::Start({});
    ASSERT_TRUE(portal) << portal.error();
    portal_ = std::move(*portal);
    // The size, 3150049 bytes, is a multiple of neither a mebibyte nor a 512-byte sector, so the
    // last part of the image ends in the middle of a sector.
    iso_ = randomBytes(3 * MiB + 4321, 11);
    portal_->SetRestoreSystem(iso_);
    work_ = testhost::MakeTempDir("qm-usbui-");
    std::string sys = work_ + "/disk0.img";
    // The test works on its own copy of the fixture; the sparse copy keeps the holes of the image
    // from taking up disk space.
    ASSERT_EQ(std::system(("cp --sparse=always '" + fixture + "' '" + sys + "'").c_str()), 0);
    std::string big = work_ + "/big.img";
    // The comma expression creates the file before its name reaches truncate, which needs an
    // existing one. Growing it to 300 << 30 bytes writes no data, yet the disk is over the 256 GB
    // limit and is listed as refused.
    ASSERT_EQ(::truncate((std::ofstream(big), big).c_str(), int64_t{300} << 30), 0);
    // Describes a small USB stick and remembers its image under the disk number, so that a test
    // can read back what was written to `images_[n]`.
    auto stick = [&](int n, const std::string& model, const std::string& serial, const char* root, base::Json faults) {
      std::string img = fixtures::Stick(work_ + "/stick" + std::to_string(n) + ".img", 16);
      images_[n] = img;
      return base::Json{{"image", img},      {"number", n},      {"bus", "USB"},
                        {"model", model},    {"serial", serial}, {"removable", true},
                        {"mounts", {{"1", {root}}}}, {"faults", faults}};
    };
    // The positions matter: tests reach the Acme stick as `disks_[1]` to slow it down, while its
    // image is `images_[2]`, after its disk number. The NVMe disk is not on USB and so does not
    // appear in the window's list.
    disks_ = base::Json::array({
        {{"image", sys}, {"number", 0}, {"model", "QM Virtual NVMe"}, {"serial", "QM-USB-0"}, {"bus", "NVMe"},
         {"mounts", {{"3", {"C:\\"}}}}},
        stick(2, "Acme Stick", "A-1", "E:\\", {{"ioDelayMs", 60}}),
        {{"image", big}, {"number", 5}, {"bus", "USB"}, {"model", "Big Drive"}, {"serial", "B-1"}},
    });
  }
  // The window goes first, because its thread uses the host; the service and its manager handle
  // follow, because both are reached through the host. The thread must be joined even after a
  // failed assertion: destroying a joinable std::thread ends the whole process.
  void TearDown() override {
    if (ui_.joinable()) {
      if (win_ && drv().Info(win_)) {
        // Yes is ready in case a failed test left a write running, when closing asks whether to
        // stop it.
        drv().AnswerMessageBoxes({win::IDYES});
        drv().Close(win_);
      }
      ui_.join();
    }
    stopService();
    scm_.Reset();
    host_.reset();
    if (portal_) portal_->Stop();
    if (!work_.empty()) testhost::RemoveAll(work_);
  }

  // Builds the host from `disks_` plus the extra disks, points the service at the fake portal by
  // its environment, then installs and starts the service. The window may be opened once this
  // returns.
  void start(base::Json moreDisks = base::Json::array()) {
    base::Json disks = disks_;
    for (auto& d : moreDisks) disks.push_back(d);
    host_ = std::make_unique<testhost::TempHost>(base::Json{
        {"disks", disks},
        {"environment", {{"QUILLMOOR_PORTAL_URL", portal_->URL()}, {"QUILLMOOR_PORTAL_PIN", portal_->Pin()}}}});
    auto& s = host_->host().services();
    auto scm = s.OpenSCManager(win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm);
    scm_ = win::ServiceHandle(&s, *scm);
    win::ServiceConfig cfg;
    cfg.start_type = win::SERVICE_AUTO_START;
    // The quotes keep the program path one argument even if it contains spaces; "service" is the
    // argument that follows it.
    cfg.binary_path_name = "\"" + host_->host().Unmap(exe_) + "\" service";
    auto svc = s.CreateService(*scm, "Quillmoor", cfg);
    ASSERT_TRUE(svc) << svc.error();
    svc_ = *svc;
    ASSERT_TRUE(s.StartService(svc_, {}));
    // A started service need not be listening yet. Waiting for an answered "usb-status" keeps the
    // window's first request from failing for that reason.
    ASSERT_TRUE(testwait::Until(
        [&] { return static_cast<bool>(service::askServiceReq("usb-status", "", "", "", 20s, host_->host())); }, 30s,
        "the pipe"));
  }
  void stopService() {
    // Makes a second call harmless: tests stop the service themselves, and TearDown calls this
    // again. The handle is set to invalid at the end for this test to work.
    if (!host_ || svc_ == win::kInvalidHandle) return;
    auto& s = host_->host().services();
    // The result is ignored because the service may have ended already; the wait below looks at
    // the state itself.
    base::Ignore(s.ControlService(svc_, win::SERVICE_CONTROL_STOP));
    (void)testwait::Until(
        [&] {
          auto st = s.QueryServiceStatus(svc_);
          return st && st->current_state == win::SERVICE_STOPPED;
        },
        30s, "the service to stop");
    base::Ignore(s.CloseServiceHandle(svc_));
    svc_ = win::kInvalidHandle;
  }
  void open(uint32_t tickMs = 30) {
    usbOptions o;
    o.tickMs = tickMs;
    // runUSBUI returns only when the window is closed, so it needs a thread of its own. The
    // options are captured by value, since `o` is gone once open() returns. `rc_` is written by
    // that thread and may be read only after the join.
    ui_ = std::thread([this, o] { rc_ = runUSBUI(host_->host(), o); });
    ASSERT_TRUE(testwait::Until(
        [&] {
          win_ = drv().Find("QuillmoorUSB", "Make a restore USB stick");
          // The handle is tested first, so Info is not asked about a window that has not been
          // found.
          return win_ != 0 && drv().Info(win_)->visible;
        },
        10s, "the window"));
    list_ = drv().Find(win::kListBoxClass, "", 201, win_);
    write_ = drv().Find(win::kButtonClass, "", 202, win_);
    refresh_ = drv().Find(win::kButtonClass, "Look again", 203, win_);
    bar_ = drv().Find(win::kProgressClass, "", -1, win_);
    for (const auto& w : drv().Windows()) {
      // The window has the introduction and the status as static texts; whichever does not hold
      // kUSBIntro is the status line. It is picked by exclusion because its own text changes.
      if (w.parent == win_ && w.cls == win::kStaticClass && w.text != kUSBIntro) status_ = w.hwnd;
    }
    // One missing control makes the product zero, so a single check covers all five handles.
    ASSERT_NE(list_ * write_ * refresh_ * bar_ * status_, 0u);
  }

  standin::DesktopDriver& drv() { return standin::Driver(host_->host()); }
  // A window that is gone gives an empty WindowInfo, so polling during a close reads empty text
  // instead of failing on a missing value.
  standin::WindowInfo info(win::Window w) { return drv().Info(w).value_or(standin::WindowInfo{}); }
  std::string text(win::Window w) { return info(w).text; }
  std::string status() { return text(status_); }
  bool waitStatus(std::string_view prefix, base::Duration limit = 60s) {
    return testwait::Until([&] { return status().starts_with(prefix); }, limit, std::string(prefix), 5ms);
  }
  // The statuses shown, each change once, until one begins with `prefix`; the bar positions too.
  std::vector<std::string> follow(std::string_view prefix, std::vector<int>* bars = nullptr) {
    std::vector<std::string> seen;
    EXPECT_TRUE(testwait::Until(
        [&] {
          std::string s = status();
          // Only neighbouring repeats are dropped: a status that comes back after another one is
          // recorded again.
          if (seen.empty() || seen.back() != s) seen.push_back(s);
          if (bars) {
            int p = info(bar_).pos;
            if (bars->empty() || bars->back() != p) bars->push_back(p);
          }
          // Tested after the recording, so the status that ends the wait is also in the result.
          return s.starts_with(prefix);
        },
        90s, std::string(prefix), 5ms))
        << ::testing::PrintToString(seen);
    return seen;
  }
  static bool any(const std::vector<std::string>& v, std::string_view prefix) {
    for (const auto& s : v) {
      if (s.starts_with(prefix)) return true;
    }
    return false;
  }

  std::string exe_, work_, iso_;
  std::map<int, std::string> images_;
  base::Json disks_;
  std::unique_ptr<fakeportal::Portal> portal_;
  std::unique_ptr<testhost::TempHost> host_;
  win::ServiceHandle scm_;
  win::Handle svc_ = win::kInvalidHandle;
  std::thread ui_;
  // Stays -1 until the window's thread has finished, which tells "not returned" from the exit
  // codes 0 and 1.
  int rc_ = -1;
  win::Window win_ = 0, list_ = 0, write_ = 0, refresh_ = 0, bar_ = 0, status_ = 0;
};

// Walks through the normal use in one session: the list, a refused choice, a declined question, a
// full write and a plain close. The final check compares the stick's image with the bytes the
// portal published, so a correct display alone does not pass.
TEST_F(USBWindow, ListsTheSticksWithTheirRefusalsAndWritesOne) {
  start();
  open();
  EXPECT_EQ(info(win_).client.width(), 520);
  EXPECT_EQ(info(win_).client.height(), 300);
  ASSERT_TRUE(testwait::Until([&] { return info(list_).items.size() == 2; }, 30s, "the list"));
  auto items = info(list_).items;
  EXPECT_TRUE(items[0].starts_with("Acme Stick, 16 MB (E:\\")) << items[0];
  EXPECT_EQ(items[1], "Big Drive, 300.0 GB  \u2014 cannot be used: larger than 256 GB: probably not a USB stick");
  // The only usable stick is chosen by itself.
  ASSERT_TRUE(waitStatus("Ready to write Acme Stick, 16 MB (E:\\"));
  EXPECT_EQ(info(list_).selected, 0);
  EXPECT_TRUE(info(write_).enabled);

  // Choosing the refused disk says why and keeps Write grey.
  ASSERT_TRUE(drv().Select(list_, 1));
  ASSERT_TRUE(waitStatus("This disk cannot be used: larger than 256 GB: probably not a USB stick."));
  EXPECT_FALSE(info(write_).enabled);

  // Answering No to the question writes nothing.
  ASSERT_TRUE(drv().Select(list_, 0));
  ASSERT_TRUE(waitStatus("Ready to write "));
  drv().AnswerMessageBoxes({win::IDNO});
  ASSERT_TRUE(drv().Click(write_));
  // The driver keeps the boxes of the whole test, so this one is number 0 and the count further
  // down includes it.
  auto boxes = drv().MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].text.starts_with(
      "Erase everything on this disk and put the restore system on it?\n\nAcme Stick, 16 MB (E:\\"))
      << boxes[0].text;
  EXPECT_TRUE(boxes[0].text.ends_with("\n\nFiles on it now are lost.")) << boxes[0].text;
  EXPECT_EQ(boxes[0].flags, win::MB_YESNO | win::MB_ICONWARNING);
  EXPECT_EQ(boxes[0].title, "Quillmoor");
  // Leaves time for a write started by mistake to reach the status line; without the pause the
  // check could pass too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(status().starts_with("Ready to write ")) << status();

  // Yes: the service writes it, and the window follows to the end (a slowed download stays on
  // the screen for a while).
  portal_->SlowRestoreDownloads(10ms);
  drv().AnswerMessageBoxes({win::IDYES});
  ASSERT_TRUE(drv().Click(write_));
  std::vector<int> bars;
  bool sawRunningControls = false;
  std::vector<std::string> seen;
  // Polled every 5 ms because the states pass quickly. The text, the bar and the controls are read
  // one after another and may belong to different moments, so one sample with everything in the
  // running state is enough for `sawRunningControls`.
  EXPECT_TRUE(testwait::Until(
      [&] {
        std::string s = status();
        if (seen.empty() || seen.back() != s) seen.push_back(s);
        int p = info(bar_).pos;
        if (bars.empty() || bars.back() != p) bars.push_back(p);
        if (s.starts_with("Writing ") && text(write_) == "Stop" && info(write_).enabled && !info(list_).enabled &&
            !info(refresh_).enabled)
          sawRunningControls = true;
        return s.starts_with("Done: ");
      },
      90s, "the stick to be written", 5ms))
      << ::testing::PrintToString(seen);
  EXPECT_TRUE(any(seen, "Downloading the restore system\u2026 ")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(any(seen, "Writing Acme Stick, 16 MB (E:\\")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(any(seen, "Checking Acme Stick, 16 MB (E:\\")) << ::testing::PrintToString(seen);
  for (const auto& s : seen) {
    if (s.starts_with("Writing ") || s.starts_with("Checking ")) {
      EXPECT_TRUE(s.ends_with("%. Do not take the stick out.")) << s;
    }
  }
  EXPECT_TRUE(sawRunningControls);
  EXPECT_EQ(bars.back(), 1000);
  EXPECT_EQ(status(),
            "Done: the stick is ready. Take it out and keep it with the PC. To use it, plug it in, turn the PC on while "
            "pressing its boot-menu key, and choose the USB stick.");
  // The test thread can see the new status before the controls have changed, so it waits for them
  // instead of checking at once.
  ASSERT_TRUE(testwait::Until([&] { return info(list_).enabled && text(write_) == "Write"; }, 5s, "idle controls"));
  EXPECT_TRUE(info(refresh_).enabled);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(readFile(images_[2], iso_.size()) == iso_);
  // The two erase questions, answered No and Yes; the finished write added no box of its own.
  EXPECT_EQ(drv().MessageBoxes().size(), 2u);

  ASSERT_TRUE(drv().Close(win_));
  ASSERT_TRUE(testwait::Until([&] { return !drv().Info(win_); }, 10s, "the window to close"));
  // The join makes `rc_` readable and leaves nothing for TearDown to close.
  ui_.join();
  EXPECT_EQ(rc_, 0);
}

// Uses both ways to end a write: the Stop button, after which the window stays usable, and closing
// the window. The second write also shows that a stopped stick can be written again without
// choosing it anew.
TEST_F(USBWindow, StopsAWriteAndStopsAgainToClose) {
  // A slower stick, so that the write is still under way when the stop reaches the service.
  disks_[1]["faults"]["ioDelayMs"] = 250;
  start();
  open();
  ASSERT_TRUE(waitStatus("Ready to write "));
  drv().AnswerMessageBoxes({win::IDYES});
  ASSERT_TRUE(drv().Click(write_));
  ASSERT_TRUE(waitStatus("Writing "));
  // Stop, answered Yes.
  drv().AnswerMessageBoxes({win::IDYES});
  ASSERT_TRUE(drv().Click(write_));
  EXPECT_EQ(drv().MessageBoxes().back().text, "Stop writing? The stick will not be usable until it is written again.");
  ASSERT_TRUE(waitStatus("The stick was not written: "));
  EXPECT_EQ(status(), "The stick was not written: Stopped. The stick is not usable until it is written again.");
  // The bar drops back to 0, so a stopped write does not look partly complete.
  EXPECT_EQ(info(bar_).pos, 0);
  EXPECT_EQ(text(write_), "Write");

  // Closing while writing: No keeps the window and the write; Yes stops it and the window goes
  // once the service says it no longer runs.
  drv().AnswerMessageBoxes({win::IDYES});
  ASSERT_TRUE(drv().Click(write_));
  ASSERT_TRUE(waitStatus("Writing "));
  drv().AnswerMessageBoxes({win::IDNO});
  ASSERT_TRUE(drv().Close(win_));
  EXPECT_EQ(drv().MessageBoxes().back().text, "The stick is being written. Stop and close?");
  // Time in which a close or a stop made by mistake would take effect before the two checks.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(drv().Info(win_).has_value());
  // The write goes on during the pause and may have reached its checking phase, so both texts are
  // accepted.
  EXPECT_TRUE(status().starts_with("Writing ") || status().starts_with("Checking ")) << status();
  drv().AnswerMessageBoxes({win::IDYES});
  ASSERT_TRUE(drv().Close(win_));
  ASSERT_TRUE(testwait::Until([&] { return !drv().Info(win_); }, 30s, "the window to close"));
  ui_.join();
  // The window is gone, so the service is asked directly; "cancelled" shows that the job really
  // stopped and was not left running behind a closed window.
  auto st = service::askServiceReq("usb-status", "", "", "", 20s, host_->host());
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(st->USB);
  EXPECT_EQ(st->USB->State, "cancelled");
}

TEST_F(USBWindow, ShowsAFailureAndAServiceThatStopped) {
  // A stick that is pulled out after its first megabyte.
  base::Json loose = {{"image", fixtures::Stick(work_ + "/loose.img", 16)},
                      {"number", 8},
                      {"bus", "USB"},
                      {"model", "Loose Stick"},
                      {"serial", "L-1"},
                      {"removable", true},
                      {"faults", {{"vanishAfterMiB", 1}}}};
  // Has to come before start() because the stick is part of the host's description. The restore
  // system is a little over 3 MiB, so a stick that vanishes after 1 MiB fails during the write,
  // not during the check that follows.
  start(base::Json::array({loose}));
  open();
  ASSERT_TRUE(testwait::Until([&] { return info(list_).items.size() == 3; }, 30s, "the list"));
  EXPECT_EQ(info(list_).selected, -1) << "two usable sticks: the user chooses";
  EXPECT_EQ(status(), "Choose the USB stick to write.");
  EXPECT_FALSE(info(write_).enabled);
  // Finds the stick by its text, so the test does not depend on the order of the list.
  int loosePos = info(list_).items[0].starts_with("Loose Stick") ? 0 : info(list_).items[1].starts_with("Loose") ? 1 : 2;
  ASSERT_TRUE(drv().Select(list_, loosePos));
  ASSERT_TRUE(waitStatus("Ready to write Loose Stick"));
  drv().AnswerMessageBoxes({win::IDYES});
  ASSERT_TRUE(drv().Click(write_));
  auto seen = follow("The stick was not written: ");
  // The prefix "writing at " shows that the failure came from the write itself, not from the
  // download or from opening the stick.
  EXPECT_TRUE(status().starts_with("The stick was not written: writing at ")) << status();
  EXPECT_EQ(info(bar_).pos, 0);

  // The service stops: the next list request fails at once and says so; the list stays.
  auto items = info(list_).items;
  stopService();
  ASSERT_TRUE(drv().Click(refresh_));
  ASSERT_TRUE(waitStatus("The Quillmoor service does not answer: ", 10s));
  // The error replaces the status line but must not empty the list, since a failed request says
  // nothing about which disks are plugged in.
  EXPECT_EQ(info(list_).items, items);
}

// A write the service refuses is shown in a warning box with the service's text. Here another
// write (started over the pipe, as the portal or a second window would) runs already; the
// window's slow timer has not seen it yet, so its "Write" is still offered.
// The service stops during a write: the window says so, and a close answered Yes does not wait
// for a job that nobody can report on any more.
TEST_F(USBWindow, ClosesWhenTheServiceStoppedDuringAWrite) {
  // The slower stick keeps the write going long enough for the service to be stopped in the middle
  // of it.
  disks_[1]["faults"]["ioDelayMs"] = 250;
  start();
  open();
  ASSERT_TRUE(waitStatus("Ready to write "));
  drv().AnswerMessageBoxes({win::IDYES});
  ASSERT_TRUE(drv().Click(write_));
  ASSERT_TRUE(waitStatus("Writing "));
  stopService();
  ASSERT_TRUE(waitStatus("The Quillmoor service does not answer: ", 10s));
  EXPECT_EQ(text(write_), "Stop") << "the last state the service gave was a running write";
  drv().AnswerMessageBoxes({win::IDYES});
  ASSERT_TRUE(drv().Close(win_));
  EXPECT_EQ(drv().MessageBoxes().back().text, "The stick is being written. Stop and close?");
  // The result is kept and asserted later, so the recovery below can run first; a failed assertion
  // here would leave at once, with TearDown waiting for a thread that might never end.
  bool closed = testwait::Until([&] { return !drv().Info(win_); }, 10s, "the window to close");
  if (!closed) {
    // A service that answers again (with no job) lets the window end, so the test does not hang.
    auto& s = host_->host().services();
    if (auto svc = s.OpenService(scm_.get(), "Quillmoor", win::SERVICE_ALL_ACCESS)) {
      // Stored in `svc_` so that TearDown stops the restarted service as well.
      svc_ = *svc;
      base::Ignore(s.StartService(svc_, {}));
    }
  }
  ASSERT_TRUE(closed) << "the window waited for a service that is gone";
  ui_.join();
  EXPECT_EQ(rc_, 0);
}

// The window offers Write from what it last heard, while the service decides from what is running
// now. The test makes the two differ and checks that the refusal reaches the user.
TEST_F(USBWindow, AWriteTheServiceRefusesIsShownInAWarningBox) {
  base::Json second = {{"image", fixtures::Stick(work_ + "/second.img", 16)},
                       {"number", 3},
                       {"bus", "USB"},
                       {"model", "Other Stick"},
                       {"serial", "O-1"},
                       {"removable", true}};
  start(base::Json::array({second}));
  portal_->SlowRestoreDownloads(50ms);  // the other write stays in its download
  // While idle, usbPoll asks for nothing until the list is more than 3 s old, and with ticks 1.5 s
  // apart that leaves the test time to start the other write and click first.
  open(1500);
  ASSERT_TRUE(testwait::Until([&] { return info(list_).items.size() == 3; }, 10s, "the list"));
  auto list = service::askServiceReq("usb-list", "", "", "", 20s, host_->host());
  ASSERT_TRUE(list) << list.error();
  std::string other;
  // A write names its disk by ID, so the ID is looked up from the disk number in the service's own
  // list.
  for (const auto& d : list->USBDisks) {
    if (d.Number == 3) other = d.ID;
  }
  auto started = service::askServiceReq("usb-write", "", "", other, 20s, host_->host());
  ASSERT_TRUE(started) << started.error();
  // A successful call means just that the service answered; a refused write is reported in
  // `Error`, so both are checked.
  ASSERT_EQ(started->Error, "");
  int acme = info(list_).items[0].starts_with("Acme") ? 0 : info(list_).items[1].starts_with("Acme") ? 1 : 2;
  ASSERT_TRUE(drv().Select(list_, acme));
  ASSERT_TRUE(info(write_).enabled) << status();
  drv().AnswerMessageBoxes({win::IDYES});
  ASSERT_TRUE(drv().Click(write_));
  // The first box is the erase question, the second the warning, so the refusal comes after the
  // user has confirmed.
  ASSERT_TRUE(testwait::Until([&] { return drv().MessageBoxes().size() == 2; }, 20s, "the warning box"));
  auto box = drv().MessageBoxes()[1];
  EXPECT_EQ(box.text, "The stick could not be written:\n\na USB stick is being written already");
  EXPECT_EQ(box.title, "Quillmoor");
  EXPECT_EQ(box.flags, win::MB_ICONWARNING);
  EXPECT_EQ(box.owner, win_);
  // The window then follows the other write to its end.
  ASSERT_TRUE(waitStatus("Done: the stick is ready.", 60s)) << status();
}

}  // namespace
}  // namespace desktop
