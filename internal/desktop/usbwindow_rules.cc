/*
 * Pure functions over the values passed in: nothing here keeps state, reads a clock or sends a
 * request. A finished job is first aged out by usbShownJob; what is left goes to usbRunning, whose
 * answer steers both usbPoll and usbWriteButton. usbStatus combines the same job with the disks,
 * the choice and the last error into one line of text and a bar position.
 */
#include "internal/desktop/usbwindow_rules.h"

#include <fmt/format.h>

namespace desktop {

std::string usbLine(const usbstick::Disk& d) {
  std::string line = usbstick::Describe(d);
  if (!d.Refused.empty()) line += "  \u2014 cannot be used: " + d.Refused;
  return line;
}

std::vector<std::string> usbLines(const std::vector<usbstick::Disk>& disks) {
  std::vector<std::string> lines;
  lines.reserve(disks.size());
  for (const auto& d : disks) lines.push_back(usbLine(d));
  return lines;
}

// A match by ID wins even if that disk is refused, so the choice and the reason for its refusal
// stay on the screen. The result is an index into `disks`, not into an earlier list.
int usbReselect(const std::optional<usbstick::Disk>& chosen, const std::vector<usbstick::Disk>& disks) {
  if (chosen) {
    for (size_t i = 0; i < disks.size(); ++i) {
      if (disks[i].ID == chosen->ID) return static_cast<int>(i);
    }
  }
  int usable = -1;
  for (size_t i = 0; i < disks.size(); ++i) {
    if (!disks[i].Refused.empty()) continue;
    if (usable >= 0) return -1;  // two or more: the user chooses
    usable = static_cast<int>(i);
  }
  return usable;
}

namespace {
bool isFinal(std::string_view s) { return s == "done" || s == "failed" || s == "cancelled"; }
}  // namespace

std::optional<usbjob::usbJobState> usbShownJob(const std::optional<usbjob::usbJobState>& job, const base::Time& now) {
  // Only a final state can expire, so a write that takes longer than ten minutes stays visible. At
  // exactly ten minutes a finished job is still shown.
  if (job && isFinal(job->State) && now.utc - job->At.utc > kUSBOutcomeShown) return std::nullopt;
  return job;
}

bool usbRunning(const std::optional<usbjob::usbJobState>& job) {
  return job && (job->State == "downloading" || job->State == "writing" || job->State == "verifying");
}

std::string usbPoll(bool running, base::TimePoint lastList, base::TimePoint now) {
  if (running) return "usb-status";
  if (now - lastList > kUSBListEvery) return "usb-list";
  return "";
}

usbButton usbWriteButton(bool running, const std::optional<usbstick::Disk>& chosen) {
  if (running) return {"Stop", true};
  return {"Write", chosen && chosen->Refused.empty()};
}

usbView usbStatus(std::string_view err, const std::optional<usbjob::usbJobState>& job,
                  const std::vector<usbstick::Disk>& disks, const std::optional<usbstick::Disk>& chosen) {
  // The order of the tests is the priority: a request error hides even a running job, and a job
  // with something to say hides the lines about the disks.
  if (!err.empty()) return {"The Quillmoor service does not answer: " + std::string(err), 0};
  if (job) {
    if (job->State == "downloading") {
      return {"Downloading the restore system\u2026 " + usbstick::Human(job->Done), 0};
    }
    if (job->State == "writing" || job->State == "verifying") {
      // In thousandths, multiplied before the integer division: 1 of 3 gives 333, shown as 33%. A
      // total below 1 gives 0 instead of a division by zero.
      int bar = job->Total < 1 ? 0 : static_cast<int>(job->Done * 1000 / job->Total);
      return {fmt::format("{} {}\u2026 {}%. Do not take the stick out.",
                          job->State == "verifying" ? "Checking" : "Writing", job->Disk, bar / 10),
              bar};
    }
    if (job->State == "done") {
      return {"Done: the stick is ready. Take it out and keep it with the PC. To use it, plug it in, turn the PC on "
              "while pressing its boot-menu key, and choose the USB stick.",
              1000};
    }
    // A failed or cancelled job without an error text falls through to the lines about the disks.
    if (!job->Error.empty()) return {"The stick was not written: " + job->Error, 0};
  }
  if (!disks.empty()) {
    if (chosen && !chosen->Refused.empty()) return {"This disk cannot be used: " + chosen->Refused + ".", 0};
    if (chosen) return {"Ready to write " + usbstick::Describe(*chosen) + ".", 0};
    return {"Choose the USB stick to write.", 0};
  }
  return {"No USB stick found. Plug one in; it shows up here by itself.", 0};
}

std::string usbEraseQuestion(const usbstick::Disk& d) {
  return "Erase everything on this disk and put the restore system on it?\n\n" + usbstick::Describe(d) +
         "\n\nFiles on it now are lost.";
}

std::string usbWriteFailed(std::string_view error) { return "The stick could not be written:\n\n" + std::string(error); }

}  // namespace desktop
