// The restore-USB window: the signed-in user makes a restore stick without administrator rights.
// The window does no disk work itself: it lists the USB disks, starts and stops the write and
// follows its progress by asking the service over the local pipe, whose restore-USB job does the
// work; only the service decides whether the caller may erase a disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/sync.h"
#include "platform/win/host.h"

namespace desktop {

// The window's waits; the real values by default, tests pass smaller ones.
struct usbOptions {
  uint32_t tickMs = 300;                                     // timer 1
  base::Duration askTimeout = std::chrono::seconds(20);      // "usb-list", "usb-status", "usb-write"
  base::Duration cancelTimeout = std::chrono::seconds(10);   // "usb-cancel"
  // Called on the window's thread once the window is shown, with its handle.
  std::function<void(win::Window)> shown;
};

// The whole window run on the calling thread, which owns the window; returns when the window is
// closed. The exit code of the role: 0, or 1 when the window could not be created.
int runUSBUI(win::Host& host, const usbOptions& options = {});

}  // namespace desktop
