// The imaging window: the standalone way to capture this PC's system disk without the service.
// One small window in which the user names a destination (a file, an image server's upload URL,
// or nothing for the portal), starts the capture, follows its progress, sees the claim code when
// the image goes to the portal, and can cancel. The capture is runImage in a background task;
// the window reads its progress state on a 200 ms timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/sync.h"
#include "platform/win/host.h"

namespace desktop {

// The window's waits; the real values by default, tests pass smaller ones.
struct uiOptions {
  uint32_t tickMs = 200;                                  // timer 1
  base::Duration claimEvery = std::chrono::seconds(10);   // the claim watcher's question
  // Called on the window's thread once the window is shown, with its handle (tests find the
  // window by it on a desktop that cannot be searched).
  std::function<void(win::Window)> shown;
};

// The whole window run on the calling thread, which owns the window; returns when the window is
// closed. The exit code of the role: 0, or 1 when the window could not be created.
int runUI(win::Host& host, const uiOptions& options = {});

}  // namespace desktop
