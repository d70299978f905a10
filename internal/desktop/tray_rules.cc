/*
 * Turns the service's last reply into the words the tray shows; the current time, the local offset
 * and what was announced before come in as arguments. The status line and the menu are rebuilt
 * from the whole reply on each call, and the menu embeds the status line, so both agree for one
 * reply. The driver and restore-USB balloons depend on memory kept by the caller: the driver rule
 * updates the caller's set itself, while the restore-USB rule returns a new key that must be
 * stored before the next call, or the same balloon is returned again.
 */
#include "internal/desktop/tray_rules.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "buildconfig.h"

namespace desktop {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The states of a job still under way. announceUSBRule folds them into one, so moving from one to
// the next is no new event.
bool running(std::string_view state) { return state == "downloading" || state == "writing" || state == "verifying"; }

// Both IDs count: the same package for another device, or another package for the same device, is
// a new offer.
std::string key(const uploadapi::DriverSuggestion& s) { return s.InstanceID + "|" + s.PackageID; }

}  // namespace

// Adds the offset first and then reads the calendar fields, so day, month and year roll over with
// it: 23:30 UTC on Dec 31 at 3600 gives "Jan 1 00:30".
std::string shortLocalTime(const base::Time& t, int32_t localOffset) {
  using namespace std::chrono;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Seconds are dropped, not rounded: 14:04:59 becomes 14:04, and 15:04 with an offset of 3600.
  auto local = floor<minutes>(t.utc) + seconds(localOffset);
  auto day = floor<days>(local);
  year_month_day ymd(day);
  hh_mm_ss hms(floor<minutes>(local - day));
  return fmt::format("{} {} {:02}:{:02}", kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count());
}

// The first match wins, so the order of the tests is the priority: no reply, update, registration,
// running backup, connection, last backup.
std::string statusLine(const service::pipeResponse* reply, int32_t localOffset) {
  if (reply == nullptr) return "The Quillmoor service is not running";
  const agent::LocalStatus& ls = reply->Status;
  const uploadapi::DeviceStatus& st = ls.Status;
  if (!st.Updating.empty()) return "Updating Quillmoor to " + st.Updating + std::string(kEllipsis);
  if (!ls.Registered) return "Connecting to ferrowick" + std::string(kEllipsis);
  if (st.State == "imaging") {
    if (st.WaitingClaim) return "Paused: claim this PC to continue";
    // The zero test also guards the division below.
    if (st.Busy || st.Total == 0) return st.Phase + std::string(kEllipsis);
    // Integer division rounds down: 1999 of 4000 is 199900 / 4000 = 49, so 100% appears only once
    // Done reaches Total.
    int64_t pct = st.Done * 100 / st.Total;
    return fmt::format("Backing up: {}% ({} of {})", pct, base::FormatSize(st.Done), base::FormatSize(st.Total));
  }
  // Needs an error text as well; without one, a lost connection falls through to the idle or
  // last-backup line.
  if (!ls.Connected && !ls.Error.empty()) return "Offline: cannot reach ferrowick";
  if (!st.Last) return "Idle. No backup yet";
  return "Last backup: " + shortLocalTime(st.Last->Finished, localOffset) + (st.Last->OK ? ", succeeded" : ", failed");
}

std::string backupStartedText(std::string_view origin) {
  std::string t;
  if (origin == "web") {
    t = "Started from ferrowick.";
  } else if (origin == "initial") {
    t = "This PC is being backed up for the first time.";
  } else {
    // Any other origin, the empty one included, reads as local.
    t = "Started from this PC.";
  }
  return t + " You can keep working.";
}

std::optional<trayBalloon> backupFinishedBalloon(const uploadapi::LastBackup& last) {
  if (last.OK)
    return trayBalloon{"Backup finished",
                       "The backup of this PC was uploaded and verified (" + base::FormatSize(last.Size) + ").", false};
  // Compared exactly and only after OK is ruled out; "Cancelled" would still give a failure
  // balloon.
  if (last.Message == "cancelled") return std::nullopt;
  return trayBalloon{"Backup failed", last.Message, true};
}

std::optional<usbAnnouncement> announceUSBRule(const std::optional<usbjob::usbJobState>& job, std::string_view usbSeen,
                                               const base::Time& now) {
  if (!job) return std::nullopt;
  // The age limit applies to ended jobs only: a write begun 30 minutes ago is still announced, a
  // failure 11 minutes old is not.
  if (!running(job->State) && now.utc - job->At.utc > std::chrono::minutes(10)) return std::nullopt;
  std::string state = running(job->State) ? "writing" : job->State;
  // An ended state carries its time, so a second failure at a later time gets a new key, while a
  // running job keeps the plain "writing" through all its phases.
  std::string k = state == "writing" ? state : state + base::FormatRFC3339Nano(job->At);
  if (k == usbSeen) return std::nullopt;
  // A job that had ended before this tray first saw it is remembered, not announced.
  if (usbSeen.empty() && state != "writing") return usbAnnouncement{k, std::nullopt};
  if (state == "done")
    return usbAnnouncement{k, trayBalloon{"The restore USB stick is ready", "You can take it out now. Keep it with the PC."}};
  if (state == "writing") {
    std::string text = "The restore system is being put on the USB stick";
    if (!job->Disk.empty()) text += " " + job->Disk;
    text += ". Leave it plugged in until this PC says it is ready.";
    return usbAnnouncement{k, trayBalloon{"Making a restore USB stick", text}};
  }
  return usbAnnouncement{k, trayBalloon{"The USB stick was not written", job->Error, true}};
}

std::optional<trayBalloon> announceDriversRule(const std::vector<uploadapi::DriverSuggestion>& suggestions,
                                               std::set<std::string>& offered) {
  std::vector<const uploadapi::DriverSuggestion*> fresh;
  // Must run before the keys are inserted below, or nothing would count as fresh. The pointers
  // refer into `suggestions`, which stays unchanged during the call.
  for (const auto& s : suggestions)
    if (!s.Pending && !offered.contains(key(s))) fresh.push_back(&s);
  // Pending ones are inserted too, so one that later stops being pending raises no balloon.
  for (const auto& s : suggestions) offered.insert(key(s));
  if (fresh.empty()) return std::nullopt;
  if (fresh.size() == 1)
    return trayBalloon{"Driver available for " + fresh[0]->DeviceName,
                       "Your organization approved " + fresh[0]->PackageName +
                           " for this device, which has no driver. Click here to install it."};
  return trayBalloon{fmt::format("Drivers available for {} devices", fresh.size()),
                     "Your organization approved drivers for devices on this PC that have none. Click here, or "
                     "right-click the Quillmoor icon, to install them."};
}

std::optional<size_t> pickSuggestion(const std::vector<uploadapi::DriverSuggestion>& suggestions, int index) {
  // The sign is tested before the cast to size_t; negative values other than -1 give none.
  if (index >= 0) {
    if (static_cast<size_t>(index) >= suggestions.size() || suggestions[static_cast<size_t>(index)].Pending)
      return std::nullopt;
    return static_cast<size_t>(index);
  }
  if (index != -1) return std::nullopt;
  for (size_t i = 0; i < suggestions.size(); ++i)
    if (!suggestions[i].Pending) return i;
  return std::nullopt;
}

std::string driverQuestion(const uploadapi::DriverSuggestion& s) {
  std::string pkg = s.PackageName;
  if (!s.Version.empty()) pkg += " " + s.Version;
  if (!s.Provider.empty()) pkg += " (" + s.Provider + ")";
  return s.DeviceName + " has no driver.\n\nYour organization approved this driver for it:\n" + pkg +
         "\n\nInstall it now? The device may restart briefly.";
}

trayBalloon welcomeBalloon(std::string_view codeDisplay) {
  return {"This PC's machine code is " + std::string(codeDisplay),
          "Give this code to whoever looks after your PCs. Click this icon any time to see this PC's page and the "
          "code."};
}

// With no reply `ls` is null, and each use of it below is guarded; the items that need no reply
// still appear.
std::vector<trayMenuItem> trayMenu(const service::pipeResponse* reply, std::string_view portalBase,
                                   int32_t localOffset) {
  std::vector<trayMenuItem> m;
  // An item with empty text is what separator() recognizes.
  auto sep = [&] { m.push_back({}); };
  m.push_back({std::string("ferrowick Quillmoor ") + buildconfig::kVersion, 0, false});
  const agent::LocalStatus* ls = reply ? &reply->Status : nullptr;
  if (ls && ls->Registered) {
    m.push_back({"Machine code:  " + ls->CodeDisplay + "   (click to copy)", kCmdCopyCode, true});
    m.push_back({ls->Owner.empty() ? "Account: not claimed yet" : "Account: " + ls->Owner, 0, false});
  }
  m.push_back({statusLine(reply, localOffset), 0, false});
  sep();
  bool page = ls && !ls->StatusURL.empty();
  if (page) m.push_back({"Open this PC's page", kCmdOpenPage, true, true});
  // Becomes the default only when there is no page item, so the menu never has two defaults.
  if (!portalBase.empty()) m.push_back({"Open the ferrowick website (sign in)", kCmdWebsite, true, !page});
  m.push_back({"Back up now", kCmdBackup, ls && ls->Registered && ls->Status.State != "imaging"});
  m.push_back({"Make a restore USB stick" + std::string(kEllipsis), kCmdUSB, true});
  if (ls && !ls->Suggestions.empty()) {
    sep();
    for (size_t i = 0; i < ls->Suggestions.size(); ++i) {
      const auto& s = ls->Suggestions[i];
      // Counts pending suggestions too, so the ID minus kCmdDriverFirst is the position in the
      // reply's list: the second suggestion gets 101 even if the first is pending.
      uint32_t id = kCmdDriverFirst + static_cast<uint32_t>(i);
      if (s.Pending) {
        m.push_back({"Installing driver for " + s.DeviceName + std::string(kEllipsis), id, false});
      } else {
        m.push_back({"Install driver for " + s.DeviceName + std::string(kEllipsis), id, true});
      }
    }
  }
  sep();
  m.push_back({"Hide this icon until next sign-in", kCmdHide, true});
  return m;
}

bool portalURLAllowed(std::string_view portalBase, std::string_view url) {
  if (portalBase.empty()) return false;
  // The slash ends the host name, so a longer host that merely begins with the base does not
  // match. The base must come without a trailing slash of its own.
  std::string prefix = std::string(portalBase) + "/";
  return url.starts_with(prefix);
}

void copyUTF16(std::span<char16_t> dst, std::string_view text) {
  // Without this, size() - 1 would wrap around to a huge count.
  if (dst.empty()) return;
  std::u16string u = base::ToUTF16(text);
  size_t n = std::min(u.size(), dst.size() - 1);
  // A cut never leaves half of a surrogate pair behind.
  if (n > 0 && n < u.size() && u[n - 1] >= 0xD800 && u[n - 1] <= 0xDBFF) --n;
  std::copy_n(u.begin(), n, dst.begin());
  // Writes at least the ending zero, since n is at most size() - 1, and clears what a longer
  // earlier text left behind.
  std::fill(dst.begin() + static_cast<ptrdiff_t>(n), dst.end(), u'\0');
}

}  // namespace desktop
