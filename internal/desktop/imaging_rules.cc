/*
 * Turns the state of the source check, the copy and the claim into the texts, bar positions and
 * control places that the window shows. The functions keep no state and touch no window, so each
 * result follows from the arguments alone. Where several conditions can hold at once, the order of
 * the tests decides which one the user is told about.
 */
#include "internal/desktop/imaging_rules.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/win/files.h"

namespace desktop {

using namespace std::chrono_literals;

// The unit is chosen before rounding, so 3599 s gives "60 min" and not "1h 00m". Adding 30 s
// before the whole-number division rounds halves up: 89 s gives 119 / 60 = 1, 90 s gives 120 / 60
// = 2. Zero and negative times fall under the first test.
std::string roundETA(std::chrono::nanoseconds d) {
  if (d < 1min) return "1 min";
  if (d < 1h) return fmt::format("{} min", (d + 30s) / 1min);
  return fmt::format("{}h {:02}m", d / 1h, (d % 1h) / 1min);
}

sourceView detectView(uint32_t major, uint32_t build, const base::Result<std::string>& diskSummary) {
  if (major < 10 || build < kMinBuild) {
    return {fmt::format("This tool requires Windows 11 24H2 (build {}) or later. This PC runs build {}.", kMinBuild,
                        build),
            false};
  }
  if (!diskSummary) return {"Cannot image this PC: " + diskSummary.error().Text(), false};
  return {"Source: " + *diskSummary, true};
}

// The first state that applies wins: network pause, claim pause, busy phase, then copying. The
// first three return no bar position, so only a copy moves the bar.
tickView copyView(const imaging::progressSnapshot& p, const imaging::claimSnapshot& c, bool netWaiting,
                  base::TimePoint now) {
  if (netWaiting) return {true, "Waiting for the network\u2026 The backup continues when the connection returns.", {}};
  if (c.waitingClaim) {
    return {true, "Paused at 50 GB: unclaimed images can't be larger. Claim code " + c.code + " to continue.", {}};
  }
  if (p.busy) return {true, p.phase + "\u2026", {}};
  tickView v;
  if (p.total > 0) v.bar = static_cast<int>(p.done * 1000 / p.total);
  v.status = fmt::format("Imaging\u2026 {} of {}", base::FormatSize(p.done), base::FormatSize(p.total));
  auto elapsed = now - p.copyStart;
  // With nothing copied the rate would be zero and the division below would have no usable result.
  // For 300 MB in 100 s the rate is 3 MB/s, so 900 MB left take 300 s.
  if (elapsed >= 3s && p.done > 0) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    double rate = static_cast<double>(p.done) / seconds;
    auto left = std::chrono::seconds(static_cast<int64_t>(static_cast<double>(p.total - p.done) / rate));
    v.status += fmt::format(" \u00b7 {:.0f} MB/s \u00b7 about {} left", rate / 1e6, roundETA(left));
  }
  return v;
}

std::string shownClaimURL(std::string_view url) {
  if (url.size() > 1) {
    if (size_t at = url.find("/claim", 1); at != std::string_view::npos) url = url.substr(0, at + 6);
  }
  return std::string(url);
}

std::string claimView(const imaging::claimSnapshot& c, bool final) {
  if (!c.claimedBy.empty()) return "Claimed by " + c.claimedBy + ". The image will be in that account.";
  if (final) return "Not claimed yet: enter the code at " + c.url + " within 72 hours,\r\nor the image is deleted.";
  return "Enter this code at " + shownClaimURL(c.url) +
         " to keep the image.\r\nUnclaimed images are limited to 50 GB and deleted after 72 hours.";
}

std::string failedStatus(std::string_view error) { return "Failed: " + std::string(error); }

std::string failedBox(std::string_view error, std::string_view logPath) {
  return fmt::format("The image could not be created:\n\n{}\n\nDetails are in {}", error, logPath);
}

std::string savedStatus(std::string_view path, int64_t fileSize, int64_t captured, std::chrono::nanoseconds elapsed,
                        int warnings, std::string_view logPath, bool portal) {
  std::string took = base::FormatDuration(base::Round(elapsed, 1s));
  std::string s = portal ? fmt::format("Image uploaded and verified: {} for {} of disk data in {}.",
                                       base::FormatSize(fileSize), base::FormatSize(captured), took)
                         : fmt::format("Image saved: {} ({} for {} of disk data) in {}.", path,
                                       base::FormatSize(fileSize), base::FormatSize(captured), took);
  if (warnings > 0) s += fmt::format(" {} warning(s) \u2014 see {}.", warnings, win::PathBase(logPath));
  return s;
}

std::string cueBanner(bool portalBuiltIn) {
  return portalBuiltIn ? "Leave empty to upload to ferrowick, or choose a file"
                       : "Choose a file, or paste an upload URL from plyxserver";
}

startStep startFor(std::string_view boxText, bool portalBuiltIn) {
  return base::TrimSpace(boxText).empty() && !portalBuiltIn ? startStep::chooseFile : startStep::parse;
}

namespace {
bool isAbsolutePath(std::string_view p) {
  // Setting bit 0x20 folds ASCII capitals to small letters, so one range test serves both. A drive
  // without a separator, as in "D:x", is relative to that drive's current folder and does not
  // count.
  if (p.size() >= 3 && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':' && (p[2] == '\\' || p[2] == '/'))
    return true;
  return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}
}  // namespace

std::string proposedFile(std::string_view boxText, std::string_view exeFolder, std::string_view defaultName) {
  std::string_view t = base::TrimSpace(boxText);
  if (isAbsolutePath(t) && !win::PathBase(t).empty()) return std::string(t);
  return win::PathJoin(exeFolder, defaultName);
}

// Expanding moves the bar, status and button down by 86, just as the client height grows from 156
// to 242. The code and claim text fill the gap, ending at y 128, above the bar at 138.
rect placeOf(control c, bool expanded) {
  switch (c) {
    case control::destBox: return {14, 14, 390, 25};
    case control::browseButton: return {412, 13, 94, 27};
    case control::progressBar: return {14, expanded ? 138 : 52, 492, 18};
    case control::statusText: return {14, expanded ? 166 : 80, 492, 34};
    case control::actionButton: return {382, expanded ? 203 : 117, 124, 28};
    case control::codeText: return {14, 46, 492, 44};
    case control::claimText: return {14, 92, 492, 36};
  }
  return {};
}

}  // namespace desktop
