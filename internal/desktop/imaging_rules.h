// The imaging window's rules that need no window: the texts it shows for the source check, the
// copy's progress, the claim code and the outcome; the remaining-time text; what the button does
// with the destination box; the save dialog's proposal; and the controls' places at 96 dpi.
// imaging.cc puts them on the screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "internal/imaging/progress.h"

namespace desktop {

// The oldest Windows build the imaging window captures (Windows 11 24H2).
inline constexpr uint32_t kMinBuild = 26100;

// The remaining time as the status shows it: "1 min" below a minute, "%d min" below an hour
// (minutes rounded to the nearest, halves up), else "%dh %02dm" (both rounded down).
std::string roundETA(std::chrono::nanoseconds d);

// What the source check found: the status text and whether the disk can be imaged (the button
// and Browse stay disabled when it cannot).
struct sourceView {
  std::string status;
  bool ready = false;
};
// The check of the running Windows (major version and build) and of the system disk: its
// summary, or the error of finding or checking it. The version is looked at first; a Windows
// that is too old is named whatever the disk.
sourceView detectView(uint32_t major, uint32_t build, const base::Result<std::string>& diskSummary);

// What one timer tick shows for a running capture that has not finished.
struct tickView {
  bool marquee = false;
  std::string status;
  std::optional<int> bar;  // the bar's new position (0–1000), when the copy has a total
};
// `p` is the progress snapshot, `c` the claim state, `netWaiting` the network pause, `now` the
// current time (the rate and time left appear from the third second of copying).
tickView copyView(const imaging::progressSnapshot& p, const imaging::claimSnapshot& c, bool netWaiting,
                  base::TimePoint now);

// The claim URL as shown: cut right after a "/claim" that follows its first character, so that
// a code or query after it is not shown.
std::string shownClaimURL(std::string_view url);
// The text under the claim code; `final` once the capture has ended.
std::string claimView(const imaging::claimSnapshot& c, bool final);

// The status after a capture: cancelled, failed or saved. `portal` when the progress state holds
// a claim code (the image went to the portal).
inline constexpr std::string_view kCancelledStatus = "Cancelled. No image was saved.";
std::string failedStatus(std::string_view error);
std::string failedBox(std::string_view error, std::string_view logPath);
std::string savedStatus(std::string_view path, int64_t fileSize, int64_t captured, std::chrono::nanoseconds elapsed,
                        int warnings, std::string_view logPath, bool portal);

// The grey hint of the destination box.
std::string cueBanner(bool portalBuiltIn);

// What the button does with the box's text when no capture runs.
enum class startStep {
  chooseFile,  // blank and no portal built in: the save dialog first
  parse,       // parse it (blank means the portal)
};
startStep startFor(std::string_view boxText, bool portalBuiltIn);

// The save dialog's proposed file: the box's path when it holds an absolute one, else the default
// image name in the executable's folder.
std::string proposedFile(std::string_view boxText, std::string_view exeFolder, std::string_view defaultName);

// The controls, their places at 96 dpi (collapsed and expanded) and the client heights.
enum class control { destBox, browseButton, progressBar, statusText, actionButton, codeText, claimText };
struct rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const rect&) const = default;
};
rect placeOf(control c, bool expanded);
inline constexpr int kClientWidth = 520;
inline constexpr int kClientCollapsed = 156;
inline constexpr int kClientExpanded = 242;

}  // namespace desktop
