// Opens the desktop windows one after another on the real Win32 desktop (under Wine in
// scripts/screenshots) and, for each, writes NAME.rect ("left top width height", screen pixels)
// into the folder it is given, then waits for NAME.done there (the script has taken the picture)
// before closing it. Shots: imaging-idle, usb-window, tray-menu.
//
// The imaging window is shown as it opens; where it runs it decides itself whether the system
// disk can be imaged. The tray is shown without a service behind its pipe, with its menu opened
// as a right click on its icon opens it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "internal/app/folders.h"
#include "internal/desktop/imaging.h"
#include "internal/desktop/tray.h"
#include "internal/desktop/usbwindow.h"
#include "platform/win/host.h"
#include "tools/screenshots/wincalls.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls cond every 50 ms for up to the given time.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Hands one rectangle to the script and waits until it has taken the picture.
bool shoot(const fs::path& dir, const std::string& name, screenRect r) {
  std::this_thread::sleep_for(700ms);  // the window's first paint reaches the X server
  {
    std::ofstream out(dir / (name + ".rect.tmp"));
    out << r.left << ' ' << r.top << ' ' << r.width << ' ' << r.height << '\n';
  }
  fs::rename(dir / (name + ".rect.tmp"), dir / (name + ".rect"));
  bool ok = waitFor([&] { return fs::exists(dir / (name + ".done")); }, 30s);
  if (!ok) std::fprintf(stderr, "screenshots: %s: no picture taken\n", name.c_str());
  return ok;
}


// Runs one window on its own thread, shoots it once shown and closes it as its close box does.
template <class Options, class Run>
bool window(win::Host& host, const fs::path& dir, const std::string& name, Options o, Run run) {
  std::atomic<win::Window> shown{0};
  std::atomic<bool> ended{false};
  o.shown = [&](win::Window w) { shown = w; };
  std::thread ui([&] {
    run(host, o);
    ended = true;
  });
  bool ok = waitFor([&] { return shown.load() != 0 || ended.load(); }, 20s) && shown.load() != 0;
  if (ok) ok = shoot(dir, name, rectOf(shown.load()));
  if (shown.load() != 0) host.desktop().PostMessage(shown.load(), win::WM_CLOSE, 0, 0);
  ui.join();
  return ok;
}

bool trayMenu(win::Host& host, const fs::path& dir) {
  // The tray keeps running only while its Run value is there (this is a throwaway Wine prefix).
  auto k = host.registry().CreateKey(win::HKEY_LOCAL_MACHINE, app::kRunKey, win::KEY_SET_VALUE);
  if (!k) return false;
  win::KeyHandle key(&host.registry(), *k);
  if (!win::SetStringValue(host.registry(), key.get(), app::kTrayValue, "\"C:\\Quillmoor\\Quillmoor.exe\" tray")) return false;
  std::thread tray([&] { desktop::runTray(host); });
  win::Window h = 0, menu = 0;
  bool ok = waitFor([&] { return (h = findWindow("QuillmoorTray")) != 0; }, 20s);
  if (ok) {
    // What the shell sends when the icon is right-clicked.
    host.desktop().PostMessage(h, desktop::kIconCallback, 1, win::WM_RBUTTONUP);
    ok = waitFor([&] { return (menu = findWindow("#32768")) != 0 && visible(menu); }, 20s);
  }
  if (ok) {
    ok = shoot(dir, "tray-menu", rectOf(menu));
    closeMenu(menu);
    waitFor([&] { return !visible(menu); }, 5s);
  }
  if (h) host.desktop().PostMessage(h, win::WM_CLOSE, 0, 0);
  tray.join();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: screenshots FOLDER\n");
    return 2;
  }
  fs::path dir = argv[1];
  win::Host& host = win::Default();
  int failed = 0;
  if (!window(host, dir, "imaging-idle", desktop::uiOptions{}, desktop::runUI)) ++failed;
  desktop::usbOptions u;
  u.askTimeout = 2s;
  if (!window(host, dir, "usb-window", u, desktop::runUSBUI)) ++failed;
  if (!trayMenu(host, dir)) ++failed;
  return failed == 0 ? 0 : 1;
}
