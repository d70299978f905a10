// win::Desktop on Win32. The desktop's functions live in user32.dll, gdi32.dll, shell32.dll,
// comctl32.dll and comdlg32.dll, which are bound by name on first use, so that the service,
// which shows no window, never loads them.
//
// Window procedures: every class registered here has the one Windows procedure `Trampoline`,
// which finds the class's std::function by the class atom and keeps a pointer to it in the
// window's GWLP_USERDATA.
#include "platform/win32/win32.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/text.h"

#undef MessageBox
#undef RegisterClass
#undef CreateWindowEx
#undef DefWindowProc
#undef SetWindowText
#undef GetWindowText
#undef SendMessage
#undef PostMessage
#undef RegisterWindowMessage
#undef GetMessage
#undef DispatchMessage
#undef IsDialogMessage
#undef Shell_NotifyIcon
#undef AppendMenu
#undef GetSaveFileName
#undef CreateMutex
#undef CreateFont
#undef LoadIcon
#undef GetWindowLongPtr
#undef SetWindowLongPtr

namespace win32 {
namespace {

// Gets the address from whichever system DLL is named, loading the DLL if need be. A missing DLL
// and a missing export both give nullptr, so callers need a single check. The result is untyped:
// the cast at the call site must match the real signature and calling convention.
void* BindProc(const wchar_t* dll, const char* name) {
  HMODULE m = LoadSystemLibrary(dll);  // kept loaded for the life of the process
  return m == nullptr ? nullptr : reinterpret_cast<void*>(::GetProcAddress(m, name));
}

// The function `name` of `dll`, bound at its first use; nullptr when the system lacks it.
#define QM_BIND(dll, name)                                                                      \
  ([]() -> decltype(&::name) {                                                                 \
    static auto fn = reinterpret_cast<decltype(&::name)>(BindProc(dll, #name));                \
    return fn;                                                                                  \
  }())
// The extra macro layer matters. `name` is expanded here before QM_BIND turns it into a string, so
// in a 32-bit build, where the SDK defines GetWindowLongPtrW as GetWindowLongW, the export looked
// up is GetWindowLongW. Each use of the macro has its own lambda and so its own static pointer:
// the lookup runs once per call site, and a nullptr result is kept as well.
#define USER32(name) QM_BIND(L"user32.dll", name)
#define GDI32(name) QM_BIND(L"gdi32.dll", name)

using GetDpiForSystemFn = UINT(WINAPI*)();
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using InitCommonControlsExFn = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
using ShellNotifyIconWFn = BOOL(WINAPI*)(DWORD, PNOTIFYICONDATAW);
using GetSaveFileNameWFn = BOOL(WINAPI*)(LPOPENFILENAMEW);

// The seam carries handles as integers. Going through uintptr_t keeps the bits, and 0 becomes
// nullptr and back, so 0 stands for "no window" as an owner or parent.
HWND H(win::Window w) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(w)); }
win::Window W(HWND h) { return static_cast<win::Window>(reinterpret_cast<uintptr_t>(h)); }
HMENU HM(win::Menu m) { return reinterpret_cast<HMENU>(static_cast<uintptr_t>(m)); }

// The procedures of the classes registered here, by class atom.
std::mutex g_classes_mu;
// Allocated once and not freed, so a window message that arrives while the process shuts down
// still finds the map. Entries are not erased either: windows keep raw pointers to the
// std::function objects held here.
std::map<ATOM, std::shared_ptr<win::WndProc>>& Classes() {
  static auto* m = new std::map<ATOM, std::shared_ptr<win::WndProc>>;
  return *m;
}

// Runs for each message of each window whose class was registered here, including those sent
// before CreateWindowExW returns. The lookup goes by class atom rather than by creation parameters
// because a top-level window can receive messages ahead of WM_NCCREATE.
LRESULT CALLBACK Trampoline(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* proc = reinterpret_cast<win::WndProc*>(USER32(GetWindowLongPtrW)(hwnd, GWLP_USERDATA));
  // Taken until the first successful lookup stores the pointer; afterwards the window needs
  // neither the map nor the lock. The lock ends with this block, before the procedure is called: a
  // procedure may register a class or create a window, and that would block on the same mutex.
  if (proc == nullptr) {
    ATOM atom = static_cast<ATOM>(USER32(GetClassLongPtrW)(hwnd, GCW_ATOM));
    std::lock_guard l(g_classes_mu);
    auto it = Classes().find(atom);
    if (it != Classes().end()) {
      proc = it->second.get();
      USER32(SetWindowLongPtrW)(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(proc));
    }
  }
  // Calling an empty std::function would throw, so a class registered without a procedure gets the
  // default handling.
  if (proc == nullptr || !*proc) return USER32(DefWindowProcW)(hwnd, msg, wp, lp);
  return static_cast<LRESULT>((*proc)(W(hwnd), msg, static_cast<win::WParam>(wp), static_cast<win::LParam>(lp)));
}

// Rebuilds the whole message, time and cursor position included, so that translating and
// dispatching see what GetMessage received.
MSG ToMSG(const win::Msg& m) {
  MSG r{};
  r.hwnd = H(m.hwnd);
  r.message = m.message;
  r.wParam = static_cast<WPARAM>(m.wParam);
  r.lParam = static_cast<LPARAM>(m.lParam);
  r.time = m.time;
  r.pt = {m.pt.x, m.pt.y};
  return r;
}

win::Rect FromRECT(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

// N is deduced from both arrays, so a size mismatch does not compile. The last unit is overwritten
// with the terminator: of a source that fills an array of 128, the first 127 units survive.
template <size_t N>
void CopyUnits(WCHAR (&dst)[N], const std::array<char16_t, N>& src) {
  for (size_t i = 0; i < N; ++i) dst[i] = static_cast<WCHAR>(src[i]);
  dst[N - 1] = 0;
}

// Holds no state of its own: windows, menus and the clipboard belong to Windows, the procedures to
// Classes(), the bound functions to statics. Text is widened on the way in and narrowed on the way
// out. The widened copies are locals, so a pointer into one is good only until the method returns.
class Win32Desktop : public win::Desktop {
 public:
  // 0 is also what MessageBoxW returns on failure, so a missing function looks to the caller like
  // a box that could not be shown.
  int MessageBox(win::Window owner, std::string_view text, std::string_view title, uint32_t flags) override {
    auto fn = USER32(MessageBoxW);
    if (fn == nullptr) return 0;
    std::wstring t = Wide(text), c = Wide(title);
    return fn(H(owner), t.c_str(), c.c_str(), flags);
  }
  bool MessageBeep(uint32_t type) override { return USER32(MessageBeep)(type) != 0; }

  // Must run before a window of a common-control class such as msctls_progress32 is created, since
  // this registers those classes. The DLL stays loaded, so they remain usable.
  bool InitCommonControls(uint32_t classes) override {
    auto fn = reinterpret_cast<InitCommonControlsExFn>(BindProc(L"comctl32.dll", "InitCommonControlsEx"));
    if (fn == nullptr) return false;
    INITCOMMONCONTROLSEX icc{sizeof(icc), classes};
    return fn(&icc) != 0;
  }
  base::Result<win::Icon> LoadIcon(uint32_t resource_id) override {
    // The module handle of nullptr is the running executable, so the icon must be among its
    // resources. LoadIconW gives a shared icon, which must not be destroyed.
    HICON h = USER32(LoadIconW)(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resource_id));
    if (h == nullptr) return base::Fail(LastError());
    return static_cast<win::Icon>(reinterpret_cast<uintptr_t>(h));
  }
  base::Result<win::Icon> LoadSystemIcon(uint32_t id) override {
    // With no module, the id names one of the system's predefined icons instead of a resource of
    // the program.
    HICON h = USER32(LoadIconW)(nullptr, MAKEINTRESOURCEW(id));
    if (h == nullptr) return base::Fail(LastError());
    return static_cast<win::Icon>(reinterpret_cast<uintptr_t>(h));
  }

  base::Status RegisterClass(const win::WindowClass& cls) override {
    std::wstring name = Wide(cls.name);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = cls.style;
    wc.lpfnWndProc = Trampoline;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hIcon = reinterpret_cast<HICON>(static_cast<uintptr_t>(cls.icon));
    wc.hIconSm = wc.hIcon;
    // With cursor 0 the class has none, and the window must set the pointer's shape itself.
    wc.hCursor = cls.cursor ? USER32(LoadCursorW)(nullptr, MAKEINTRESOURCEW(cls.cursor)) : nullptr;
    // Takes either a brush handle or a system colour index plus one, which Windows tells apart by
    // value. The one is added because 0 means that the background is not painted.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<intptr_t>(cls.background));
    wc.lpszClassName = name.c_str();
    // Held across registration and insertion: if another thread creates a window of the new class
    // at once, Trampoline waits here until the procedure is in the map.
    std::lock_guard l(g_classes_mu);
    ATOM atom = USER32(RegisterClassExW)(&wc);
    // A duplicate name leaves here, before the map is touched, so the first registration keeps its
    // procedure.
    if (atom == 0) return base::Fail(LastError());
    // The procedure is copied, so `cls` may go away after the call. Whatever it captured by
    // reference must outlive the windows of the class.
    Classes()[atom] = std::make_shared<win::WndProc>(cls.proc);
    return {};
  }

  base::Result<win::Window> CreateWindowEx(uint32_t ex_style, std::string_view cls, std::string_view text,
                                           uint32_t style, int x, int y, int width, int height, win::Window parent,
                                           int id) override {
    std::wstring c = Wide(cls), t = Wide(text);
    // Windows uses one parameter for a menu and for a child's id. Only WS_CHILD windows get `id`,
    // which GetDlgItem later finds; for others it is ignored.
    HMENU menu = (style & WS_CHILD) ? reinterpret_cast<HMENU>(static_cast<intptr_t>(id)) : nullptr;
    ::SetLastError(0);
    // The window procedure already runs inside this call, before the caller has the handle. The
    // last error is cleared first so that a leftover from an earlier call is not taken for the
    // reason of a refusal.
    HWND h = USER32(CreateWindowExW)(ex_style, c.c_str(), t.c_str(), style, x, y, width, height, H(parent), menu,
                                     ::GetModuleHandleW(nullptr), nullptr);
    if (h == nullptr) {
      // A window procedure that refused WM_NCCREATE or WM_CREATE leaves no error behind.
      if (::GetLastError() == 0) return base::Fail(base::Errorf("CreateWindowExW: the window refused its creation"));
      return base::Fail(LastError());
    }
    return W(h);
  }
  bool DestroyWindow(win::Window w) override { return USER32(DestroyWindow)(H(w)) != 0; }
  bool IsWindow(win::Window w) override { return USER32(IsWindow)(H(w)) != 0; }
  win::LResult DefWindowProc(win::Window w, uint32_t msg, win::WParam wp, win::LParam lp) override {
    return USER32(DefWindowProcW)(H(w), msg, static_cast<WPARAM>(wp), static_cast<LPARAM>(lp));
  }
  win::Window GetDlgItem(win::Window parent, int id) override { return W(USER32(GetDlgItem)(H(parent), id)); }

  bool SetWindowText(win::Window w, std::string_view text) override {
    std::wstring t = Wide(text);
    return USER32(SetWindowTextW)(H(w), t.c_str()) != 0;
  }
  // An empty text and a failed call both give an empty string. The buffer has one unit more for
  // the terminator: for "Quillmoor" n is 9, the buffer 10, and 9 units are copied. The length may
  // be larger than the text, so the count actually copied decides the final size.
  std::string GetWindowText(win::Window w) override {
    int n = USER32(GetWindowTextLengthW)(H(w));
    if (n <= 0) return {};
    std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
    int got = USER32(GetWindowTextW)(H(w), buf.data(), n + 1);
    buf.resize(static_cast<size_t>(std::max(got, 0)));
    return Narrow(buf);
  }
  int64_t GetWindowLongPtr(win::Window w, int index) override { return USER32(GetWindowLongPtrW)(H(w), index); }
  // Returns the previous value. GWLP_USERDATA is taken for windows of classes registered here:
  // Trampoline would call through whatever is stored there.
  int64_t SetWindowLongPtr(win::Window w, int index, int64_t value) override {
    return USER32(SetWindowLongPtrW)(H(w), index, static_cast<LONG_PTR>(value));
  }
  // The result is the earlier state, not success: true when the window was disabled before the
  // call. ShowWindow likewise tells whether the window was visible before.
  bool EnableWindow(win::Window w, bool enable) override { return USER32(EnableWindow)(H(w), enable) != 0; }
  bool IsWindowEnabled(win::Window w) override { return USER32(IsWindowEnabled)(H(w)) != 0; }
  bool ShowWindow(win::Window w, int show) override { return USER32(ShowWindow)(H(w), show) != 0; }
  bool IsWindowVisible(win::Window w) override { return USER32(IsWindowVisible)(H(w)) != 0; }
  bool UpdateWindow(win::Window w) override { return USER32(UpdateWindow)(H(w)) != 0; }
  bool MoveWindow(win::Window w, int x, int y, int width, int height, bool repaint) override {
    return USER32(MoveWindow)(H(w), x, y, width, height, repaint) != 0;
  }
  base::Result<win::Rect> GetWindowRect(win::Window w) override {
    RECT r;
    if (!USER32(GetWindowRect)(H(w), &r)) return base::Fail(LastError());
    return FromRECT(r);
  }
  // Relative to the client area itself, so left and top are 0 and right and bottom are the size.
  // GetWindowRect answers in screen coordinates.
  base::Result<win::Rect> GetClientRect(win::Window w) override {
    RECT r;
    if (!USER32(GetClientRect)(H(w), &r)) return base::Fail(LastError());
    return FromRECT(r);
  }
  // Grows a wanted client area to the outer frame. From an origin of 0,0 the left and top normally
  // turn negative, so take the width and height for CreateWindowEx, not right and bottom.
  base::Result<win::Rect> AdjustWindowRectEx(win::Rect client, uint32_t style, bool menu, uint32_t ex_style) override {
    RECT r{client.left, client.top, client.right, client.bottom};
    if (!USER32(AdjustWindowRectEx)(&r, style, menu, ex_style)) return base::Fail(LastError());
    return FromRECT(r);
  }
  int GetSystemMetrics(int index) override { return USER32(GetSystemMetrics)(index); }
  uint32_t GetDpiForSystem() override {
    // Looked up by a hand-written type because older systems lack the function; 96 dpi, the 100 %
    // scale, is the answer there.
    static auto fn = reinterpret_cast<GetDpiForSystemFn>(BindProc(L"user32.dll", "GetDpiForSystem"));
    return fn ? fn() : 96;
  }
  uint32_t GetDpiForWindow(win::Window w) override {
    static auto fn = reinterpret_cast<GetDpiForWindowFn>(BindProc(L"user32.dll", "GetDpiForWindow"));
    return fn ? fn(H(w)) : GetDpiForSystem();
  }
  bool SetForegroundWindow(win::Window w) override { return USER32(SetForegroundWindow)(H(w)) != 0; }

  base::Result<win::Font> CreateFont(int height, int weight, std::string_view face, uint32_t charset,
                                     uint32_t quality) override {
    std::wstring f = Wide(face);
    HFONT h = GDI32(CreateFontW)(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, charset, OUT_DEFAULT_PRECIS,
                                 CLIP_DEFAULT_PRECIS, quality, DEFAULT_PITCH, f.c_str());
    // CreateFontW does not promise a last error, so a fixed code is reported instead of a possibly
    // stale one.
    if (h == nullptr) return base::Fail(CodeError(ERROR_INVALID_PARAMETER));
    return static_cast<win::Font>(reinterpret_cast<uintptr_t>(h));
  }
  // The caller owns fonts from CreateFont. WM_SETFONT does not hand one over, so delete it only
  // once no control uses it.
  bool DeleteFont(win::Font f) override {
    return GDI32(DeleteObject)(reinterpret_cast<HGDIOBJ>(static_cast<uintptr_t>(f))) != 0;
  }

  win::LResult SendMessage(win::Window w, uint32_t msg, win::WParam wp, win::LParam lp) override {
    return USER32(SendMessageW)(H(w), msg, static_cast<WPARAM>(wp), static_cast<LPARAM>(lp));
  }
  // The text lives only for this call. That suits SendMessageW, which returns after the receiver
  // has handled the message, but the receiver must copy what it wants to keep. A posted message
  // would find the pointer dangling.
  win::LResult SendMessageText(win::Window w, uint32_t msg, win::WParam wp, std::string_view text) override {
    std::wstring t = Wide(text);
    return USER32(SendMessageW)(H(w), msg, static_cast<WPARAM>(wp), reinterpret_cast<LPARAM>(t.c_str()));
  }
  bool PostMessage(win::Window w, uint32_t msg, win::WParam wp, win::LParam lp) override {
    return USER32(PostMessageW)(H(w), msg, static_cast<WPARAM>(wp), static_cast<LPARAM>(lp)) != 0;
  }
  // Only queues the end: the code comes back as wParam of the WM_QUIT on which GetMessage returns
  // 0.
  void PostQuitMessage(int exit_code) override { USER32(PostQuitMessage)(exit_code); }
  uint32_t RegisterWindowMessage(std::string_view name) override {
    std::wstring n = Wide(name);
    return USER32(RegisterWindowMessageW)(n.c_str());
  }
  // Without a callback the timer arrives as WM_TIMER through the message loop. Using the same
  // window and id again replaces the running timer.
  uint64_t SetTimer(win::Window w, uint64_t id, uint32_t ms) override {
    return USER32(SetTimer)(H(w), static_cast<UINT_PTR>(id), ms, nullptr);
  }
  bool KillTimer(win::Window w, uint64_t id) override { return USER32(KillTimer)(H(w), static_cast<UINT_PTR>(id)) != 0; }
  // Serves the calling thread's windows only. The result is positive for a message, 0 for WM_QUIT
  // and -1 on failure, so a loop must test for > 0; testing for non-zero would spin on an error.
  int GetMessage(win::Msg& msg) override {
    MSG m{};
    int r = USER32(GetMessageW)(&m, nullptr, 0, 0);
    msg = {W(m.hwnd), m.message, static_cast<win::WParam>(m.wParam), static_cast<win::LParam>(m.lParam),
           static_cast<uint32_t>(m.time), {m.pt.x, m.pt.y}};
    return r;
  }
  bool TranslateMessage(const win::Msg& msg) override {
    MSG m = ToMSG(msg);
    return USER32(TranslateMessage)(&m) != 0;
  }
  win::LResult DispatchMessage(const win::Msg& msg) override {
    MSG m = ToMSG(msg);
    return USER32(DispatchMessageW)(&m);
  }
  // True means the message has been dealt with, as with Tab between controls; it must then not be
  // translated or dispatched again.
  bool IsDialogMessage(win::Window dialog, const win::Msg& msg) override {
    MSG m = ToMSG(msg);
    return USER32(IsDialogMessageW)(H(dialog), &m) != 0;
  }

  bool Shell_NotifyIcon(uint32_t message, const win::NotifyIconData& d) override {
    static auto fn = reinterpret_cast<ShellNotifyIconWFn>(BindProc(L"shell32.dll", "Shell_NotifyIconW"));
    if (fn == nullptr) return false;
    NOTIFYICONDATAW n{};
    // In a 64-bit build hBalloonIcon fills bytes 968 to 975, so a size of 976 shows that the
    // headers declare every field set below.
    static_assert(sizeof(NOTIFYICONDATAW) == 976 || sizeof(void*) == 4, "NOTIFYICONDATAW's full form");
    // The caller's size, not sizeof(n): the shell uses it to tell which form of the structure it
    // is given.
    n.cbSize = d.cbSize;
    n.hWnd = H(d.hWnd);
    n.uID = d.uID;
    n.uFlags = d.uFlags;
    n.uCallbackMessage = d.uCallbackMessage;
    n.hIcon = reinterpret_cast<HICON>(static_cast<uintptr_t>(d.hIcon));
    CopyUnits(n.szTip, d.szTip);
    n.dwState = d.dwState;
    n.dwStateMask = d.dwStateMask;
    CopyUnits(n.szInfo, d.szInfo);
    // Shares its storage with uTimeout; the message decides which of the two the shell reads.
    n.uVersion = d.uVersion;
    CopyUnits(n.szInfoTitle, d.szInfoTitle);
    n.dwInfoFlags = d.dwInfoFlags;
    static_assert(sizeof(n.guidItem) == 16);
    std::memcpy(&n.guidItem, d.guidItem.data(), 16);
    n.hBalloonIcon = reinterpret_cast<HICON>(static_cast<uintptr_t>(d.hBalloonIcon));
    return fn(message, &n) != 0;
  }

  base::Result<win::Menu> CreatePopupMenu() override {
    HMENU m = USER32(CreatePopupMenu)();
    if (m == nullptr) return base::Fail(LastError());
    return static_cast<win::Menu>(reinterpret_cast<uintptr_t>(m));
  }
  bool AppendMenu(win::Menu m, uint32_t flags, uint64_t id, std::string_view text) override {
    // A separator has neither command nor text, so both arguments are dropped.
    if (flags & MF_SEPARATOR) return USER32(AppendMenuW)(HM(m), flags, 0, nullptr) != 0;
    std::wstring t = Wide(text);
    return USER32(AppendMenuW)(HM(m), flags, static_cast<UINT_PTR>(id), t.c_str()) != 0;
  }
  bool SetMenuDefaultItem(win::Menu m, uint32_t id) override { return USER32(SetMenuDefaultItem)(HM(m), id, FALSE) != 0; }
  bool DestroyMenu(win::Menu m) override { return USER32(DestroyMenu)(HM(m)) != 0; }
  // What comes back depends on `flags`: with TPM_RETURNCMD the chosen command's id, or 0 for none,
  // otherwise just success. For a notification icon's menu, make the owner the foreground window
  // first, or a click elsewhere does not close the menu.
  int TrackPopupMenu(win::Menu m, uint32_t flags, int x, int y, win::Window owner) override {
    return USER32(TrackPopupMenu)(HM(m), flags, x, y, 0, H(owner), nullptr);
  }
  win::Point GetCursorPos() override {
    POINT p{};
    USER32(GetCursorPos)(&p);
    return {p.x, p.y};
  }

  bool GetSaveFileName(win::SaveFileDialog& dlg) override {
    static auto fn = reinterpret_cast<GetSaveFileNameWFn>(BindProc(L"comdlg32.dll", "GetSaveFileNameW"));
    // A max_file of 0 would wrap around in the max_file - 1 below.
    if (fn == nullptr || dlg.max_file == 0) return false;
    std::wstring filter;
    // Builds the list the dialog expects: description and pattern each ended by a zero, one more
    // zero closing the list. A single pair "Text", "*.txt" becomes Text, 0, *.txt, 0, 0.
    for (auto& [desc, pattern] : dlg.filters) {
      filter += Wide(desc);
      filter.push_back(L'\0');
      filter += Wide(pattern);
      filter.push_back(L'\0');
    }
    filter.push_back(L'\0');
    std::wstring file = Wide(dlg.file);
    // Cuts an overlong proposal to leave room for the terminator, then pads to the full size the
    // dialog may write. With max_file 260, a name of 300 units keeps 259.
    if (file.size() >= dlg.max_file) file.resize(dlg.max_file - 1);
    file.resize(dlg.max_file, L'\0');
    std::wstring title = Wide(dlg.title), ext = Wide(dlg.default_ext), dir = Wide(dlg.initial_dir);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = H(dlg.owner);
    ofn.lpstrFilter = dlg.filters.empty() ? nullptr : filter.c_str();
    ofn.nFilterIndex = dlg.filter_index;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(dlg.max_file);
    ofn.lpstrInitialDir = dir.empty() ? nullptr : dir.c_str();
    ofn.lpstrTitle = title.empty() ? nullptr : title.c_str();
    ofn.Flags = dlg.flags;
    ofn.lpstrDefExt = ext.empty() ? nullptr : ext.c_str();
    // Cancelling and failing look the same, and `dlg` stays as it was in both cases.
    if (!fn(&ofn)) return false;
    dlg.file = NarrowZ(file.c_str(), file.size());
    // The filter the user picked, counted from 1, so the caller can tell which file type was
    // meant.
    dlg.filter_index = ofn.nFilterIndex;
    return true;
  }

  // The order is open, empty, set, close. Opening fails while another window has the clipboard
  // open, and until CloseClipboard other programs are shut out.
  base::Status OpenClipboard(win::Window owner) override {
    if (!USER32(OpenClipboard)(H(owner))) return base::Fail(LastError());
    return {};
  }
  base::Status EmptyClipboard() override {
    if (!USER32(EmptyClipboard)()) return base::Fail(LastError());
    return {};
  }
  base::Status SetClipboardText(std::string_view text) override {
    std::wstring t = Wide(text);
    // The terminator is part of CF_UNICODETEXT: 14 units take 15 * 2 = 30 bytes.
    size_t bytes = (t.size() + 1) * sizeof(wchar_t);
    // The clipboard requires movable memory, hence the lock to get a pointer for the copy.
    HGLOBAL mem = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (mem == nullptr) return base::Fail(LastError());
    void* p = ::GlobalLock(mem);
    if (p == nullptr) {
      ::GlobalFree(mem);
      return base::Fail(base::Errorf("GlobalLock failed"));
    }
    std::memcpy(p, t.c_str(), bytes);
    ::GlobalUnlock(mem);
    if (USER32(SetClipboardData)(CF_UNICODETEXT, mem) == nullptr) {
      // Ownership passes only on success, so the block is freed here. The error is read first
      // because GlobalFree could change it.
      base::Error e = LastError();
      ::GlobalFree(mem);
      return base::Fail(e);
    }
    return {};  // the clipboard owns the memory now
  }
  bool CloseClipboard() override { return USER32(CloseClipboard)() != 0; }

  base::Result<win::Handle> CreateMutex(std::string_view name, bool& already_exists) override {
    std::wstring n = Wide(name);
    // Opened without taking ownership: the name's existence is the signal, and nobody waits on the
    // mutex.
    HANDLE h = ::CreateMutexW(nullptr, FALSE, n.c_str());
    if (h == nullptr) return base::Fail(LastError());
    // Creating an existing mutex succeeds and reports this only through the last error, so it must
    // be read before another call. On failure `already_exists` is left unwritten.
    already_exists = ::GetLastError() == ERROR_ALREADY_EXISTS;
    return FromHandle(h);
  }
  bool CloseMutex(win::Handle h) override { return ::CloseHandle(ToHandle(h)) != 0; }
};

}  // namespace

// Loads none of the desktop DLLs by itself; that waits for the first method that needs one.
std::unique_ptr<win::Desktop> NewDesktop() { return std::make_unique<Win32Desktop>(); }

}  // namespace win32
