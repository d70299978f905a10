/*
 * Checks the parsing of install options directly, and the choice of role by running dispatch on
 * temporary hosts whose elevation, program path and files are set up first. The outcome is read
 * from the return code and from what the host records: desktop.log for message boxes,
 * processes.log for started programs and desktop.json for the screen. The window test runs
 * dispatch on a second thread, since it returns only when the window is closed.
 */
#include "cmd/quillmoor/cli.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/standin/desktop_driver.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace quillmoor {
namespace {

TEST(InstallOptions, Forms) {
  struct Case {
    std::vector<std::string> args;
    bool quiet;
    std::string token;
  };
  // A bare token takes the next argument as its value, so quiet after abc is still read as an
  // option. The split is at the first equals sign, which leaves a=b whole. In -quiet=maybe the
  // parse stops before quiet is set, so it keeps its default and the token is never reached.
  const Case cases[] = {
      {{}, false, ""},
      {{"quiet"}, true, ""},
      {{"-quiet"}, true, ""},
      {{"--quiet"}, true, ""},
      {{"-quiet=false"}, false, ""},
      {{"-token=abc"}, false, "abc"},
      {{"--token", "abc"}, false, "abc"},
      {{"token", "abc", "quiet"}, true, "abc"},
      {{"--token=a=b"}, false, "a=b"},
      // A parse error ends the options, keeping what came before.
      {{"-quiet", "bogus", "-token=abc"}, true, ""},
      {{"-quiet=maybe", "-token=abc"}, false, ""},
      {{"-quiet", "--token"}, true, ""},
  };
  for (const auto& c : cases) {
    installOptions o = parseInstallOptions(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.quiet, c.quiet) << name;
    EXPECT_EQ(o.token, c.token) << name;
  }
}

TEST(Dispatch, QuietInstallWithoutElevationEndsAtOnceWithFive) {
  testhost::TempHost h(base::Json{{"elevated", false}});
  for (const char* q : {"quiet", "-quiet", "--quiet"}) {
    EXPECT_EQ(dispatch({"install", q}, h.host()), 5) << q;
    // -token=x carries its own value, so it does not swallow the quiet after it.
    EXPECT_EQ(dispatch({"/INSTALL", "-token=x", q}, h.host()), 5) << q;
  }
  EXPECT_FALSE(h.Exists("desktop.log"));
  EXPECT_FALSE(h.Exists("processes.log"));  // no prompt either
}

TEST(Dispatch, InstallWithoutElevationAsksForIt) {
  testhost::TempHost h(base::Json{{"elevated", false}});
  EXPECT_EQ(dispatch({"install", "--token", "abc"}, h.host()), 0);
  std::string started = h.Read("processes.log");
  EXPECT_NE(started.find("\"parameters\":\"install --token abc\""), std::string::npos) << started;
  EXPECT_EQ(dispatch({}, h.host()), 0);
  started = h.Read("processes.log");
  // The log may still hold the first start, but the quote right after install matches only a start
  // without a token. dispatch supplies the word install itself when there are no arguments.
  EXPECT_NE(started.find("\"parameters\":\"install\""), std::string::npos) << started;
}

TEST(Dispatch, NoArgumentInstallsFromADownload) {
  // Elevated, from a copy that is not the installed one: the installer runs and, this build
  // having no portal address, says so in a box.
  testhost::TempHost h(base::Json{{"executablePath", "C:\\Users\\User\\Downloads\\Quillmoor.exe"},
                                  {"environment", {{"QUILLMOOR_PORTAL_URL", ""}}}});
  EXPECT_EQ(dispatch({}, h.host()), 0);
  std::string shown = h.Read("desktop.log");
  // The log is JSON, so a line break in the box appears as a backslash and an n.
  EXPECT_NE(shown.find("Quillmoor could not be installed:\\n\\nthis copy of Quillmoor has no ferrowick address built in"),
            std::string::npos)
      << shown;
}

TEST(Dispatch, NoArgumentFromTheInstalledCopyIsTheTray) {
  // Differs from the path of the file written below only in letter case, so the tray is reached
  // only if samePath ignores case.
  testhost::TempHost h(base::Json{{"executablePath", "C:\\PROGRAM FILES\\ferrowick\\quillmoor.exe"}});
  h.Write("drives/c/Program Files/ferrowick/Quillmoor.exe", "MZ");
  // Without its Run value (nothing installed it here) the tray ends at its first timer tick;
  // until then its icon tells that the service does not run.
  EXPECT_EQ(dispatch({}, h.host()), 0);
  std::string screen = h.Read("desktop.json");
  EXPECT_NE(screen.find("\"QuillmoorTray\""), std::string::npos) << screen;
  EXPECT_NE(screen.find("Quillmoor: The Quillmoor service is not running"), std::string::npos) << screen;
  EXPECT_FALSE(h.Exists("desktop.log"));  // no usage box
  EXPECT_FALSE(h.Exists("services.json"));
  EXPECT_TRUE(standin::Driver(h.host()).TrayIcons().empty());
}

TEST(Dispatch, TrayWordRunsTheTray) {
  // The first element names its type because the type of the loop's list is deduced from it; a
  // bare braced list gives nothing to deduce from.
  for (std::vector<std::string> args : {std::vector<std::string>{"tray"}, {"/TRAY", "handover"}}) {
    testhost::TempHost h;
    EXPECT_EQ(dispatch(args, h.host()), 0) << args[0];
    EXPECT_NE(h.Read("desktop.json").find("\"QuillmoorTray\""), std::string::npos) << args[0];
    EXPECT_FALSE(h.Exists("desktop.log")) << args[0];
  }
}

TEST(Dispatch, UninstallTellsTheOutcome) {
  {
    testhost::TempHost h;
    EXPECT_EQ(dispatch({"uninstall"}, h.host()), 0);
    std::string shown = h.Read("desktop.log");
    EXPECT_NE(shown.find("Quillmoor was removed from this PC."), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"flags\":64"), std::string::npos) << shown;
  }
  {
    // A state file that cannot be deleted (it is a folder) fails the uninstall.
    testhost::TempHost h;
    h.Write("drives/c/ProgramData/ferrowick/state.json/x", "");
    // The exit code is 0 for a failed uninstall too; only the box and its icon tell, 16 for
    // MB_ICONERROR against 64 for MB_ICONINFORMATION.
    EXPECT_EQ(dispatch({"-Uninstall"}, h.host()), 0);
    std::string shown = h.Read("desktop.log");
    EXPECT_NE(shown.find("Quillmoor could not be removed:\\n\\ndeleting C:\\\\ProgramData\\\\ferrowick\\\\state.json: "),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("\"flags\":16"), std::string::npos) << shown;
  }
}

TEST(Dispatch, WordsOfNoRoleShowTheUsage) {
  // Role words must match whole, so standalon and usbx are unknown. A lone dash becomes an empty
  // role, which is not the same as no arguments: those lead to the tray or the installer.
  for (const char* w : {"help", "standalon", "usbx", "-"}) {
    testhost::TempHost h;
    EXPECT_EQ(dispatch({w}, h.host()), 0) << w;
    EXPECT_NE(h.Read("desktop.log").find(std::string(kUsage)), std::string::npos) << w;
  }
}

// "standalone" elevates first and then opens the imaging window; "usb" opens the restore-USB
// window as it is, without elevation. Each runs until its window is closed.
TEST(Dispatch, StandaloneAndUSBOpenTheirWindows) {
  using namespace std::chrono_literals;
  {
    testhost::TempHost h(base::Json{{"elevated", false}});
    EXPECT_EQ(dispatch({"/STANDALONE"}, h.host()), 0);
    std::string started = h.Read("processes.log");
    EXPECT_NE(started.find("\"runas\""), std::string::npos) << started;
    EXPECT_NE(started.find("\"parameters\":\"/STANDALONE\""), std::string::npos) << started;
    EXPECT_EQ(standin::Driver(h.host()).Find("QuillmoorMain"), 0u);
  }
  struct {
    const char* word;
    const char* cls;
    bool elevated;
  } cases[] = {{"/STANDALONE", "QuillmoorMain", true}, {"--Standalone", "QuillmoorMain", true}, {"usb", "QuillmoorUSB", false}};
  for (const auto& c : cases) {
    testhost::TempHost h(base::Json{{"elevated", c.elevated}});
    int rc = -1;
    std::thread role([&] { rc = dispatch({c.word}, h.host()); });
    auto& drv = standin::Driver(h.host());
    win::Window w = 0;
    // A failed wait must not leave the test early, because destroying a thread that is still
    // joinable ends the whole process; hence EXPECT and not ASSERT. rc is read only after the
    // join, when the other thread has finished writing it.
    EXPECT_TRUE(testwait::Until([&] { return (w = drv.Find(c.cls)) != 0; }, 10s, c.cls)) << c.word;
    if (w) {
      EXPECT_TRUE(drv.Close(w)) << c.word;
    }
    role.join();
    EXPECT_EQ(rc, 0) << c.word;
    EXPECT_FALSE(h.Read("processes.log").find("runas") != std::string::npos) << c.word;
  }
}

}  // namespace
}  // namespace quillmoor
