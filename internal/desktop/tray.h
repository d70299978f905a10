// The tray application: the notification-area icon of the signed-in user. Its tooltip shows one
// status line, its balloons announce backups, restore-USB writes and approved drivers, and its
// menu shows the PC's machine code and account and offers "Back up now", the PC's page, the
// restore-USB window and driver installs. It learns everything by asking the service over the
// local pipe every two seconds, and keeps nothing of its own beyond a few flags for one run.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "internal/service/pipe.h"
#include "platform/win/host.h"

namespace desktop {

inline constexpr char kTrayMutex[] = "Local\\ferrowick-quillmoor-tray";
inline constexpr char kTrayClass[] = "QuillmoorTray";
inline constexpr char kTrayTitle[] = "Quillmoor";
// The tray window's own messages.
inline constexpr uint32_t kIconCallback = win::WM_USER + 1;   // 1025
inline constexpr uint32_t kStatusArrived = win::WM_USER + 2;  // 1026
inline constexpr uint32_t kNoticeMessage = win::WM_USER + 3;  // 1027

// Asks the service one request with a time-out (service::askServiceReq on the host by default).
using askFunc = std::function<base::Result<service::pipeResponse>(const service::pipeRequest&, base::Duration)>;

struct trayOptions {
  // Started by "tray handover": waits for the old tray's mutex and never hands over itself.
  bool handover = false;
  base::Duration refreshEvery = std::chrono::seconds(2);
  base::Duration runCheckEvery = std::chrono::seconds(30);
  base::Duration statusTimeout = std::chrono::seconds(5);
  base::Duration backupTimeout = std::chrono::seconds(5);
  base::Duration driverTimeout = std::chrono::seconds(40);
  // The single-instance wait: this many attempts in all, this far apart.
  int mutexAttempts = 11;
  base::Duration mutexRetry = std::chrono::milliseconds(500);
  askFunc ask;  // empty: askServiceReq over the pipe
};

// The whole tray run on the calling thread; returns when the tray ends: its window destroyed
// (the menu's "Hide this icon until next sign-in", the Run value gone, a handover), or at once
// when another tray of the session kept the single-instance mutex for the whole wait.
int runTray(win::Host& host, const trayOptions& options = {});

}  // namespace desktop
