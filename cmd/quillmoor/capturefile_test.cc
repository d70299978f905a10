/*
 * Runs runCaptureFile and dispatch against temporary hosts and checks the lines sent out, the exit
 * codes and the files left behind. A path such as D:\pc.plyx on the host is read back as
 * drives/d/pc.plyx. The capture tests pass options that collect the lines in memory, and look at
 * them once the run has returned, when its reporter thread has been joined.
 */
#include "cmd/quillmoor/capturefile.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quillmoor/cli.h"
#include "internal/sysdisk/disk.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"

namespace quillmoor {
namespace {

// Lines arrive from the reporter thread and from the calling thread, hence the mutex. The options
// keep a pointer to this object, so it must outlive the run.
struct captured {
  std::mutex mu;
  std::vector<std::string> lines;
  captureFileOptions opts() {
    captureFileOptions o;
    o.out = [this](const std::string& s) {
      std::lock_guard l(mu);
      ASSERT_TRUE(s.ends_with("\n"));
      lines.push_back(s.substr(0, s.size() - 1));
    };
    o.every = std::chrono::milliseconds(1);
    return o;
  }
};

TEST(CaptureFile, RefusesBeforeAnythingElse) {
  struct Case {
    bool elevated;
    std::string path, want;
  };
  // The first case has a good full path, so only the missing elevation can refuse it. D:image.plyx
  // has a drive but no slash after the colon, which makes it relative to that drive's current
  // folder.
  const Case cases[] = {
      {false, "D:\\pc.plyx", "ERROR administrator rights are needed"},
      {true, "image.plyx", "ERROR the image file must be a full path"},
      {true, "D:image.plyx", "ERROR the image file must be a full path"},
  };
  for (const auto& c : cases) {
    testhost::TempHost h(base::Json{{"elevated", c.elevated}});
    captured out;
    EXPECT_EQ(runCaptureFile(c.path, h.host(), out.opts()), 1) << c.path;
    EXPECT_EQ(out.lines, std::vector<std::string>{c.want});
    EXPECT_FALSE(h.Exists("drives/d/pc.plyx.log"));
  }
}

TEST(CaptureFile, LineProtocolOfARun) {
  std::string img = fixtures::Disk("gpt");
  ASSERT_FALSE(img.empty());
  base::Json disk = {{"image", img}, {"model", "QM Virtual NVMe"}, {"mounts", {{"3", {"C:\\"}}}}};
  testhost::TempHost h(base::Json{{"disks", base::Json::array({disk})}});
  captured out;
  ASSERT_EQ(runCaptureFile("D:\\pc.plyx", h.host(), out.opts()), 0) << ::testing::PrintToString(out.lines);

  // The reporter samples the progress, so a short phase may go unseen. The lines are therefore
  // matched as a subsequence of this list.
  const std::vector<std::string> order = {"Preparing", "Checking destination", "Creating snapshot of C:",
                                          "Creating snapshot of Windows recovery partition", "Analyzing disk",
                                          "Imaging", "Removing snapshots", "Finishing"};
  size_t next = 0;
  bool imaging = false;
  std::vector<std::string> phases;
  for (size_t i = 0; i + 1 < out.lines.size(); ++i) {
    const std::string& l = out.lines[i];
    if (l.starts_with("PHASE ")) {
      std::string p = l.substr(6);
      // Each phase once, in the run's order.
      while (next < order.size() && order[next] != p) ++next;
      // After Preparing, next is 1; if Analyzing disk follows, the search skips to index 4 and
      // next becomes 5. A second Preparing would run the search to the end, 8, and fail here.
      ASSERT_LT(next, order.size()) << "phase out of order or repeated: " << p;
      ++next;
      imaging = imaging || p == "Imaging";
      phases.push_back(p);
    } else {
      ASSERT_TRUE(l.starts_with("PROGRESS ")) << l;
      EXPECT_TRUE(imaging) << "progress before the copy: " << l;
    }
  }
  EXPECT_FALSE(phases.empty());
  const std::string& last = out.lines.back();
  ASSERT_TRUE(last.starts_with("OK ")) << last;
  std::string file = h.Read("drives/d/pc.plyx");
  EXPECT_EQ(last.substr(3, last.find(' ', 3) - 3), std::to_string(file.size()));
  // OK and its space are 3 characters, then come the size's digits, a space and the SHA-256 as 64
  // hex digits: a size of 12345 makes 73.
  EXPECT_EQ(last.size(), 3 + std::to_string(file.size()).size() + 1 + 64);
  EXPECT_NE(h.Read("drives/d/pc.plyx.log").find("captured "), std::string::npos);
}

TEST(CaptureFile, FailureDeletesTheImageButNotAnOlderFile) {
  // No disks: the system disk cannot be found.
  testhost::TempHost h;
  captured out;
  EXPECT_EQ(runCaptureFile("D:\\new.plyx", h.host(), out.opts()), 1);
  ASSERT_FALSE(out.lines.empty());
  EXPECT_TRUE(out.lines.back().starts_with("ERROR ")) << out.lines.back();
  EXPECT_FALSE(h.Exists("drives/d/new.plyx"));
  EXPECT_NE(h.Read("drives/d/new.plyx.log").find(" failed: "), std::string::npos);

  // An image that was there before a failed run stays.
  h.Write("drives/d/old.plyx", "an earlier image");
  captured out2;
  // runCaptureFile notes whether the file exists before it starts and, on failure, deletes it only
  // if it did not, so the old bytes must survive.
  EXPECT_EQ(runCaptureFile("D:\\old.plyx", h.host(), out2.opts()), 1);
  EXPECT_EQ(h.Read("drives/d/old.plyx"), "an earlier image");
}

TEST(Dispatch, RoleWordsAndArguments) {
  EXPECT_EQ(roleWord("/INSTALL"), "install");
  EXPECT_EQ(roleWord("--Capture-File"), "capture-file");
  EXPECT_EQ(roleWord("-/-usb"), "usb");
  EXPECT_EQ(roleWord("---"), "");

  testhost::TempHost h;
  // capture-file without a path or with two: code 2 and nothing shown.
  EXPECT_EQ(dispatch({"capture-file"}, h.host()), 2);
  EXPECT_EQ(dispatch({"capture-file", "D:\\a.plyx", "D:\\b.plyx"}, h.host()), 2);
  EXPECT_FALSE(h.Exists("desktop.log"));
  // upgrade-helper with one argument returns at once without any message.
  EXPECT_EQ(dispatch({"upgrade-helper", "x"}, h.host()), 0);
  EXPECT_FALSE(h.Exists("desktop.log"));
  // With three, or unelevated with the right two, it does nothing either: no helper log.
  EXPECT_EQ(dispatch({"upgrade-helper", "C:\\x.exe", "0.16.3", "more"}, h.host()), 0);
  testhost::TempHost user(base::Json{{"elevated", false}});
  // This call has the right number of arguments, so the missing elevation alone stops it.
  EXPECT_EQ(dispatch({"upgrade-helper", "C:\\x.exe", "0.16.3"}, user.host()), 0);
  for (testhost::TempHost* t : {&h, &user}) {
    EXPECT_FALSE(t->Exists("drives/c/ProgramData/ferrowick/logs/upgrade.log"));
    EXPECT_FALSE(t->Exists("desktop.log"));
  }
  // A word that names no role gets the usage box.
  EXPECT_EQ(dispatch({"help"}, h.host()), 0);
  std::string shown = h.Read("desktop.log");
  EXPECT_NE(shown.find("Usage: Quillmoor.exe [install [-quiet] | uninstall | standalone | usb]"), std::string::npos)
      << shown;
  // 64 is MB_ICONINFORMATION, the icon dispatch asks for with the usage text.
  EXPECT_NE(shown.find("\"flags\":64"), std::string::npos) << shown;
}

}  // namespace
}  // namespace quillmoor
