// The program's folders and file names: the executable in the program folder, everything it
// writes in the data folder, both named "ferrowick". Environment variables are read at each use;
// an empty one falls back to the usual location.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/win/host.h"

namespace app {

inline constexpr std::string_view kFolderName = "ferrowick";
inline constexpr std::string_view kExeName = "Quillmoor.exe";
// The tray's start-up entry: a text value under the machine's Run key.
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kTrayValue = "QuillmoorTray";

std::string installDir(win::Host& host);    // %ProgramFiles%\ferrowick
std::string installedExe(win::Host& host);  // installDir\Quillmoor.exe
std::string dataDir(win::Host& host);       // %ProgramData%\ferrowick
std::string statePath(win::Host& host);     // dataDir\state.json
std::string updateDir(win::Host& host);     // dataDir\updates
std::string logsDir(win::Host& host);       // dataDir\logs
std::string workDir(win::Host& host);       // dataDir\work
std::string restoreUSBDir(win::Host& host);  // dataDir\restore-usb
// The temporary folder (as GetTempPathW finds it: %TMP%, %TEMP%, %USERPROFILE%, the Windows
// folder) joined with "Quillmoor-install.log".
std::string installLogPath(win::Host& host);

// Whether installedExe exists.
bool isInstalled(win::Host& host);
// Whether two paths are equal after lexical normalisation, without regard to case.
bool samePath(std::string_view a, std::string_view b);
// A Windows path cleaned lexically: one backslash between elements, "." and ".." resolved.
std::string cleanPath(std::string_view p);

// Protects the data folder (winsys::SecureDir).
base::Status secureDataDir(win::Host& host);
// Deletes every installedExe + ".old-*"; a copy that is still running stays.
void removeOldCopies(win::Host& host);
// Whether the tray's start-up entry exists.
bool trayRegistered(win::Host& host);

}  // namespace app
