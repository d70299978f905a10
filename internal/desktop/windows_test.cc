// The two windows on the platform's own desktop: real Win32 controls in the Windows build (run
// under Wine), the stand-in's on Linux. Each window is opened, its tree read back through the
// seam (classes by their IDs, texts, sizes at the system dpi) and closed as the close box does.
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "internal/desktop/imaging.h"
#include "internal/desktop/usbwindow.h"
#include "internal/desktop/window.h"
#include "platform/win/host.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// Waits up to 20 s for the window's handle, or for the run to end without one.
win::Window waitShown(const std::atomic<win::Window>& w, const std::atomic<bool>& ended) {
  for (int i = 0; i < 2000 && w.load() == 0 && !ended.load(); ++i) std::this_thread::sleep_for(10ms);
  return w.load();
}

// The child's place in its parent's client area, from the screen rectangles: the client area's
// origin is the parent's outer origin plus the frame's left and top.
struct placed {
  int x, y, w, h;
};
placed placeIn(win::Desktop& d, win::Window parent, win::Window child, uint32_t style) {
  auto p = d.GetWindowRect(parent);
  auto c = d.GetWindowRect(child);
  auto frame = d.AdjustWindowRectEx(win::Rect{0, 0, 0, 0}, style, false, 0);
  if (!p || !c || !frame) return {-1, -1, -1, -1};
  return {c->left - (p->left - frame->left), c->top - (p->top - frame->top), c->width(), c->height()};
}

// The system dpi the run was set up for (scripts/build-windows runs this test at 96 and, with
// LogPixels set to 144, again with QM_DESKTOP_DPI=144): a desktop that ignored the setting would
// otherwise pass at 96 unseen.
uint32_t systemDpi(win::Desktop& d) {
  uint32_t dpi = d.GetDpiForSystem();
  if (const char* want = std::getenv("QM_DESKTOP_DPI")) {
    EXPECT_EQ(dpi, static_cast<uint32_t>(std::atoi(want)));
  }
  return dpi;
}

void expectAt(win::Desktop& d, win::Window parent, win::Window child, int x, int y, int w, int h, uint32_t dpi) {
  placed got = placeIn(d, parent, child, 0xCA0000);
  EXPECT_EQ(got.x, scaleSize(x, dpi)) << d.GetWindowText(child);
  EXPECT_EQ(got.y, scaleSize(y, dpi)) << d.GetWindowText(child);
  EXPECT_EQ(got.w, scaleSize(w, dpi)) << d.GetWindowText(child);
  EXPECT_EQ(got.h, scaleSize(h, dpi)) << d.GetWindowText(child);
}

TEST(WindowTree, ImagingWindow) {
  win::Host& host = win::Default();
  win::Desktop& d = host.desktop();
  std::atomic<win::Window> main{0};
  uiOptions o;
  o.shown = [&](win::Window w) { main = w; };
  int rc = -1;
  std::atomic<bool> ended{false};
  std::jthread ui([&] {
    rc = runUI(host, o);
    ended = true;
  });
  win::Window w = waitShown(main, ended);
  if (w == 0 && ended && rc == 1) GTEST_SKIP() << "this desktop cannot create windows (no display)";
  ASSERT_NE(w, 0u) << "the window did not show";
  uint32_t dpi = systemDpi(d);
  EXPECT_EQ(d.GetWindowText(w), "Quillmoor");
  auto client = d.GetClientRect(w);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->width(), scaleSize(520, dpi));
  EXPECT_EQ(client->height(), scaleSize(156, dpi));
  win::Window box = d.GetDlgItem(w, 101), browse = d.GetDlgItem(w, 102), action = d.GetDlgItem(w, 103);
  ASSERT_NE(box, 0u);
  ASSERT_NE(browse, 0u);
  ASSERT_NE(action, 0u);
  EXPECT_EQ(d.GetWindowText(browse), "Browse\u2026");
  EXPECT_EQ(d.GetWindowText(action), "Create image");
  expectAt(d, w, box, 14, 14, 390, 25, dpi);
  expectAt(d, w, browse, 412, 13, 94, 27, dpi);
  expectAt(d, w, action, 382, 117, 124, 28, dpi);
  // The two buttons go together: both usable when the disk can be imaged, both grey otherwise.
  EXPECT_EQ(d.IsWindowEnabled(action), d.IsWindowEnabled(browse));
  ASSERT_TRUE(d.PostMessage(w, win::WM_CLOSE, 0, 0));
  ui.join();
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(d.IsWindow(w));
}

TEST(WindowTree, RestoreUSBWindow) {
  win::Host& host = win::Default();
  win::Desktop& d = host.desktop();
  std::atomic<win::Window> shown{0};
  usbOptions o;
  o.askTimeout = 2s;
  o.shown = [&](win::Window w) { shown = w; };
  int rc = -1;
  std::atomic<bool> ended{false};
  std::jthread ui([&] {
    rc = runUSBUI(host, o);
    ended = true;
  });
  win::Window w = waitShown(shown, ended);
  if (w == 0 && ended && rc == 1) GTEST_SKIP() << "this desktop cannot create windows (no display)";
  ASSERT_NE(w, 0u) << "the window did not show";
  uint32_t dpi = systemDpi(d);
  EXPECT_EQ(d.GetWindowText(w), "Make a restore USB stick");
  auto client = d.GetClientRect(w);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->width(), scaleSize(520, dpi));
  EXPECT_EQ(client->height(), scaleSize(300, dpi));
  win::Window list = d.GetDlgItem(w, 201), write = d.GetDlgItem(w, 202), refresh = d.GetDlgItem(w, 203);
  ASSERT_NE(list, 0u);
  ASSERT_NE(write, 0u);
  ASSERT_NE(refresh, 0u);
  EXPECT_EQ(d.GetWindowText(write), "Write");
  EXPECT_EQ(d.GetWindowText(refresh), "Look again");
  EXPECT_FALSE(d.IsWindowEnabled(write)) << "nothing is chosen at the start";
  expectAt(d, w, refresh, 14, 176, 110, 28, dpi);
  expectAt(d, w, write, 382, 176, 124, 28, dpi);
  EXPECT_EQ(d.SendMessage(list, win::LB_GETCOUNT, 0, 0), 0);
  ASSERT_TRUE(d.PostMessage(w, win::WM_CLOSE, 0, 0));
  ui.join();
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(d.IsWindow(w));
}

}  // namespace
}  // namespace desktop
