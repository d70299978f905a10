// What the desktop's windows share on top of the seam: the program's icon, a top-level window
// of a given client size centred on the primary screen and resized keeping its top-left corner,
// the message loop with dialog keys, control texts written only when they change, and the fonts
// a window creates and deletes when it ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/win/desktop.h"

namespace desktop {

// A size given at 96 dpi at `dpi`: multiplied by the dpi and divided by 96 (rounded down, so 13
// is 19 at 144 dpi).
constexpr int scaleSize(int v, uint32_t dpi) { return static_cast<int>(int64_t{v} * dpi / 96); }

// Icon resource 1 of the executable, else the system's default application icon.
win::Icon programIcon(win::Desktop& d);
// InitCommonControlsEx for the standard controls and the progress bar, then RegisterClassExW of
// a main window class: `proc`, the program's icon, the arrow cursor and the button-face background.
base::Status registerMainClass(win::Desktop& d, std::string_view name, win::WndProc proc);
// A top-level window of class `cls` whose client area is width × height, centred on the primary
// screen.
base::Result<win::Window> createCentered(win::Desktop& d, std::string_view cls, std::string_view title,
                                         uint32_t style, int width, int height);
// Gives the window a client area of width × height, keeping its top-left corner.
void resizeClient(win::Desktop& d, win::Window w, uint32_t style, int width, int height);
// GetMessageW until WM_QUIT (or a failure); IsDialogMessageW on `dialog` sees each message first,
// so Tab moves between its controls.
void runLoop(win::Desktop& d, win::Window dialog);

// SetWindowTextW / GetWindowTextLengthW with GetWindowTextW.
void setText(win::Desktop& d, win::Window w, std::string_view text);
std::string getText(win::Desktop& d, win::Window w);
// Writes `text` into the control only when it differs from `shown`, the text last written there.
void setIfChanged(win::Desktop& d, win::Window w, std::string& shown, const std::string& text);

// The fonts a window made; deleteFonts at its end.
using fontSet = std::vector<win::Font>;
// CreateFontW of `face` at `points` for `dpi` (DEFAULT_CHARSET, CLEARTYPE_QUALITY), kept in `fonts`;
// 0 when it cannot be made (the control keeps the system font).
win::Font addFont(win::Desktop& d, fontSet& fonts, int points, int weight, std::string_view face, uint32_t dpi);
void deleteFonts(win::Desktop& d, fontSet& fonts);

}  // namespace desktop
