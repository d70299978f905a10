// The tray's story against the real service: the built program runs as the service "Quillmoor"
// on a stand-in PC registered with the fake portal, and the tray runs in the test process on the
// same host folder, on a thread of its own as in the program, driven through the stand-in's
// headless desktop as the user would.
//   - A backup the portal asks for shows "Backup started", the tooltip follows its progress and
//     it ends in "Backup finished" with the size; "Back up now" from the menu starts another.
//   - The service stopped: the tooltip says so.
//   - An approved driver for a device without one is announced once, offered, and accepting it
//     asks the portal for it through the service.
#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/app/folders.h"
#include "internal/desktop/tray.h"
#include "platform/standin/desktop_driver.h"
#include "platform/win/registry.h"
#include "testing/e2e/servicepc.h"
#include "testing/fakeportal/fakeportal.h"
#include "testing/fixtures/fixtures.h"

namespace {

using namespace std::chrono_literals;
using e2e::kData;
using e2e::waitFor;

constexpr char kBluetoothInf[] =
    "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=Bluetooth\r\nProvider=%Mfg%\r\nDriverVer=05/04/2026,12.0.1.940\r\n\r\n"
    "[Manufacturer]\r\n%Mfg%=Models,NTamd64\r\n\r\n[Models.NTamd64]\r\n"
    "\"Broadcom Bluetooth adapter\"=Install, USB\\VID_0A5C&PID_21E8\r\n\r\n[Install]\r\nCopyFiles=Files\r\n\r\n"
    "[Strings]\r\nMfg=\"Broadcom\"\r\n";
constexpr char kBtInstance[] = "USB\\VID_0A5C&PID_21E8\\5C93A2FF13B1";

class TrayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = e2e::QuillmoorExe();
    if (exe_.empty()) GTEST_SKIP() << "quillmoor is not built";
    auto portal = fakeportal::Portal::Start({});
    ASSERT_TRUE(portal) << portal.error();
    portal_ = std::move(*portal);
  }
  void TearDown() override {
    endTray();
    pc_.reset();  // the service stops before the portal does
    if (portal_) portal_->Stop();
    if (!work_.empty()) testhost::RemoveAll(work_);
  }

  // A PC whose agent neither backs up nor collects by itself; with `disk`, C: is a copy of the
  // fixture disk whose every read waits a little, so that a backup lasts a few seconds.
  e2e::ServicePC& newPC(bool disk) {
    pc_ = std::make_unique<e2e::ServicePC>();
    base::Json d = {{"computerName", "PC-TRAY"},
                    {"hostName", "PC-TRAY"},
                    {"environment", {{"QUILLMOOR_PORTAL_URL", portal_->URL()}, {"QUILLMOOR_PORTAL_PIN", portal_->Pin()}}}};
    if (disk) {
      std::string fixture = fixtures::Disk("gpt");
      EXPECT_FALSE(fixture.empty());
      work_ = testhost::MakeTempDir("qm-tray-");
      std::string img = work_ + "/disk0.img";
      EXPECT_EQ(std::system(("cp --sparse=always '" + fixture + "' '" + img + "'").c_str()), 0);
      d["disks"] = base::Json::array({{{"image", img},
                                       {"model", "QM Virtual NVMe"},
                                       {"serial", "QM-TRAY-1"},
                                       {"bus", "NVMe"},
                                       {"mounts", {{"3", {"C:\\"}}}},
                                       {"faults", {{"ioDelayMs", 10}}}}});
    }
    pc_->host = std::make_unique<testhost::TempHost>(d);
    pc_->host->Write(std::string(kData) + "state.json", R"({"initialDone":true,"collected":true})");
    // The Run value that installation writes; the tray ends when it is gone.
    auto& reg = pc_->host->host().registry();
    auto k = reg.CreateKey(win::HKEY_LOCAL_MACHINE, app::kRunKey, win::KEY_ALL_ACCESS);
    EXPECT_TRUE(k);
    if (k) {
      win::KeyHandle key(&reg, *k);
      EXPECT_TRUE(win::SetStringValue(reg, key.get(), app::kTrayValue, "\"C:\\Program Files\\Quillmoor\\Quillmoor.exe\""));
    }
    return *pc_;
  }
  // Starts the service and waits for the PC's registration.
  fakeportal::Device run() {
    pc_->install(exe_);
    pc_->start();
    fakeportal::Device dev;
    EXPECT_TRUE(waitFor([&] {
      for (const auto& d : portal_->Devices()) dev = d;
      return !dev.Token.empty();
    }, 30s)) << pc_->output();
    return dev;
  }

  void startTray() {
    desktop::trayOptions o;
    o.refreshEvery = 100ms;
    o.runCheckEvery = std::chrono::hours(1);  // the Run value is checked once, at the start
    o.driverTimeout = 20s;
    tray_ = base::Task([this, o] {
      rc_ = desktop::runTray(pc_->host->host(), o);
      ended_.Fire();
    });
    ASSERT_TRUE(testwait::Until([&] { return !drv().TrayIcons().empty() || ended_.Ready(); }, 10s, "the tray icon"));
    ASSERT_FALSE(ended_.Ready()) << "the tray ended at once";
    hwnd_ = drv().Find(desktop::kTrayClass);
  }
  // Ends the tray as the user does: "Hide this icon until next sign-in".
  void endTray() {
    if (!tray_.Started()) return;
    if (!ended_.Ready()) {
      EXPECT_TRUE(pickFromMenu("Hide this icon until next sign-in"));
      EXPECT_TRUE(ended_.WaitFor(10s));
    }
    tray_.Join();
    EXPECT_EQ(rc_, 0);
  }

  standin::DesktopDriver& drv() { return standin::Driver(pc_->host->host()); }
  std::string tip() {
    auto icons = drv().TrayIcons();
    return icons.empty() ? "" : icons[0].tip;
  }
  size_t balloonsTitled(const std::string& title) {
    auto b = drv().Balloons();
    return static_cast<size_t>(std::count_if(b.begin(), b.end(), [&](const auto& x) { return x.title == title; }));
  }
  std::optional<standin::BalloonShown> lastBalloon(const std::string& title) {
    auto b = drv().Balloons();
    for (auto it = b.rbegin(); it != b.rend(); ++it)
      if (it->title == title) return *it;
    return std::nullopt;
  }
  bool pickFromMenu(const std::string& item) {
    if (!drv().ClickTrayIcon(hwnd_, win::WM_RBUTTONUP)) return false;
    if (!testwait::Until([&] { return drv().OpenMenu().has_value(); }, 5s, "the tray menu")) return false;
    return drv().PickMenuItem(item);
  }
  // Waits until the n-th balloon of that title, noting every tooltip shown meanwhile.
  bool balloonWatchingTips(const std::string& title, size_t n, std::chrono::seconds limit, std::set<std::string>& tips) {
    return static_cast<bool>(testwait::Until([&] {
      tips.insert(tip());
      return balloonsTitled(title) >= n;
    }, limit, "the balloon \"" + title + "\"", 20ms));
  }
  std::vector<std::string> readyUploads() {
    std::vector<std::string> out;
    for (const auto& id : portal_->UploadIDs()) {
      auto u = portal_->GetUpload(id);
      if (u && u->Status == "ready") out.push_back(id);
    }
    return out;
  }

  std::string exe_, work_;
  std::unique_ptr<fakeportal::Portal> portal_;
  std::unique_ptr<e2e::ServicePC> pc_;
  base::Task tray_;
  base::Event ended_;
  std::atomic<int> rc_{-1};
  win::Window hwnd_ = 0;
};

TEST_F(TrayE2E, BackupsFromThePortalAndTheMenuAndTheServiceStopped) {
  e2e::ServicePC& pc = newPC(true);
  fakeportal::Device dev = run();
  ASSERT_FALSE(dev.Token.empty());
  startTray();
  ASSERT_TRUE(testwait::Until([&] { return tip() == "Quillmoor: Idle. No backup yet"; }, 10s, "the idle tip")) << tip();

  // A backup the portal asks for: its start, its progress in the tooltip, its end with the size.
  portal_->QueueCommand(uploadapi::Command{.ID = "cmd-backup", .Type = "backup"}, dev.Token);
  std::set<std::string> tips;
  ASSERT_TRUE(balloonWatchingTips("Backup started", 1, 30s, tips)) << pc.output();
  EXPECT_EQ(lastBalloon("Backup started")->text, "Started from ferrowick. You can keep working.");
  ASSERT_TRUE(balloonWatchingTips("Backup finished", 1, 180s, tips)) << pc.output();
  static const std::regex progress(R"(Quillmoor: Backing up: (\d+)% \((.+) of (.+)\))");
  std::set<int> percents;
  for (const auto& t : tips) {
    std::smatch m;
    if (std::regex_match(t, m, progress)) percents.insert(std::stoi(m[1]));
  }
  EXPECT_FALSE(percents.empty()) << "no progress in the tooltips seen";
  if (!percents.empty()) {
    EXPECT_LE(*percents.rbegin(), 100);
  }
  ASSERT_EQ(readyUploads().size(), 1u);
  auto upload = portal_->GetUpload(readyUploads()[0]);
  ASSERT_TRUE(upload);
  base::Json last = pc.agentState()["last"];
  ASSERT_TRUE(last.is_object()) << pc.agentState().dump(2);
  ASSERT_TRUE(last.contains("size") && last["size"].get<int64_t>() > 0) << last.dump(2);
  auto finished = lastBalloon("Backup finished");
  EXPECT_EQ(finished->text,
            "The backup of this PC was uploaded and verified (" + base::FormatSize(last["size"].get<int64_t>()) + ").");
  EXPECT_EQ(finished->info_flags & 0xF, win::NIIF_INFO);
  ASSERT_TRUE(testwait::Until([&] { return tip().ends_with(", succeeded"); }, 10s, "the last backup in the tip")) << tip();
  EXPECT_EQ(balloonsTitled("Backup started"), 1u);

  // "Back up now" from the menu: the service starts one from this PC and uploads it.
  size_t polls = portal_->Polls().size();
  ASSERT_TRUE(pickFromMenu("Back up now"));
  ASSERT_TRUE(balloonWatchingTips("Backup started", 2, 30s, tips)) << pc.output();
  EXPECT_EQ(lastBalloon("Backup started")->text, "Started from this PC. You can keep working.");
  ASSERT_TRUE(balloonWatchingTips("Backup finished", 2, 180s, tips)) << pc.output();
  EXPECT_EQ(readyUploads().size(), 2u);
  bool imaging = false;
  auto all = portal_->Polls();
  for (size_t i = polls; i < all.size(); ++i) imaging = imaging || all[i].Status.State == "imaging";
  EXPECT_TRUE(imaging) << "the portal never saw the PC imaging";

  // The service stopped: the tray says so, and keeps running.
  pc.stop();
  ASSERT_TRUE(testwait::Until([&] { return tip() == "Quillmoor: The Quillmoor service is not running"; }, 15s,
                              "the tip of a stopped service"))
      << tip();
  EXPECT_FALSE(ended_.Ready());
  // Started again, the tray finds it.
  pc.start();
  ASSERT_TRUE(testwait::Until([&] { return tip().ends_with(", succeeded"); }, 15s, "the tip of the service again")) << tip();
}

TEST_F(TrayE2E, AnApprovedDriverIsAnnouncedOnceOfferedAndAskedForThroughTheService) {
  e2e::ServicePC& pc = newPC(false);
  pc.host->AddDevice(kBtInstance, "Bluetooth adapter", "Bluetooth", {"USB\\VID_0A5C&PID_21E8&REV_0112", "USB\\VID_0A5C&PID_21E8"},
                     {"USB\\Class_E0&SubClass_01", "USB\\Class_E0"});
  auto zip = fakeportal::MakeZip({{"bcbt.inf", kBluetoothInf}, {"bcbt.sys", std::string(30000, 'b')}});
  ASSERT_TRUE(zip) << zip.error();
  portal_->ApproveDriver("usb\\vid_0a5c&pid_21e8", {.ID = "pkg-bt", .Name = "Broadcom Bluetooth", .Inf = "bcbt.inf",
                                                    .Version = "12.0.1.940", .Provider = "Broadcom", .Zip = *zip});
  ASSERT_FALSE(run().Token.empty());
  startTray();

  ASSERT_TRUE(testwait::Until([&] { return balloonsTitled("Driver available for Bluetooth adapter") > 0; }, 30s,
                              "the driver balloon"))
      << pc.output();
  ASSERT_TRUE(testwait::Until([&] { return tip() == "Quillmoor: Idle. No backup yet"; }, 10s, "the idle tip")) << tip();
  // Many refreshes later it is still the one balloon (nothing to wait for: the absence of a second).
  size_t shown = drv().Balloons().size();
  std::this_thread::sleep_for(1s);  // ten refresh periods
  EXPECT_EQ(balloonsTitled("Driver available for Bluetooth adapter"), 1u);
  EXPECT_EQ(drv().Balloons().size(), shown);
  EXPECT_TRUE(portal_->InstallRequests().empty());

  // Clicking the balloon asks; Yes requests it through the service's "install-driver".
  drv().AnswerMessageBoxes({win::IDYES});
  ASSERT_TRUE(drv().ClickBalloon(hwnd_));
  ASSERT_TRUE(testwait::Until([&] { return balloonsTitled("Installing driver") > 0; }, 30s, "the install balloon"))
      << pc.output();
  EXPECT_EQ(lastBalloon("Installing driver")->text, "Broadcom Bluetooth will be installed for Bluetooth adapter in a moment.");
  ASSERT_FALSE(drv().MessageBoxes().empty());
  EXPECT_EQ(drv().MessageBoxes()[0].text,
            "Bluetooth adapter has no driver.\n\nYour organization approved this driver for it:\nBroadcom Bluetooth "
            "12.0.1.940 (Broadcom)\n\nInstall it now? The device may restart briefly.");
  ASSERT_EQ(portal_->InstallRequests().size(), 1u);
  EXPECT_EQ(portal_->InstallRequests()[0].InstanceID, kBtInstance);
  EXPECT_EQ(portal_->InstallRequests()[0].PackageID, "pkg-bt");

  // The portal's assignment follows and the driver is installed: the offer goes away.
  ASSERT_TRUE(waitFor([&] {
    auto s = pc.ask("status");
    return s && s->Status.Suggestions.empty();
  }, 60s)) << pc.output();
  EXPECT_EQ(balloonsTitled("Driver available for Bluetooth adapter"), 1u);
}

}  // namespace
