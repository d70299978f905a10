// win::Desktop: the windows, tray icon, menus, message boxes and clipboard of the user interface.
// Calls are added here as the modules that need them are built; each says which Windows
// function it stands for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/win/types.h"

namespace win {

// MessageBoxW uType: buttons, icons and the default button.
inline constexpr uint32_t MB_OK = 0x0;
inline constexpr uint32_t MB_OKCANCEL = 0x1;
inline constexpr uint32_t MB_YESNOCANCEL = 0x3;
inline constexpr uint32_t MB_YESNO = 0x4;
inline constexpr uint32_t MB_ICONERROR = 0x10;
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONWARNING = 0x30;
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr uint32_t MB_DEFBUTTON2 = 0x100;
// MessageBoxW results.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// A window handle; 0 is none (HWND NULL).
using Window = uint64_t;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // MessageBoxW(owner, text, title, flags): the button pressed (IDOK, IDYES, …), 0 on failure.
  virtual int MessageBox(Window owner, std::string_view text, std::string_view title, uint32_t flags) = 0;
};

}  // namespace win
