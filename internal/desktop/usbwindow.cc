/*
 * Shows the window in which the user picks a USB stick, has the service write it and follows the
 * write to its end. The window never writes to a stick itself: it sends requests over the
 * service's pipe from background tasks, which leave their replies in fields guarded by mu. A timer
 * calls tick, which copies those fields, updates the controls from them and decides on the next
 * request, so a slow service does not freeze the window. A confirmed close during a write first
 * sends a cancel, and tick destroys the window once the job has ended or the service no longer
 * answers.
 */
#include "internal/desktop/usbwindow.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "internal/desktop/usbwindow_rules.h"
#include "internal/desktop/window.h"
#include "internal/service/pipe.h"

namespace desktop {

namespace {

constexpr char kClass[] = "QuillmoorUSB";
constexpr char kTitle[] = "Make a restore USB stick";
constexpr char kBoxTitle[] = "Quillmoor";
// There is no sizing border, so the fixed layout of the controls never has to follow a new window
// size.
constexpr uint32_t kStyle = win::WS_CAPTION | win::WS_SYSMENU | win::WS_MINIMIZEBOX;  // 0xCA0000
constexpr int kListID = 201, kWriteID = 202, kRefreshID = 203;
// Sizes for 96 dpi, which scale converts to the system's. The controls are laid out within them:
// the list starts at 14 and is 492 wide, so it ends at 506 and leaves the same margin of 14 on the
// right.
constexpr int kClientW = 520, kClientH = 300;
constexpr uint64_t kTimer = 1;

// Unless mu guards it, the state belongs to the window's thread. Tasks capture this, so the object
// must outlive them.
class usbApp {
 public:
  usbApp(win::Host& host, const usbOptions& o) : host_(host), d_(host.desktop()), o_(o) {}
  ~usbApp() {
    // Tasks use mu and the fields it guards, which are declared after tasks_ and would otherwise
    // be destroyed first.
    tasks_.clear();  // each request ends within its time-out
    deleteFonts(d_, fonts_);
  }

  int run();
  win::LResult wndProc(win::Window w, uint32_t msg, win::WParam wp, win::LParam lp);

 private:
  void ask(const std::string& op);
  std::optional<usbstick::Disk> selected();
  void tick();
  void writeOrStop();
  void cancelInBackground();
  // Starts a background request; finished ones are dropped first.
  void background(std::function<void()> body);
  int scale(int v) const { return scaleSize(v, dpi_); }

  win::Host& host_;
  win::Desktop& d_;
  usbOptions o_;
  uint32_t dpi_ = 96;
  fontSet fonts_;
  std::vector<base::Task> tasks_;  // window thread only

  // The window's state; the requests' tasks write only what mu guards.
  win::Window hwnd = 0, list = 0, write = 0, refresh = 0, progress = 0, status = 0;
  std::mutex mu;  // guards disks, job, err, asking and lastList
  std::vector<usbstick::Disk> disks;
  std::optional<usbjob::usbJobState> job;
  std::string err;
  bool asking = false;
  base::TimePoint lastList{};
  // What the list box holds now. shownDisks runs parallel to it, so an index from the list box is
  // valid there but not necessarily in the newer disks.
  std::vector<std::string> shown;
  std::vector<usbstick::Disk> shownDisks;
  // Set by tick alone, so button clicks and closing act on the state that the user sees.
  bool running = false;
  bool closing = false;
};

int usbApp::run() {
  auto reg = registerMainClass(
      d_, kClass, [this](win::Window w, uint32_t m, win::WParam wp, win::LParam lp) { return wndProc(w, m, wp, lp); });
  dpi_ = d_.GetDpiForSystem();
  // A failed registration is passed on as a failed window, so both cases end in the same message
  // and return 1.
  auto w = reg ? createCentered(d_, kClass, kTitle, kStyle, scale(kClientW), scale(kClientH))
               : base::Result<win::Window>(base::Fail(reg.error()));
  if (!w) {
    d_.MessageBox(0, "Could not create the window.", kBoxTitle, win::MB_OK | win::MB_ICONERROR);
    return 1;
  }
  hwnd = *w;
  auto child = [&](uint32_t ex, const char* c, std::string_view text, uint32_t style, int x, int y, int cx, int cy,
                   int id) {
    auto h = d_.CreateWindowEx(ex, c, text, win::WS_CHILD | win::WS_VISIBLE | style, scale(x), scale(y), scale(cx),
                               scale(cy), hwnd, id);
    return h ? *h : win::Window{0};
  };
  win::Window intro = child(0, win::kStaticClass, kUSBIntro, win::SS_NOPREFIX, 14, 12, 492, 40, 0);
  list = child(win::WS_EX_CLIENTEDGE, win::kListBoxClass, "",
               win::WS_VSCROLL | win::WS_TABSTOP | win::LBS_NOINTEGRALHEIGHT | win::LBS_NOTIFY, 14, 58, 492, 110,
               kListID);
  refresh = child(0, win::kButtonClass, "Look again", win::WS_TABSTOP, 14, 176, 110, 28, kRefreshID);
  write = child(0, win::kButtonClass, "Write", win::WS_TABSTOP | win::BS_DEFPUSHBUTTON, 382, 176, 124, 28, kWriteID);
  progress = child(0, win::kProgressClass, "", win::PBS_SMOOTH, 14, 216, 492, 18, 0);
  status = child(0, win::kStaticClass, "", win::SS_NOPREFIX, 14, 242, 492, 50, 0);
  // The progress bar shows no text and needs no font. If the font cannot be made, the controls
  // keep their default one.
  if (win::Font ui = addFont(d_, fonts_, 9, win::FW_NORMAL, "Segoe UI", dpi_)) {
    for (win::Window c : {intro, list, refresh, write, status}) d_.SendMessage(c, win::WM_SETFONT, ui, 1);
  }
  // The bar's position is counted in thousandths: 250 fills a quarter.
  d_.SendMessage(progress, win::PBM_SETRANGE32, 0, 1000);
  d_.EnableWindow(write, false);
  setText(d_, status, kUSBLooking);
  // The reply is only stored by the task. The list fills at a tick after it has arrived, and until
  // then the status says that the window is looking.
  ask("usb-list");
  d_.ShowWindow(hwnd, win::SW_SHOW);
  d_.UpdateWindow(hwnd);
  d_.SetTimer(hwnd, kTimer, o_.tickMs);
  if (o_.shown) o_.shown(hwnd);
  runLoop(d_, hwnd);
  return 0;
}

win::LResult usbApp::wndProc(win::Window w, uint32_t msg, win::WParam wp, win::LParam lp) {
  switch (msg) {
    case win::WM_DESTROY:
      d_.PostQuitMessage(0);
      return 0;
    case win::WM_CLOSE:
      if (!running) {
        d_.DestroyWindow(w);
      } else if (d_.MessageBox(w, std::string(kUSBStopAndClose), kBoxTitle, win::MB_YESNO | win::MB_ICONWARNING) ==
                 win::IDYES) {
        // The window stays open after a Yes, so that the write can stop first. If it ended while
        // the question was open, the next tick finds nothing running and closes the window.
        cancelInBackground();
        closing = true;
      }
      return 0;
    case win::WM_COMMAND: {
      uint32_t id = win::LoWord(wp), code = win::HiWord(wp);
      if (id == kWriteID && code == win::BN_CLICKED) writeOrStop();
      if (id == kRefreshID && code == win::BN_CLICKED) ask("usb-list");
      // Updates the button and the status for the new choice at once instead of at the next timer
      // tick.
      if (id == kListID && code == win::LBN_SELCHANGE) tick();
      return 0;
    }
    case win::WM_TIMER:
      tick();
      return 0;
  }
  return d_.DefWindowProc(w, msg, wp, lp);
}

void usbApp::background(std::function<void()> body) {
  std::erase_if(tasks_, [](const base::Task& t) { return t.Done(); });
  tasks_.emplace_back(std::move(body));
}

// Only one of these requests is under way at a time. Another one made meanwhile is dropped, not
// queued, and a later tick can ask again.
void usbApp::ask(const std::string& op) {
  {
    std::lock_guard l(mu);
    if (asking) return;
    asking = true;
  }
  background([this, op] {
    // mu is not held during the request. Otherwise tick would wait for the service and the window
    // would freeze.
    auto r = service::askServiceReq(op, "", "", "", o_.askTimeout, host_);
    std::lock_guard l(mu);
    asking = false;
    if (!r) {
      // The disks and the job keep their last values on a failure, and tick shows the error with
      // them.
      err = r.error().Text();
      return;
    }
    err.clear();
    job = r->USB;
    if (op == "usb-list") {
      disks = r->USBDisks;
      lastList = base::Clock::now();
    }
  });
}

std::optional<usbstick::Disk> usbApp::selected() {
  // Without a selection the message returns LB_ERR, which is -1, so the lower bound covers that
  // case.
  win::LResult i = d_.SendMessage(list, win::LB_GETCURSEL, 0, 0);
  if (i < 0 || i >= static_cast<win::LResult>(shownDisks.size())) return std::nullopt;
  return shownDisks[static_cast<size_t>(i)];
}

void usbApp::tick() {
  std::vector<usbstick::Disk> nowDisks;
  std::optional<usbjob::usbJobState> nowJob;
  std::string nowErr;
  base::TimePoint listed;
  {
    std::lock_guard l(mu);
    nowDisks = disks;
    nowJob = job;
    nowErr = err;
    listed = lastList;
  }
  nowJob = usbShownJob(nowJob, base::Time::NowUTC());
  running = usbRunning(nowJob);
  // The reply to this request is used at a later tick; this one goes on with the values copied
  // above.
  if (std::string op = usbPoll(running, listed, base::Clock::now()); !op.empty()) ask(op);
  // A service that no longer answers runs no write this window could wait for.
  if (closing && (!running || !nowErr.empty())) {
    d_.DestroyWindow(hwnd);
    return;
  }

  std::vector<std::string> lines = usbLines(nowDisks);
  if (lines != shown) {
    // The choice must be read before the list is emptied and shownDisks replaced, as the index
    // would then mean nothing. The list is rebuilt only when its lines differ, so an unchanged one
    // keeps its selection and scroll position.
    std::optional<usbstick::Disk> chosen = selected();
    d_.SendMessage(list, win::LB_RESETCONTENT, 0, 0);
    for (const auto& line : lines) d_.SendMessageText(list, win::LB_ADDSTRING, 0, line);
    int sel = usbReselect(chosen, nowDisks);
    // Widening through int64_t keeps the sign: -1 becomes all one bits, which clears the
    // selection.
    d_.SendMessage(list, win::LB_SETCURSEL, static_cast<win::WParam>(static_cast<int64_t>(sel)), 0);
    shown = std::move(lines);
    shownDisks = nowDisks;
  }

  // Read again, because the rebuild may have moved or dropped the selection.
  std::optional<usbstick::Disk> chosen = selected();
  d_.EnableWindow(refresh, !running);
  d_.EnableWindow(list, !running);
  usbButton b = usbWriteButton(running, chosen);
  if (getText(d_, write) != b.text) setText(d_, write, b.text);
  d_.EnableWindow(write, b.enabled);

  usbView v = usbStatus(nowErr, nowJob, nowDisks, chosen);
  setText(d_, status, v.status);
  d_.SendMessage(progress, win::PBM_SETPOS, static_cast<win::WParam>(v.bar), 0);
}

// The reply is ignored. Whether the write has stopped shows in the job that later polls bring.
void usbApp::cancelInBackground() {
  background([this] { base::Ignore(service::askServiceReq("usb-cancel", "", "", "", o_.cancelTimeout, host_)); });
}

void usbApp::writeOrStop() {
  if (running) {
    if (d_.MessageBox(hwnd, std::string(kUSBStopQuestion), kBoxTitle, win::MB_YESNO | win::MB_ICONWARNING) ==
        win::IDYES) {
      cancelInBackground();
    }
    return;
  }
  std::optional<usbstick::Disk> disk = selected();
  // A refused disk can be selected in the list but never gets as far as the question.
  if (!disk || !disk->Refused.empty()) return;
  if (d_.MessageBox(hwnd, usbEraseQuestion(*disk), kBoxTitle, win::MB_YESNO | win::MB_ICONWARNING) != win::IDYES) {
    return;
  }
  // Does not go through ask, which would drop the write while a poll is under way. The id is
  // copied, since the list may change before the task runs.
  background([this, id = disk->ID] {
    auto r = service::askServiceReq("usb-write", "", "", id, o_.askTimeout, host_);
    // A request can fail on the way to the service or be answered with an error text. Both lead to
    // the same box.
    std::string failure = !r ? r.error().Text() : r->Error;
    if (!failure.empty()) {
      d_.MessageBox(hwnd, usbWriteFailed(failure), kBoxTitle, win::MB_OK | win::MB_ICONWARNING);
      return;
    }
    std::lock_guard l(mu);
    // Taking the job from the reply lets the next tick show the write as running without waiting
    // for a poll.
    job = r->USB;
  });
}

}  // namespace

int runUSBUI(win::Host& host, const usbOptions& options) {
  usbApp a(host, options);
  return a.run();
}

}  // namespace desktop
