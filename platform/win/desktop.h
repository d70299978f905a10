// win::Desktop: the windows, controls, messages, tray icon, menus, message boxes, dialogs,
// clipboard, fonts and the session mutex of the user interface. Each call says which Windows
// function it stands for; numbers (messages, styles, flags) are Windows' own values.
//
// Threads: as on Windows, a window belongs to the thread that created it. Messages posted to it
// (PostMessage, timers) are taken by that thread's GetMessage; its window procedure runs only on
// that thread. SendMessage from another thread waits until the owner has handled the message.
// The standard controls ("STATIC", "EDIT", "BUTTON", "LISTBOX", "msctls_progress32") keep their
// state in the desktop and answer their messages from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
inline constexpr uint32_t MB_ICONHAND = 0x10;
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONWARNING = 0x30;
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr uint32_t MB_ICONASTERISK = 0x40;
inline constexpr uint32_t MB_DEFBUTTON2 = 0x100;
// MessageBoxW results.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// A window handle; 0 is none (HWND NULL).
using Window = uint64_t;
// HMENU, HFONT (HGDIOBJ), HICON; 0 is none.
using Menu = uint64_t;
using Font = uint64_t;
using Icon = uint64_t;

// LRESULT, WPARAM, LPARAM.
using LResult = int64_t;
using WParam = uint64_t;
using LParam = int64_t;

// A window procedure (WNDPROC). Messages it does not handle go to Desktop::DefWindowProc.
using WndProc = std::function<LResult(Window, uint32_t msg, WParam, LParam)>;

// Window messages.
inline constexpr uint32_t WM_NULL = 0x0000;
inline constexpr uint32_t WM_CREATE = 0x0001;
inline constexpr uint32_t WM_DESTROY = 0x0002;
inline constexpr uint32_t WM_MOVE = 0x0003;
inline constexpr uint32_t WM_SIZE = 0x0005;
inline constexpr uint32_t WM_ENABLE = 0x000A;
inline constexpr uint32_t WM_SETTEXT = 0x000C;
inline constexpr uint32_t WM_GETTEXT = 0x000D;
inline constexpr uint32_t WM_GETTEXTLENGTH = 0x000E;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_SHOWWINDOW = 0x0018;
inline constexpr uint32_t WM_SETFONT = 0x0030;
inline constexpr uint32_t WM_GETFONT = 0x0031;
inline constexpr uint32_t WM_CONTEXTMENU = 0x007B;
inline constexpr uint32_t WM_KEYDOWN = 0x0100;
inline constexpr uint32_t WM_KEYUP = 0x0101;
inline constexpr uint32_t WM_CHAR = 0x0102;
inline constexpr uint32_t WM_COMMAND = 0x0111;
inline constexpr uint32_t WM_SYSCOMMAND = 0x0112;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_MOUSEMOVE = 0x0200;
inline constexpr uint32_t WM_LBUTTONDOWN = 0x0201;
inline constexpr uint32_t WM_LBUTTONUP = 0x0202;
inline constexpr uint32_t WM_LBUTTONDBLCLK = 0x0203;
inline constexpr uint32_t WM_RBUTTONDOWN = 0x0204;
inline constexpr uint32_t WM_RBUTTONUP = 0x0205;
inline constexpr uint32_t WM_DPICHANGED = 0x02E0;
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_APP = 0x8000;
// WM_SYSCOMMAND's wParam.
inline constexpr uint32_t SC_CLOSE = 0xF060;

// Notification-icon callback lParams (uVersion 0: lParam is the mouse or balloon message).
inline constexpr uint32_t NIN_BALLOONSHOW = WM_USER + 2;
inline constexpr uint32_t NIN_BALLOONHIDE = WM_USER + 3;
inline constexpr uint32_t NIN_BALLOONTIMEOUT = WM_USER + 4;
inline constexpr uint32_t NIN_BALLOONUSERCLICK = WM_USER + 5;

// Window styles.
inline constexpr uint32_t WS_OVERLAPPED = 0x00000000;
inline constexpr uint32_t WS_POPUP = 0x80000000;
inline constexpr uint32_t WS_CHILD = 0x40000000;
inline constexpr uint32_t WS_MINIMIZE = 0x20000000;
inline constexpr uint32_t WS_VISIBLE = 0x10000000;
inline constexpr uint32_t WS_DISABLED = 0x08000000;
inline constexpr uint32_t WS_CLIPSIBLINGS = 0x04000000;
inline constexpr uint32_t WS_CLIPCHILDREN = 0x02000000;
inline constexpr uint32_t WS_MAXIMIZE = 0x01000000;
inline constexpr uint32_t WS_CAPTION = 0x00C00000;
inline constexpr uint32_t WS_BORDER = 0x00800000;
inline constexpr uint32_t WS_DLGFRAME = 0x00400000;
inline constexpr uint32_t WS_VSCROLL = 0x00200000;
inline constexpr uint32_t WS_HSCROLL = 0x00100000;
inline constexpr uint32_t WS_SYSMENU = 0x00080000;
inline constexpr uint32_t WS_THICKFRAME = 0x00040000;
inline constexpr uint32_t WS_GROUP = 0x00020000;
inline constexpr uint32_t WS_TABSTOP = 0x00010000;
inline constexpr uint32_t WS_MINIMIZEBOX = 0x00020000;
inline constexpr uint32_t WS_MAXIMIZEBOX = 0x00010000;
inline constexpr uint32_t WS_OVERLAPPEDWINDOW = 0x00CF0000;
// Extended window styles.
inline constexpr uint32_t WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr uint32_t WS_EX_CLIENTEDGE = 0x00000200;
// CreateWindowExW's default position and size.
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

// The standard control classes.
inline constexpr char kStaticClass[] = "STATIC";
inline constexpr char kEditClass[] = "EDIT";
inline constexpr char kButtonClass[] = "BUTTON";
inline constexpr char kListBoxClass[] = "LISTBOX";
inline constexpr char kProgressClass[] = "msctls_progress32";

// Control styles.
inline constexpr uint32_t SS_LEFT = 0x0000;
inline constexpr uint32_t SS_CENTER = 0x0001;
inline constexpr uint32_t SS_RIGHT = 0x0002;
inline constexpr uint32_t SS_NOPREFIX = 0x0080;
inline constexpr uint32_t ES_LEFT = 0x0000;
inline constexpr uint32_t ES_MULTILINE = 0x0004;
inline constexpr uint32_t ES_AUTOHSCROLL = 0x0080;
inline constexpr uint32_t ES_READONLY = 0x0800;
inline constexpr uint32_t BS_PUSHBUTTON = 0x0000;
inline constexpr uint32_t BS_DEFPUSHBUTTON = 0x0001;
inline constexpr uint32_t LBS_NOTIFY = 0x0001;
inline constexpr uint32_t LBS_NOINTEGRALHEIGHT = 0x0100;
inline constexpr uint32_t PBS_SMOOTH = 0x01;
inline constexpr uint32_t PBS_MARQUEE = 0x08;

// Control notifications (HIWORD of WM_COMMAND's wParam).
inline constexpr uint32_t BN_CLICKED = 0;
inline constexpr uint32_t LBN_SELCHANGE = 1;
inline constexpr uint32_t EN_CHANGE = 0x0300;

// Control messages.
inline constexpr uint32_t BM_CLICK = 0x00F5;
inline constexpr uint32_t EM_SETSEL = 0x00B1;
inline constexpr uint32_t EM_SETLIMITTEXT = 0x00C5;
inline constexpr uint32_t EM_SETCUEBANNER = 0x1501;  // lParam: the hint text (SendMessageText)
inline constexpr uint32_t LB_ADDSTRING = 0x0180;     // lParam: the line (SendMessageText)
inline constexpr uint32_t LB_DELETESTRING = 0x0182;
inline constexpr uint32_t LB_RESETCONTENT = 0x0184;
inline constexpr uint32_t LB_SETCURSEL = 0x0186;
inline constexpr uint32_t LB_GETCURSEL = 0x0188;
inline constexpr uint32_t LB_GETCOUNT = 0x018B;
inline constexpr int64_t LB_ERR = -1;
inline constexpr uint32_t PBM_SETRANGE = WM_USER + 1;
inline constexpr uint32_t PBM_SETPOS = WM_USER + 2;
inline constexpr uint32_t PBM_DELTAPOS = WM_USER + 3;
inline constexpr uint32_t PBM_SETRANGE32 = WM_USER + 6;
inline constexpr uint32_t PBM_GETRANGE = WM_USER + 7;  // wParam TRUE: the low limit, else the high
inline constexpr uint32_t PBM_GETPOS = WM_USER + 8;
inline constexpr uint32_t PBM_SETMARQUEE = WM_USER + 10;  // wParam: on; lParam: ms per step

// ShowWindow (SW_HIDE and SW_SHOWNORMAL are in processes.h).
inline constexpr int SW_SHOW = 5;

// InitCommonControlsEx classes.
inline constexpr uint32_t ICC_PROGRESS_CLASS = 0x00000020;
inline constexpr uint32_t ICC_STANDARD_CLASSES = 0x00004000;

// System colours, icons, cursors and metrics.
inline constexpr int COLOR_BTNFACE = 15;
inline constexpr uint32_t IDI_APPLICATION = 32512;
inline constexpr uint32_t IDC_ARROW = 32512;
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;

// CreateFontW.
inline constexpr int FW_NORMAL = 400;
inline constexpr int FW_BOLD = 700;
inline constexpr uint32_t DEFAULT_CHARSET = 1;
inline constexpr uint32_t CLEARTYPE_QUALITY = 5;

// Menus.
inline constexpr uint32_t MF_STRING = 0x0000;
inline constexpr uint32_t MF_GRAYED = 0x0001;
inline constexpr uint32_t MF_DISABLED = 0x0002;
inline constexpr uint32_t MF_CHECKED = 0x0008;
inline constexpr uint32_t MF_SEPARATOR = 0x0800;
inline constexpr uint32_t TPM_RIGHTBUTTON = 0x0002;
inline constexpr uint32_t TPM_RETURNCMD = 0x0100;

// Shell_NotifyIconW messages, flags and balloon icons.
inline constexpr uint32_t NIM_ADD = 0;
inline constexpr uint32_t NIM_MODIFY = 1;
inline constexpr uint32_t NIM_DELETE = 2;
inline constexpr uint32_t NIM_SETVERSION = 4;
inline constexpr uint32_t NIF_MESSAGE = 0x01;
inline constexpr uint32_t NIF_ICON = 0x02;
inline constexpr uint32_t NIF_TIP = 0x04;
inline constexpr uint32_t NIF_STATE = 0x08;
inline constexpr uint32_t NIF_INFO = 0x10;
inline constexpr uint32_t NIIF_NONE = 0;
inline constexpr uint32_t NIIF_INFO = 1;
inline constexpr uint32_t NIIF_WARNING = 2;
inline constexpr uint32_t NIIF_ERROR = 3;

// GetSaveFileNameW flags.
inline constexpr uint32_t OFN_OVERWRITEPROMPT = 0x00000002;
inline constexpr uint32_t OFN_HIDEREADONLY = 0x00000004;
inline constexpr uint32_t OFN_NOCHANGEDIR = 0x00000008;
inline constexpr uint32_t OFN_PATHMUSTEXIST = 0x00000800;
inline constexpr uint32_t OFN_FILEMUSTEXIST = 0x00001000;
inline constexpr uint32_t OFN_NOREADONLYRETURN = 0x00008000;
inline constexpr uint32_t OFN_EXPLORER = 0x00080000;

// Clipboard formats.
inline constexpr uint32_t CF_UNICODETEXT = 13;

// Desktop errors.
inline constexpr uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr uint32_t ERROR_INVALID_MENU_HANDLE = 1401;
inline constexpr uint32_t ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr uint32_t ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr uint32_t ERROR_CLIPBOARD_NOT_OPEN = 1418;

// WORD halves of a WPARAM / LPARAM, and MAKEWPARAM.
constexpr uint32_t LoWord(uint64_t v) { return static_cast<uint32_t>(v & 0xFFFF); }
constexpr uint32_t HiWord(uint64_t v) { return static_cast<uint32_t>((v >> 16) & 0xFFFF); }
constexpr WParam MakeWParam(uint32_t lo, uint32_t hi) { return (WParam{hi & 0xFFFF} << 16) | (lo & 0xFFFF); }

struct Point {
  int x = 0;
  int y = 0;
};
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

// MSG.
struct Msg {
  Window hwnd = 0;
  uint32_t message = 0;
  WParam wParam = 0;
  LParam lParam = 0;
  uint32_t time = 0;
  Point pt;
};

// WNDCLASSEXW as the programs fill it.
struct WindowClass {
  std::string name;            // lpszClassName
  WndProc proc;                // lpfnWndProc
  uint32_t style = 0;          // CS_*
  Icon icon = 0;               // hIcon (and hIconSm)
  uint32_t cursor = IDC_ARROW; // a system cursor (LoadCursorW(NULL, cursor)); 0: none
  int background = 0;          // hbrBackground as a system colour + 1 (COLOR_BTNFACE + 1); 0: none
};

// NOTIFYICONDATAW in its full form (cbSize 976). Texts are zero-ended UTF-16 in their fixed
// arrays, as Windows reads them.
struct NotifyIconData {
  uint32_t cbSize = 976;
  Window hWnd = 0;
  uint32_t uID = 0;
  uint32_t uFlags = 0;
  uint32_t uCallbackMessage = 0;
  Icon hIcon = 0;
  std::array<char16_t, 128> szTip{};
  uint32_t dwState = 0;
  uint32_t dwStateMask = 0;
  std::array<char16_t, 256> szInfo{};
  uint32_t uVersion = 0;  // shares its place with uTimeout
  std::array<char16_t, 64> szInfoTitle{};
  uint32_t dwInfoFlags = 0;
  std::array<uint8_t, 16> guidItem{};
  Icon hBalloonIcon = 0;
};

// A UTF-16 array's text up to its first zero unit, in UTF-8.
std::string NotifyText(std::span<const char16_t> units);

// OPENFILENAMEW as GetSaveFileNameW uses it.
struct SaveFileDialog {
  Window owner = 0;
  std::string title;                                         // lpstrTitle
  std::vector<std::pair<std::string, std::string>> filters;  // (description, pattern) pairs
  uint32_t filter_index = 1;                                 // nFilterIndex, from 1
  std::string default_ext;                                   // lpstrDefExt, without the dot
  std::string initial_dir;                                   // lpstrInitialDir
  std::string file;           // lpstrFile: in, the proposed name; out, the chosen path
  size_t max_file = 32768;    // nMaxFile in UTF-16 units, the closing zero included
  uint32_t flags = 0;         // OFN_*
};

// GetWindowLongPtrW indexes.
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // MessageBoxW(owner, text, title, flags): the button pressed (IDOK, IDYES, …), 0 on failure.
  virtual int MessageBox(Window owner, std::string_view text, std::string_view title, uint32_t flags) = 0;
  // MessageBeep(type): MB_ICONASTERISK, MB_ICONWARNING, MB_ICONERROR, MB_OK or 0xFFFFFFFF.
  virtual bool MessageBeep(uint32_t type) = 0;

  // InitCommonControlsEx with these ICC_* classes.
  virtual bool InitCommonControls(uint32_t classes) = 0;
  // LoadIconW(GetModuleHandleW(NULL), MAKEINTRESOURCE(id)): an icon of the executable.
  virtual base::Result<Icon> LoadIcon(uint32_t resource_id) = 0;
  // LoadIconW(NULL, id): a system icon (IDI_APPLICATION).
  virtual base::Result<Icon> LoadSystemIcon(uint32_t id) = 0;

  // RegisterClassExW. ERROR_CLASS_ALREADY_EXISTS for a name registered before.
  virtual base::Status RegisterClass(const WindowClass& cls) = 0;
  // CreateWindowExW(ex_style, class, text, style, x, y, w, h, parent, (HMENU)id, instance, NULL):
  // sends WM_CREATE to the class's procedure before it returns. A child's position is in its
  // parent's client area. ERROR_CANNOT_FIND_WND_CLASS for an unknown class.
  virtual base::Result<Window> CreateWindowEx(uint32_t ex_style, std::string_view cls, std::string_view text,
                                              uint32_t style, int x, int y, int width, int height, Window parent,
                                              int id) = 0;
  // DestroyWindow: WM_DESTROY to the window, then to its children; timers of it end.
  virtual bool DestroyWindow(Window w) = 0;
  // IsWindow.
  virtual bool IsWindow(Window w) = 0;
  // DefWindowProcW: WM_CLOSE destroys the window; other messages answer 0.
  virtual LResult DefWindowProc(Window w, uint32_t msg, WParam wp, LParam lp) = 0;
  // GetDlgItem(parent, id): the child with that ID, or 0.
  virtual Window GetDlgItem(Window parent, int id) = 0;

  // SetWindowTextW / GetWindowTextLengthW + GetWindowTextW.
  virtual bool SetWindowText(Window w, std::string_view text) = 0;
  virtual std::string GetWindowText(Window w) = 0;
  // GetWindowLongPtrW / SetWindowLongPtrW of GWL_STYLE or GWL_EXSTYLE: the value, and for Set the
  // previous one; 0 for a window that does not exist or another index.
  virtual int64_t GetWindowLongPtr(Window w, int index) = 0;
  virtual int64_t SetWindowLongPtr(Window w, int index, int64_t value) = 0;
  // EnableWindow (the previous state: true when it was disabled) / IsWindowEnabled.
  virtual bool EnableWindow(Window w, bool enable) = 0;
  virtual bool IsWindowEnabled(Window w) = 0;
  // ShowWindow (true when it was visible before) / IsWindowVisible / UpdateWindow.
  virtual bool ShowWindow(Window w, int show) = 0;
  virtual bool IsWindowVisible(Window w) = 0;
  virtual bool UpdateWindow(Window w) = 0;
  // MoveWindow (x, y, w, h; in the parent's client area for a child) / GetWindowRect (screen) /
  // GetClientRect (left and top 0).
  virtual bool MoveWindow(Window w, int x, int y, int width, int height, bool repaint) = 0;
  virtual base::Result<Rect> GetWindowRect(Window w) = 0;
  virtual base::Result<Rect> GetClientRect(Window w) = 0;
  // AdjustWindowRectEx: the window rectangle for a client rectangle of this style.
  virtual base::Result<Rect> AdjustWindowRectEx(Rect client, uint32_t style, bool menu, uint32_t ex_style) = 0;
  // GetSystemMetrics(SM_CXSCREEN …).
  virtual int GetSystemMetrics(int index) = 0;
  // GetDpiForSystem (96 where user32.dll lacks it) / GetDpiForWindow (the system dpi likewise).
  virtual uint32_t GetDpiForSystem() = 0;
  virtual uint32_t GetDpiForWindow(Window w) = 0;
  // SetForegroundWindow.
  virtual bool SetForegroundWindow(Window w) = 0;

  // CreateFontW(height, 0, 0, 0, weight, 0, 0, 0, charset, OUT_DEFAULT_PRECIS,
  // CLIP_DEFAULT_PRECIS, quality, DEFAULT_PITCH, face). A control takes it with WM_SETFONT.
  virtual base::Result<Font> CreateFont(int height, int weight, std::string_view face, uint32_t charset,
                                        uint32_t quality) = 0;
  // DeleteObject of a font no window uses any more.
  virtual bool DeleteFont(Font f) = 0;

  // SendMessageW with numbers for wParam and lParam.
  virtual LResult SendMessage(Window w, uint32_t msg, WParam wp, LParam lp) = 0;
  // SendMessageW for the messages whose lParam is a text (LB_ADDSTRING, EM_SETCUEBANNER,
  // WM_SETTEXT).
  virtual LResult SendMessageText(Window w, uint32_t msg, WParam wp, std::string_view text) = 0;
  // PostMessageW (to the window's thread); PostQuitMessage (to the calling thread).
  virtual bool PostMessage(Window w, uint32_t msg, WParam wp, LParam lp) = 0;
  virtual void PostQuitMessage(int exit_code) = 0;
  // RegisterWindowMessageW: the same number (0xC000 to 0xFFFF) for the same name, 0 on failure.
  virtual uint32_t RegisterWindowMessage(std::string_view name) = 0;
  // SetTimer(w, id, ms, NULL): WM_TIMER with wParam id every `ms`; the id, 0 on failure.
  // Setting an id again restarts it. KillTimer.
  virtual uint64_t SetTimer(Window w, uint64_t id, uint32_t ms) = 0;
  virtual bool KillTimer(Window w, uint64_t id) = 0;
  // GetMessageW(msg, NULL, 0, 0) for the calling thread: waits for a posted message or a timer;
  // 0 for WM_QUIT, -1 on failure, else positive.
  virtual int GetMessage(Msg& msg) = 0;
  // TranslateMessage / DispatchMessageW (to the procedure of msg.hwnd) / IsDialogMessageW
  // (true when the dialog handled the message: Tab, Enter, Escape among its controls).
  virtual bool TranslateMessage(const Msg& msg) = 0;
  virtual LResult DispatchMessage(const Msg& msg) = 0;
  virtual bool IsDialogMessage(Window dialog, const Msg& msg) = 0;

  // Shell_NotifyIconW(message, data).
  virtual bool Shell_NotifyIcon(uint32_t message, const NotifyIconData& data) = 0;

  // CreatePopupMenu / AppendMenuW(menu, flags, id, text; no text for MF_SEPARATOR) /
  // SetMenuDefaultItem(menu, id, by position false) / DestroyMenu.
  virtual base::Result<Menu> CreatePopupMenu() = 0;
  virtual bool AppendMenu(Menu m, uint32_t flags, uint64_t id, std::string_view text) = 0;
  virtual bool SetMenuDefaultItem(Menu m, uint32_t id) = 0;
  virtual bool DestroyMenu(Menu m) = 0;
  // TrackPopupMenu(menu, flags, x, y, 0, owner, NULL): with TPM_RETURNCMD the chosen item's ID,
  // 0 when the menu was dismissed; the menu is modal and messages of the thread go on meanwhile.
  virtual int TrackPopupMenu(Menu m, uint32_t flags, int x, int y, Window owner) = 0;
  // GetCursorPos.
  virtual Point GetCursorPos() = 0;

  // GetSaveFileNameW: true with dlg.file set to the chosen path; false when cancelled (or failed).
  virtual bool GetSaveFileName(SaveFileDialog& dlg) = 0;

  // OpenClipboard(owner) / EmptyClipboard / SetClipboardData(CF_UNICODETEXT, a movable global
  // block with the text as UTF-16 and its closing zero; freed if the hand-over fails) /
  // CloseClipboard. The clipboard belongs to one thread between open and close.
  virtual base::Status OpenClipboard(Window owner) = 0;
  virtual base::Status EmptyClipboard() = 0;
  virtual base::Status SetClipboardText(std::string_view text) = 0;
  virtual bool CloseClipboard() = 0;

  // CreateMutexW(NULL, FALSE, name), e.g. "Local\\…" for the logon session: the handle, with
  // `already_exists` set when the name was open before (GetLastError ERROR_ALREADY_EXISTS).
  // CloseMutex is CloseHandle; the name goes away with its last handle.
  virtual base::Result<Handle> CreateMutex(std::string_view name, bool& already_exists) = 0;
  virtual bool CloseMutex(Handle h) = 0;
};

// The font height CreateFontW takes for `points` at `dpi`: −(points × dpi + 36) ÷ 72, rounded
// toward zero.
constexpr int FontHeight(int points, uint32_t dpi) { return -((points * static_cast<int>(dpi) + 36) / 72); }
// A size at 96 dpi scaled to `dpi` (MulDiv rounding).
constexpr int ScaleDpi(int size, uint32_t dpi) {
  int64_t v = static_cast<int64_t>(size) * dpi;
  return static_cast<int>(v >= 0 ? (v + 48) / 96 : -((-v + 48) / 96));
}

}  // namespace win
