// win::Desktop of the stand-in. A message box has nobody to answer it: its title and text go to
// standard error, it answers its default button, and it is recorded as one JSON line in
// "desktop.log" of the host folder so that tests can see what was shown.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/standin/desktop_driver.h"
#include "platform/standin/parts.h"

namespace standin {

namespace {

// The button a message box of these flags answers when Enter is pressed.
int DefaultButton(uint32_t flags) {
  static constexpr int kButtons[][3] = {
      {win::IDOK, 0, 0},           // MB_OK
      {win::IDOK, win::IDCANCEL, 0},  // MB_OKCANCEL
      {3, 4, 5},                   // MB_ABORTRETRYIGNORE
      {win::IDYES, win::IDNO, win::IDCANCEL},  // MB_YESNOCANCEL
      {win::IDYES, win::IDNO, 0},  // MB_YESNO
      {4, win::IDCANCEL, 0},       // MB_RETRYCANCEL
      {win::IDCANCEL, 10, 11},     // MB_CANCELTRYCONTINUE
  };
  uint32_t type = flags & 0xF;
  uint32_t def = (flags >> 8) & 0xF;
  if (type >= std::size(kButtons)) return win::IDOK;
  int b = def < 3 ? kButtons[type][def] : 0;
  return b != 0 ? b : kButtons[type][0];
}

class StandinDesktop : public win::Desktop, public DesktopDriver {
 public:
  explicit StandinDesktop(Host& host) : host_(host) {}

  int MessageBox(win::Window owner, std::string_view text, std::string_view title, uint32_t flags) override {
    int answer = DefaultButton(flags);
    std::string shown = std::string(title) + ": " + std::string(text) + "\n";
    (void)!::write(2, shown.data(), shown.size());
    if (!host_.folder().empty()) {
      base::Json rec = {{"messageBox", std::string(text)}, {"title", std::string(title)},
                        {"flags", flags},                  {"owner", owner},
                        {"answer", answer}};
      std::string line = base::DumpJSON(rec) + "\n";
      int fd = ::open((host_.folder() + "/desktop.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
      }
    }
    return answer;
  }

  bool MessageBeep(uint32_t type) override { return 0; }
  bool InitCommonControls(uint32_t classes) override { return 0; }
  base::Result<win::Icon> LoadIcon(uint32_t resource_id) override { return base::Fail(win::Errno(win::ERROR_CALL_NOT_IMPLEMENTED)); }
  base::Result<win::Icon> LoadSystemIcon(uint32_t id) override { return base::Fail(win::Errno(win::ERROR_CALL_NOT_IMPLEMENTED)); }
  base::Status RegisterClass(const win::WindowClass& cls) override { return base::Fail(win::Errno(win::ERROR_CALL_NOT_IMPLEMENTED)); }
  base::Result<win::Window> CreateWindowEx(uint32_t ex_style, std::string_view cls, std::string_view text, uint32_t style, int x, int y, int width, int height, win::Window parent, int id) override { return base::Fail(win::Errno(win::ERROR_CALL_NOT_IMPLEMENTED)); }
  bool DestroyWindow(win::Window w) override { return 0; }
  bool IsWindow(win::Window w) override { return 0; }
  win::LResult DefWindowProc(win::Window w, uint32_t msg, win::WParam wp, win::LParam lp) override { return 0; }
  win::Window GetDlgItem(win::Window parent, int id) override { return 0; }
  bool SetWindowText(win::Window w, std::string_view text) override { return 0; }
  std::string GetWindowText(win::Window w) override { return {}; }
  bool EnableWindow(win::Window w, bool enable) override { return 0; }
  bool IsWindowEnabled(win::Window w) override { return 0; }
  bool ShowWindow(win::Window w, int show) override { return 0; }
  bool IsWindowVisible(win::Window w) override { return 0; }
  bool UpdateWindow(win::Window w) override { return 0; }
  bool MoveWindow(win::Window w, int x, int y, int width, int height, bool repaint) override { return 0; }
  base::Result<win::Rect> GetWindowRect(win::Window w) override { return base::Fail(win::Errno(win::ERROR_CALL_NOT_IMPLEMENTED)); }
  base::Result<win::Rect> GetClientRect(win::Window w) override { return base::Fail(win::Errno(win::ERROR_CALL_NOT_IMPLEMENTED)); }
  base::Result<win::Rect> AdjustWindowRectEx(win::Rect client, uint32_t style, bool menu, uint32_t ex_style) override { return base::Fail(win::Errno(win::ERROR_CALL_NOT_IMPLEMENTED)); }
  int GetSystemMetrics(int index) override { return 0; }
  uint32_t GetDpiForSystem() override { return 0; }
  uint32_t GetDpiForWindow(win::Window w) override { return 0; }
  bool SetForegroundWindow(win::Window w) override { return 0; }
  base::Result<win::Font> CreateFont(int height, int weight, std::string_view face, uint32_t charset, uint32_t quality) override { return base::Fail(win::Errno(win::ERROR_CALL_NOT_IMPLEMENTED)); }
  bool DeleteFont(win::Font f) override { return 0; }
  win::LResult SendMessage(win::Window w, uint32_t msg, win::WParam wp, win::LParam lp) override { return 0; }
  win::LResult SendMessageText(win::Window w, uint32_t msg, win::WParam wp, std::string_view text) override { return 0; }
  bool PostMessage(win::Window w, uint32_t msg, win::WParam wp, win::LParam lp) override { return 0; }
  void PostQuitMessage(int exit_code) override {}
  uint32_t RegisterWindowMessage(std::string_view name) override { return 0; }
  uint64_t SetTimer(win::Window w, uint64_t id, uint32_t ms) override { return 0; }
  bool KillTimer(win::Window w, uint64_t id) override { return 0; }
  int GetMessage(win::Msg& msg) override { return 0; }
  bool TranslateMessage(const win::Msg& msg) override { return 0; }
  win::LResult DispatchMessage(const win::Msg& msg) override { return 0; }
  bool IsDialogMessage(win::Window dialog, const win::Msg& msg) override { return 0; }
  bool Shell_NotifyIcon(uint32_t message, const win::NotifyIconData& data) override { return 0; }
  base::Result<win::Menu> CreatePopupMenu() override { return base::Fail(win::Errno(win::ERROR_CALL_NOT_IMPLEMENTED)); }
  bool AppendMenu(win::Menu m, uint32_t flags, uint64_t id, std::string_view text) override { return 0; }
  bool SetMenuDefaultItem(win::Menu m, uint32_t id) override { return 0; }
  bool DestroyMenu(win::Menu m) override { return 0; }
  int TrackPopupMenu(win::Menu m, uint32_t flags, int x, int y, win::Window owner) override { return 0; }
  win::Point GetCursorPos() override { return {}; }
  bool GetSaveFileName(win::SaveFileDialog& dlg) override { return 0; }
  base::Status OpenClipboard(win::Window owner) override { return base::Fail(win::Errno(win::ERROR_CALL_NOT_IMPLEMENTED)); }
  base::Status EmptyClipboard() override { return base::Fail(win::Errno(win::ERROR_CALL_NOT_IMPLEMENTED)); }
  base::Status SetClipboardText(std::string_view text) override { return base::Fail(win::Errno(win::ERROR_CALL_NOT_IMPLEMENTED)); }
  bool CloseClipboard() override { return 0; }
  base::Result<win::Handle> CreateMutex(std::string_view name, bool& already_exists) override { return base::Fail(win::Errno(win::ERROR_CALL_NOT_IMPLEMENTED)); }
  bool CloseMutex(win::Handle h) override { return 0; }

  std::vector<WindowInfo> Windows() override { return {}; }
  std::optional<WindowInfo> Info(win::Window w) override { return {}; }
  win::Window Find(std::string_view cls, std::string_view text, int id, win::Window parent) override { return 0; }
  bool Type(win::Window edit, std::string_view text) override { return 0; }
  bool Click(win::Window button) override { return 0; }
  bool Select(win::Window list, int index) override { return 0; }
  bool Close(win::Window top) override { return 0; }
  void AnswerMessageBoxes(std::vector<int> answers) override {}
  std::vector<MessageBoxShown> MessageBoxes() override { return {}; }
  void ChooseSaveFiles(std::vector<std::optional<std::string>> answers) override {}
  std::vector<SaveDialogShown> SaveDialogs() override { return {}; }
  std::vector<TrayIconInfo> TrayIcons() override { return {}; }
  std::vector<BalloonShown> Balloons() override { return {}; }
  bool ClickTrayIcon(win::Window owner, uint32_t mouse) override { return 0; }
  bool ClickBalloon(win::Window owner) override { return 0; }
  std::optional<std::vector<MenuItemInfo>> OpenMenu() override { return {}; }
  bool PickMenuItem(std::string_view text) override { return 0; }
  bool DismissMenu() override { return 0; }
  std::string ClipboardText() override { return {}; }
  std::vector<uint32_t> Beeps() override { return {}; }
  void SetDpi(uint32_t dpi) override {}
  base::Json Snapshot() override { return {}; }
  base::Status WriteSnapshot() override { return {}; }

 private:
  Host& host_;
};

}  // namespace

std::unique_ptr<win::Desktop> NewDesktop(Host& host) { return std::make_unique<StandinDesktop>(host); }

DesktopDriver& Driver(Host& host) { return dynamic_cast<DesktopDriver&>(host.desktop()); }

}  // namespace standin
