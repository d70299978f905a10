// win::Desktop on the real Win32 calls: a window tree with its classes, texts and positions at
// the system dpi, the message loop with a timer and posted messages, the session mutex and the
// clipboard.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win/host.h"

namespace win32 {
namespace {

// Follows one window from class registration to destruction. The third timer tick destroys it,
// WM_DESTROY posts the quit message, and that ends the loop, so the test needs no user input.
TEST(Desktop, WindowTreeMessagesAndTimers) {
  win::Desktop& d = win::Default().desktop();
  ASSERT_TRUE(d.InitCommonControls(win::ICC_STANDARD_CLASSES | win::ICC_PROGRESS_CLASS));
  uint32_t dpi = d.GetDpiForSystem();
  ASSERT_GE(dpi, 96u);
  std::vector<uint32_t> seen;
  int ticks = 0;
  win::Window main = 0;
  win::WindowClass cls;
  cls.name = "QuillmoorDesktopTest";
  cls.background = win::COLOR_BTNFACE + 1;
  cls.icon = *d.LoadSystemIcon(win::IDI_APPLICATION);
  // Captures locals by reference, which works because the window is gone before the test returns
  // on the full path. It is already called inside CreateWindowEx, when `main` is still 0, so it
  // uses the handle it is given.
  cls.proc = [&](win::Window w, uint32_t msg, win::WParam wp, win::LParam lp) -> win::LResult {
    switch (msg) {
      case win::WM_CREATE:
      case win::WM_APP:
        seen.push_back(msg);
        return 0;
      case win::WM_TIMER:
        if (++ticks == 3) d.DestroyWindow(w);
        return 0;
      case win::WM_DESTROY:
        seen.push_back(msg);
        d.PostQuitMessage(4);
        return 0;
      default:
        return d.DefWindowProc(w, msg, wp, lp);
    }
  };
  ASSERT_TRUE(d.RegisterClass(cls));
  EXPECT_EQ(base::WindowsCode(d.RegisterClass(cls).error()), win::ERROR_CLASS_ALREADY_EXISTS);

  uint32_t style = win::WS_CAPTION | win::WS_SYSMENU | win::WS_MINIMIZEBOX;
  int cw = win::ScaleDpi(520, dpi), ch = win::ScaleDpi(156, dpi);
  // The frame is computed from the wanted client size; the client rectangle read back below must
  // then be exactly cw by ch.
  auto frame = d.AdjustWindowRectEx({0, 0, cw, ch}, style, false, 0);
  ASSERT_TRUE(frame) << frame.error();
  auto w = d.CreateWindowEx(0, cls.name, "Quillmoor", style, 10, 10, frame->width(), frame->height(), 0, 0);
  // Wine makes no top-level window without a display ("no driver could be loaded");
  // scripts/build-windows gives its tests one with Xvfb.
  if (!w && std::getenv("WINEPREFIX") != nullptr && std::getenv("DISPLAY") == nullptr)
    GTEST_SKIP() << "Wine without a display: " << w.error();
  ASSERT_TRUE(w) << w.error();
  main = *w;
  // WM_CREATE was delivered during creation, before any message loop ran.
  EXPECT_EQ(seen, std::vector<uint32_t>{win::WM_CREATE});
  auto client = d.GetClientRect(main);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->width(), cw);
  EXPECT_EQ(client->height(), ch);
  EXPECT_EQ(d.GetWindowText(main), "Quillmoor");

  auto edit = d.CreateWindowEx(win::WS_EX_CLIENTEDGE, "EDIT", "D:\\Bilder\\ü.plyx",
                               win::WS_CHILD | win::WS_VISIBLE | win::WS_TABSTOP | win::ES_AUTOHSCROLL,
                               win::ScaleDpi(14, dpi), win::ScaleDpi(14, dpi), win::ScaleDpi(390, dpi),
                               win::ScaleDpi(25, dpi), main, 101);
  auto list = d.CreateWindowEx(win::WS_EX_CLIENTEDGE, "LISTBOX", "", win::WS_CHILD | win::WS_VISIBLE | win::LBS_NOTIFY,
                               14, 58, 492, 110, main, 201);
  auto bar = d.CreateWindowEx(0, "msctls_progress32", "", win::WS_CHILD | win::WS_VISIBLE | win::PBS_SMOOTH, 14, 52,
                              492, 18, main, 0);
  ASSERT_TRUE(edit && list && bar);
  EXPECT_EQ(d.GetDlgItem(main, 101), *edit);
  EXPECT_EQ(d.GetWindowText(*edit), "D:\\Bilder\\ü.plyx");
  ASSERT_TRUE(d.SetWindowText(*edit, "Grüße 日本"));
  EXPECT_EQ(d.GetWindowText(*edit), "Grüße 日本");
  auto er = d.GetWindowRect(*edit), mr = d.GetWindowRect(main);
  ASSERT_TRUE(er && mr);
  // A window rectangle includes the control's own border, so it matches the width passed at
  // creation.
  EXPECT_EQ(er->width(), win::ScaleDpi(390, dpi));
  EXPECT_GT(er->left, mr->left);

  EXPECT_EQ(d.SendMessageText(*list, win::LB_ADDSTRING, 0, "SanDisk 32 GB"), 0);
  // Index 1 shows that the list keeps the order of adding: with LBS_SORT, "Kingston" would come
  // before "SanDisk" and get 0.
  EXPECT_EQ(d.SendMessageText(*list, win::LB_ADDSTRING, 0, "Kingston 8 GB"), 1);
  EXPECT_EQ(d.SendMessage(*list, win::LB_SETCURSEL, 1, 0), 1);
  EXPECT_EQ(d.SendMessage(*list, win::LB_GETCURSEL, 0, 0), 1);
  // Minimum in wParam, maximum in lParam. The default range ends at 100, so without this the
  // position 400 would be clamped.
  d.SendMessage(*bar, win::PBM_SETRANGE32, 0, 1000);
  d.SendMessage(*bar, win::PBM_SETPOS, 400, 0);
  EXPECT_EQ(d.SendMessage(*bar, win::PBM_GETPOS, 0, 0), 400);

  auto font = d.CreateFont(win::FontHeight(9, dpi), win::FW_NORMAL, "Segoe UI", win::DEFAULT_CHARSET,
                           win::CLEARTYPE_QUALITY);
  ASSERT_TRUE(font);
  d.SendMessage(*edit, win::WM_SETFONT, *font, 1);
  EXPECT_EQ(static_cast<win::Font>(d.SendMessage(*edit, win::WM_GETFONT, 0, 0)), *font);

  // False is the expected answer: the edit had not been disabled before.
  EXPECT_FALSE(d.EnableWindow(*edit, false));
  EXPECT_FALSE(d.IsWindowEnabled(*edit));
  EXPECT_GE(d.RegisterWindowMessage("TaskbarCreated"), 0xC000u);

  // WM_TIMER is produced only when no posted message waits, so WM_APP is seen before the first
  // tick.
  ASSERT_TRUE(d.PostMessage(main, win::WM_APP, 0, 0));
  ASSERT_NE(d.SetTimer(main, 1, 10), 0u);
  win::Msg m;
  int r;
  while ((r = d.GetMessage(m)) > 0) {
    if (d.IsDialogMessage(main, m)) continue;
    d.TranslateMessage(m);
    d.DispatchMessage(m);
  }
  // The loop ended on WM_QUIT, not on an error (-1), and `m` still holds that message with the
  // exit code 4.
  EXPECT_EQ(r, 0);
  EXPECT_EQ(m.wParam, 4u);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(seen, (std::vector<uint32_t>{win::WM_CREATE, win::WM_APP, win::WM_DESTROY}));
  EXPECT_FALSE(d.IsWindow(main));
  // Destroying the parent took its children along, so no control uses the font when it is deleted.
  EXPECT_FALSE(d.IsWindow(*edit));
  EXPECT_TRUE(d.DeleteFont(*font));
}

TEST(Desktop, MenuAndSessionMutex) {
  win::Desktop& d = win::Default().desktop();
  auto m = d.CreatePopupMenu();
  ASSERT_TRUE(m);
  EXPECT_TRUE(d.AppendMenu(*m, win::MF_STRING | win::MF_GRAYED, 1, "ferrowick Quillmoor"));
  EXPECT_TRUE(d.AppendMenu(*m, win::MF_SEPARATOR, 0, ""));
  EXPECT_TRUE(d.AppendMenu(*m, win::MF_STRING, 7, "Back up now"));
  EXPECT_TRUE(d.SetMenuDefaultItem(*m, 7));
  EXPECT_TRUE(d.DestroyMenu(*m));

  // Starts as true so that the check for false proves that CreateMutex wrote it; the later calls
  // likewise expect a changed value.
  bool exists = true;
  auto a = d.CreateMutex("Local\\ferrowick-quillmoor-desktop-test", exists);
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(exists);
  // Opens a second handle to the same mutex, so both must be closed before the name is free.
  auto b = d.CreateMutex("Local\\ferrowick-quillmoor-desktop-test", exists);
  ASSERT_TRUE(b);
  EXPECT_TRUE(exists);
  EXPECT_TRUE(d.CloseMutex(*b));
  EXPECT_TRUE(d.CloseMutex(*a));
  // With the last handle closed the name is gone, and creating it counts as new again.
  auto c = d.CreateMutex("Local\\ferrowick-quillmoor-desktop-test", exists);
  ASSERT_TRUE(c);
  EXPECT_FALSE(exists);
  d.CloseMutex(*c);
}

TEST(Desktop, ClipboardTakesUnicodeText) {
  win::Desktop& d = win::Default().desktop();
  EXPECT_FALSE(d.EmptyClipboard());  // not open
  auto st = d.OpenClipboard(0);
  // Another program may hold the clipboard, or the session may have none, so a failed open skips
  // the test.
  if (!st) GTEST_SKIP() << "no clipboard here: " << st.error();
  EXPECT_TRUE(d.EmptyClipboard());
  // Replaces what was on the clipboard, and the text stays there after the test.
  EXPECT_TRUE(d.SetClipboardText("QM-7KD2-9XQ4 ü"));
  EXPECT_TRUE(d.CloseClipboard());
}

}  // namespace
}  // namespace win32
