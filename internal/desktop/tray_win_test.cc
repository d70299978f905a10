// The tray on the platform's own desktop (the real Win32 windows in the Windows build, under Wine
// on a virtual display): it makes its hidden window and icon, runs its timer, keeps the session
// to itself, and ends at its first tick where no Run value says it is installed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/task.h"
#include "internal/app/folders.h"
#include "internal/desktop/tray.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

TEST(TrayOnThisDesktop, EndsWithoutItsRunValueAndKeepsTheSessionToItself) {
  win::Host& host = win::Default();
  if (app::trayRegistered(host)) GTEST_SKIP() << "Quillmoor is installed here";
  std::atomic<int> asked{0};
  trayOptions o;
  o.refreshEvery = 600ms;
  o.runCheckEvery = 0ms;
  o.ask = [&](const service::pipeRequest&, base::Duration) -> base::Result<service::pipeResponse> {
    ++asked;
    return base::Fail("the service is not running");
  };
  std::atomic<int> rc{-1};
  auto t0 = std::chrono::steady_clock::now();
  base::Task first([&] { rc = runTray(host, o); });
  std::this_thread::sleep_for(100ms);
  if (first.Done() && rc == 1 && std::getenv("WINEPREFIX") != nullptr && std::getenv("DISPLAY") == nullptr)
    GTEST_SKIP() << "Wine without a display makes no windows";

  // A second tray meanwhile finds the session's mutex taken and gives up.
  trayOptions second = o;
  second.mutexAttempts = 2;
  second.mutexRetry = 20ms;
  EXPECT_EQ(runTray(host, second), 0);
  EXPECT_FALSE(first.Done());

  first.Join();
  EXPECT_EQ(rc, 0);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 500ms);  // the first tick
  EXPECT_LT(took, 10s);
  EXPECT_GE(asked, 1);
}

}  // namespace
}  // namespace desktop
