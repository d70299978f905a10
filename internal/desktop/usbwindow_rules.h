// The restore-USB window's rules that need no window: the lines of the disk list with their
// refusals, which line stays chosen across refreshes, when a job counts as running or as past,
// which request the timer sends, the button's text and state, the status line with the bar, and
// the questions asked. usbwindow.cc puts them on the screen.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "base/text.h"
#include "internal/usbjob/usbjob.h"
#include "internal/usbstick/usbstick.h"

namespace desktop {

// A job that ended longer ago than this is no longer shown.
inline constexpr base::Duration kUSBOutcomeShown = std::chrono::minutes(10);
// While idle the disk list is asked for again after this long.
inline constexpr base::Duration kUSBListEvery = std::chrono::seconds(3);

inline constexpr std::string_view kUSBIntro =
    "Plug in a USB stick (1 GB or larger), choose it below and click Write. Everything on the stick is erased. The "
    "stick then starts the restore system on any PC.";
inline constexpr std::string_view kUSBLooking = "Looking for USB sticks\u2026";
inline constexpr std::string_view kUSBStopAndClose = "The stick is being written. Stop and close?";
inline constexpr std::string_view kUSBStopQuestion =
    "Stop writing? The stick will not be usable until it is written again.";

// One line of the list: Describe, and for a refused disk "  — cannot be used: " and the reason.
std::string usbLine(const usbstick::Disk& d);
std::vector<std::string> usbLines(const std::vector<usbstick::Disk>& disks);

// The line to select after the list changed: the disk with the remembered one's ID; else the only
// disk that is not refused; else none (-1).
int usbReselect(const std::optional<usbstick::Disk>& chosen, const std::vector<usbstick::Disk>& disks);

// The job as the window sees it at `now`: a final job older than kUSBOutcomeShown is none.
std::optional<usbjob::usbJobState> usbShownJob(const std::optional<usbjob::usbJobState>& job, const base::Time& now);
// Downloading, writing or verifying.
bool usbRunning(const std::optional<usbjob::usbJobState>& job);

// The request the timer sends: "usb-status" while running, "usb-list" once the list is older
// than kUSBListEvery, else none (empty).
std::string usbPoll(bool running, base::TimePoint lastList, base::TimePoint now);

// The "Write" / "Stop" button.
struct usbButton {
  std::string text;
  bool enabled = false;
};
usbButton usbWriteButton(bool running, const std::optional<usbstick::Disk>& chosen);

// The status line and the bar (0–1000). `err` is the last request's error (empty when it
// succeeded), `job` the shown job, `disks` the listed disks and `chosen` the chosen one.
struct usbView {
  std::string status;
  int bar = 0;
};
usbView usbStatus(std::string_view err, const std::optional<usbjob::usbJobState>& job,
                  const std::vector<usbstick::Disk>& disks, const std::optional<usbstick::Disk>& chosen);

// The question before a write.
std::string usbEraseQuestion(const usbstick::Disk& d);
// The warning after a write that could not be started.
std::string usbWriteFailed(std::string_view error);

}  // namespace desktop
