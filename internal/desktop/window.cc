/*
 * Passes each step of a window's life to win::Desktop. registerMainClass has to run before
 * createCentered can name the class, runLoop then feeds the window its messages, and deleteFonts
 * ends what addFont began. Nothing is remembered here: the font list and the last shown text
 * belong to the caller and come in by reference.
 */
#include "internal/desktop/window.h"

namespace desktop {

win::Icon programIcon(win::Desktop& d) {
  // A handle of 0 counts as a failure too; if both loads fail, 0 is returned.
  if (auto i = d.LoadIcon(1); i && *i != 0) return *i;
  auto i = d.LoadSystemIcon(win::IDI_APPLICATION);
  return i ? *i : 0;
}

base::Status registerMainClass(win::Desktop& d, std::string_view name, win::WndProc proc) {
  d.InitCommonControls(win::ICC_STANDARD_CLASSES | win::ICC_PROGRESS_CLASS);
  win::WindowClass cls;
  cls.name = std::string(name);
  cls.proc = std::move(proc);
  cls.icon = programIcon(d);
  cls.cursor = win::IDC_ARROW;
  // Win32 takes a system colour as a brush only with 1 added, so that colour 0 differs from no
  // brush.
  cls.background = win::COLOR_BTNFACE + 1;
  auto reg = d.RegisterClass(cls);
  if (!reg) return base::Fail(reg.error());
  return {};
}

namespace {
// The outer size of a window whose client area is width × height.
win::Rect outer(win::Desktop& d, uint32_t style, int width, int height) {
  // If the frame cannot be computed, the client size serves as the outer size.
  auto r = d.AdjustWindowRectEx(win::Rect{0, 0, width, height}, style, false, 0);
  return r ? *r : win::Rect{0, 0, width, height};
}
}  // namespace

base::Result<win::Window> createCentered(win::Desktop& d, std::string_view cls, std::string_view title,
                                         uint32_t style, int width, int height) {
  win::Rect r = outer(d, style, width, height);
  // An outer width of 526 on a 1920 pixel screen gives x = 697.
  int x = (d.GetSystemMetrics(win::SM_CXSCREEN) - r.width()) / 2;
  int y = (d.GetSystemMetrics(win::SM_CYSCREEN) - r.height()) / 2;
  return d.CreateWindowEx(0, cls, title, style, x, y, r.width(), r.height(), 0, 0);
}

void resizeClient(win::Desktop& d, win::Window w, uint32_t style, int width, int height) {
  auto now = d.GetWindowRect(w);
  if (!now) return;
  win::Rect r = outer(d, style, width, height);
  d.MoveWindow(w, now->left, now->top, r.width(), r.height(), true);
}

void runLoop(win::Desktop& d, win::Window dialog) {
  win::Msg m;
  // GetMessage gives 0 for WM_QUIT and -1 on failure, so both end the loop.
  while (d.GetMessage(m) > 0) {
    // A message handled here has already been dispatched; going on would deliver it twice.
    if (d.IsDialogMessage(dialog, m)) continue;
    d.TranslateMessage(m);
    d.DispatchMessage(m);
  }
}

void setText(win::Desktop& d, win::Window w, std::string_view text) { d.SetWindowText(w, text); }
std::string getText(win::Desktop& d, win::Window w) { return d.GetWindowText(w); }

void setIfChanged(win::Desktop& d, win::Window w, std::string& shown, const std::string& text) {
  // `shown` must start out equal to the control's real text, or a needed first write is skipped.
  if (text == shown) return;
  setText(d, w, text);
  shown = text;
}

win::Font addFont(win::Desktop& d, fontSet& fonts, int points, int weight, std::string_view face, uint32_t dpi) {
  auto f = d.CreateFont(win::FontHeight(points, dpi), weight, face, win::DEFAULT_CHARSET, win::CLEARTYPE_QUALITY);
  if (!f) return 0;
  // Only fonts that were made enter the list, so deleteFonts meets no 0 from here.
  fonts.push_back(*f);
  return *f;
}

void deleteFonts(win::Desktop& d, fontSet& fonts) {
  for (win::Font f : fonts) d.DeleteFont(f);
  fonts.clear();
}

}  // namespace desktop
