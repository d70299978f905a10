/*
 * Runs one window that captures the system disk to a chosen destination on a background task.
 * app::run builds the window, checks the source disk once and enters the message loop, where
 * wndProc turns clicks, timer ticks and close requests into calls. A click creates a job and
 * starts its task; from then on the timer polls the job, and finish takes it down once done has
 * fired. A non-null currentJob means that a capture is under way and decides what the button, the
 * timer and a close request do. Window state stays on the window's thread; only the job is shared
 * with the task.
 */
#include "internal/desktop/imaging.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/desktop/imaging_rules.h"
#include "internal/desktop/window.h"
#include "internal/imaging/dest.h"
#include "internal/imaging/imaging.h"
#include "internal/sysdisk/disk.h"

namespace desktop {

namespace {

constexpr char kClass[] = "QuillmoorMain";
constexpr char kTitle[] = "Quillmoor";
constexpr uint32_t kStyle = win::WS_CAPTION | win::WS_SYSMENU | win::WS_MINIMIZEBOX;  // 0xCA0000
constexpr int kDestID = 101, kBrowseID = 102, kActionID = 103;
constexpr uint64_t kTimer = 1;
constexpr uint32_t kSaveFlags = win::OFN_OVERWRITEPROMPT | win::OFN_HIDEREADONLY | win::OFN_NOCHANGEDIR |
                                win::OFN_PATHMUSTEXIST | win::OFN_NOREADONLYRETURN | win::OFN_EXPLORER;  // 0x8880e

// One capture started from the window. The capture task writes prog (through the run), res, err
// and the log, then fires done; the window reads res and err only after done has fired.
struct imageJob {
  explicit imageJob(imaging::destination d) : dest(std::move(d)) {}
  base::Context ctx = base::WithCancel(base::Background());
  imaging::destination dest;
  imaging::progressState prog;
  base::Event done;
  // Once done has fired, an empty err means that res is set; finish relies on this when it reads
  // res.
  std::optional<imaging::imageResult> res;
  std::optional<base::Error> err;
  std::unique_ptr<imaging::logger> log;
  std::string logPath;
  bool canceling = false;
  base::Task task;  // last: joined first when the job goes
};

// The registered window procedure captures this, so the object must stay at one address while the
// window exists.
class app {
 public:
  app(win::Host& host, const uiOptions& o) : host_(host), d_(host.desktop()), o_(o) {}
  ~app() {
    if (currentJob) {
      // The loop ended under a running capture (the window went without WM_CLOSE): stop it.
      currentJob->ctx.Cancel();
      currentJob->task.Join();
      host_.system().SetThreadExecutionState(win::ES_CONTINUOUS);
    }
    deleteFonts(d_, fonts_);
  }

  int run();
  win::LResult wndProc(win::Window w, uint32_t msg, win::WParam wp, win::LParam lp);

 private:
  void createControls();
  void detect();
  void chooseTarget();
  void startOrCancel();
  void cancelJob();
  void tick();
  void finish(std::shared_ptr<imageJob> job);
  void showClaim(const imaging::progressState& prog, bool final);
  void layout(bool expanded);
  void setMarquee(bool on);
  void setStatus(const std::string& s) { setIfChanged(d_, statusText, shownStatus, s); }
  int scale(int v) const { return scaleSize(v, dpi_); }
  void place(win::Window w, control c, bool expanded) {
    rect r = placeOf(c, expanded);
    d_.MoveWindow(w, scale(r.x), scale(r.y), scale(r.w), scale(r.h), true);
  }
  void warn(const std::string& text) { d_.MessageBox(mainWindow, text, kTitle, win::MB_OK | win::MB_ICONWARNING); }
  bool portal() { return !imaging::portalBaseURL(host_).empty(); }

  win::Host& host_;
  win::Desktop& d_;
  uiOptions o_;
  uint32_t dpi_ = 96;
  fontSet fonts_;

  // The window's state, shared by the window procedure and the timer (the window's thread only).
  win::Window mainWindow = 0, destBox = 0, browseButton = 0, actionButton = 0, progressBar = 0, statusText = 0,
              codeText = 0, claimText = 0;
  bool expanded = false;
  std::string shownCode, shownClaim, shownStatus;
  // Set together with sourceReady by detect and left alone afterwards; startOrCancel dereferences
  // it on the strength of sourceReady.
  std::optional<sysdisk::diskInfo> sourceDisk;
  bool sourceReady = false;
  std::shared_ptr<imageJob> currentJob;
  bool closeAfterJob = false;
  bool marqueeOn = false;
};

// Reads the dpi before creating the window, because the window's size and the controls' places are
// scaled with it. The source check runs before the window is shown, so it appears with its status
// in place. A failed registration is passed on as a failed window, so one check covers both.
int app::run() {
  auto reg = registerMainClass(
      d_, kClass, [this](win::Window w, uint32_t m, win::WParam wp, win::LParam lp) { return wndProc(w, m, wp, lp); });
  dpi_ = d_.GetDpiForSystem();
  auto w = reg ? createCentered(d_, kClass, kTitle, kStyle, scale(kClientWidth), scale(kClientCollapsed))
               : base::Result<win::Window>(base::Fail(reg.error()));
  if (!w) {
    d_.MessageBox(0, "Could not create the main window.", kTitle, win::MB_OK | win::MB_ICONERROR);
    return 1;
  }
  mainWindow = *w;
  createControls();
  d_.SendMessageText(destBox, win::EM_SETCUEBANNER, 1, cueBanner(portal()));
  // Positions are thousandths: copyView gives 250 for a copy that is a quarter done.
  d_.SendMessage(progressBar, win::PBM_SETRANGE32, 0, 1000);
  d_.SetWindowText(destBox, imaging::loadLastDestination(host_.registry()));
  detect();
  d_.ShowWindow(mainWindow, win::SW_SHOW);
  d_.UpdateWindow(mainWindow);
  d_.SetTimer(mainWindow, kTimer, o_.tickMs);
  if (o_.shown) o_.shown(mainWindow);
  runLoop(d_, mainWindow);
  return 0;
}

void app::createControls() {
  auto child = [&](uint32_t ex, const char* cls, const char* text, uint32_t style, control c, int id) {
    rect r = placeOf(c, false);
    auto h = d_.CreateWindowEx(ex, cls, text, win::WS_CHILD | win::WS_VISIBLE | style, scale(r.x), scale(r.y),
                               scale(r.w), scale(r.h), mainWindow, id);
    return h ? *h : win::Window{0};
  };
  destBox = child(win::WS_EX_CLIENTEDGE, win::kEditClass, "", win::WS_TABSTOP | win::ES_AUTOHSCROLL, control::destBox,
                  kDestID);
  browseButton = child(0, win::kButtonClass, "Browse\u2026", win::WS_TABSTOP, control::browseButton, kBrowseID);
  progressBar = child(0, win::kProgressClass, "", win::PBS_SMOOTH, control::progressBar, 0);
  statusText = child(0, win::kStaticClass, "", win::SS_NOPREFIX, control::statusText, 0);
  actionButton = child(0, win::kButtonClass, "Create image", win::WS_TABSTOP | win::BS_DEFPUSHBUTTON,
                       control::actionButton, kActionID);
  codeText = child(0, win::kStaticClass, "", win::SS_NOPREFIX | win::SS_CENTER, control::codeText, 0);
  claimText = child(0, win::kStaticClass, "", win::SS_NOPREFIX | win::SS_CENTER, control::claimText, 0);
  // Hidden until a claim code arrives, because their places overlap the collapsed layout: the code
  // spans y 46 to 90, the progress bar 52 to 70.
  d_.ShowWindow(codeText, win::SW_HIDE);
  d_.ShowWindow(claimText, win::SW_HIDE);

  win::Font big = addFont(d_, fonts_, 26, win::FW_BOLD, "Consolas", dpi_);
  win::Font ui = addFont(d_, fonts_, 9, win::FW_NORMAL, "Segoe UI", dpi_);
  if (big) d_.SendMessage(codeText, win::WM_SETFONT, big, 1);
  if (ui) {
    for (win::Window c : {destBox, browseButton, statusText, actionButton, claimText}) {
      d_.SendMessage(c, win::WM_SETFONT, ui, 1);
    }
  }
}

// A close during a capture does not destroy the window here. After a yes, cancelJob asks the task
// to stop, and finish destroys the window when done has fired, so that it still has controls to
// write to.
win::LResult app::wndProc(win::Window w, uint32_t msg, win::WParam wp, win::LParam lp) {
  switch (msg) {
    case win::WM_DESTROY:
      d_.PostQuitMessage(0);
      return 0;
    case win::WM_CLOSE:
      if (!currentJob) {
        d_.DestroyWindow(w);
      } else if (d_.MessageBox(w, "An image is being created. Stop and discard it?", kTitle,
                               win::MB_YESNO | win::MB_ICONWARNING) == win::IDYES) {
        closeAfterJob = true;
        if (currentJob) cancelJob();  // the capture may have ended while the question was open
      }
      return 0;
    case win::WM_COMMAND:
      if (win::HiWord(wp) == win::BN_CLICKED) {
        if (win::LoWord(wp) == kBrowseID) chooseTarget();
        if (win::LoWord(wp) == kActionID) startOrCancel();
      }
      return 0;
    case win::WM_TIMER:
      tick();
      return 0;
  }
  return d_.DefWindowProc(w, msg, wp, lp);
}

void app::detect() {
  auto v = host_.system().RtlGetVersion();
  // This text does not reach the user: it remains only when the version test below fails, and
  // detectView then names the version instead.
  base::Result<std::string> summary = base::Fail("not looked at");
  auto calls = sysdisk::storageOf(host_);
  std::optional<sysdisk::diskInfo> disk;
  if (v.major >= 10 && v.build >= kMinBuild) {
    auto sys = sysdisk::systemDisk(calls);
    if (!sys) {
      summary = base::Fail(sys.error());
    } else if (auto st = sysdisk::checkSupported(sys->second); !st) {
      summary = base::Fail(st.error());
    } else {
      summary = sysdisk::summary(sys->second);
      disk = std::move(sys->second);
    }
  }
  sourceView view = detectView(v.major, v.build, summary);
  setStatus(view.status);
  if (!view.ready) {
    d_.EnableWindow(actionButton, false);
    d_.EnableWindow(browseButton, false);
    return;
  }
  sourceDisk = std::move(disk);
  sourceReady = true;
}

// Fills the destination box from the save dialog and starts no capture itself. The box changes
// only if the dialog is confirmed and the file passes checkTarget; startOrCancel learns the
// outcome by reading the box again.
void app::chooseTarget() {
  if (!sourceDisk) return;
  std::string exeFolder;
  if (auto exe = host_.system().ExecutablePath()) exeFolder = std::string(win::PathDir(*exe));
  std::string proposal = proposedFile(getText(d_, destBox), exeFolder, imaging::defaultImageName(host_));
  win::SaveFileDialog dlg;
  dlg.owner = mainWindow;
  dlg.title = "Save disk image as";
  dlg.filters = {{"Disk image (*.plyx)", "*.plyx"}, {"All files (*.*)", "*.*"}};
  dlg.filter_index = 1;
  dlg.default_ext = "plyx";
  dlg.initial_dir = std::string(win::PathDir(proposal));
  dlg.file = std::string(win::PathBase(proposal));
  dlg.max_file = 32768;
  dlg.flags = kSaveFlags;
  if (!d_.GetSaveFileName(dlg)) return;
  if (auto st = imaging::checkTarget(sysdisk::storageOf(host_), dlg.file, *sourceDisk); !st) {
    warn(st.error().Text());
    return;
  }
  d_.SetWindowText(destBox, dlg.file);
}

// Serves the one action button. With a job it cancels, and further clicks then do nothing. Without
// one it settles the destination, starts the task and switches the window to its running state;
// each refusal returns before a job exists.
void app::startOrCancel() {
  if (currentJob) {
    if (!currentJob->canceling) cancelJob();
    return;
  }
  if (!sourceReady) return;
  std::string text = getText(d_, destBox);
  if (startFor(text, portal()) == startStep::chooseFile) {
    chooseTarget();
    text = getText(d_, destBox);
    if (base::TrimSpace(text).empty()) return;
  }
  auto dest = imaging::parseDestination(text, host_);
  if (!dest) {
    warn(dest.error().Text());
    return;
  }
  if (dest->isLocal()) {
    // Repeated for a file from the dialog, but needed for a path typed into the box, which has not
    // been through chooseTarget.
    if (auto st = imaging::checkTarget(sysdisk::storageOf(host_), dest->Local, *sourceDisk); !st) {
      warn(st.error().Text());
      return;
    }
  }
  imaging::saveLastDestination(host_.registry(), base::TrimSpace(text));
  dest->claimEvery = o_.claimEvery;

  auto job = std::make_shared<imageJob>(std::move(*dest));
  job->logPath = job->dest.logPath();
  job->log = imaging::newLogger(job->logPath, host_.files());
  // The task gets a plain pointer: a shared one, held by a closure inside the job, would keep the
  // job alive through itself. The pointer stays valid because the job joins the task before its
  // other members go.
  imageJob* j = job.get();
  job->task = base::Task([j] {
    // Exceptions end up in err like ordinary failures, so the code below still runs and done still
    // fires; without that, tick would go on waiting for the job.
    try {
      auto r = imaging::runImage(j->ctx, j->dest, j->prog, *j->log);
      if (r) {
        j->res = std::move(*r);
      } else {
        j->err = r.error();
      }
    } catch (const std::exception& e) {
      // C++ keeps no call stack for an exception; the log says so where the stack would be.
      j->err = base::Errorf("internal error: {}", e.what());
      j->log->Printf("PANIC: {}\r\n{}", e.what(), "(no call stack)");
    } catch (...) {
      j->err = base::Errorf("internal error: {}", "unknown exception");
      j->log->Printf("PANIC: {}\r\n{}", "unknown exception", "(no call stack)");
    }
    // Written before uploadLog, so the reason for a failure is in the log by the time it is sent.
    if (j->err) j->log->Printf("FAILED: {}", j->err->Text());
    if (j->dest.isPortal()) j->dest.finishCloud(j->err.has_value());
    if (j->dest.isServer() || j->dest.slot) {
      j->prog.set("Sending log to the server", true);
      if (auto st = j->dest.uploadLog(j->logPath); !st) {
        j->log->Printf("could not send the log to the server: {}", st.error().Text());
      }
    }
    j->done.Fire();
  });
  currentJob = std::move(job);
  // With ES_CONTINUOUS the request to stay awake lasts until a call with ES_CONTINUOUS alone, made
  // on this same thread by finish or the destructor.
  host_.system().SetThreadExecutionState(win::ES_CONTINUOUS | win::ES_SYSTEM_REQUIRED);
  d_.EnableWindow(browseButton, false);
  d_.EnableWindow(destBox, false);
  d_.SetWindowText(actionButton, "Cancel");
  d_.SendMessage(progressBar, win::PBM_SETPOS, 0, 0);
  // After a successful portal capture the window is still expanded with the old code, so it is
  // collapsed before the new one.
  layout(false);
  shownCode.clear();
  shownClaim.clear();
  setStatus("Preparing\u2026");
}

// Asks and does not wait: tick goes on until the task has ended and fired done. Callers must have
// checked that currentJob is set. finish enables the button again.
void app::cancelJob() {
  currentJob->canceling = true;
  currentJob->ctx.Cancel();
  d_.EnableWindow(actionButton, false);
  setStatus("Cancelling\u2026");
}

void app::tick() {
  if (!currentJob) return;
  // Looked at before canceling, because a cancelled job too is over only when done has fired.
  if (currentJob->done.Ready()) {
    finish(currentJob);
    return;
  }
  if (currentJob->canceling) {
    setMarquee(true);
    return;
  }
  showClaim(currentJob->prog, false);
  tickView v = copyView(currentJob->prog.snapshot(), currentJob->prog.claim(), currentJob->prog.netWaiting(),
                        base::Clock::now());
  setMarquee(v.marquee);
  if (v.bar) d_.SendMessage(progressBar, win::PBM_SETPOS, static_cast<win::WParam>(*v.bar), 0);
  setStatus(v.status);
}

void app::finish(std::shared_ptr<imageJob> job) {
  // Cleared first because the message box below runs its own message loop: a tick arriving there
  // must find no job, or it would enter finish again. The parameter keeps the job alive to the
  // end.
  currentJob.reset();
  job->task.Join();  // done has fired: the body is at its end
  // Judged by the error and not by canceling: a capture that completes although Cancel was clicked
  // has no error and is reported as saved.
  bool cancelled = job->err && base::Is(*job->err, base::kCanceled);
  if (job->err) {
    layout(false);
  } else {
    showClaim(job->prog, true);
  }
  host_.system().SetThreadExecutionState(win::ES_CONTINUOUS);
  job->log->Close();
  // Comes before the positions set below, as a bar in marquee mode shows no position.
  setMarquee(false);
  d_.EnableWindow(actionButton, true);
  d_.EnableWindow(browseButton, true);
  d_.EnableWindow(destBox, true);
  d_.SetWindowText(actionButton, "Create image");
  if (cancelled) {
    d_.SendMessage(progressBar, win::PBM_SETPOS, 0, 0);
    setStatus(std::string(kCancelledStatus));
  } else if (job->err) {
    d_.SendMessage(progressBar, win::PBM_SETPOS, 0, 0);
    setStatus(failedStatus(job->err->Text()));
    if (!closeAfterJob) {
      d_.MessageBox(mainWindow, failedBox(job->err->Text(), job->logPath), kTitle, win::MB_OK | win::MB_ICONERROR);
    }
  } else {
    d_.SendMessage(progressBar, win::PBM_SETPOS, 1000, 0);
    const auto& r = *job->res;
    setStatus(savedStatus(r.Path, r.FileSize, r.Captured, r.Elapsed, r.Warnings, job->logPath,
                          !job->prog.claim().code.empty()));
    d_.MessageBeep(win::MB_ICONASTERISK);
  }
  if (closeAfterJob) d_.DestroyWindow(mainWindow);
}

void app::showClaim(const imaging::progressState& prog, bool final) {
  imaging::claimSnapshot c = prog.claim();
  if (c.code.empty()) return;
  layout(true);
  setIfChanged(d_, codeText, shownCode, c.code);
  setIfChanged(d_, claimText, shownClaim, claimView(c, final));
}

// showClaim calls this on each tick that has a code, hence the early return. The destination box
// and Browse button are not moved, because placeOf gives them the same place in both layouts.
void app::layout(bool want) {
  if (want == expanded) return;
  expanded = want;
  int show = want ? win::SW_SHOW : win::SW_HIDE;
  d_.ShowWindow(codeText, show);
  d_.ShowWindow(claimText, show);
  place(progressBar, control::progressBar, want);
  place(statusText, control::statusText, want);
  place(actionButton, control::actionButton, want);
  resizeClient(d_, mainWindow, kStyle, scale(kClientWidth), scale(want ? kClientExpanded : kClientCollapsed));
}

// The style bit goes on before the animation starts and off after it has stopped, since
// PBM_SETMARQUEE needs a bar with PBS_MARQUEE. Leaving marquee mode sets the range again, so that
// positions are thousandths as before.
void app::setMarquee(bool on) {
  if (on == marqueeOn) return;
  marqueeOn = on;
  int64_t style = d_.GetWindowLongPtr(progressBar, win::GWL_STYLE);
  if (on) {
    d_.SetWindowLongPtr(progressBar, win::GWL_STYLE, style | win::PBS_MARQUEE);
    d_.SendMessage(progressBar, win::PBM_SETMARQUEE, 1, 30);
  } else {
    d_.SendMessage(progressBar, win::PBM_SETMARQUEE, 0, 0);
    d_.SetWindowLongPtr(progressBar, win::GWL_STYLE, style & ~int64_t{win::PBS_MARQUEE});
    d_.SendMessage(progressBar, win::PBM_SETRANGE32, 0, 1000);
  }
}

}  // namespace

int runUI(win::Host& host, const uiOptions& options) {
  app a(host, options);
  return a.run();
}

}  // namespace desktop
