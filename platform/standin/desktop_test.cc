// The stand-in's headless desktop: windows and controls, the message loop with its timers, the
// tray icon, menus, message boxes, the clipboard and the session mutex, driven as a test drives
// the programs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "platform/standin/desktop_driver.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace standin {
namespace {

using namespace std::chrono_literals;

// Pumps the calling thread's messages until GetMessage returns 0 for a quit message, and gives
// back that message's wParam, the number passed to PostQuitMessage. A negative return also ends
// the loop, as -1, so a failed GetMessage cannot spin forever. It has to run on the thread that
// made the window, since a thread receives only its own windows' messages.
int Loop(win::Desktop& d) {
  win::Msg m;
  int r;
  while ((r = d.GetMessage(m)) > 0) {
    d.TranslateMessage(m);
    d.DispatchMessage(m);
  }
  return r == 0 ? static_cast<int>(m.wParam) : -1;
}

uint32_t Code(const base::Error& e) { return base::WindowsCode(e); }

TEST(StandinDesktop, WindowsControlsAndTheirMessages) {
  testhost::TempHost h;
  win::Desktop& d = h.host().desktop();
  DesktopDriver& drv = Driver(h.host());
  // Filled by the window procedure, which runs on this test's own thread because the window is
  // made here, so no lock is needed. Only creation and destruction are kept, to leave the order of
  // those two easy to check.
  std::vector<std::pair<win::Window, uint32_t>> seen;
  win::WindowClass cls{.name = "TestMain",
                       .proc = [&](win::Window w, uint32_t msg, win::WParam wp, win::LParam lp) {
                         if (msg == win::WM_CREATE || msg == win::WM_DESTROY) seen.emplace_back(w, msg);
                         return d.DefWindowProc(w, msg, wp, lp);
                       }};
  ASSERT_TRUE(d.RegisterClass(cls));
  // Registering the same name again has to fail with its own code rather than replace the first
  // class's procedure.
  EXPECT_EQ(Code(d.RegisterClass(cls).error()), win::ERROR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(Code(d.CreateWindowEx(0, "NoSuchClass", "", 0, 0, 0, 0, 0, 0, 0).error()), win::ERROR_CANNOT_FIND_WND_CLASS);

  uint32_t style = win::WS_CAPTION | win::WS_SYSMENU | win::WS_MINIMIZEBOX;
  // WS_CAPTION is 0xC00000, WS_SYSMENU 0x80000 and WS_MINIMIZEBOX 0x20000, which add up to
  // 0xCA0000.
  ASSERT_EQ(style, 0xCA0000u);
  auto frame = d.AdjustWindowRectEx({0, 0, 520, 156}, style, false, 0);
  ASSERT_TRUE(frame);
  // The frame takes 3 on the left and right, 26 at the top with the caption and 3 at the bottom:
  // 520 + 3 + 3 = 526 and 156 + 26 + 3 = 185. The child positions checked further down rest on the
  // same 3 and 26.
  EXPECT_EQ(frame->width(), 526);
  EXPECT_EQ(frame->height(), 185);
  // The class was registered as "TestMain", so this also shows that class names are matched
  // without regard to case.
  auto main = d.CreateWindowEx(0, "testmain", "Quillmoor", style, 100, 50, frame->width(), frame->height(), 0, 0);
  ASSERT_TRUE(main) << main.error();
  // WM_CREATE is handled before CreateWindowEx returns, so the entry is there without running a
  // message loop.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(*main, win::WM_CREATE));
  // Taking the frame off again must give the size AdjustWindowRectEx was asked for.
  EXPECT_EQ(d.GetClientRect(*main)->width(), 520);
  EXPECT_EQ(d.GetClientRect(*main)->height(), 156);

  auto edit = d.CreateWindowEx(win::WS_EX_CLIENTEDGE, "EDIT", "D:\\x.plyx",
                               win::WS_CHILD | win::WS_VISIBLE | win::WS_TABSTOP | win::ES_AUTOHSCROLL, 14, 14, 390, 25,
                               *main, 101);
  auto list = d.CreateWindowEx(0, "LISTBOX", "", win::WS_CHILD | win::WS_VISIBLE | win::LBS_NOTIFY, 14, 58, 492, 110,
                               *main, 201);
  auto bar = d.CreateWindowEx(0, "msctls_progress32", "", win::WS_CHILD | win::WS_VISIBLE | win::PBS_SMOOTH, 14, 52,
                              492, 18, *main, 0);
  ASSERT_TRUE(edit && list && bar);
  EXPECT_EQ(d.GetDlgItem(*main, 101), *edit);
  // An ID that no child has gives 0, not an error.
  EXPECT_EQ(d.GetDlgItem(*main, 7), 0u);
  EXPECT_EQ(d.GetWindowText(*edit), "D:\\x.plyx");
  // The length counts characters without the terminator; the doubled backslash in the literal is
  // one character, which makes 9.
  EXPECT_EQ(d.SendMessage(*edit, win::WM_GETTEXTLENGTH, 0, 0), 9);
  // The hint is kept apart from the control's text; Info() reports it as the cue.
  EXPECT_EQ(d.SendMessageText(*edit, win::EM_SETCUEBANNER, 1, "Choose a file"), 1);
  // A child's screen rectangle sits inside its parent's client area.
  EXPECT_EQ(d.GetWindowRect(*edit)->left, 100 + 3 + 14);
  EXPECT_EQ(d.GetWindowRect(*edit)->top, 50 + 26 + 14);
  EXPECT_EQ(d.GetClientRect(*edit)->width(), 386);  // the client edge takes 2 on each side

  // LB_ADDSTRING returns the index of the new line, so the first is 0 and the second 1.
  EXPECT_EQ(d.SendMessageText(*list, win::LB_ADDSTRING, 0, "one"), 0);
  EXPECT_EQ(d.SendMessageText(*list, win::LB_ADDSTRING, 0, "two"), 1);
  EXPECT_EQ(d.SendMessage(*list, win::LB_GETCURSEL, 0, 0), win::LB_ERR);
  EXPECT_EQ(d.SendMessage(*list, win::LB_SETCURSEL, 1, 0), 1);
  EXPECT_EQ(d.SendMessage(*list, win::LB_GETCURSEL, 0, 0), 1);
  // Index 5 is past the two lines. The call fails and also clears the selection, which was 1 until
  // now, as the next query shows.
  EXPECT_EQ(d.SendMessage(*list, win::LB_SETCURSEL, 5, 0), win::LB_ERR);
  EXPECT_EQ(d.SendMessage(*list, win::LB_GETCURSEL, 0, 0), win::LB_ERR);
  d.SendMessage(*list, win::LB_RESETCONTENT, 0, 0);
  EXPECT_EQ(d.SendMessage(*list, win::LB_GETCOUNT, 0, 0), 0);

  // PBM_SETRANGE32 takes the low end in wParam and the high end in lParam.
  d.SendMessage(*bar, win::PBM_SETRANGE32, 0, 1000);
  // PBM_SETPOS returns the position before the call, here the initial 0, so the new one has to be
  // read with PBM_GETPOS.
  EXPECT_EQ(d.SendMessage(*bar, win::PBM_SETPOS, 1500, 0), 0);
  EXPECT_EQ(d.SendMessage(*bar, win::PBM_GETPOS, 0, 0), 1000);  // kept within the range
  EXPECT_EQ(d.SendMessage(*bar, win::PBM_SETMARQUEE, 1, 30), 0);  // not a marquee bar

  auto font = d.CreateFont(win::FontHeight(9, 96), win::FW_NORMAL, "Segoe UI", win::DEFAULT_CHARSET, win::CLEARTYPE_QUALITY);
  ASSERT_TRUE(font);
  // A point is 1/72 inch, so 9 points at 96 dpi are 9 * 96 / 72 = 12 pixels, and 26 points at 144
  // dpi are 52. The sign is negative because Windows reads a negative height as the character
  // height without the internal leading.
  EXPECT_EQ(win::FontHeight(9, 96), -12);
  EXPECT_EQ(win::FontHeight(26, 144), -52);
  d.SendMessage(*edit, win::WM_SETFONT, *font, 1);

  // EnableWindow returns whether the window was disabled before the call, not whether the call
  // worked: false for the first, as the edit was enabled, then true for the second.
  EXPECT_FALSE(d.EnableWindow(*edit, false));
  EXPECT_TRUE(d.EnableWindow(*edit, true));
  EXPECT_FALSE(d.IsWindowVisible(*edit));  // its parent is not shown yet
  d.ShowWindow(*main, win::SW_SHOW);
  EXPECT_TRUE(d.IsWindowVisible(*edit));

  auto info = drv.Info(*edit);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->cls, "EDIT");
  EXPECT_EQ(info->id, 101);
  // Info() gives a child's place in its parent's client area, so left is 14 here while
  // GetWindowRect gave 117 on the screen. The width is the outer 390, not the 386 inside the
  // client edge.
  EXPECT_EQ(info->rect.left, 14);
  EXPECT_EQ(info->rect.width(), 390);
  EXPECT_EQ(info->cue, "Choose a file");
  // The height from FontHeight and the weight, where FW_NORMAL is 400.
  EXPECT_EQ(info->font, "Segoe UI -12 400");
  EXPECT_EQ(drv.Find("BUTTON"), 0u);
  EXPECT_EQ(drv.Find("listbox", "", 201), *list);

  // Destroying the window destroys its children, the window's WM_DESTROY first.
  ASSERT_TRUE(d.DestroyWindow(*main));
  EXPECT_EQ(seen.back(), std::make_pair(*main, win::WM_DESTROY));
  EXPECT_FALSE(d.IsWindow(*edit));
  EXPECT_TRUE(drv.Windows().empty());
}

// A window of a thread with a timer and a message loop, as the programs run theirs.
struct LoopThread {
  win::Desktop& d;
  // Set by the window's thread once the window is shown and its timer started. A test waits for it
  // to be non-zero before it uses the window.
  std::atomic<win::Window> hwnd{0};
  std::atomic<int> timers{0};
  std::atomic<int> custom{0};
  // Stays -2 until the loop has ended, and also when the window could not be made, which keeps
  // both apart from the -1 that Loop returns.
  std::atomic<int> exit_code{-2};
  // Sees each message before the built-in handling. A non-zero result is final; 0 lets the message
  // go on to the switch.
  std::function<win::LResult(win::Window, uint32_t, win::WParam, win::LParam)> extra;
  // Started in the constructor's body, when the fields that the window procedure uses have been
  // initialised.
  std::thread t;

  LoopThread(win::Desktop& desk, std::string cls, uint32_t timer_ms,
             std::function<win::LResult(win::Window, uint32_t, win::WParam, win::LParam)> more = {})
      : d(desk), extra(std::move(more)) {
    // The procedure captures this object, so the object must outlive the window; the join in the
    // destructor sees to that.
    auto proc = [this](win::Window w, uint32_t msg, win::WParam wp, win::LParam lp) -> win::LResult {
      if (extra) {
        if (win::LResult r = extra(w, msg, wp, lp); r != 0) return r;
      }
      switch (msg) {
        case win::WM_TIMER:
          ++timers;
          return 0;
        case win::WM_APP:
          ++custom;
          return 0;
        case win::WM_APP + 1:
          // Gives a sent message a result that depends on its argument, so a test can tell that
          // the answer came from this procedure.
          return static_cast<win::LResult>(wp * 2);
        case win::WM_DESTROY:
          // Ends Loop with 3, a value that no other path here yields.
          d.PostQuitMessage(3);
          return 0;
        default:
          return d.DefWindowProc(w, msg, wp, lp);
      }
    };
    EXPECT_TRUE(d.RegisterClass({.name = cls, .proc = proc}));
    t = std::thread([this, cls, timer_ms] {
      // The window is made inside the new thread because the creating thread owns it and gets its
      // messages.
      auto w = d.CreateWindowEx(0, cls, "Loop", win::WS_CAPTION, 0, 0, 300, 200, 0, 0);
      if (!w) return;
      d.ShowWindow(*w, win::SW_SHOW);
      if (timer_ms) d.SetTimer(*w, 1, timer_ms);
      // Published last, after creation, showing and the timer, so whoever sees it also finds
      // anything that was made during WM_CREATE.
      hwnd = *w;
      exit_code = Loop(d);
    });
  }
  ~LoopThread() {
    // Waits for the loop to end, which happens once the window is destroyed, so a test closes the
    // window before this object goes out of scope.
    if (t.joinable()) t.join();
  }
};

TEST(StandinDesktop, MessageLoopRunsTimersPostsAndSendsOnTheWindowsThread) {
  testhost::TempHost h;
  win::Desktop& d = h.host().desktop();
  LoopThread lt(d, "LoopClass", 20);
  ASSERT_TRUE(testwait::Until([&] { return lt.hwnd != 0; }, 5s, "the window"));
  // At least three, not exactly three: ticks keep coming while the test looks.
  ASSERT_TRUE(testwait::Until([&] { return lt.timers >= 3; }, 5s, "three timer ticks"));
  // PostMessage returns before the message is handled, hence the wait that follows. SendMessage
  // below blocks until the procedure has answered, so its result is compared directly.
  EXPECT_TRUE(d.PostMessage(lt.hwnd, win::WM_APP, 0, 0));
  EXPECT_TRUE(testwait::Until([&] { return lt.custom == 1; }, 5s, "the posted message"));
  // A message sent from another thread is handled by the window's thread, and the sender gets
  // its result.
  EXPECT_EQ(d.SendMessage(lt.hwnd, win::WM_APP + 1, 21, 0), 42);
  // Registered names ignore case, and the same name gives the same number. Such numbers start at
  // 0xC000, above the WM_APP range, so they cannot clash with a program's own messages.
  EXPECT_EQ(d.RegisterWindowMessage("TaskbarCreated"), d.RegisterWindowMessage("taskbarcreated"));
  EXPECT_GE(d.RegisterWindowMessage("TaskbarCreated"), 0xC000u);
  // Only the owner thread may destroy it; the close box does it through WM_CLOSE.
  EXPECT_FALSE(d.DestroyWindow(lt.hwnd));
  // A handle that belongs to no window is refused at once.
  EXPECT_FALSE(d.PostMessage(0x12345, win::WM_APP, 0, 0));
  // SC_CLOSE becomes WM_CLOSE, whose default handling destroys the window on its own thread;
  // WM_DESTROY then posts quit code 3.
  ASSERT_TRUE(Driver(h.host()).Close(lt.hwnd));
  // exit_code is stored after the loop has returned, so it is read only once the thread has
  // finished. The destructor then finds nothing left to join.
  lt.t.join();
  EXPECT_EQ(lt.exit_code, 3);
  EXPECT_FALSE(d.IsWindow(lt.hwnd));
}

TEST(StandinDesktop, DriverTypesClicksAndChoosesFromMenusAndBoxes) {
  testhost::TempHost h;
  win::Desktop& d = h.host().desktop();
  DesktopDriver& drv = Driver(h.host());
  std::vector<std::string> events;
  // Guards events, which the window's thread appends to and the test reads. Both are declared
  // before lt, as are the atomics below, so they still exist while lt's destructor waits for the
  // thread.
  std::mutex mu;
  auto add = [&](std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  };
  std::atomic<win::Window> edit{0}, ok{0}, grey{0};
  std::atomic<int> ticks{0};
  LoopThread lt(d, "DriverClass", 20, [&](win::Window w, uint32_t msg, win::WParam wp, win::LParam) -> win::LResult {
    if (msg == win::WM_TIMER) ++ticks;
    if (msg == win::WM_CREATE) {
      // Made during WM_CREATE, so the three controls exist before lt.hwnd becomes non-zero.
      edit = *d.CreateWindowEx(0, "EDIT", "", win::WS_CHILD | win::WS_VISIBLE, 0, 0, 100, 20, w, 101);
      ok = *d.CreateWindowEx(0, "BUTTON", "Menu", win::WS_CHILD | win::WS_VISIBLE, 0, 30, 100, 20, w, 102);
      grey = *d.CreateWindowEx(0, "BUTTON", "Grey", win::WS_CHILD | win::WS_VISIBLE | win::WS_DISABLED, 0, 60, 100, 20, w, 103);
    }
    // Returning 0 here passes creation, timers and WM_DESTROY on to LoopThread's own handling;
    // without that the loop would never get its quit message.
    if (msg != win::WM_COMMAND) return 0;
    // WM_COMMAND packs the control's ID into the low word of wParam and the notification code into
    // the high word.
    uint32_t id = win::LoWord(wp), code = win::HiWord(wp);
    if (id == 101 && code == win::EN_CHANGE) add("typed " + d.GetWindowText(edit));
    if (id == 102 && code == win::BN_CLICKED) {
      win::Menu m = *d.CreatePopupMenu();
      d.AppendMenu(m, win::MF_STRING | win::MF_GRAYED, 1, "Title");
      d.AppendMenu(m, win::MF_SEPARATOR, 0, "");
      d.AppendMenu(m, win::MF_STRING, 7, "Back up now");
      d.SetMenuDefaultItem(m, 7);
      d.SetForegroundWindow(w);
      // TrackPopupMenu blocks this handler but must keep dispatching messages meanwhile. The tick
      // count before and after shows whether timers ran while the menu was open.
      int before = ticks;
      // With TPM_RETURNCMD the chosen item's ID is the return value instead of a WM_COMMAND, and 0
      // means that the menu was dismissed.
      int cmd = d.TrackPopupMenu(m, win::TPM_RIGHTBUTTON | win::TPM_RETURNCMD, 0, 0, w);
      d.DestroyMenu(m);
      add("menu " + std::to_string(cmd) + (ticks > before ? " ticking" : " stalled"));
      int a = d.MessageBox(w, "Sure?", "Quillmoor", win::MB_YESNO | win::MB_ICONQUESTION);
      add("box " + std::to_string(a));
    }
    if (id == 103) add("grey clicked");
    return 1;
  });
  ASSERT_TRUE(testwait::Until([&] { return lt.hwnd != 0 && ok != 0; }, 5s, "the window"));

  EXPECT_TRUE(drv.Type(edit, "E:\\img.plyx")) << base::DumpJSON(drv.Snapshot()["windows"]);
  // Had the click got through, "grey clicked" would also show up in events and break the exact
  // comparison below.
  EXPECT_FALSE(drv.Click(grey));  // a grey button cannot be clicked
  drv.AnswerMessageBoxes({win::IDOK, win::IDNO});  // OK is not a button of a yes/no box: its default
  ASSERT_TRUE(drv.Click(ok));
  ASSERT_TRUE(testwait::Until([&] { return drv.OpenMenu().has_value(); }, 5s, "the open menu"));
  auto items = *drv.OpenMenu();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_FALSE(items[0].enabled());
  EXPECT_TRUE(items[1].separator());
  EXPECT_TRUE(items[2].is_default);
  // The separator counts as an entry, so the third item has index 2.
  EXPECT_EQ(drv.Snapshot()["menu"][2]["text"], "Back up now");
  // A refused choice leaves the menu open; the next pick still finds it.
  EXPECT_FALSE(drv.PickMenuItem("Title"));  // grey
  // The handler read its own count before the menu opened, so two ticks from here guarantee that
  // it sees a higher one and reports "ticking".
  int t0 = ticks;
  ASSERT_TRUE(testwait::Until([&] { return ticks >= t0 + 2; }, 5s, "timer ticks while the menu is open"));
  EXPECT_TRUE(drv.PickMenuItem("Back up now"));
  ASSERT_TRUE(testwait::Until([&] {
    std::lock_guard l(mu);
    return events.size() == 3;
  }, 5s, "the menu's command and the box"));
  {
    std::lock_guard l(mu);
    // 7 is the ID of "Back up now". The box gives 6, IDYES, because IDOK was used up without
    // matching a button and the default took its place.
    EXPECT_EQ(events, (std::vector<std::string>{"typed E:\\img.plyx", "menu 7 ticking", "box 6"}));
  }
  // The second queued answer is used by the next box.
  drv.Click(ok);
  ASSERT_TRUE(testwait::Until([&] { return drv.OpenMenu().has_value(); }, 5s, "the menu again"));
  t0 = ticks;
  ASSERT_TRUE(testwait::Until([&] { return ticks >= t0 + 2; }, 5s, "timer ticks while the menu is open"));
  EXPECT_TRUE(drv.DismissMenu());
  ASSERT_TRUE(testwait::Until([&] {
    std::lock_guard l(mu);
    return events.size() == 5;
  }, 5s, "the dismissed menu"));
  {
    std::lock_guard l(mu);
    // 0 for the dismissed menu, and then 7, IDNO, from the second queued answer.
    EXPECT_EQ(events[3], "menu 0 ticking");
    EXPECT_EQ(events[4], "box 7");
  }
  ASSERT_EQ(drv.MessageBoxes().size(), 2u);
  EXPECT_EQ(drv.MessageBoxes()[0].text, "Sure?");

  // The screen is written into the host folder when the loop goes idle, which is after the second box has
  // returned: wait for the write that has both boxes, not for an earlier one.
  std::optional<base::Json> snap;
  ASSERT_TRUE(testwait::Until([&] {
    auto parsed = base::ParseJSON(h.Read("desktop.json"));
    // A read that does not parse leaves snap as it was, and the wait tries again.
    if (parsed) snap = std::move(*parsed);
    return snap && (*snap)["messageBoxes"].size() == 2u;
  }, 5s, "desktop.json with both message boxes"));
  // JSON writes a backslash as two, and the C++ literal doubles each of those, hence four for the
  // single one in the path.
  EXPECT_NE(base::DumpJSON((*snap)["windows"]).find("E:\\\\img.plyx"), std::string::npos);
  // Ends the loop, so that the join in lt's destructor can return.
  drv.Close(lt.hwnd);
}

TEST(StandinDesktop, TrayIconTipBalloonsAndClicks) {
  testhost::TempHost h;
  win::Desktop& d = h.host().desktop();
  DesktopDriver& drv = Driver(h.host());
  std::atomic<int> last_click{0};
  // An interval of 0 starts no timer. The tray icon's callback message brings the icon's ID in
  // wParam and the mouse or balloon event in lParam.
  LoopThread lt(d, "TrayClass", 0, [&](win::Window, uint32_t msg, win::WParam wp, win::LParam lp) -> win::LResult {
    if (msg == win::WM_USER + 1 && wp == 1) last_click = static_cast<int>(lp);
    return 0;
  });
  ASSERT_TRUE(testwait::Until([&] { return lt.hwnd != 0; }, 5s, "the window"));
  win::NotifyIconData nid;
  nid.hWnd = lt.hwnd;
  nid.uID = 1;
  nid.uFlags = win::NIF_MESSAGE | win::NIF_ICON | win::NIF_TIP;
  nid.uCallbackMessage = win::WM_USER + 1;
  nid.hIcon = *d.LoadSystemIcon(win::IDI_APPLICATION);
  // The structure holds UTF-16 while the driver reports UTF-8, so the ellipsis checks the
  // conversion as well: one unit here, three bytes in the text read back.
  std::u16string tip = u"Quillmoor: connecting\u2026";
  std::copy(tip.begin(), tip.end(), nid.szTip.begin());
  ASSERT_TRUE(d.Shell_NotifyIcon(win::NIM_ADD, nid));
  // The window and the ID together name an icon, so adding the same pair again fails and leaves a
  // single icon.
  EXPECT_FALSE(d.Shell_NotifyIcon(win::NIM_ADD, nid));
  ASSERT_EQ(drv.TrayIcons().size(), 1u);
  EXPECT_EQ(drv.TrayIcons()[0].tip, "Quillmoor: connecting…");
  EXPECT_FALSE(drv.ClickBalloon(lt.hwnd));  // no balloon yet

  // uFlags says which fields count. With NIF_INFO alone the call shows a balloon and ignores the
  // tip still held in nid.
  nid.uFlags = win::NIF_INFO;
  std::u16string title = u"Backup started", text = u"Started from this PC.";
  std::copy(title.begin(), title.end(), nid.szInfoTitle.begin());
  std::copy(text.begin(), text.end(), nid.szInfo.begin());
  nid.dwInfoFlags = win::NIIF_INFO;
  ASSERT_TRUE(d.Shell_NotifyIcon(win::NIM_MODIFY, nid));
  ASSERT_EQ(drv.Balloons().size(), 1u);
  EXPECT_EQ(drv.Balloons()[0].title, "Backup started");
  EXPECT_EQ(drv.Balloons()[0].info_flags, win::NIIF_INFO);
  EXPECT_EQ(drv.TrayIcons()[0].tip, "Quillmoor: connecting…");  // not in the flags: unchanged

  ASSERT_TRUE(drv.ClickBalloon(lt.hwnd));
  // The driver returns after the window's thread has handled the click, so no wait is needed.
  EXPECT_EQ(last_click, static_cast<int>(win::NIN_BALLOONUSERCLICK));
  ASSERT_TRUE(drv.ClickTrayIcon(lt.hwnd, win::WM_RBUTTONUP));
  // The button's down message arrives first and is overwritten; the up message is what remains.
  EXPECT_EQ(last_click, static_cast<int>(win::WM_RBUTTONUP));

  nid.cbSize = 88;  // the Windows 95 form is not taken
  EXPECT_FALSE(d.Shell_NotifyIcon(win::NIM_MODIFY, nid));
  // Back to a size that is taken, otherwise the delete would be refused just like the modify
  // above.
  nid.cbSize = 976;
  ASSERT_TRUE(d.Shell_NotifyIcon(win::NIM_DELETE, nid));
  EXPECT_TRUE(drv.TrayIcons().empty());
  // The structure is acceptable again, so this fails because the icon is gone.
  EXPECT_FALSE(d.Shell_NotifyIcon(win::NIM_MODIFY, nid));
  drv.Close(lt.hwnd);
}

TEST(StandinDesktop, ClipboardSaveDialogBeepsAndIcons) {
  testhost::TempHost h;
  win::Desktop& d = h.host().desktop();
  DesktopDriver& drv = Driver(h.host());
  // Text can be set only between OpenClipboard and CloseClipboard.
  EXPECT_EQ(Code(d.SetClipboardText("x").error()), win::ERROR_CLIPBOARD_NOT_OPEN);
  ASSERT_TRUE(d.OpenClipboard(0));
  ASSERT_TRUE(d.EmptyClipboard());
  ASSERT_TRUE(d.SetClipboardText("QM-7KD2-9XQ4"));
  // Another thread cannot open it while this one has it.
  std::thread([&] { EXPECT_FALSE(d.OpenClipboard(0)); }).join();
  EXPECT_TRUE(d.CloseClipboard());
  // The first close gave the clipboard up, so there is nothing left to close. The text stays after
  // closing, as the driver's read shows.
  EXPECT_FALSE(d.CloseClipboard());
  EXPECT_EQ(drv.ClipboardText(), "QM-7KD2-9XQ4");

  win::SaveFileDialog dlg;
  dlg.title = "Save disk image as";
  dlg.default_ext = "plyx";
  dlg.file = "C:\\x.plyx";
  EXPECT_FALSE(d.GetSaveFileName(dlg));  // nothing queued: Cancel
  // Two outcomes for the next two dialogs: a path that fits, then 40 characters for the call made
  // with a limit of 10.
  drv.ChooseSaveFiles({"E:\\images\\pc.plyx", std::string(40, 'a')});
  ASSERT_TRUE(d.GetSaveFileName(dlg));
  // The chosen path replaces the suggested name in the same structure.
  EXPECT_EQ(dlg.file, "E:\\images\\pc.plyx");
  dlg.max_file = 10;
  EXPECT_FALSE(d.GetSaveFileName(dlg));  // too long for the buffer
  // Every call is recorded, including the cancelled one and the one that failed for length; index
  // 1 is the dialog that succeeded.
  ASSERT_EQ(drv.SaveDialogs().size(), 3u);
  EXPECT_EQ(drv.SaveDialogs()[1].dialog.title, "Save disk image as");

  EXPECT_TRUE(d.MessageBeep(win::MB_ICONASTERISK));
  EXPECT_EQ(drv.Beeps(), std::vector<uint32_t>{win::MB_ICONASTERISK});
  EXPECT_FALSE(d.LoadIcon(1));  // the stand-in's programs carry no icon
  EXPECT_TRUE(d.LoadSystemIcon(win::IDI_APPLICATION));
  EXPECT_EQ(d.GetDpiForSystem(), 96u);
  drv.SetDpi(144);
  EXPECT_EQ(d.GetDpiForSystem(), 144u);
  // 520 * 144 / 96 is exactly 780, while 25 * 144 / 96 is 37.5 and rounds up to 38.
  EXPECT_EQ(win::ScaleDpi(520, 144), 780);
  EXPECT_EQ(win::ScaleDpi(25, 144), 38);
}

TEST(StandinDesktop, SessionMutexIsSharedByTheHostsOfOneFolder) {
  testhost::TempHost h;
  auto other = Host::Load(h.folder());  // another program on the same PC
  ASSERT_TRUE(other);
  win::Desktop& a = h.host().desktop();
  win::Desktop& b = (*other)->desktop();
  // Starts as true so that the false expected after the first call must have been written by
  // CreateMutex.
  bool exists = true;
  auto m1 = a.CreateMutex("Local\\ferrowick-quillmoor-tray", exists);
  ASSERT_TRUE(m1);
  EXPECT_FALSE(exists);
  // An existing name is no failure: the call still gives a handle of its own, and exists tells
  // that the name was taken. A program detects an earlier instance by that flag, not by an error.
  auto m2 = b.CreateMutex("Local\\ferrowick-quillmoor-tray", exists);
  ASSERT_TRUE(m2);
  EXPECT_TRUE(exists);
  auto m3 = b.CreateMutex("Local\\other", exists);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(b.CloseMutex(*m2));
  EXPECT_TRUE(b.CloseMutex(*m3));
  // A handle can be closed once; the second attempt reports false.
  EXPECT_FALSE(b.CloseMutex(*m3));
  // Closing m2 ended only b's handle. The name lives until its last handle in any of the hosts is
  // closed, and m1 in the other host is still open.
  auto m4 = b.CreateMutex("Local\\ferrowick-quillmoor-tray", exists);
  EXPECT_TRUE(exists);  // the first handle still holds it
  b.CloseMutex(*m4);
  EXPECT_TRUE(a.CloseMutex(*m1));
  auto m5 = b.CreateMutex("Local\\ferrowick-quillmoor-tray", exists);
  EXPECT_FALSE(exists);  // gone with its last handle
  b.CloseMutex(*m5);

  // Without a folder the names are the process's own.
  auto empty = Host::Empty();
  auto e1 = empty->desktop().CreateMutex("Local\\x", exists);
  EXPECT_FALSE(exists);
  // One host can hold several handles to a name, and the second call sees the first one's mutex
  // even without a folder to share it through.
  auto e2 = empty->desktop().CreateMutex("Local\\x", exists);
  EXPECT_TRUE(exists);
  empty->desktop().CloseMutex(*e1);
  empty->desktop().CloseMutex(*e2);
}

}  // namespace
}  // namespace standin
