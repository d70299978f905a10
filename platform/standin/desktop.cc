// win::Desktop of the stand-in: a headless desktop. It keeps every window and control (class,
// text, style, position, enabled and visible state, and the state of the standard controls), the
// tray icons with their balloons, the open popup menu, the clipboard and the session mutexes;
// GetMessage runs each thread's posted messages and timers as Windows does. Nobody sits in front
// of it: message boxes and save dialogs answer what the test driver queued (or their default
// button, and Cancel), and a popup menu waits for the driver to choose an item.
//
// A message box also goes to standard error and, as one JSON line, to "desktop.log" of the host
// folder; the whole screen is written as "desktop.json" there whenever it changed and a message
// loop goes idle.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <thread>

#include "base/text.h"
#include "platform/standin/desktop_driver.h"
#include "platform/standin/parts.h"

namespace standin {

namespace {

using Clock = std::chrono::steady_clock;

// The button a message box of these flags answers when Enter is pressed.
int DefaultButton(uint32_t flags) {
  // One row per box type, with its buttons in order; 0 means there is no such button.
  static constexpr int kButtons[][3] = {
      {win::IDOK, 0, 0},           // MB_OK
      {win::IDOK, win::IDCANCEL, 0},  // MB_OKCANCEL
      {3, 4, 5},                   // MB_ABORTRETRYIGNORE
      {win::IDYES, win::IDNO, win::IDCANCEL},  // MB_YESNOCANCEL
      {win::IDYES, win::IDNO, 0},  // MB_YESNO
      {4, win::IDCANCEL, 0},       // MB_RETRYCANCEL
      {win::IDCANCEL, 10, 11},     // MB_CANCELTRYCONTINUE
  };
  // The low four bits choose the row and bits 8 to 11 the default button. MB_YESNO with 0x100 is
  // row 4, index 1, so IDNO. MB_OK with 0x100 finds a 0 and falls back to the first button, IDOK.
  uint32_t type = flags & 0xF;
  uint32_t def = (flags >> 8) & 0xF;
  if (type >= std::size(kButtons)) return win::IDOK;
  int b = def < 3 ? kButtons[type][def] : 0;
  return b != 0 ? b : kButtons[type][0];
}

// Whether `answer` is one of the buttons of a box of these flags.
bool HasButton(uint32_t flags, int answer) {
  // Asks for the default at each of the three positions, which lists the box's buttons; a position
  // without a button just repeats the first one.
  for (uint32_t def = 0; def < 3; ++def)
    if (DefaultButton((flags & 0xF) | (def << 8)) == answer) return true;
  return false;
}

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
constexpr uint32_t USER_TIMER_MINIMUM = 10;
constexpr uint32_t ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
// How long a driver action waits for the window's thread to handle it.
constexpr auto kActionWait = std::chrono::seconds(5);

// These classes are built in: their windows have no procedure, and ControlMessage answers for
// them. Names compare without regard to ASCII case.
bool IsControlClass(std::string_view cls) {
  return base::EqualFoldASCII(cls, win::kStaticClass) || base::EqualFoldASCII(cls, win::kEditClass) ||
         base::EqualFoldASCII(cls, win::kButtonClass) || base::EqualFoldASCII(cls, win::kListBoxClass) ||
         base::EqualFoldASCII(cls, win::kProgressClass);
}

// The frame around the client area for this style at `dpi`, as AdjustWindowRectEx adds it on
// Windows 10 and 11: a fixed frame of 3 (a sizing frame of 8), a caption of 23, a menu bar of
// 20, a client edge of 2, a plain border of 1.
win::Rect Frame(uint32_t style, uint32_t ex_style, bool menu, uint32_t dpi) {
  // WS_CAPTION is made of two bits, one of them WS_DLGFRAME and the other WS_BORDER, so the whole
  // mask has to match before a caption is added. Before scaling, a fixed captioned window gives 3
  // at the sides and 26 on top; with a menu bar the top is 46.
  int side = 0, top = 0;
  if (style & win::WS_THICKFRAME) {
    side = 8;
  } else if ((style & win::WS_CAPTION) == win::WS_CAPTION || (style & win::WS_DLGFRAME)) {
    side = 3;
  } else if (style & win::WS_BORDER) {
    side = 1;
  }
  top = side;
  if ((style & win::WS_CAPTION) == win::WS_CAPTION) top += 23;
  if (menu) top += 20;
  if (ex_style & win::WS_EX_CLIENTEDGE) {
    side += 2;
    top += 2;
  }
  int s = win::ScaleDpi(side, dpi), t = win::ScaleDpi(top, dpi), b = win::ScaleDpi(side, dpi);
  return {s, t, s, b};
}

// One window or control. Everything in it is read and changed under mu_; owner is the thread that
// created it, and its messages are handled on that thread. The fields from cue on hold the state
// of the standard controls and stay at their defaults for other windows.
struct Wnd {
  win::Window hwnd = 0;
  win::Window parent = 0;
  std::string cls;
  std::string text;
  uint32_t style = 0;
  uint32_t ex_style = 0;
  int id = 0;
  win::Rect rect;  // in the parent's client area for a child
  std::thread::id owner;
  win::WndProc proc;  // empty for the standard controls
  bool control = false;
  // The system value at creation; a later SetDpi does not change it.
  uint32_t dpi = 96;
  std::string cue;
  win::Font font = 0;
  int lo = 0, hi = 100, pos = 0;
  bool marquee = false;
  std::vector<std::string> items;
  int selected = -1;
};

// An item of a thread's queue: either a message for GetMessage to return, or, with task set, work
// that Pump runs itself and does not show to the caller.
struct Entry {
  win::Msg msg;
  std::function<void()> task;  // set: run by GetMessage itself (a sent message, a driver action)
};

// What waits for one thread. Pump takes sent before posted, and looks at quit when both are empty,
// so messages posted before or after PostQuitMessage still arrive ahead of WM_QUIT.
struct ThreadQueue {
  std::deque<Entry> sent;    // sent messages and driver actions, before anything posted
  std::deque<Entry> posted;  // PostMessage
  bool quit = false;
  int quit_code = 0;
};

struct Timer {
  win::Window hwnd = 0;
  uint64_t id = 0;
  uint32_t ms = 0;
  Clock::time_point next;
  bool due_posted = false;
};

struct TrayIcon {
  TrayIconInfo info;
};

struct MenuData {
  std::vector<MenuItemInfo> items;
};

// The popup menu on show. The items are a copy made when it opened, so changing or destroying the
// menu meanwhile does not alter what the driver sees.
struct OpenMenuState {
  win::Menu menu = 0;
  win::Window owner = 0;
  std::thread::id thread;
  std::vector<MenuItemInfo> items;
  std::optional<int> picked;  // set by the driver: the command, 0 for dismissed
};

struct FontData {
  int height = 0;
  int weight = 0;
  std::string face;
};

// One mutex, mu_, guards all the state, and one condition variable tells of queue, window and menu
// changes. mu_ is not recursive, so window procedures and tasks are called with it released: they
// call back into these methods. The same object serves the program as win::Desktop and the test as
// DesktopDriver, usually from different threads.
class StandinDesktop : public win::Desktop, public DesktopDriver {
 public:
  explicit StandinDesktop(Host& host) : host_(host) {}
  // Closing the descriptors gives up their shared locks, so other processes on the host folder
  // stop seeing these names as taken.
  ~StandinDesktop() override {
    std::lock_guard l(mu_);
    for (auto& [h, fd] : mutexes_) ::close(fd);
  }

  // --- Message boxes, beeps ---------------------------------------------------------------

  int MessageBox(win::Window owner, std::string_view text, std::string_view title, uint32_t flags) override {
    // Does not wait for anyone: the answer is settled at once from the flags and the queue, and
    // the box is recorded for the driver.
    int answer = DefaultButton(flags);
    {
      std::lock_guard l(mu_);
      if (!box_answers_.empty()) {
        int a = box_answers_.front();
        box_answers_.pop_front();
        // A queued answer is used up even when this box has no such button; the default button
        // then stands.
        if (HasButton(flags, a)) answer = a;
      }
      boxes_.push_back({owner, std::string(text), std::string(title), flags, answer});
      dirty_ = true;
    }
    cv_.notify_all();
    std::string shown = std::string(title) + ": " + std::string(text) + "\n";
    (void)!::write(2, shown.data(), shown.size());
    if (!host_.folder().empty()) {
      base::Json rec = {{"messageBox", std::string(text)}, {"title", std::string(title)},
                        {"flags", flags},                  {"owner", owner},
                        {"answer", answer}};
      std::string line = base::DumpJSON(rec) + "\n";
      // O_APPEND puts each line at the current end of the log, also when several processes share
      // the host folder.
      int fd = ::open((host_.folder() + "/desktop.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
      }
    }
    return answer;
  }

  bool MessageBeep(uint32_t type) override {
    std::lock_guard l(mu_);
    beeps_.push_back(type);
    return true;
  }

  // --- Classes, windows -------------------------------------------------------------------

  bool InitCommonControls(uint32_t classes) override {
    return (classes & ~(win::ICC_STANDARD_CLASSES | win::ICC_PROGRESS_CLASS | 0xFFFF)) == 0;
  }
  base::Result<win::Icon> LoadIcon(uint32_t /*resource_id*/) override {
    // The stand-in's programs carry no resources.
    return base::Fail(win::Errno(ERROR_RESOURCE_TYPE_NOT_FOUND));
  }
  base::Result<win::Icon> LoadSystemIcon(uint32_t id) override {
    // Accepts the ids 32512 to 32518 and makes the handle from the id, so the same icon gives the
    // same handle each time.
    if (id < 32512 || id > 32518) return base::Fail(win::Errno(ERROR_RESOURCE_TYPE_NOT_FOUND));
    return win::Icon{0x10000 + id};
  }

  // Keeps the class under its lower-case name, since class names ignore case; a second
  // registration or the name of a standard control fails. The test for a procedure matters later:
  // SendMessage and DispatchMessage call it without checking.
  base::Status RegisterClass(const win::WindowClass& cls) override {
    if (cls.name.empty() || !cls.proc) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    std::lock_guard l(mu_);
    std::string key = base::ToLowerASCII(cls.name);
    if (classes_.contains(key) || IsControlClass(cls.name)) return base::Fail(win::Errno(win::ERROR_CLASS_ALREADY_EXISTS));
    classes_[key] = cls;
    return {};
  }

  base::Result<win::Window> CreateWindowEx(uint32_t ex_style, std::string_view cls, std::string_view text,
                                           uint32_t style, int x, int y, int width, int height, win::Window parent,
                                           int id) override {
    // The checks run in the order class, parent, child style, and the first that fails gives the
    // error. No handle is used up and nothing is stored until they have all passed.
    win::Window h = 0;
    win::WndProc proc;
    {
      std::lock_guard l(mu_);
      Wnd w;
      w.control = IsControlClass(cls);
      if (!w.control) {
        auto it = classes_.find(base::ToLowerASCII(cls));
        if (it == classes_.end()) return base::Fail(win::Errno(win::ERROR_CANNOT_FIND_WND_CLASS));
        w.proc = it->second.proc;
        w.cls = it->second.name;
      } else {
        w.cls = std::string(cls);
      }
      if (parent != 0 && !windows_.contains(parent)) return base::Fail(win::Errno(win::ERROR_INVALID_WINDOW_HANDLE));
      if ((style & win::WS_CHILD) && parent == 0) return base::Fail(win::Errno(1406));  // ERROR_TLW_WITH_WSCHILD
      // A default x sets y too, and a default width sets the height too, whatever the caller
      // passed for them.
      if (x == win::CW_USEDEFAULT) x = y = 26;
      if (width == win::CW_USEDEFAULT) width = 640, height = 480;
      w.hwnd = h = next_window_;
      next_window_ += 2;
      w.parent = parent;
      w.text = std::string(text);
      w.style = style;
      w.ex_style = ex_style;
      // A control's id counts for child windows; for others the argument is dropped, so GetDlgItem
      // and the driver see 0.
      w.id = (style & win::WS_CHILD) ? id : 0;
      w.rect = {x, y, x + width, y + height};
      w.owner = std::this_thread::get_id();
      w.dpi = dpi_;
      if (base::EqualFoldASCII(cls, win::kProgressClass)) w.marquee = false;
      proc = w.proc;
      windows_[h] = std::move(w);
      order_.push_back(h);
      dirty_ = true;
    }
    // Called with the lock released and the window already stored, because the procedure may use
    // its handle at once, for instance to create child controls.
    if (proc) proc(h, win::WM_CREATE, 0, 0);
    return h;
  }

  // Works in three steps: collect the window and its descendants under the lock, send WM_DESTROY
  // without it, then erase them under it again. During WM_DESTROY the handles therefore still
  // answer. A call from a thread that does not own the window fails.
  bool DestroyWindow(win::Window w) override {
    std::vector<std::pair<win::Window, win::WndProc>> gone;
    {
      std::lock_guard l(mu_);
      auto it = windows_.find(w);
      if (it == windows_.end() || it->second.owner != std::this_thread::get_id()) return false;
      // The window first, then its children, each before its own children.
      std::vector<win::Window> todo{w};
      // The list grows while it is walked, hence the index instead of iterators. For P with
      // children A and B, where A has a child C, it becomes P, A, B, C.
      for (size_t i = 0; i < todo.size(); ++i) {
        for (win::Window c : order_) {
          auto ct = windows_.find(c);
          if (ct != windows_.end() && ct->second.parent == todo[i]) todo.push_back(c);
        }
      }
      for (win::Window g : todo) {
        gone.emplace_back(g, windows_[g].proc);
        // A timer must not outlive its window, and dropping it here keeps WM_TIMER from arriving
        // after WM_DESTROY.
        std::erase_if(timers_, [&](const Timer& t) { return t.hwnd == g; });
      }
    }
    for (auto& [g, proc] : gone)
      if (proc) proc(g, win::WM_DESTROY, 0, 0);
    {
      std::lock_guard l(mu_);
      for (auto& [g, proc] : gone) {
        windows_.erase(g);
        std::erase(order_, g);
      }
      dirty_ = true;
    }
    // Wakes a SendMessage waiting for one of these windows and a popup menu whose owner is gone;
    // both test for this.
    cv_.notify_all();
    return true;
  }

  bool IsWindow(win::Window w) override {
    std::lock_guard l(mu_);
    return windows_.contains(w);
  }

  win::LResult DefWindowProc(win::Window w, uint32_t msg, win::WParam wp, win::LParam /*lp*/) override {
    switch (msg) {
      case win::WM_CLOSE:
        DestroyWindow(w);
        return 0;
      case win::WM_SYSCOMMAND:
        // The low four bits of a system command are reserved for the system, so they are masked
        // off before comparing. WM_CLOSE goes through SendMessage, so the window's own procedure
        // can refuse it before it comes back here.
        if ((wp & 0xFFF0) == win::SC_CLOSE) return SendMessage(w, win::WM_CLOSE, 0, 0);
        return 0;
      default:
        return 0;
    }
  }

  win::Window GetDlgItem(win::Window parent, int id) override {
    // Looks at direct children in the order of their creation, so with a repeated id the oldest
    // one is found.
    std::lock_guard l(mu_);
    for (win::Window c : order_) {
      const Wnd& w = windows_[c];
      if (w.parent == parent && w.id == id && (w.style & win::WS_CHILD)) return c;
    }
    return 0;
  }

  bool SetWindowText(win::Window w, std::string_view text) override {
    std::lock_guard l(mu_);
    Wnd* p = Find(w);
    if (!p) return false;
    if (p->text != text) {
      p->text = std::string(text);
      dirty_ = true;
    }
    return true;
  }
  std::string GetWindowText(win::Window w) override {
    std::lock_guard l(mu_);
    Wnd* p = Find(w);
    return p ? p->text : std::string();
  }
  int64_t GetWindowLongPtr(win::Window w, int index) override {
    std::lock_guard l(mu_);
    Wnd* p = Find(w);
    if (!p) return 0;
    if (index == win::GWL_STYLE) return p->style;
    if (index == win::GWL_EXSTYLE) return p->ex_style;
    return 0;
  }
  // Returns the previous value, as Windows does. A result of 0 can mean either that the style was
  // 0 or that the window or index was not accepted.
  int64_t SetWindowLongPtr(win::Window w, int index, int64_t value) override {
    std::lock_guard l(mu_);
    Wnd* p = Find(w);
    if (!p || (index != win::GWL_STYLE && index != win::GWL_EXSTYLE)) return 0;
    uint32_t& field = index == win::GWL_STYLE ? p->style : p->ex_style;
    uint32_t prev = field;
    field = static_cast<uint32_t>(value);
    if (prev != field) dirty_ = true;
    return prev;
  }
  // The result says whether the window was disabled before the call, not whether the call worked;
  // an unknown window gives false as well.
  bool EnableWindow(win::Window w, bool enable) override {
    std::lock_guard l(mu_);
    Wnd* p = Find(w);
    if (!p) return false;
    bool was_disabled = (p->style & win::WS_DISABLED) != 0;
    if (enable) {
      p->style &= ~win::WS_DISABLED;
    } else {
      p->style |= win::WS_DISABLED;
    }
    // Equal values mean a change: it was disabled and is being enabled, or was enabled and is
    // being disabled.
    if (was_disabled == enable) dirty_ = true;
    return was_disabled;
  }
  bool IsWindowEnabled(win::Window w) override {
    std::lock_guard l(mu_);
    Wnd* p = Find(w);
    return p && !(p->style & win::WS_DISABLED);
  }
  // Anything but SW_HIDE shows the window; there is no minimized or maximized state. Returns
  // whether it was visible before.
  bool ShowWindow(win::Window w, int show) override {
    std::lock_guard l(mu_);
    Wnd* p = Find(w);
    if (!p) return false;
    bool was = (p->style & win::WS_VISIBLE) != 0;
    if (show == win::SW_HIDE) {
      p->style &= ~win::WS_VISIBLE;
    } else {
      p->style |= win::WS_VISIBLE;
    }
    if (was != (show != win::SW_HIDE)) dirty_ = true;
    return was;
  }
  bool IsWindowVisible(win::Window w) override {
    std::lock_guard l(mu_);
    // Visible only when it and all its parents are.
    for (Wnd* p = Find(w); p; p = p->parent ? Find(p->parent) : nullptr)
      if (!(p->style & win::WS_VISIBLE)) return false;
    // For an unknown handle the loop above does not run at all, so this test is what makes the
    // answer false.
    return Find(w) != nullptr;
  }
  // Nothing is painted here, so a valid handle is all it takes to succeed.
  bool UpdateWindow(win::Window w) override { return IsWindow(w); }
  bool MoveWindow(win::Window w, int x, int y, int width, int height, bool /*repaint*/) override {
    std::lock_guard l(mu_);
    Wnd* p = Find(w);
    if (!p) return false;
    p->rect = {x, y, x + width, y + height};
    dirty_ = true;
    return true;
  }
  base::Result<win::Rect> GetWindowRect(win::Window w) override {
    std::lock_guard l(mu_);
    Wnd* p = Find(w);
    if (!p) return base::Fail(win::Errno(win::ERROR_INVALID_WINDOW_HANDLE));
    // On the screen: a child's rectangle moves by its parents' client origins.
    win::Rect r = p->rect;
    // Climbs to the top, adding each parent's position and frame. A child at (10, 10) in a fixed
    // captioned window at (26, 26), with an unscaled frame of 3 and 26, ends up at (39, 62).
    for (Wnd* q = p->parent ? Find(p->parent) : nullptr; q; q = q->parent ? Find(q->parent) : nullptr) {
      win::Rect f = Frame(q->style, q->ex_style, false, q->dpi);
      int dx = q->rect.left + f.left, dy = q->rect.top + f.top;
      r = {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
    }
    return r;
  }
  base::Result<win::Rect> GetClientRect(win::Window w) override {
    std::lock_guard l(mu_);
    Wnd* p = Find(w);
    if (!p) return base::Fail(win::Errno(win::ERROR_INVALID_WINDOW_HANDLE));
    return ClientOf(*p);
  }
  // Grows the client rectangle by the frame at the system's DPI, as there is no window yet whose
  // own DPI could be used.
  base::Result<win::Rect> AdjustWindowRectEx(win::Rect client, uint32_t style, bool menu, uint32_t ex_style) override {
    uint32_t dpi;
    {
      std::lock_guard l(mu_);
      dpi = dpi_;
    }
    win::Rect f = Frame(style, ex_style, menu, dpi);
    return win::Rect{client.left - f.left, client.top - f.top, client.right + f.right, client.bottom + f.bottom};
  }
  int GetSystemMetrics(int index) override {
    switch (index) {
      case win::SM_CXSCREEN:
        return kScreenWidth;
      case win::SM_CYSCREEN:
        return kScreenHeight;
      default:
        return 0;
    }
  }
  uint32_t GetDpiForSystem() override {
    std::lock_guard l(mu_);
    return dpi_;
  }
  uint32_t GetDpiForWindow(win::Window w) override {
    std::lock_guard l(mu_);
    Wnd* p = Find(w);
    return p ? p->dpi : 0;
  }
  bool SetForegroundWindow(win::Window w) override {
    std::lock_guard l(mu_);
    if (!Find(w)) return false;
    foreground_ = w;
    return true;
  }

  // --- Fonts ------------------------------------------------------------------------------

  base::Result<win::Font> CreateFont(int height, int weight, std::string_view face, uint32_t /*charset*/,
                                     uint32_t /*quality*/) override {
    // The name needs room for its terminator, so 31 is the longest length accepted.
    if (face.size() >= 32) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));  // LF_FACESIZE
    std::lock_guard l(mu_);
    win::Font f = next_font_++;
    fonts_[f] = {height, weight, std::string(face)};
    return f;
  }
  bool DeleteFont(win::Font f) override {
    std::lock_guard l(mu_);
    return fonts_.erase(f) > 0;
  }

  // --- Messages ---------------------------------------------------------------------------

  win::LResult SendMessage(win::Window w, uint32_t msg, win::WParam wp, win::LParam lp) override {
    // Takes one of three paths: a control is answered right here under the lock, from whatever
    // thread; a window of this thread has its procedure called directly; for any other window the
    // owner thread is asked and this one waits.
    win::WndProc proc;
    std::thread::id owner;
    {
      std::lock_guard l(mu_);
      Wnd* p = Find(w);
      if (!p) return 0;
      if (p->control) return ControlMessage(*p, msg, wp, lp, nullptr);
      proc = p->proc;
      owner = p->owner;
    }
    if (owner == std::this_thread::get_id()) return proc(w, msg, wp, lp);
    // Another thread's window: its thread handles the message, and the sender waits.
    auto done = std::make_shared<std::optional<win::LResult>>();
    {
      std::lock_guard l(mu_);
      // The result lives in a shared pointer because the sender may stop waiting when the window
      // disappears, and the task may still run after that. It is stored under the lock, so the
      // waiting sender sees it whole.
      queues_[owner].sent.push_back({{w, msg, wp, lp, 0, {}}, [this, done, proc, w, msg, wp, lp] {
                                       win::LResult r = proc(w, msg, wp, lp);
                                       std::lock_guard l2(mu_);
                                       *done = r;
                                     }});
    }
    cv_.notify_all();
    std::unique_lock l(mu_);
    // There is no time limit: the owner has to reach GetMessage or an open menu's loop, or the
    // window has to go away, in which case the answer is 0.
    cv_.wait(l, [&] { return done->has_value() || !windows_.contains(w); });
    return done->value_or(0);
  }

  // For messages whose lParam is a string. WM_SETTEXT sets the text of any window directly,
  // without calling its procedure; the rest is meant for controls, and other windows answer 0.
  win::LResult SendMessageText(win::Window w, uint32_t msg, win::WParam wp, std::string_view text) override {
    std::lock_guard l(mu_);
    Wnd* p = Find(w);
    if (!p) return 0;
    if (msg == win::WM_SETTEXT) {
      p->text = std::string(text);
      dirty_ = true;
      return 1;
    }
    if (!p->control) return 0;
    std::string t(text);
    return ControlMessage(*p, msg, wp, 0, &t);
  }

  // Queues the message for the window's thread and returns at once. With window 0 the message goes
  // to the calling thread's own queue, and DispatchMessage later ignores it, as there is no window
  // to call.
  bool PostMessage(win::Window w, uint32_t msg, win::WParam wp, win::LParam lp) override {
    {
      std::lock_guard l(mu_);
      std::thread::id owner = std::this_thread::get_id();
      if (w != 0) {
        Wnd* p = Find(w);
        if (!p) return false;
        owner = p->owner;
      }
      queues_[owner].posted.push_back({{w, msg, wp, lp, 0, {}}, nullptr});
    }
    cv_.notify_all();
    return true;
  }
  // Sets a flag instead of queueing a message, so WM_QUIT does not overtake messages already
  // posted. It concerns the calling thread alone.
  void PostQuitMessage(int exit_code) override {
    {
      std::lock_guard l(mu_);
      ThreadQueue& q = queues_[std::this_thread::get_id()];
      q.quit = true;
      q.quit_code = exit_code;
    }
    cv_.notify_all();
  }
  uint32_t RegisterWindowMessage(std::string_view name) override {
    if (name.empty()) return 0;
    std::lock_guard l(mu_);
    std::string key = base::ToLowerASCII(name);
    auto it = registered_.find(key);
    if (it != registered_.end()) return it->second;
    // Names are not removed, so the count gives a fresh number each time: 0xC000 for the first,
    // 0xC001 for the second. The same name in different case gives back its earlier number.
    uint32_t n = 0xC000 + static_cast<uint32_t>(registered_.size());
    registered_[key] = n;
    return n;
  }
  uint64_t SetTimer(win::Window w, uint64_t id, uint32_t ms) override {
    {
      std::lock_guard l(mu_);
      if (!Find(w)) return 0;
      // A shorter period is raised to 10 ms. Setting a timer with an id already in use on this
      // window replaces it and starts the period again.
      ms = std::max(ms, USER_TIMER_MINIMUM);
      std::erase_if(timers_, [&](const Timer& t) { return t.hwnd == w && t.id == id; });
      timers_.push_back({w, id, ms, Clock::now() + std::chrono::milliseconds(ms), false});
    }
    // The owner may be asleep until a later deadline, or with none, and has to work out its
    // wake-up time again.
    cv_.notify_all();
    // 0 is the failure result, so a timer set with id 0 reports 1.
    return id == 0 ? 1 : id;
  }
  // No wake-up is needed: a thread sleeping until this timer's time finds nothing due and goes
  // back to waiting.
  bool KillTimer(win::Window w, uint64_t id) override {
    std::lock_guard l(mu_);
    return std::erase_if(timers_, [&](const Timer& t) { return t.hwnd == w && t.id == id; }) > 0;
  }

  int GetMessage(win::Msg& msg) override { return Pump(msg, nullptr); }

  bool TranslateMessage(const win::Msg& /*msg*/) override { return false; }

  // Looks the procedure up under the lock and calls it after releasing it. Messages for controls,
  // and for windows destroyed since they were posted, give 0.
  win::LResult DispatchMessage(const win::Msg& msg) override {
    win::WndProc proc;
    {
      std::lock_guard l(mu_);
      Wnd* p = Find(msg.hwnd);
      if (!p || p->control) return 0;
      proc = p->proc;
    }
    return proc(msg.hwnd, msg.message, msg.wParam, msg.lParam);
  }

  // Nobody types: there is no Tab or Enter for a dialog to handle.
  bool IsDialogMessage(win::Window /*dialog*/, const win::Msg& /*msg*/) override { return false; }

  // --- Notification icons -----------------------------------------------------------------

  bool Shell_NotifyIcon(uint32_t message, const win::NotifyIconData& d) override {
    if (d.cbSize < 956) return false;  // not NOTIFYICONDATAW's full form (V3: 956, V4: 976)
    std::lock_guard l(mu_);
    // An icon is known by its window and ID: it can be taken away after its window is gone.
    if (message == win::NIM_ADD && !Find(d.hWnd)) return false;
    auto key = std::make_pair(d.hWnd, d.uID);
    auto it = icons_.find(key);
    switch (message) {
      case win::NIM_ADD:
        if (it != icons_.end()) return false;
        // Starts with an empty icon and then joins NIM_MODIFY below, so both fill in fields by the
        // same flags.
        icons_[key] = {};
        it = icons_.find(key);
        it->second.info.hwnd = d.hWnd;
        it->second.info.id = d.uID;
        break;
      case win::NIM_MODIFY:
        if (it == icons_.end()) return false;
        break;
      case win::NIM_DELETE:
        if (it == icons_.end()) return false;
        icons_.erase(it);
        dirty_ = true;
        return true;
      case win::NIM_SETVERSION:
        return it != icons_.end() && d.uVersion <= 4;
      default:
        return false;
    }
    TrayIconInfo& info = it->second.info;
    // Fields whose flag is missing keep their earlier value, so a program can change the tip
    // alone.
    if (d.uFlags & win::NIF_MESSAGE) info.callback = d.uCallbackMessage;
    if (d.uFlags & win::NIF_ICON) info.icon = d.hIcon;
    if (d.uFlags & win::NIF_TIP) info.tip = win::NotifyText(d.szTip);
    if (d.uFlags & win::NIF_INFO) {
      std::string text = win::NotifyText(d.szInfo);
      // An empty text takes a balloon down; any other shows one.
      if (!text.empty())
        balloons_.push_back({d.hWnd, d.uID, win::NotifyText(d.szInfoTitle), text, d.dwInfoFlags & 0xF});
    }
    dirty_ = true;
    return true;
  }

  // --- Menus ------------------------------------------------------------------------------

  base::Result<win::Menu> CreatePopupMenu() override {
    std::lock_guard l(mu_);
    win::Menu m = next_menu_++;
    menus_[m] = {};
    return m;
  }
  // A separator gets neither id nor text, whatever was passed, so PickMenuItem cannot hit one and
  // SetMenuDefaultItem skips it.
  bool AppendMenu(win::Menu m, uint32_t flags, uint64_t id, std::string_view text) override {
    std::lock_guard l(mu_);
    auto it = menus_.find(m);
    if (it == menus_.end()) return false;
    MenuItemInfo item;
    item.id = (flags & win::MF_SEPARATOR) ? 0 : id;
    item.flags = flags;
    if (!(flags & win::MF_SEPARATOR)) item.text = std::string(text);
    it->second.items.push_back(std::move(item));
    return true;
  }
  bool SetMenuDefaultItem(win::Menu m, uint32_t id) override {
    std::lock_guard l(mu_);
    auto it = menus_.find(m);
    if (it == menus_.end()) return false;
    bool found = false;
    for (auto& item : it->second.items) {
      // Each item is set anew, which also clears the old default. The id -1 is meant to match
      // nothing, which leaves the menu without a default and still counts as success.
      item.is_default = !item.separator() && item.id == id;
      found = found || item.is_default;
    }
    return found || id == static_cast<uint32_t>(-1);
  }
  bool DestroyMenu(win::Menu m) override {
    std::lock_guard l(mu_);
    return menus_.erase(m) > 0;
  }
  int TrackPopupMenu(win::Menu m, uint32_t flags, int /*x*/, int /*y*/, win::Window owner) override {
    {
      // Copies the items into open_menu_, runs a message loop of its own until the driver picks or
      // dismisses, and then takes the menu down. With TPM_RETURNCMD the result is the chosen
      // command; otherwise WM_COMMAND is posted to the owner and the result is 1. Dismissing gives
      // 0 in both cases.
      std::lock_guard l(mu_);
      auto it = menus_.find(m);
      // One menu at a time for the whole desktop. The stop test below reads open_menu_, so a
      // second call from inside this loop must not replace it.
      if (it == menus_.end() || !Find(owner) || open_menu_) return 0;
      open_menu_ = OpenMenuState{m, owner, std::this_thread::get_id(), it->second.items, std::nullopt};
      dirty_ = true;
    }
    cv_.notify_all();
    // The menu's own loop: the thread's messages go on until an item is chosen or the menu is
    // dismissed.
    int picked = 0;
    for (;;) {
      win::Msg msg;
      // Pump calls this with the lock held. It also ends the menu when the owner window is
      // destroyed, which leaves picked empty and so counts as dismissed.
      int r = Pump(msg, [this] { return open_menu_->picked.has_value() || !windows_.contains(open_menu_->owner); });
      if (r == 2) break;
      if (r == 0) {  // WM_QUIT ends the menu and stays for the caller's loop
        // Pump cleared the quit flag when it returned WM_QUIT, so the flag is set again with the
        // same exit code.
        PostQuitMessage(static_cast<int>(msg.wParam));
        break;
      }
      if (r > 0) DispatchMessage(msg);
    }
    win::Window notify = 0;
    {
      std::lock_guard l(mu_);
      picked = open_menu_->picked.value_or(0);
      open_menu_.reset();
      dirty_ = true;
      if (!(flags & win::TPM_RETURNCMD) && picked != 0) notify = owner;
    }
    cv_.notify_all();
    if (notify) {
      PostMessage(notify, win::WM_COMMAND, static_cast<win::WParam>(picked), 0);
      return 1;
    }
    return picked;
  }
  win::Point GetCursorPos() override { return {kScreenWidth - 60, kScreenHeight - 20}; }

  // --- Save dialog ------------------------------------------------------------------------

  bool GetSaveFileName(win::SaveFileDialog& dlg) override {
    std::optional<std::string> chosen;
    {
      std::lock_guard l(mu_);
      if (!save_answers_.empty()) {
        // A queued answer without a value stands for Cancel, and so does an empty queue.
        chosen = save_answers_.front();
        save_answers_.pop_front();
      }
      // A path that does not fit the program's buffer fails the dialog (FNERR_BUFFERTOOSMALL).
      if (chosen && base::ToUTF16(*chosen).size() + 1 > dlg.max_file) chosen.reset();
      // Recorded before dlg.file is overwritten, so the driver sees the name the program proposed
      // next to the one chosen.
      saves_.push_back({dlg, chosen});
      dirty_ = true;
    }
    if (!chosen) return false;
    dlg.file = *chosen;
    return true;
  }

  // --- Clipboard --------------------------------------------------------------------------

  base::Status OpenClipboard(win::Window owner) override {
    std::lock_guard l(mu_);
    if (owner != 0 && !Find(owner)) return base::Fail(win::Errno(win::ERROR_INVALID_WINDOW_HANDLE));
    // The thread that has the clipboard open may open it again; another thread is refused until it
    // is closed. Emptying, setting and closing all need the calling thread to be the one that
    // opened it.
    if (clipboard_open_ && clipboard_thread_ != std::this_thread::get_id())
      return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    clipboard_open_ = true;
    clipboard_thread_ = std::this_thread::get_id();
    return {};
  }
  base::Status EmptyClipboard() override {
    std::lock_guard l(mu_);
    if (!OwnClipboard()) return base::Fail(win::Errno(win::ERROR_CLIPBOARD_NOT_OPEN));
    clipboard_.reset();
    return {};
  }
  base::Status SetClipboardText(std::string_view text) override {
    std::lock_guard l(mu_);
    if (!OwnClipboard()) return base::Fail(win::Errno(win::ERROR_CLIPBOARD_NOT_OPEN));
    clipboard_ = std::string(text);
    dirty_ = true;
    return {};
  }
  bool CloseClipboard() override {
    std::lock_guard l(mu_);
    if (!OwnClipboard()) return false;
    clipboard_open_ = false;
    return true;
  }

  // --- Session mutex ----------------------------------------------------------------------
  // A named mutex lives while any handle to it is open, in this process or another one on the
  // same host folder: each handle holds a shared lock on the name's file under
  // "<folder>/mutexes"; the name existed before when an exclusive lock cannot be had. A guard
  // file makes test and take one step for every process. Without a folder the names are this
  // process's own.

  base::Result<win::Handle> CreateMutex(std::string_view name, bool& already_exists) override {
    already_exists = false;
    std::lock_guard l(mu_);
    win::Handle h = next_mutex_++;
    if (host_.folder().empty()) {
      std::string key(name);
      // The count before the increment tells whether the name was there: the first handle sees 0,
      // the second sees 1. CloseMutex counts back down and drops the name at 0.
      already_exists = local_mutexes_[key]++ > 0;
      local_mutex_names_[h] = key;
      // A descriptor of -1 marks a handle of the folderless kind, which CloseMutex tells apart by
      // it.
      mutexes_[h] = -1;
      return h;
    }
    std::string dir = host_.folder() + "/mutexes";
    ::mkdir(dir.c_str(), 0755);
    std::string file;
    // Makes a plain file name: a backslash or slash would be trouble in a path, so "Local\App"
    // becomes "Local_App".
    for (char c : name) file += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '_';
    // The guard is locked from before the test until the shared lock is taken. Without it, two
    // processes could each hold the exclusive lock for a moment and take the other for an existing
    // owner.
    int guard = ::open((dir + "/.guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (guard < 0) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    ::flock(guard, LOCK_EX);
    // An flock lasts while any copy of its descriptor is open; O_CLOEXEC keeps a started program
    // from inheriting one and holding the name. Each open has a lock of its own, so a second
    // handle in this same process also finds the name taken.
    int fd = ::open((dir + "/" + file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      ::close(guard);
      return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    }
    // The exclusive lock fails at once if anyone holds the shared one. Either way the lock ends up
    // shared, so later callers find the name in use and further handles can join.
    already_exists = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::flock(fd, LOCK_SH);
    ::close(guard);
    mutexes_[h] = fd;
    return h;
  }
  bool CloseMutex(win::Handle h) override {
    std::lock_guard l(mu_);
    auto it = mutexes_.find(h);
    if (it == mutexes_.end()) return false;
    if (it->second >= 0) {
      ::close(it->second);
    } else {
      std::string key = local_mutex_names_[h];
      local_mutex_names_.erase(h);
      if (--local_mutexes_[key] == 0) local_mutexes_.erase(key);
    }
    mutexes_.erase(it);
    return true;
  }

  // --- The driver -------------------------------------------------------------------------

  std::vector<WindowInfo> Windows() override {
    std::lock_guard l(mu_);
    std::vector<WindowInfo> out;
    for (win::Window h : order_) out.push_back(InfoOf(windows_[h]));
    return out;
  }
  std::optional<WindowInfo> Info(win::Window w) override {
    std::lock_guard l(mu_);
    Wnd* p = Find(w);
    if (!p) return std::nullopt;
    return InfoOf(*p);
  }
  win::Window Find(std::string_view cls, std::string_view text, int id, win::Window parent) override {
    // An empty class or text, a negative id and a parent of 0 each match everything. Of several
    // matches the one created first is returned.
    std::lock_guard l(mu_);
    for (win::Window h : order_) {
      const Wnd& w = windows_[h];
      if (!cls.empty() && !base::EqualFoldASCII(cls, w.cls)) continue;
      if (!text.empty() && text != w.text) continue;
      if (id >= 0 && id != w.id) continue;
      if (parent != 0 && parent != w.parent) continue;
      return h;
    }
    return 0;
  }

  // Replaces the whole text, then tells the parent with EN_CHANGE on the parent's own thread. The
  // result says that the edit could be reached and was changed; it does not wait for proof that
  // the parent handled it beyond what Act waits for.
  bool Type(win::Window edit, std::string_view text) override {
    win::Window parent;
    int id;
    {
      std::lock_guard l(mu_);
      Wnd* p = Find(edit);
      if (!p || !Usable(*p) || !base::EqualFoldASCII(p->cls, win::kEditClass)) return false;
      p->text = std::string(text);
      dirty_ = true;
      parent = p->parent;
      id = p->id;
    }
    if (parent) Act(parent, [=, this] { SendMessage(parent, win::WM_COMMAND, win::MakeWParam(id, win::EN_CHANGE), static_cast<win::LParam>(edit)); });
    return true;
  }
  // A button keeps no state of its own here, so a click is just the BN_CLICKED command to its
  // parent. A hidden or disabled button, or one inside such a window, cannot be clicked.
  bool Click(win::Window button) override {
    win::Window parent;
    int id;
    {
      std::lock_guard l(mu_);
      Wnd* p = Find(button);
      if (!p || !Usable(*p) || !base::EqualFoldASCII(p->cls, win::kButtonClass)) return false;
      parent = p->parent;
      id = p->id;
    }
    if (parent) Act(parent, [=, this] { SendMessage(parent, win::WM_COMMAND, win::MakeWParam(id, win::BN_CLICKED), static_cast<win::LParam>(button)); });
    return true;
  }
  bool Select(win::Window list, int index) override {
    win::Window parent;
    int id;
    bool notify;
    {
      std::lock_guard l(mu_);
      Wnd* p = Find(list);
      if (!p || !Usable(*p) || !base::EqualFoldASCII(p->cls, win::kListBoxClass)) return false;
      // Unlike LB_SETCURSEL, this takes no -1: a user's click lands on an item.
      if (index < 0 || index >= static_cast<int>(p->items.size())) return false;
      p->selected = index;
      dirty_ = true;
      parent = p->parent;
      id = p->id;
      // Without LBS_NOTIFY the selection still changes, but the parent is not told.
      notify = (p->style & win::LBS_NOTIFY) != 0;
    }
    if (parent && notify)
      Act(parent, [=, this] { SendMessage(parent, win::WM_COMMAND, win::MakeWParam(id, win::LBN_SELCHANGE), static_cast<win::LParam>(list)); });
    return true;
  }
  bool Close(win::Window top) override {
    if (!IsWindow(top)) return false;
    // Starts where the close button does, with SC_CLOSE, so the window's procedure sees both
    // WM_SYSCOMMAND and WM_CLOSE and may keep the window open.
    Act(top, [=, this] { SendMessage(top, win::WM_SYSCOMMAND, win::SC_CLOSE, 0); });
    return true;
  }

  void AnswerMessageBoxes(std::vector<int> answers) override {
    std::lock_guard l(mu_);
    box_answers_.insert(box_answers_.end(), answers.begin(), answers.end());
  }
  std::vector<MessageBoxShown> MessageBoxes() override {
    std::lock_guard l(mu_);
    return boxes_;
  }
  void ChooseSaveFiles(std::vector<std::optional<std::string>> answers) override {
    std::lock_guard l(mu_);
    save_answers_.insert(save_answers_.end(), answers.begin(), answers.end());
  }
  std::vector<SaveDialogShown> SaveDialogs() override {
    std::lock_guard l(mu_);
    return saves_;
  }
  std::vector<TrayIconInfo> TrayIcons() override {
    std::lock_guard l(mu_);
    std::vector<TrayIconInfo> out;
    for (auto& [k, v] : icons_) out.push_back(v.info);
    return out;
  }
  std::vector<BalloonShown> Balloons() override {
    std::lock_guard l(mu_);
    return balloons_;
  }
  // Takes the button-up message and sends the matching button-down first, as a real click gives
  // both. The icon is copied into the action, so it still works if the program removes the icon in
  // between.
  bool ClickTrayIcon(win::Window owner, uint32_t mouse) override {
    std::optional<TrayIconInfo> icon = IconOf(owner);
    if (!icon || icon->callback == 0) return false;
    uint32_t down = mouse == win::WM_RBUTTONUP ? win::WM_RBUTTONDOWN : win::WM_LBUTTONDOWN;
    Act(owner, [this, i = *icon, down, mouse] {
      SendMessage(i.hwnd, i.callback, i.id, down);
      SendMessage(i.hwnd, i.callback, i.id, mouse);
    });
    return true;
  }
  bool ClickBalloon(win::Window owner) override {
    std::optional<TrayIconInfo> icon = IconOf(owner);
    if (!icon || icon->callback == 0) return false;
    {
      std::lock_guard l(mu_);
      // Any balloon this window has shown is enough, because the list is a record of all of them
      // and does not shrink.
      if (std::none_of(balloons_.begin(), balloons_.end(), [&](const BalloonShown& b) { return b.hwnd == owner; }))
        return false;
    }
    Act(owner, [this, i = *icon] { SendMessage(i.hwnd, i.callback, i.id, win::NIN_BALLOONUSERCLICK); });
    return true;
  }
  std::optional<std::vector<MenuItemInfo>> OpenMenu() override {
    std::lock_guard l(mu_);
    // Once an answer is set the menu counts as closed for the driver, although its thread may not
    // have taken it down yet. PickMenuItem and DismissMenu test the same, so the first answer
    // stands.
    if (!open_menu_ || open_menu_->picked) return std::nullopt;
    return open_menu_->items;
  }
  bool PickMenuItem(std::string_view text) override {
    {
      std::lock_guard l(mu_);
      if (!open_menu_ || open_menu_->picked) return false;
      // The text has to match in full, and the first match decides: if that item is disabled the
      // pick fails.
      auto it = std::find_if(open_menu_->items.begin(), open_menu_->items.end(),
                             [&](const MenuItemInfo& i) { return !i.separator() && i.text == text; });
      if (it == open_menu_->items.end() || !it->enabled()) return false;
      open_menu_->picked = static_cast<int>(it->id);
    }
    cv_.notify_all();
    return true;
  }
  bool DismissMenu() override {
    {
      std::lock_guard l(mu_);
      if (!open_menu_ || open_menu_->picked) return false;
      open_menu_->picked = 0;
    }
    cv_.notify_all();
    return true;
  }
  std::string ClipboardText() override {
    std::lock_guard l(mu_);
    return clipboard_.value_or("");
  }
  std::vector<uint32_t> Beeps() override {
    std::lock_guard l(mu_);
    return beeps_;
  }
  // Affects windows created from now on and frames computed by AdjustWindowRectEx; existing
  // windows keep their own value.
  void SetDpi(uint32_t dpi) override {
    std::lock_guard l(mu_);
    dpi_ = dpi;
  }

  base::Json Snapshot() override {
    std::lock_guard l(mu_);
    return SnapshotLocked();
  }
  base::Status WriteSnapshot() override {
    base::Json j;
    {
      std::lock_guard l(mu_);
      // Cleared under the same lock as the snapshot is taken, so a change made during the writing
      // marks the state again and is not lost.
      dirty_ = false;
      j = SnapshotLocked();
    }
    return WriteJson(j);
  }

 private:
  // Needs mu_ held, and the pointer is good while it stays held. Adding other windows does not
  // move this one, but DestroyWindow on another thread could remove it.
  Wnd* Find(win::Window w) {
    auto it = windows_.find(w);
    return it == windows_.end() ? nullptr : &it->second;
  }
  bool OwnClipboard() const { return clipboard_open_ && clipboard_thread_ == std::this_thread::get_id(); }
  // Visible and enabled, and so are its parents: a user can reach it.
  bool Usable(const Wnd& w) {
    for (const Wnd* p = &w; p; p = p->parent ? Find(p->parent) : nullptr)
      if (!(p->style & win::WS_VISIBLE) || (p->style & win::WS_DISABLED)) return false;
    return true;
  }
  // The size inside the frame, at (0, 0) and not below zero. A fixed captioned window of 640 by
  // 480 with an unscaled frame leaves 634 by 451: 3 off each side, 26 off the top and 3 off the
  // bottom.
  win::Rect ClientOf(const Wnd& w) const {
    win::Rect f = Frame(w.style & ~win::WS_CHILD, w.ex_style, false, w.dpi);
    return {0, 0, std::max(0, w.rect.width() - f.left - f.right), std::max(0, w.rect.height() - f.top - f.bottom)};
  }
  // Takes mu_ itself, so the caller must not hold it. With several icons on one window, the one
  // with the lowest id is used.
  std::optional<TrayIconInfo> IconOf(win::Window owner) {
    std::lock_guard l(mu_);
    for (auto& [k, v] : icons_)
      if (k.first == owner) return v.info;
    return std::nullopt;
  }

  // Runs `fn` on the thread of window `w`, as the input a user gives it, and waits until it has
  // run, a popup menu has opened, or kActionWait has passed.
  void Act(win::Window w, std::function<void()> fn) {
    // Shared with the queued task, since the wait can run out before the task does. Call Act from
    // a thread other than the window's own: that thread could not reach Pump while it waits here,
    // and the whole kActionWait would pass.
    auto done = std::make_shared<bool>(false);
    {
      std::lock_guard l(mu_);
      Wnd* p = Find(w);
      if (!p) return;
      // Goes into the posted queue, so an action keeps its place behind messages posted earlier,
      // as real input would.
      queues_[p->owner].posted.push_back({{w, win::WM_NULL, 0, 0, 0, {}}, [this, fn = std::move(fn), done] {
                                            fn();
                                            std::lock_guard l2(mu_);
                                            *done = true;
                                          }});
    }
    cv_.notify_all();
    std::unique_lock l(mu_);
    // The open menu counts as an end because the action itself is still inside TrackPopupMenu, and
    // it is the caller's next step, picking an item, that lets it return.
    cv_.wait_for(l, kActionWait, [&] { return *done || (open_menu_ && !open_menu_->picked); });
  }

  // One turn of a thread's message loop: sent messages and driver actions run here; the next
  // posted message, the quit message or a due timer is returned (1, 0). With `stop` (checked
  // under the lock) it returns 2 as soon as stop() holds.
  int Pump(win::Msg& msg, const std::function<bool()>& stop) {
    std::thread::id me = std::this_thread::get_id();
    std::unique_lock l(mu_);
    for (;;) {
      if (stop && stop()) return 2;
      ThreadQueue& q = queues_[me];
      // Sent messages come first. A driver action is taken when it reaches the front of the posted
      // queue, so it does not overtake the messages ahead of it.
      if (!q.sent.empty() || (!q.posted.empty() && q.posted.front().task)) {
        Entry e = !q.sent.empty() ? std::move(q.sent.front()) : std::move(q.posted.front());
        // The entry was moved from but not yet removed, so this test still tells which queue it
        // came from.
        if (!q.sent.empty()) {
          q.sent.pop_front();
        } else {
          q.posted.pop_front();
        }
        // The task calls window procedures, which use the desktop and would block on mu_.
        l.unlock();
        e.task();
        l.lock();
        // The task may have finished a SendMessage or an Act, whose waiting threads now look at
        // their flags.
        cv_.notify_all();
        continue;
      }
      if (!q.posted.empty()) {
        msg = q.posted.front().msg;
        q.posted.pop_front();
        return msg.message == win::WM_QUIT ? 0 : 1;
      }
      // Reported once, then cleared, so a later loop on this thread runs normally again.
      if (q.quit) {
        q.quit = false;
        msg = {0, win::WM_QUIT, static_cast<win::WParam>(q.quit_code), 0, 0, {}};
        return 0;
      }
      // Timers come when nothing else is waiting, at most one WM_TIMER per timer at a time.
      auto now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      for (Timer& t : timers_) {
        Wnd* p = Find(t.hwnd);
        if (!p || p->owner != me) continue;
        if (t.next <= now) {
          // The next time is counted from now, not from the missed time, so a thread that was busy
          // gets one WM_TIMER and not a burst. A 10 ms timer served 55 ms late fires once and is
          // next due 10 ms from now.
          t.next = now + std::chrono::milliseconds(t.ms);
          msg = {t.hwnd, win::WM_TIMER, t.id, 0, 0, {}};
          return 1;
        }
        // Keeps the earliest time of this thread's timers, which limits the sleep below.
        next = std::min(next, t.next);
      }
      // Reached when nothing is waiting and no timer is due, so a run of changes costs one write.
      // The lock is released for the writing, and messages may come in meanwhile, hence another
      // turn of the loop before sleeping.
      if (dirty_ && !host_.folder().empty()) {
        dirty_ = false;
        base::Json j = SnapshotLocked();
        l.unlock();
        (void)WriteJson(j);
        l.lock();
        continue;
      }
      // The maximum stands for having no timer; the thread then sleeps until it is notified.
      // Waking for no reason does no harm, as each turn checks everything again.
      if (next == Clock::time_point::max()) {
        cv_.wait(l);
      } else {
        cv_.wait_until(l, next);
      }
    }
  }

  // The messages of the standard controls, under mu_. `text` is the lParam of the text
  // messages (SendMessageText).
  win::LResult ControlMessage(Wnd& w, uint32_t msg, win::WParam wp, win::LParam lp, const std::string* text) {
    dirty_ = true;
    switch (msg) {
      case win::WM_GETTEXTLENGTH:
        // Counted in UTF-16 units, not in the bytes of the stored string, so a character outside
        // the basic plane counts as two.
        return static_cast<win::LResult>(base::ToUTF16(w.text).size());
      case win::WM_SETFONT:
        w.font = wp;
        return 0;
      case win::WM_GETFONT:
        return static_cast<win::LResult>(w.font);
      default:
        break;
    }
    if (base::EqualFoldASCII(w.cls, win::kEditClass)) {
      if (msg == win::EM_SETCUEBANNER && text) {
        w.cue = *text;
        return 1;
      }
      if (msg == win::EM_SETLIMITTEXT || msg == win::EM_SETSEL) return 0;
    } else if (base::EqualFoldASCII(w.cls, win::kListBoxClass)) {
      int n = static_cast<int>(w.items.size());
      switch (msg) {
        case win::LB_ADDSTRING:
          if (!text) return win::LB_ERR;
          w.items.push_back(*text);
          // n was taken before the item was added, so it is the new item's index: the fourth
          // string returns 3.
          return n;
        case win::LB_DELETESTRING:
          // wp is unsigned, so a negative index arrives as a huge number and fails this test as
          // well.
          if (wp >= static_cast<win::WParam>(n)) return win::LB_ERR;
          w.items.erase(w.items.begin() + static_cast<long>(wp));
          // Keeps the same item selected after the shift: with item 4 selected, deleting item 2
          // makes it 3, and deleting item 4 itself leaves no selection.
          if (w.selected == static_cast<int>(wp)) w.selected = -1;
          else if (w.selected > static_cast<int>(wp)) --w.selected;
          return n - 1;
        case win::LB_RESETCONTENT:
          w.items.clear();
          w.selected = -1;
          return 0;
        case win::LB_SETCURSEL: {
          // The index travels in an unsigned wParam, so it is turned back into a signed number to
          // recognise -1.
          int i = static_cast<int>(static_cast<int64_t>(wp));
          if (i < 0 || i >= n) {
            w.selected = -1;
            return i == -1 ? 0 : win::LB_ERR;  // -1 clears the selection (and answers LB_ERR on Windows)
          }
          w.selected = i;
          return i;
        }
        case win::LB_GETCURSEL:
          return w.selected;
        case win::LB_GETCOUNT:
          return n;
        default:
          break;
      }
    } else if (base::EqualFoldASCII(w.cls, win::kProgressClass)) {
      int old = w.pos;
      switch (msg) {
        case win::PBM_SETRANGE: {
          // The old range is returned as the message packs it, low end in the low word and high
          // end in the high word: 0 to 100 gives 0x640000.
          int prev = (w.lo & 0xFFFF) | (w.hi << 16);
          w.lo = static_cast<int>(win::LoWord(static_cast<uint64_t>(lp)));
          w.hi = static_cast<int>(win::HiWord(static_cast<uint64_t>(lp)));
          // Moves the position into the new range: 80 becomes 50 when the range shrinks to 0 to
          // 50. The inner max is for a range given the wrong way round, as std::clamp needs its
          // lower bound not to exceed the upper one.
          w.pos = std::clamp(w.pos, w.lo, std::max(w.lo, w.hi));
          return prev;
        }
        case win::PBM_SETRANGE32: {
          int prev = (w.lo & 0xFFFF) | (w.hi << 16);
          w.lo = static_cast<int>(static_cast<int64_t>(wp));
          w.hi = static_cast<int>(lp);
          w.pos = std::clamp(w.pos, w.lo, std::max(w.lo, w.hi));
          return prev;
        }
        case win::PBM_GETRANGE:
          // A nonzero wParam asks for the low end, zero for the high end.
          return wp ? w.lo : w.hi;
        case win::PBM_SETPOS:
          w.pos = std::clamp(static_cast<int>(static_cast<int64_t>(wp)), w.lo, std::max(w.lo, w.hi));
          return old;
        case win::PBM_DELTAPOS:
          // Stops at the ends of the range: 95 plus 10 in a range up to 100 gives 100. The answer
          // is the position before the step.
          w.pos = std::clamp(w.pos + static_cast<int>(static_cast<int64_t>(wp)), w.lo, std::max(w.lo, w.hi));
          return old;
        case win::PBM_GETPOS:
          return w.pos;
        case win::PBM_SETMARQUEE:
          // The marquee needs its style bit; without it the message changes nothing and answers 0.
          if (!(w.style & win::PBS_MARQUEE)) return 0;
          w.marquee = wp != 0;
          return 1;
        default:
          break;
      }
    }
    return 0;
  }

  WindowInfo InfoOf(const Wnd& w) {
    WindowInfo i;
    i.hwnd = w.hwnd;
    i.parent = w.parent;
    i.cls = w.cls;
    i.text = w.text;
    i.style = w.style;
    i.ex_style = w.ex_style;
    i.id = w.id;
    i.rect = w.rect;
    i.client = ClientOf(w);
    i.enabled = !(w.style & win::WS_DISABLED);
    // The window's own flag; a shown control in a hidden window still counts as visible here,
    // unlike in IsWindowVisible.
    i.visible = (w.style & win::WS_VISIBLE) != 0;
    i.cue = w.cue;
    // The font reads as face, height and weight, separated by spaces. It stays empty when none was
    // set or it has been deleted since.
    if (auto f = fonts_.find(w.font); f != fonts_.end())
      i.font = f->second.face + " " + std::to_string(f->second.height) + " " + std::to_string(f->second.weight);
    i.range_lo = w.lo;
    i.range_hi = w.hi;
    i.pos = w.pos;
    i.marquee = w.marquee;
    i.items = w.items;
    i.selected = w.selected;
    return i;
  }

  // Needs mu_ held by the caller and therefore calls nothing that locks. Windows come in the order
  // of their creation; ranges are given for progress bars and items for list boxes alone.
  base::Json SnapshotLocked() {
    base::Json windows = base::Json::array();
    for (win::Window h : order_) {
      WindowInfo i = InfoOf(windows_[h]);
      base::Json j = {{"hwnd", i.hwnd},
                      {"parent", i.parent},
                      {"class", i.cls},
                      {"text", i.text},
                      {"style", i.style},
                      {"exStyle", i.ex_style},
                      {"id", i.id},
                      {"rect", {i.rect.left, i.rect.top, i.rect.right, i.rect.bottom}},
                      {"client", {i.client.width(), i.client.height()}},
                      {"enabled", i.enabled},
                      {"visible", i.visible}};
      if (!i.cue.empty()) j["cue"] = i.cue;
      if (!i.font.empty()) j["font"] = i.font;
      if (base::EqualFoldASCII(i.cls, win::kProgressClass)) {
        j["range"] = {i.range_lo, i.range_hi};
        j["pos"] = i.pos;
        j["marquee"] = i.marquee;
      }
      if (base::EqualFoldASCII(i.cls, win::kListBoxClass)) {
        j["items"] = i.items;
        j["selected"] = i.selected;
      }
      windows.push_back(std::move(j));
    }
    base::Json icons = base::Json::array();
    for (auto& [k, v] : icons_)
      icons.push_back({{"hwnd", v.info.hwnd}, {"id", v.info.id}, {"callback", v.info.callback}, {"tip", v.info.tip}});
    base::Json balloons = base::Json::array();
    for (auto& b : balloons_)
      balloons.push_back({{"hwnd", b.hwnd}, {"title", b.title}, {"text", b.text}, {"infoFlags", b.info_flags}});
    // Null means that no menu is open, which differs from an open menu without items, an empty
    // array.
    base::Json menu = nullptr;
    if (open_menu_) {
      menu = base::Json::array();
      for (auto& item : open_menu_->items) {
        if (item.separator()) {
          menu.push_back({{"separator", true}});
          continue;
        }
        menu.push_back({{"id", item.id}, {"text", item.text}, {"enabled", item.enabled()}, {"default", item.is_default}});
      }
    }
    base::Json boxes = base::Json::array();
    for (auto& b : boxes_)
      boxes.push_back({{"text", b.text}, {"title", b.title}, {"flags", b.flags}, {"answer", b.answer}});
    base::Json saves = base::Json::array();
    for (auto& s : saves_) {
      base::Json j = {{"title", s.dialog.title}, {"file", s.dialog.file}, {"flags", s.dialog.flags}};
      j["chosen"] = s.chosen ? base::Json(*s.chosen) : base::Json(nullptr);
      saves.push_back(std::move(j));
    }
    return {{"dpi", dpi_},         {"windows", windows},       {"trayIcons", icons},
            {"balloons", balloons}, {"menu", menu},             {"messageBoxes", boxes},
            {"saveDialogs", saves}, {"clipboard", clipboard_.value_or("")}};
  }

  base::Status WriteJson(const base::Json& j) {
    // Without a host folder there is nowhere to write, which counts as success. Called with the
    // lock released, as file access may take a while.
    if (host_.folder().empty()) return {};
    if (!ReplaceHostFile(host_.folder() + "/desktop.json", base::DumpJSONIndented(j) + "\n"))
      return base::Fail(base::Errorf("writing {}/desktop.json: cannot replace it", host_.folder()));
    return {};
  }

  Host& host_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, win::WindowClass> classes_;
  // Holds the same handles as order_; loops over order_ index into this map without checking, so
  // both have to change together under one lock.
  std::map<win::Window, Wnd> windows_;
  std::vector<win::Window> order_;
  win::Window next_window_ = 0x10010;
  // Entries appear when a thread first posts, is sent something or pumps messages, so no thread
  // has to register.
  std::map<std::thread::id, ThreadQueue> queues_;
  std::vector<Timer> timers_;
  std::map<std::string, uint32_t> registered_;
  std::map<std::pair<win::Window, uint32_t>, TrayIcon> icons_;
  std::vector<BalloonShown> balloons_;
  std::map<win::Menu, MenuData> menus_;
  win::Menu next_menu_ = 0x20010;
  std::optional<OpenMenuState> open_menu_;
  std::map<win::Font, FontData> fonts_;
  win::Font next_font_ = 0x30010;
  // Answers are used from the front, one per box; they may be queued before the box appears.
  std::deque<int> box_answers_;
  std::vector<MessageBoxShown> boxes_;
  std::deque<std::optional<std::string>> save_answers_;
  std::vector<SaveDialogShown> saves_;
  std::optional<std::string> clipboard_;
  bool clipboard_open_ = false;
  std::thread::id clipboard_thread_;
  std::vector<uint32_t> beeps_;
  uint32_t dpi_ = 96;
  win::Window foreground_ = 0;
  // Something shown in the snapshot may have changed since the last one was written; cleared when
  // a new one is taken for writing.
  bool dirty_ = false;
  // The descriptor that holds each handle's shared lock, or -1 when the name is counted in
  // local_mutexes_.
  std::map<win::Handle, int> mutexes_;
  std::map<win::Handle, std::string> local_mutex_names_;
  std::map<std::string, int> local_mutexes_;
  win::Handle next_mutex_ = 0x40010;
};

}  // namespace

std::unique_ptr<win::Desktop> NewDesktop(Host& host) { return std::make_unique<StandinDesktop>(host); }

// The host's desktop has to be one that NewDesktop made, or another class that is also a
// DesktopDriver; otherwise the cast throws std::bad_cast.
DesktopDriver& Driver(Host& host) { return dynamic_cast<DesktopDriver&>(host.desktop()); }

}  // namespace standin
