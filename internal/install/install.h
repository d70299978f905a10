// Installing and removing the program: the installer copies the running executable into the
// program folder (cutting off the enrollment tag of a download and handing its token to the
// agent's state), creates or updates the service "Quillmoor", registers the tray to start at
// sign-in and starts both; the uninstaller removes the service, the start-up entry and the
// agent's state; removeSelf is the uninstall the running service performs on the portal's
// command, which also has the folders removed a minute later.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/imaging/logger.h"
#include "internal/install/stopservice.h"
#include "platform/win/host.h"
#include "platform/win/services.h"

namespace install {

inline constexpr std::string_view kServiceName = "Quillmoor";
inline constexpr std::string_view kServiceDisplayName = "ferrowick Quillmoor";
inline constexpr std::string_view kServiceDescription =
    "Backs up this PC's system disk to ferrowick when asked to by the PC's account or its user.";
// Recovery: restart after 10 s, 30 s and 120 s; the failure count goes back to 0 after a day.
inline constexpr uint32_t kRestartDelaysMs[] = {10000, 30000, 120000};
inline constexpr uint32_t kFailureResetSeconds = 86400;

// The command line the service runs: "\"%s\" service" with installedExe.
std::string serviceCommandLine(win::Host& host);
// The service's settings for CreateService: own process, automatic delayed start, error control
// ignore, LocalSystem (no account), serviceCommandLine, display name and description.
win::ServiceConfig serviceConfig(win::Host& host);

// Installs the running executable (see above). `token` given by hand wins over the tag's;
// `quiet` leaves the tray to the next sign-in. The first failure ends the run with its error;
// nothing is replaced when the installed service does not stop (within `stop`'s limit).
base::Status install(bool quiet, std::string_view token, imaging::logger& log, win::Host& host,
                     const StopTiming& stop = {});

// The installer's role: runs install with the install log (app::installLogPath, appended) and
// tells the user the outcome; quiet shows nothing. The process's exit code: 1 for a failed quiet
// install, else 0.
int runInstall(bool quiet, std::string_view token, win::Host& host, const StopTiming& stop = {});

// The command-line uninstall: stops and deletes the service, deletes the tray's start-up entry
// and the agent's state, logs "uninstalled". The program and data folders stay.
base::Status uninstall(imaging::logger& log, win::Host& host, const StopTiming& stop = {});

// The uninstall on the portal's command, run inside the service: deletes the service (Windows
// removes it once it has stopped), the start-up entry, the state, the updates and the
// restore-USB folder; starts the detached clean-up that deletes the program and data folders
// after about a minute; marks the installed executable and the program folder for deletion at
// the next restart; then calls `stop`, which ends the service.
base::Status removeSelf(const std::function<void(const std::string&)>& logf, const std::function<void()>& stop,
                        win::Host& host);

// The clean-up's command line, run by cmd.exe from System32: 61 pings (about a minute), then
// "rd /s /q" of installDir and of dataDir.
std::string cleanupCommandLine(std::string_view installDir, std::string_view dataDir);

}  // namespace install
