// The few Win32 calls of the screenshot helper that the window seam has no use for in the
// program itself: finding a top-level window by class, its screen rectangle, closing a menu.
#pragma once

#include "platform/win/desktop.h"

struct screenRect {
  int left = 0, top = 0, width = 0, height = 0;
};
win::Window findWindow(const char* cls);
bool visible(win::Window w);
screenRect rectOf(win::Window w);
void closeMenu(win::Window menu);
