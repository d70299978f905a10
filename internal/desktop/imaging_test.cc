// The imaging window on a stand-in PC, driven as a user drives it: type a destination, click
// "Create image", watch the bar and the status, answer the questions. The captures are real:
// the fixture disk into a file, to the image server and to the fake portal.
#include "internal/desktop/imaging.h"

#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/desktop/imaging_rules.h"
#include "internal/imaging/dest.h"
#include "platform/standin/desktop_driver.h"
#include "testing/fakeportal/fakeportal.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// A PC whose system disk is the GPT fixture (C: the Windows volume, the EFI system partition at
// S:), with D: an external drive, and the imaging window open on it.
class ImagingWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    img_ = fixtures::Disk("gpt");
    ASSERT_FALSE(img_.empty());
  }
  void TearDown() override {
    if (ui_.joinable()) {
      // A test that failed half-way: end the capture and the window.
      if (main_ && drv().Info(main_)) {
        drv().AnswerMessageBoxes({win::IDYES});
        drv().Close(main_);
      }
      ui_.join();
    }
    host_.reset();
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    if (!serverDir_.empty()) testhost::RemoveAll(serverDir_);
  }

  // `extra` joins host.json; `diskExtra` the system disk's entry; `env` the environment.
  void open(base::Json extra = base::Json::object(), base::Json diskExtra = base::Json::object(),
            base::Json env = base::Json::object(), std::string image = "") {
    base::Json disk = {{"image", image.empty() ? img_ : image}, {"model", "QM Virtual NVMe"}, {"serial", "QM-0001"}, {"bus", "NVMe"},
                       {"mounts", {{"1", {"S:\\"}}, {"3", {"C:\\"}}}}};
    for (auto it = diskExtra.begin(); it != diskExtra.end(); ++it) disk[it.key()] = *it;
    extra["disks"] = base::Json::array({disk});
    if (!extra.contains("windows")) {
      extra["windows"] = {{"productName", "Windows 10 Pro"}, {"displayVersion", "24H2"}, {"major", 10}, {"build", 26100}};
    }
    // The program sits on D:, so the run logs of server and portal captures go there.
    extra["executablePath"] = "D:\\Quillmoor.exe";
    if (!env.contains("QUILLMOOR_PORTAL_URL")) env["QUILLMOOR_PORTAL_URL"] = "";  // no portal built in
    extra["environment"] = env;
    host_ = std::make_unique<testhost::TempHost>(extra);
    drv().SetDpi(dpi_);
    uiOptions o;
    o.tickMs = 20;
    o.claimEvery = 20ms;
    ui_ = std::thread([this, o] { rc_ = runUI(host_->host(), o); });
    ASSERT_TRUE(testwait::Until(
        [&] {
          main_ = drv().Find("QuillmoorMain", "Quillmoor");
          return main_ != 0 && drv().Info(main_)->visible;
        },
        10s, "the imaging window"));
    box_ = drv().Find(win::kEditClass, "", 101, main_);
    browse_ = drv().Find(win::kButtonClass, "", 102, main_);
    action_ = drv().Find(win::kButtonClass, "", 103, main_);
    bar_ = drv().Find(win::kProgressClass, "", -1, main_);
    std::vector<win::Window> statics;
    for (const auto& w : drv().Windows()) {
      if (w.parent == main_ && w.cls == win::kStaticClass) statics.push_back(w.hwnd);
    }
    ASSERT_EQ(statics.size(), 3u);
    status_ = statics[0];
    code_ = statics[1];
    claim_ = statics[2];
    ASSERT_NE(box_ * browse_ * action_ * bar_, 0u);
  }
  // Waits for the window to go and its run to return.
  void closed() {
    ASSERT_TRUE(testwait::Until([&] { return !drv().Info(main_); }, 30s, "the window to close"));
    ui_.join();
    EXPECT_EQ(rc_, 0);
  }

  standin::DesktopDriver& drv() { return standin::Driver(host_->host()); }
  standin::WindowInfo info(win::Window w) { return drv().Info(w).value_or(standin::WindowInfo{}); }
  std::string text(win::Window w) { return info(w).text; }

  // What a user sees while a capture runs, each change once.
  struct watched {
    std::vector<std::string> statuses;
    std::vector<int> bars;
    bool marquee = false;
    bool expanded = false;
  };
  // Watches until the button reads "Create image" again and the outcome is shown.
  watched follow(base::Duration limit = 60s) {
    watched w;
    EXPECT_TRUE(testwait::Until(
        [&] {
          auto s = info(status_);
          if (w.statuses.empty() || w.statuses.back() != s.text) w.statuses.push_back(s.text);
          auto b = info(bar_);
          if (b.marquee) w.marquee = true;
          if (w.bars.empty() || w.bars.back() != b.pos) w.bars.push_back(b.pos);
          if (info(code_).visible) w.expanded = true;
          // The outcome is written on the window's thread just after the button's text.
          return text(action_) == "Create image" &&
                 (s.text.starts_with("Image ") || s.text.starts_with("Failed: ") || s.text.starts_with("Cancelled."));
        },
        limit, "the capture to finish", 2ms))
        << ::testing::PrintToString(w.statuses);
    return w;
  }
  bool waitStatus(const std::string& s) {
    return testwait::Until([&] { return text(status_) == s; }, 30s, s, 2ms);
  }
  static bool any(const std::vector<std::string>& v, std::string_view part) {
    for (const auto& s : v) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void verify(const std::string& file) {
    std::string tool = fixtures::PlyxTool();
    if (tool.empty()) return;
    EXPECT_EQ(std::system(("'" + tool + "' verify '" + file + "' >/dev/null").c_str()), 0) << file;
  }
  // plyxserver on a free port, storing into a folder of its own; its upload URL.
  std::string startServer() {
    std::string server = fixtures::BinaryDir() + "/tools/plyxserver/plyxserver";
    if (!fixtures::Exists(server)) return "";
    serverDir_ = testhost::MakeTempDir("qm-server-");
    int fds[2];
    if (::pipe(fds) != 0) return "";
    server_ = ::fork();
    if (server_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(server.c_str(), server.c_str(), "--dir", serverDir_.c_str(), "--listen", "127.0.0.1:0", "--name",
              "backup-nas", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string first;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') first += ch;
    ::close(fds[0]);
    return first;
  }

  std::string img_;
  uint32_t dpi_ = 96;  // the system dpi the window sees
  std::unique_ptr<testhost::TempHost> host_;
  std::thread ui_;
  int rc_ = -1;
  win::Window main_ = 0, box_ = 0, browse_ = 0, action_ = 0, bar_ = 0, status_ = 0, code_ = 0, claim_ = 0;
  pid_t server_ = -1;
  std::string serverDir_;
};

TEST_F(ImagingWindow, CapturesIntoAFileWithTheBarRateAndTimeLeft) {
  // Every read of the disk waits a little, so that the copy takes several seconds (the capture
  // keeps a few reads in flight at once).
  open(base::Json::object(), {{"faults", {{"ioDelayMs", 100}}}});
  EXPECT_TRUE(text(status_).starts_with("Source: Disk 0 \u00b7 QM Virtual NVMe \u00b7 ")) << text(status_);
  auto m = info(main_);
  EXPECT_EQ(m.style & ~win::WS_VISIBLE, 0x00CA0000u);
  EXPECT_EQ(m.client.width(), 520);
  EXPECT_EQ(m.client.height(), 156);
  EXPECT_EQ(info(box_).cue, "Choose a file, or paste an upload URL from plyxserver");
  EXPECT_EQ(info(bar_).range_hi, 1000);
  EXPECT_FALSE(info(code_).visible);

  ASSERT_TRUE(drv().Type(box_, "  D:\\pc.plyx "));
  ASSERT_TRUE(drv().Click(action_));
  // The click says "Preparing…"; on a busy machine the window's next tick (every 200 ms) may
  // already have replaced it with what the run's progress shows.
  std::string first = text(status_);
  EXPECT_TRUE(first == "Preparing\u2026" || first.starts_with("Imaging\u2026 ") || first.ends_with("\u2026")) << first;
  EXPECT_EQ(text(action_), "Cancel");
  EXPECT_FALSE(info(box_).enabled);
  EXPECT_FALSE(info(browse_).enabled);
  watched w = follow();

  EXPECT_TRUE(w.marquee) << "the busy phases show a marquee";
  EXPECT_TRUE(any(w.statuses, "Imaging\u2026 ")) << ::testing::PrintToString(w.statuses);
  EXPECT_TRUE(any(w.statuses, " MB/s \u00b7 about ")) << ::testing::PrintToString(w.statuses);
  // The rate appears only after plain "Imaging… x of y" lines.
  size_t firstImaging = 0, firstRate = 0;
  for (size_t i = 0; i < w.statuses.size(); ++i) {
    if (!firstImaging && w.statuses[i].starts_with("Imaging\u2026 ")) firstImaging = i + 1;
    if (!firstRate && w.statuses[i].find(" MB/s") != std::string::npos) firstRate = i + 1;
  }
  EXPECT_LT(firstImaging, firstRate);
  EXPECT_EQ(w.statuses[firstImaging - 1].find(" MB/s"), std::string::npos);
  // The bar only moves forward, through the copy, to the end.
  EXPECT_TRUE(std::is_sorted(w.bars.begin(), w.bars.end())) << ::testing::PrintToString(w.bars);
  EXPECT_GE(w.bars.size(), 4u) << ::testing::PrintToString(w.bars);
  EXPECT_EQ(w.bars.back(), 1000);
  EXPECT_FALSE(w.expanded);

  std::string done = text(status_);
  EXPECT_TRUE(done.starts_with("Image saved: D:\\pc.plyx (")) << done;
  EXPECT_NE(done.find(" of disk data) in "), std::string::npos) << done;
  EXPECT_TRUE(info(action_).enabled && info(box_).enabled && info(browse_).enabled);
  EXPECT_FALSE(info(bar_).marquee);
  auto beeps = drv().Beeps();
  ASSERT_EQ(beeps.size(), 1u);
  EXPECT_EQ(beeps[0], win::MB_ICONASTERISK);
  EXPECT_TRUE(drv().MessageBoxes().empty());
  verify(host_->Path("drives/d/pc.plyx"));
  EXPECT_NE(host_->Read("drives/d/pc.log").find("destination: D:\\pc.plyx"), std::string::npos);
  EXPECT_EQ(drv().Info(bar_)->style & win::PBS_MARQUEE, 0u) << "the marquee style is gone again";
  EXPECT_EQ(imaging::loadLastDestination(host_->host().registry()), "D:\\pc.plyx");

  // The window stays for the next capture; closing it with no job ends the run.
  ASSERT_TRUE(drv().Close(main_));
  closed();
}

TEST_F(ImagingWindow, ToTheImageServer) {
  std::string url = startServer();
  if (url.empty()) GTEST_SKIP() << "plyxserver is not built";
  struct statvfs fs {};
  if (::statvfs(serverDir_.c_str(), &fs) == 0 && uint64_t{fs.f_bavail} * fs.f_frsize < (uint64_t{2} << 30)) {
    GTEST_SKIP() << "the image server refuses images with less than 2 GiB free on this machine's disk";
  }
  open();
  ASSERT_TRUE(drv().Type(box_, url));
  ASSERT_TRUE(drv().Click(action_));
  watched w = follow();
  EXPECT_TRUE(any(w.statuses, "Sending log to the server\u2026")) << ::testing::PrintToString(w.statuses);
  std::string done = text(status_);
  EXPECT_TRUE(done.starts_with("Image saved: ")) << done;
  EXPECT_NE(done.find(" on 127.0.0.1:"), std::string::npos) << done;
  std::string name = imaging::defaultImageName(host_->host());
  verify(serverDir_ + "/" + name);
  std::ifstream sent(serverDir_ + "/logs/" + name.substr(0, name.size() - 5) + ".log");
  std::string log((std::istreambuf_iterator<char>(sent)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("destination: server 127.0.0.1:"), std::string::npos) << "the run log was sent to the server";
}

TEST_F(ImagingWindow, ToThePortalWithItsClaimCode) {
  auto portal = fakeportal::Portal::Start({});
  ASSERT_TRUE(portal) << portal.error();
  auto& p = **portal;
  p.HoldClaim(0ms);  // the upload waits for the claim
  open(base::Json::object(), base::Json::object(),
       {{"QUILLMOOR_PORTAL_URL", p.URL()}, {"QUILLMOOR_PORTAL_PIN", p.Pin()}});
  EXPECT_EQ(info(box_).cue, "Leave empty to upload to ferrowick, or choose a file");
  ASSERT_TRUE(drv().Click(action_));  // the box is empty: the portal
  ASSERT_TRUE(testwait::Until([&] { return info(code_).visible; }, 30s, "the claim code"));
  auto ids = p.UploadIDs();
  ASSERT_EQ(ids.size(), 1u);
  auto up = p.GetUpload(ids[0]);
  ASSERT_TRUE(up);
  EXPECT_EQ(text(code_), up->Reply.CodeDisplay);
  EXPECT_EQ(text(claim_), "Enter this code at " + shownClaimURL(up->Reply.ClaimURL) +
                              " to keep the image.\r\nUnclaimed images are limited to 50 GB and deleted after 72 hours.");
  EXPECT_EQ(info(main_).client.height(), 242);
  EXPECT_EQ(info(bar_).rect.top, 138);
  EXPECT_EQ(info(action_).rect.top, 203);
  EXPECT_NE(info(code_).font.find("Consolas -35 700"), std::string::npos) << info(code_).font;
  ASSERT_TRUE(waitStatus("Paused at 50 GB: unclaimed images can't be larger. Claim code " + up->Reply.CodeDisplay +
                         " to continue."));
  EXPECT_TRUE(info(bar_).marquee);

  // Claimed: the upload goes on. (The fake portal names nobody as the claimer, so the code stays
  // with the text for the end of an unclaimed capture; "Claimed by" is the rules' test.)
  p.Claim(ids[0]);
  watched w = follow();
  EXPECT_FALSE(w.statuses.empty());
  std::string done = text(status_);
  EXPECT_TRUE(done.starts_with("Image uploaded and verified: ")) << done;
  EXPECT_NE(done.find(" of disk data in "), std::string::npos) << done;
  EXPECT_TRUE(info(code_).visible) << "the claim area stays after a portal capture";
  EXPECT_EQ(text(code_), up->Reply.CodeDisplay);
  EXPECT_EQ(text(claim_), "Not claimed yet: enter the code at " + up->Reply.ClaimURL +
                              " within 72 hours,\r\nor the image is deleted.");
  up = p.GetUpload(ids[0]);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Status, "ready");
  EXPECT_FALSE(up->Log.empty()) << "the run log went to the portal";
  std::string name = imaging::defaultImageName(host_->host());
  EXPECT_NE(host_->Read("drives/d/" + name.substr(0, name.size() - 5) + ".log").find("claim code "), std::string::npos)
      << "the run log beside the program";
}

TEST_F(ImagingWindow, CancelAndCloseDuringACapture) {
  open(base::Json::object(), {{"faults", {{"ioDelayMs", 5}}}});
  ASSERT_TRUE(drv().Type(box_, "D:\\cancel.plyx"));
  ASSERT_TRUE(drv().Click(action_));
  ASSERT_TRUE(testwait::Until([&] { return text(status_).starts_with("Imaging\u2026"); }, 30s, "the copy"));
  ASSERT_TRUE(drv().Click(action_));
  {
    // One look at the window: it says so and the button is grey, unless the window's next tick has
    // already begun to finish the cancelled run (which gives the button back first).
    auto shown = drv().Windows();
    auto of = [&](win::Window w) {
      return *std::find_if(shown.begin(), shown.end(), [&](const standin::WindowInfo& i) { return i.hwnd == w; });
    };
    if (!of(action_).enabled) {
      EXPECT_EQ(of(status_).text, "Cancelling\u2026");
    } else {
      EXPECT_TRUE(of(status_).text == "Cancelling\u2026" || of(status_).text == "Cancelled. No image was saved.")
          << of(status_).text;
    }
  }
  follow();
  EXPECT_EQ(text(status_), "Cancelled. No image was saved.");
  EXPECT_EQ(info(bar_).pos, 0);
  EXPECT_TRUE(drv().MessageBoxes().empty()) << "a cancel is no failure";
  EXPECT_FALSE(host_->Exists("drives/d/cancel.plyx"));
  EXPECT_FALSE(host_->Exists("drives/d/cancel.plyx.partial"));

  // Closing during a capture: No leaves it running, Yes stops it and closes the window.
  ASSERT_TRUE(drv().Click(action_));
  ASSERT_TRUE(testwait::Until([&] { return text(status_).starts_with("Imaging\u2026"); }, 30s, "the copy"));
  drv().AnswerMessageBoxes({win::IDNO});
  ASSERT_TRUE(drv().Close(main_));
  auto boxes = drv().MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "An image is being created. Stop and discard it?");
  EXPECT_EQ(boxes[0].title, "Quillmoor");
  EXPECT_EQ(boxes[0].flags, win::MB_YESNO | win::MB_ICONWARNING);
  EXPECT_EQ(text(action_), "Cancel");
  EXPECT_TRUE(info(action_).enabled);
  drv().AnswerMessageBoxes({win::IDYES});
  ASSERT_TRUE(drv().Close(main_));
  closed();
  EXPECT_EQ(drv().MessageBoxes().size(), 2u) << "no failure box after the question";
  EXPECT_FALSE(host_->Exists("drives/d/cancel.plyx"));
}

TEST_F(ImagingWindow, OldWindowsAndUnsupportedDisksDisableTheButtons) {
  open({{"windows", {{"major", 10}, {"build", 22631}}}});
  EXPECT_EQ(text(status_), "This tool requires Windows 11 24H2 (build 26100) or later. This PC runs build 22631.");
  EXPECT_FALSE(info(action_).enabled);
  EXPECT_FALSE(info(browse_).enabled);
  EXPECT_FALSE(drv().Click(action_));  // a grey button does nothing
  std::this_thread::sleep_for(100ms);   // a few ticks: nothing changes it
  EXPECT_FALSE(info(action_).enabled);
  ASSERT_TRUE(drv().Close(main_));
  closed();
  TearDown();

  // A dynamic system disk.
  std::string ldm = fixtures::Disk("ldm");
  ASSERT_FALSE(ldm.empty());
  open(base::Json::object(), base::Json::object(), base::Json::object(), ldm);
  EXPECT_TRUE(text(status_).starts_with("Cannot image this PC: ")) << text(status_);
  EXPECT_FALSE(info(action_).enabled);
  EXPECT_FALSE(info(browse_).enabled);
  ASSERT_TRUE(drv().Close(main_));
  closed();
}

// Every size is given at 96 dpi and scaled to the system's dpi, the fonts too.
TEST_F(ImagingWindow, LaidOutAtTheSystemDpi) {
  struct {
    uint32_t dpi;
    win::Rect box, browse, bar, status, action, code;
    int clientW, clientH;
    std::string ui, big;
  } cases[] = {
      {96, {14, 14, 404, 39}, {412, 13, 506, 40}, {14, 52, 506, 70}, {14, 80, 506, 114}, {382, 117, 506, 145},
       {14, 46, 506, 90}, 520, 156, "Segoe UI -12 400", "Consolas -35 700"},
      // 13 × 1.5 is 19 and 25 × 1.5 is 37: sizes are multiplied by the dpi and divided by 96.
      {144, {21, 21, 606, 58}, {618, 19, 759, 59}, {21, 78, 759, 105}, {21, 120, 759, 171}, {573, 175, 759, 217},
       {21, 69, 759, 135}, 780, 234, "Segoe UI -18 400", "Consolas -52 700"},
  };
  auto same = [](const win::Rect& a, const win::Rect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
  };
  for (const auto& c : cases) {
    dpi_ = c.dpi;
    open();
    EXPECT_EQ(info(main_).client.width(), c.clientW) << c.dpi;
    EXPECT_EQ(info(main_).client.height(), c.clientH) << c.dpi;
    EXPECT_TRUE(same(info(box_).rect, c.box)) << c.dpi;
    EXPECT_TRUE(same(info(browse_).rect, c.browse)) << c.dpi;
    EXPECT_TRUE(same(info(bar_).rect, c.bar)) << c.dpi;
    EXPECT_TRUE(same(info(status_).rect, c.status)) << c.dpi;
    EXPECT_TRUE(same(info(action_).rect, c.action)) << c.dpi;
    EXPECT_TRUE(same(info(code_).rect, c.code)) << c.dpi;
    EXPECT_EQ(info(box_).ex_style, win::WS_EX_CLIENTEDGE);
    EXPECT_EQ(info(box_).font, c.ui) << c.dpi;
    EXPECT_EQ(info(action_).font, c.ui) << c.dpi;
    EXPECT_EQ(info(code_).font, c.big) << c.dpi;
    EXPECT_EQ(info(bar_).font, "") << "the bar keeps the system font";
    EXPECT_EQ(text(browse_), "Browse\u2026");
    EXPECT_EQ(text(action_), "Create image");
    ASSERT_TRUE(drv().Close(main_));
    closed();
    TearDown();
  }
}

TEST_F(ImagingWindow, AnEmptyBoxWithoutAPortalOpensTheSaveDialog) {
  open();
  // Cancelled: nothing starts.
  drv().ChooseSaveFiles({std::nullopt});
  ASSERT_TRUE(drv().Click(action_));
  auto dialogs = drv().SaveDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  const auto& dlg = dialogs[0].dialog;
  EXPECT_EQ(dlg.title, "Save disk image as");
  EXPECT_EQ(dlg.flags, 0x8880eu);
  EXPECT_EQ(dlg.default_ext, "plyx");
  ASSERT_EQ(dlg.filters.size(), 2u);
  EXPECT_EQ(dlg.filters[0], (std::pair<std::string, std::string>{"Disk image (*.plyx)", "*.plyx"}));
  EXPECT_EQ(dlg.filters[1], (std::pair<std::string, std::string>{"All files (*.*)", "*.*"}));
  EXPECT_EQ(dlg.file, imaging::defaultImageName(host_->host()));
  EXPECT_EQ(dlg.initial_dir, "D:\\") << "the program's own folder";
  EXPECT_EQ(dlg.owner, main_);
  EXPECT_EQ(text(action_), "Create image");
  EXPECT_EQ(text(box_), "");

  // A file on the disk being imaged is refused with the reason; the box stays empty.
  drv().ChooseSaveFiles({"C:\\pc.plyx"});
  ASSERT_TRUE(drv().Click(action_));
  auto boxes = drv().MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].text.starts_with("C:\\ is on the disk being imaged (Disk 0).")) << boxes[0].text;
  EXPECT_EQ(boxes[0].flags, win::MB_ICONWARNING);
  EXPECT_EQ(text(box_), "");
  EXPECT_EQ(text(action_), "Create image");

  // A good choice goes into the box and the capture starts.
  drv().ChooseSaveFiles({"D:\\chosen.plyx"});
  ASSERT_TRUE(drv().Click(action_));
  EXPECT_EQ(text(box_), "D:\\chosen.plyx");
  follow();
  EXPECT_TRUE(text(status_).starts_with("Image saved: D:\\chosen.plyx")) << text(status_);

  // Browse proposes the box's own folder and name; a relative path is refused when started.
  ASSERT_TRUE(drv().Click(browse_));
  dialogs = drv().SaveDialogs();
  ASSERT_EQ(dialogs.size(), 4u);
  EXPECT_EQ(dialogs[3].dialog.initial_dir, "D:\\");
  EXPECT_EQ(dialogs[3].dialog.file, "chosen.plyx");
  ASSERT_TRUE(drv().Type(box_, "images\\pc.plyx"));
  ASSERT_TRUE(drv().Click(action_));
  boxes = drv().MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text,
            "\"images\\\\pc.plyx\" is not a full file path. Use Browse\u2026 to choose a file, or paste an upload URL");
  EXPECT_EQ(text(action_), "Create image");
}

}  // namespace
}  // namespace desktop
