// The stand-in's headless desktop seen from a test: it finds the windows and controls the
// programs made, acts on them as a user would (typing, clicking, choosing from a menu, answering
// message boxes and the save dialog, clicking the tray icon and its balloons) and reads back
// what is on the screen, also as one JSON snapshot ("desktop.json" in the host folder).
//
// Actions that make a program's window procedure run (a click, a menu choice, a tray click) are
// posted to the thread that owns the window, as Windows delivers them, and the call returns once
// that thread has handled them (or after a few seconds when it does not pump messages).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/standin/standin.h"
#include "platform/win/desktop.h"

namespace standin {

// One window or control as the desktop keeps it.
struct WindowInfo {
  win::Window hwnd = 0;
  win::Window parent = 0;
  std::string cls;
  std::string text;
  uint32_t style = 0;
  uint32_t ex_style = 0;
  int id = 0;
  win::Rect rect;  // in the parent's client area for a child, on the screen for a top-level window
  win::Rect client;  // the client area's size (left and top 0)
  bool enabled = true;
  bool visible = false;  // its own WS_VISIBLE (not its parents')
  std::string cue;       // an edit's hint (EM_SETCUEBANNER)
  std::string font;      // "Segoe UI -12 400" for the font set with WM_SETFONT, empty for none
  // Progress bar: range and position; marquee on.
  int range_lo = 0, range_hi = 100, pos = 0;
  bool marquee = false;
  // List box: the lines and the selection (-1 none).
  std::vector<std::string> items;
  int selected = -1;
};

struct MessageBoxShown {
  win::Window owner = 0;
  std::string text;
  std::string title;
  uint32_t flags = 0;
  int answer = 0;
};

struct MenuItemInfo {
  uint64_t id = 0;
  uint32_t flags = 0;  // MF_*
  std::string text;    // empty for a separator
  bool is_default = false;
  bool separator() const { return (flags & win::MF_SEPARATOR) != 0; }
  bool enabled() const { return (flags & (win::MF_GRAYED | win::MF_DISABLED)) == 0; }
};

struct TrayIconInfo {
  win::Window hwnd = 0;
  uint32_t id = 0;
  uint32_t callback = 0;
  win::Icon icon = 0;
  std::string tip;
};

struct BalloonShown {
  win::Window hwnd = 0;
  uint32_t id = 0;
  std::string title;
  std::string text;
  uint32_t info_flags = 0;  // NIIF_*
};

struct SaveDialogShown {
  win::SaveFileDialog dialog;  // as the program filled it
  std::optional<std::string> chosen;
};

class DesktopDriver {
 public:
  virtual ~DesktopDriver() = default;

  // Every live window, in the order they were made.
  virtual std::vector<WindowInfo> Windows() = 0;
  virtual std::optional<WindowInfo> Info(win::Window w) = 0;
  // The first live window of this class (any when empty) with this text (any when empty), this
  // ID (any when negative) and this parent (any when 0); 0 when there is none.
  virtual win::Window Find(std::string_view cls, std::string_view text = "", int id = -1, win::Window parent = 0) = 0;

  // Types into an edit control: its text becomes `text` and its parent gets EN_CHANGE. False
  // when the control is not there, hidden or disabled.
  virtual bool Type(win::Window edit, std::string_view text) = 0;
  // Clicks a button: its parent gets WM_COMMAND (ID, BN_CLICKED). False when the button is not
  // there, hidden or disabled (as for a click on a grey button, nothing happens).
  virtual bool Click(win::Window button) = 0;
  // Chooses a line of a list box (LBS_NOTIFY: its parent gets LBN_SELCHANGE).
  virtual bool Select(win::Window list, int index) = 0;
  // The close box of a top-level window: WM_SYSCOMMAND SC_CLOSE, which DefWindowProc turns into
  // WM_CLOSE.
  virtual bool Close(win::Window top) = 0;

  // The answers the next message boxes give, in order; once they are used up a box answers its
  // default button.
  virtual void AnswerMessageBoxes(std::vector<int> answers) = 0;
  virtual std::vector<MessageBoxShown> MessageBoxes() = 0;
  // The next save dialogs' outcomes: a path is chosen, std::nullopt is Cancel. Without one queued
  // the dialog is cancelled.
  virtual void ChooseSaveFiles(std::vector<std::optional<std::string>> answers) = 0;
  virtual std::vector<SaveDialogShown> SaveDialogs() = 0;

  // The icons in the notification area and the balloons they showed, oldest first.
  virtual std::vector<TrayIconInfo> TrayIcons() = 0;
  virtual std::vector<BalloonShown> Balloons() = 0;
  // Clicks the icon of this window (`mouse` WM_LBUTTONUP or WM_RBUTTONUP, sent to its callback
  // message as WM_xBUTTONDOWN then the button's up message) or its last balloon
  // (NIN_BALLOONUSERCLICK). False when there is no such icon or balloon.
  virtual bool ClickTrayIcon(win::Window owner, uint32_t mouse) = 0;
  virtual bool ClickBalloon(win::Window owner) = 0;

  // The popup menu now open (TrackPopupMenu waiting), if any; then choosing one of its enabled
  // items by its text, or dismissing it.
  virtual std::optional<std::vector<MenuItemInfo>> OpenMenu() = 0;
  virtual bool PickMenuItem(std::string_view text) = 0;
  virtual bool DismissMenu() = 0;

  // The clipboard's text, empty when it holds none.
  virtual std::string ClipboardText() = 0;
  // The MessageBeep types played, oldest first.
  virtual std::vector<uint32_t> Beeps() = 0;
  // The dpi the desktop reports (96 at start); windows made afterwards see it.
  virtual void SetDpi(uint32_t dpi) = 0;

  // The whole screen: windows, tray icons, balloons, the open menu, message boxes and dialogs.
  virtual base::Json Snapshot() = 0;
  // Writes Snapshot() into "desktop.json" of the host folder (nothing without a folder).
  virtual base::Status WriteSnapshot() = 0;
};

// The driver of the host's desktop (the stand-in's win::Desktop is always one).
DesktopDriver& Driver(Host& host);

}  // namespace standin
