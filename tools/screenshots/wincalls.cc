/*
 * Converts between win::Window values and HWNDs around single Win32 calls, keeping no state
 * between them.
 */
#include "tools/screenshots/wincalls.h"

#include <windows.h>

#include <string>

namespace {
HWND H(win::Window w) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(w)); }
}  // namespace

win::Window findWindow(const char* cls) {
  std::wstring c(cls, cls + std::char_traits<char>::length(cls));  // ASCII class names only
  return static_cast<win::Window>(reinterpret_cast<uintptr_t>(FindWindowW(c.c_str(), nullptr)));
}

bool visible(win::Window w) { return IsWindowVisible(H(w)) != 0; }

screenRect rectOf(win::Window w) {
  RECT r{};
  GetWindowRect(H(w), &r);
  // Right and bottom are edges, so left 100 and right 300 give width 200.
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// Posted, not sent, so this returns without waiting for the menu to handle Escape.
void closeMenu(win::Window menu) { PostMessageW(H(menu), WM_KEYDOWN, VK_ESCAPE, 0); }
