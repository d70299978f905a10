// The tray's rules as plain functions: the status line, the balloons it shows for backups,
// restore-USB writes, approved drivers and the welcome, the driver question, the menu's items and
// the fixed-size texts of the icon record. tray.cc applies them to the window and the icon.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "internal/service/pipe.h"

namespace desktop {

// A balloon of the tray icon: information, or an error.
struct trayBalloon {
  std::string title;
  std::string text;
  bool error = false;
  bool operator==(const trayBalloon&) const = default;
};

// The tooltip's status line for the last reply of the service; `reply` is null when the last
// request failed. Times are shown `localOffset` seconds east of UTC.
std::string statusLine(const service::pipeResponse* reply, int32_t localOffset);

// "Jan 2 15:04": month abbreviation, day without padding, 24-hour time, in the given offset.
std::string shortLocalTime(const base::Time& t, int32_t localOffset);

// The text of "Backup started" by the backup's origin.
std::string backupStartedText(std::string_view origin);
// "Backup finished" or "Backup failed" for the last backup; none for one the user cancelled.
std::optional<trayBalloon> backupFinishedBalloon(const uploadapi::LastBackup& last);

// What a restore-USB job state announces: `key` becomes the remembered key; `balloon`, when set,
// is shown. None: nothing changes (no job, an old finished job, or the key already seen).
struct usbAnnouncement {
  std::string key;
  std::optional<trayBalloon> balloon;
};
std::optional<usbAnnouncement> announceUSBRule(const std::optional<usbjob::usbJobState>& job, std::string_view usbSeen,
                                               const base::Time& now);

// The balloon for the driver suggestions not offered before (none when there is none new);
// every suggestion's key (instance ID, "|", package ID) is added to `offered`.
std::optional<trayBalloon> announceDriversRule(const std::vector<uploadapi::DriverSuggestion>& suggestions,
                                               std::set<std::string>& offered);
// The position of the suggestion a driver offer is for: `index` itself (0 or more), or for −1 the
// first one not pending; none when there is none or it is pending.
std::optional<size_t> pickSuggestion(const std::vector<uploadapi::DriverSuggestion>& suggestions, int index);
// The question asked before a driver is requested.
std::string driverQuestion(const uploadapi::DriverSuggestion& s);

// The welcome balloon for a freshly registered PC.
trayBalloon welcomeBalloon(std::string_view codeDisplay);

// The menu's commands.
inline constexpr uint32_t kCmdBackup = 1;
inline constexpr uint32_t kCmdOpenPage = 2;
inline constexpr uint32_t kCmdHide = 3;
inline constexpr uint32_t kCmdWebsite = 4;
inline constexpr uint32_t kCmdCopyCode = 5;
inline constexpr uint32_t kCmdUSB = 6;
inline constexpr uint32_t kCmdDriverFirst = 100;  // + the suggestion's position

struct trayMenuItem {
  std::string text;  // empty for a separator
  uint32_t id = 0;
  bool enabled = false;
  bool isDefault = false;
  bool separator() const { return text.empty(); }
  bool operator==(const trayMenuItem&) const = default;
};
// The menu, built afresh from the last reply (null when the last request failed) and the
// portal's base URL built into the program (empty when there is none).
std::vector<trayMenuItem> trayMenu(const service::pipeResponse* reply, std::string_view portalBase,
                                   int32_t localOffset);

// Whether the tray may open `url`: only pages of the built-in portal (its base URL and "/").
bool portalURLAllowed(std::string_view portalBase, std::string_view url);

// Copies `text` into a fixed UTF-16 array of the icon record: cut to one unit less than the
// array and ended by a zero unit.
void copyUTF16(std::span<char16_t> dst, std::string_view text);

}  // namespace desktop
