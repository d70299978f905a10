/*
 * Shows the background service's state as a taskbar icon with a tip, balloons and a menu. A timer
 * has refresh() ask the service in a background task, which stores the answer under a lock and
 * posts a message; the window thread then compares it with what it last saw and updates the icon.
 * Clicks and menu commands start from that same stored status, and slow requests run in tasks too.
 * Icon data and the remembered state belong to the window thread, so tasks reach them by posting
 * messages. Tasks are joined before the tray object goes.
 */
#include "internal/desktop/tray.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/task.h"
#include "base/text.h"
#include "buildconfig.h"
#include "internal/app/folders.h"
#include "internal/desktop/tray_rules.h"
#include "internal/imaging/dest.h"
#include "platform/win/registry.h"

namespace desktop {

namespace {

constexpr char kWelcomeKey[] = "Software\\Quillmoor";
// Holds the DeviceID last welcomed, kept per user under HKEY_CURRENT_USER.
constexpr char kWelcomeValue[] = "WelcomedDevice";
constexpr char kBoxTitle[] = "Quillmoor";

class trayApp;

// The class "QuillmoorTray" is registered once per process and desktop; its procedure finds the
// tray of each window here (the one being created gets its WM_CREATE through `creating`).
std::mutex g_trays_mu;
// Hold g_trays_mu around every use. The map is never freed, so a message arriving late in process
// exit still finds it alive.
std::map<std::pair<win::Desktop*, win::Window>, trayApp*>& Trays() {
  static auto* m = new std::map<std::pair<win::Desktop*, win::Window>, trayApp*>;
  return *m;
}
// Set only around CreateWindowEx, whose first messages arrive before the new handle is known and
// in the map. Being per thread, it can't pass one thread's messages to a tray being created on
// another.
thread_local trayApp* creating = nullptr;

win::LResult trayProc(win::Desktop& d, win::Window w, uint32_t msg, win::WParam wp, win::LParam lp);

class trayApp {
 public:
  trayApp(win::Host& host, const trayOptions& o) : host_(host), desk_(host.desktop()), o_(o) {
    if (!o_.ask) {
      o_.ask = [&host](const service::pipeRequest& r, base::Duration t) {
        return service::askServiceReq(r.Op, r.InstanceID, r.PackageID, r.Disk, t, host);
      };
    }
    portalBase_ = imaging::portalBaseURL(host);
  }
  // The tasks are joined outside the lock because a running task may call refresh(), and so
  // spawn(), which takes tasksMu_; joining under it would deadlock. Once closing_ is set nothing
  // is added, so the second pass finds the list empty and ends the loop.
  ~trayApp() {
    // Background requests end within their time-outs; none outlives the tray.
    for (;;) {
      std::vector<base::Task> tasks;
      {
        std::lock_guard l(tasksMu_);
        closing_ = true;
        tasks.swap(tasks_);
      }
      if (tasks.empty()) break;
      for (auto& t : tasks) t.Join();
    }
    // Given up after the joins, so a second tray waiting in singleInstance() gets its turn only
    // when this one's requests are over. After handOver() the mutex is already gone.
    if (mutex_) desk_.CloseMutex(*mutex_);
  }

  // Returns 0 after a normal end or when another tray keeps the mutex, and 1 when the class or
  // window can't be made. Window creation and the message loop must stay on one thread, since
  // Windows delivers a window's messages to the thread that created it.
  int run() {
    if (!singleInstance()) return 0;
    auto icon = desk_.LoadIcon(1);
    if (!icon) icon = desk_.LoadSystemIcon(win::IDI_APPLICATION);
    win::WindowClass cls;
    cls.name = kTrayClass;
    cls.icon = icon ? *icon : 0;
    win::Desktop* d = &desk_;
    cls.proc = [d](win::Window w, uint32_t msg, win::WParam wp, win::LParam lp) { return trayProc(*d, w, msg, wp, lp); };
    // An existing class is fine: its procedure goes through trayProc, which looks the tray up by
    // window instead of being bound to one tray.
    if (auto st = desk_.RegisterClass(cls); !st && base::WindowsCode(st.error()) != win::ERROR_CLASS_ALREADY_EXISTS)
      return 1;
    creating = this;
    auto w = desk_.CreateWindowEx(0, kTrayClass, kTrayTitle, 0, 0, 0, 0, 0, 0, 0);
    creating = nullptr;
    if (!w) return 1;
    hwnd_ = *w;
    {
      std::lock_guard l(g_trays_mu);
      Trays()[{&desk_, hwnd_}] = this;
    }
    taskbarCreated_ = desk_.RegisterWindowMessage("TaskbarCreated");

    nid_.hWnd = hwnd_;
    nid_.uID = 1;
    nid_.uCallbackMessage = kIconCallback;
    nid_.hIcon = cls.icon;
    nid_.uFlags = win::NIF_MESSAGE | win::NIF_ICON | win::NIF_TIP;
    tip_ = "Quillmoor: connecting\u2026";
    copyUTF16(nid_.szTip, tip_);
    desk_.Shell_NotifyIcon(win::NIM_ADD, nid_);

    desk_.SetTimer(hwnd_, 1, static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(o_.refreshEvery).count()));
    // The first request goes out at once; otherwise the tip would say "connecting" for a whole
    // timer period.
    refresh();

    win::Msg m;
    while (desk_.GetMessage(m) > 0) {
      desk_.TranslateMessage(m);
      desk_.DispatchMessage(m);
    }
    if (!iconRemoved_) {
      nid_.uFlags = 0;
      desk_.Shell_NotifyIcon(win::NIM_DELETE, nid_);
    }
    {
      std::lock_guard l(g_trays_mu);
      // Out of the map first: if the loop ended with the window still there, its last messages go
      // to DefWindowProc and not back into this tray.
      Trays().erase({&desk_, hwnd_});
    }
    if (desk_.IsWindow(hwnd_)) desk_.DestroyWindow(hwnd_);
    return 0;
  }

  win::LResult proc(win::Window w, uint32_t msg, win::WParam wp, win::LParam lp) {
    switch (msg) {
      // Hiding, handing over and the uninstall check all end the tray by destroying the window;
      // this turns that into the end of the loop in run().
      case win::WM_DESTROY:
        desk_.PostQuitMessage(0);
        return 0;
      case win::WM_TIMER:
        refresh();
        checkRun();
        return 0;
      case kIconCallback:
        switch (static_cast<uint32_t>(lp)) {
          case win::WM_LBUTTONUP:
            // The menu is the fallback when there is no status yet, no page address, or the page
            // could not be opened.
            if (!openOwnPage()) menu();
            break;
          case win::WM_RBUTTONUP:
            menu();
            break;
          case win::NIN_BALLOONUSERCLICK:
            // -1 is no position in the list; pickSuggestion settles which driver, if any, is
            // offered.
            offerDriver(-1);
            break;
          default:
            break;
        }
        return 0;
      case kStatusArrived:
        update();
        return 0;
      case kNoticeMessage: {
        std::pair<std::string, std::string> n;
        {
          std::lock_guard l(mu_);
          n = notice_;
        }
        if (!n.first.empty()) balloon(n.first, n.second, false);
        return 0;
      }
      default:
        // Explorer broadcasts this message when it has restarted and lost all icons, so the icon
        // is added again with the current tip. The number is known only at run time and can't be a
        // case label. The test for 0 matters if registering failed: WM_NULL is 0, and menu() posts
        // it.
        if (taskbarCreated_ != 0 && msg == taskbarCreated_) {
          nid_.uFlags = win::NIF_MESSAGE | win::NIF_ICON | win::NIF_TIP;
          copyUTF16(nid_.szTip, tip_);
          desk_.Shell_NotifyIcon(win::NIM_ADD, nid_);
          return 0;
        }
        return desk_.DefWindowProc(w, msg, wp, lp);
    }
  }

 private:
  // One tray per logon session: a second one waits for the first to go, then gives up.
  bool singleInstance() {
    for (int attempt = 0; attempt < o_.mutexAttempts; ++attempt) {
      bool exists = false;
      auto h = desk_.CreateMutex(kTrayMutex, exists);
      if (!h) return false;
      if (!exists) {
        mutex_ = *h;
        return true;
      }
      // A named mutex exists as long as any handle to it is open, so keeping this one through the
      // sleep would make every later attempt find it. There is no sleep after the last attempt: 3
      // attempts wait twice.
      desk_.CloseMutex(*h);
      if (attempt + 1 < o_.mutexAttempts) std::this_thread::sleep_for(o_.mutexRetry);
    }
    return false;
  }

  // Called from the window thread and from tasks. Finished tasks are dropped here, or the timer's
  // requests would pile up for as long as the tray runs.
  void spawn(std::function<void()> body) {
    std::lock_guard l(tasksMu_);
    if (closing_) return;  // the tray is ending: nothing new starts
    std::erase_if(tasks_, [](const base::Task& t) { return t.Done(); });
    tasks_.emplace_back(std::move(body));
  }

  base::Result<service::pipeResponse> ask(const std::string& op, base::Duration timeout, const std::string& instance = "",
                                          const std::string& package = "") {
    service::pipeRequest r;
    r.Op = op;
    r.InstanceID = instance;
    r.PackageID = package;
    return o_.ask(r, timeout);
  }

  int32_t localOffset() const { return base::Time::Now().offset; }

  // At most one status request is under way; a slow service makes the timer's requests fall
  // away rather than queue.
  void refresh() {
    // The flag is cleared only after the answer is stored, and the message is posted after that,
    // so update() finds this answer or a newer one. A failed request clears the status, which the
    // tip then reflects.
    if (inFlight_.exchange(true)) return;
    spawn([this] {
      auto r = ask("status", o_.statusTimeout);
      {
        std::lock_guard l(mu_);
        if (r) {
          status_ = std::make_shared<service::pipeResponse>(std::move(*r));
          err_.reset();
        } else {
          status_.reset();
          err_ = r.error();
        }
      }
      inFlight_ = false;
      desk_.PostMessage(hwnd_, kStatusArrived, 0, 0);
    });
  }

  void checkRun() {
    auto now = base::Clock::now();
    // The first tick checks straight away, later ones only when more than the interval has passed.
    // For example, with a 60 s interval and ticks 25 s apart, checks fall at 25, 100 and 175 s.
    if (checkedOnce_ && now - checkedRun_ <= o_.runCheckEvery) return;
    checkedOnce_ = true;
    checkedRun_ = now;
    // The program was uninstalled: the tray goes with it.
    if (!app::trayRegistered(host_)) desk_.DestroyWindow(hwnd_);
  }

  // The caller shares ownership, so its status stays valid and unchanged when a refresh stores the
  // next one.
  std::shared_ptr<const service::pipeResponse> status() {
    std::lock_guard l(mu_);
    return status_;
  }

  void update() {
    auto st = status();
    setTip("Quillmoor: " + statusLine(st.get(), localOffset()));
    // Without a status the remembered state is left alone, so a backup that finishes while the
    // service can't be reached is still announced afterwards.
    if (!st) return;
    announceUSB(st->USB);
    // A tray that was itself started with handover set stays despite a version difference;
    // otherwise trays could go on launching one another.
    if (st->Version != buildconfig::kVersion && !o_.handover) {
      handOver();
      return;
    }
    const uploadapi::DeviceStatus& ds = st->Status.Status;
    bool imaging = ds.State == "imaging";
    base::Time finished = ds.Last ? ds.Last->Finished : base::Time{};
    // The first status only sets the baseline. If it shows a backup finished at 10:00, nothing is
    // announced; a later status with 11:00 gives one balloon, and repeats of 11:00 give none.
    if (seen_) {
      if (imaging && !wasImaging_) balloon("Backup started", backupStartedText(ds.Origin), false);
      if (!finished.IsZero() && finished != lastFinished_) {
        if (auto b = backupFinishedBalloon(*ds.Last)) balloon(b->title, b->text, b->error);
      }
    }
    seen_ = true;
    wasImaging_ = imaging;
    lastFinished_ = finished;
    welcome(*st);
    if (auto b = announceDriversRule(st->Status.Suggestions, offered_)) balloon(b->title, b->text, b->error);
  }

  // The service runs another version: the installed executable's tray takes over.
  void handOver() {
    // The mutex goes before the new process starts, which would otherwise have to wait for it. The
    // reset keeps the destructor from closing it twice, as iconRemoved_ keeps run() from deleting
    // the icon again.
    if (mutex_) {
      desk_.CloseMutex(*mutex_);
      mutex_.reset();
    }
    nid_.uFlags = 0;
    desk_.Shell_NotifyIcon(win::NIM_DELETE, nid_);
    iconRemoved_ = true;
    base::Ignore(host_.processes().ShellExecute("open", app::installedExe(host_), "tray handover", "", win::SW_SHOWNORMAL));
    desk_.DestroyWindow(hwnd_);
  }

  void setTip(const std::string& text) {
    if (text == tip_) return;
    tip_ = text;
    copyUTF16(nid_.szTip, text);
    nid_.uFlags = win::NIF_TIP;
    desk_.Shell_NotifyIcon(win::NIM_MODIFY, nid_);
  }

  // For the window thread only: nid_ has no lock. uFlags names the fields the shell is to read, so
  // each use of nid_ sets it anew.
  void balloon(const std::string& title, const std::string& text, bool error) {
    copyUTF16(nid_.szInfoTitle, title);
    copyUTF16(nid_.szInfo, text);
    nid_.dwInfoFlags = error ? win::NIIF_ERROR : win::NIIF_INFO;
    nid_.uFlags = win::NIF_INFO;
    desk_.Shell_NotifyIcon(win::NIM_MODIFY, nid_);
  }

  void announceUSB(const std::optional<usbjob::usbJobState>& job) {
    auto a = announceUSBRule(job, usbSeen_, base::Time::NowUTC());
    if (!a) return;
    // Remembered even when there is no balloon, so the rule sees this key next time.
    usbSeen_ = a->key;
    if (a->balloon) balloon(a->balloon->title, a->balloon->text, a->balloon->error);
  }

  // Welcomes each user once per device registration, with the PC's page and its machine code.
  void welcome(const service::pipeResponse& st) {
    const agent::LocalStatus& ls = st.Status;
    if (!ls.Registered || !ls.Owner.empty() || ls.StatusURL.empty()) return;
    win::Registry& reg = host_.registry();
    auto k = reg.CreateKey(win::HKEY_CURRENT_USER, kWelcomeKey, win::KEY_QUERY_VALUE | win::KEY_SET_VALUE);
    if (!k) return;
    win::KeyHandle key(&reg, *k);
    auto was = win::GetStringValue(reg, key.get(), kWelcomeValue);
    if (was && *was == ls.DeviceID) return;
    // Written before the page opens: if the write fails the user gets no welcome, rather than a
    // new browser page with each status.
    if (!win::SetStringValue(reg, key.get(), kWelcomeValue, ls.DeviceID)) return;
    openPortal(ls.StatusURL);
    trayBalloon b = welcomeBalloon(ls.CodeDisplay);
    balloon(b.title, b.text, false);
  }

  bool openPortal(const std::string& url) {
    // ShellExecute "open" would launch a program or any registered scheme as readily as a web
    // page, so addresses pass the portal check first.
    if (!portalURLAllowed(portalBase_, url)) return false;
    return host_.processes().ShellExecute("open", url, "", "", win::SW_SHOWNORMAL).has_value();
  }

  bool openOwnPage() {
    auto st = status();
    if (!st || st->Status.StatusURL.empty()) return false;
    return openPortal(st->Status.StatusURL);
  }

  void menu() {
    auto st = status();
    auto items = trayMenu(st.get(), portalBase_, localOffset());
    auto m = desk_.CreatePopupMenu();
    if (!m) return;
    for (const auto& i : items) {
      if (i.separator()) {
        desk_.AppendMenu(*m, win::MF_SEPARATOR, 0, "");
        continue;
      }
      desk_.AppendMenu(*m, win::MF_STRING | (i.enabled ? 0 : win::MF_GRAYED), i.id, i.text);
      if (i.isDefault) desk_.SetMenuDefaultItem(*m, i.id);
    }
    // Windows closes a notification icon's menu on a click elsewhere only if its window is in the
    // foreground, and needs the WM_NULL posted afterwards for the next menu to behave.
    desk_.SetForegroundWindow(hwnd_);
    win::Point p = desk_.GetCursorPos();
    int cmd = desk_.TrackPopupMenu(*m, win::TPM_RIGHTBUTTON | win::TPM_RETURNCMD, p.x, p.y, hwnd_);
    desk_.PostMessage(hwnd_, win::WM_NULL, 0, 0);
    desk_.DestroyMenu(*m);
    // The menu runs its own message loop, so a newer status may have arrived; the page and code
    // used are those of the status the menu was built from. A dismissed menu gives 0, which does
    // nothing.
    command(static_cast<uint32_t>(cmd), st);
  }

  void command(uint32_t cmd, const std::shared_ptr<const service::pipeResponse>& st) {
    switch (cmd) {
      case 0:
        return;
      case kCmdBackup:
        spawn([this] {
          auto r = ask("backup", o_.backupTimeout);
          // Two kinds of failure: the request didn't get through, or the service answered with a
          // reason in Error.
          std::string why = !r ? r.error().Text() : r->Error;
          if (!why.empty())
            desk_.MessageBox(0, "The backup could not be started:\n\n" + why, kBoxTitle, win::MB_ICONWARNING);
          refresh();
        });
        return;
      case kCmdOpenPage:
        if (st) openPortal(st->Status.StatusURL);
        return;
      case kCmdHide:
        desk_.DestroyWindow(hwnd_);
        return;
      case kCmdWebsite:
        openPortal(portalBase_ + "/");
        return;
      case kCmdCopyCode: {
        if (!st) return;
        const std::string& code = st->Status.CodeDisplay;
        if (auto c = copyText(code); !c) {
          balloon("Could not copy the machine code", "Read it from the menu instead: " + code, true);
        } else {
          balloon("Machine code " + code + " copied", "Paste it in a message to your technician, or read it to them.",
                  false);
        }
        return;
      }
      case kCmdUSB: {
        if (auto started = startUSBWindow(); !started)
          desk_.MessageBox(hwnd_, "Could not open the USB stick window:\n\n" + started.error().Text(), kBoxTitle,
                           win::MB_ICONWARNING);
        return;
      }
      default:
        // The first comparison keeps the unsigned subtraction from wrapping. With two suggestions,
        // kCmdDriverFirst + 1 is index 1 and kCmdDriverFirst + 2 is ignored.
        if (cmd >= kCmdDriverFirst && st && cmd - kCmdDriverFirst < st->Status.Suggestions.size())
          offerDriver(static_cast<int>(cmd - kCmdDriverFirst));
        return;
    }
  }

  // The running executable with "usb", not waited for.
  base::Status startUSBWindow() {
    auto exe = host_.system().ExecutablePath();
    if (!exe) return base::Fail(exe.error());
    win::ProcessSpec spec;
    spec.program = *exe;
    spec.args = {"usb"};
    if (auto pid = host_.processes().Start(spec); !pid) return base::Fail(pid.error());
    return {};
  }

  base::Status copyText(const std::string& text) {
    // Once opened, the clipboard is closed whether or not the copy worked, as other programs can't
    // use it until then.
    if (auto st = desk_.OpenClipboard(hwnd_); !st) return st;
    base::Status r = desk_.EmptyClipboard();
    if (r) r = desk_.SetClipboardText(text);
    desk_.CloseClipboard();
    return r;
  }

  // Asks the user about one approved driver and, on Yes, has the service install it.
  void offerDriver(int index) {
    auto st = status();
    if (!st) return;
    auto pos = pickSuggestion(st->Status.Suggestions, index);
    if (!pos) return;
    // One question at a time. The flag is taken after the checks that return early, because only
    // the task clears it.
    if (asking_.exchange(true)) return;
    uploadapi::DriverSuggestion s = st->Status.Suggestions[*pos];
    spawn([this, s] {
      int answer = desk_.MessageBox(0, driverQuestion(s), kBoxTitle, win::MB_YESNO | win::MB_ICONQUESTION);
      if (answer != win::IDYES) {
        asking_ = false;
        return;
      }
      auto r = ask("install-driver", o_.driverTimeout, s.InstanceID, s.PackageID);
      std::string why = !r ? r.error().Text() : r->Error;
      if (!why.empty()) {
        desk_.MessageBox(0, "The driver could not be requested:\n\n" + why, kBoxTitle, win::MB_ICONWARNING);
      } else {
        {
          std::lock_guard l(mu_);
          // A task must not touch nid_, so the text is left here and the window thread shows it on
          // kNoticeMessage.
          notice_ = {"Installing driver", s.PackageName + " will be installed for " + s.DeviceName + " in a moment."};
        }
        desk_.PostMessage(hwnd_, kNoticeMessage, 0, 0);
      }
      refresh();
      asking_ = false;
    });
  }

  win::Host& host_;
  win::Desktop& desk_;
  trayOptions o_;
  std::string portalBase_;
  std::optional<win::Handle> mutex_;
  win::Window hwnd_ = 0;
  win::NotifyIconData nid_;
  uint32_t taskbarCreated_ = 0;
  bool iconRemoved_ = false;

  std::mutex mu_;  // status_, err_, notice_
  std::shared_ptr<const service::pipeResponse> status_;
  std::optional<base::Error> err_;
  std::pair<std::string, std::string> notice_;
  std::atomic<bool> inFlight_{false};
  std::atomic<bool> asking_{false};

  // The window thread's own state.
  bool seen_ = false;
  bool wasImaging_ = false;
  base::Time lastFinished_;
  std::string tip_;
  bool checkedOnce_ = false;
  base::TimePoint checkedRun_;
  std::set<std::string> offered_;
  std::string usbSeen_;

  // Guards closing_ and tasks_; never held together with mu_.
  std::mutex tasksMu_;
  bool closing_ = false;
  std::vector<base::Task> tasks_;
};

win::LResult trayProc(win::Desktop& d, win::Window w, uint32_t msg, win::WParam wp, win::LParam lp) {
  trayApp* app = nullptr;
  {
    // The lock ends before proc() runs. DestroyWindow sends WM_DESTROY straight back into this
    // function on the same thread, and locking the mutex a second time there would hang.
    std::lock_guard l(g_trays_mu);
    auto it = Trays().find({&d, w});
    if (it != Trays().end()) app = it->second;
  }
  if (app == nullptr) app = creating;
  if (app == nullptr) return d.DefWindowProc(w, msg, wp, lp);
  return app->proc(w, msg, wp, lp);
}

}  // namespace

// Blocks the calling thread until the tray has ended and its background tasks are joined.
int runTray(win::Host& host, const trayOptions& options) {
  trayApp app(host, options);
  return app.run();
}

}  // namespace desktop
