// The rules of remote diagnostics: which paths and registry keys may be read, how a text is
// filtered and decoded, and how an answer is cut to the size the portal takes. Nothing here
// touches the machine; the operations that read (diagnose.h) apply these rules first.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace diag {

// Folders diagnostics may read, relative to the root of the system drive, in this order.
inline constexpr std::array<std::string_view, 9> kFolders = {
    "Windows\\Panther",
    "Windows\\INF",
    "Windows\\Logs",
    "Windows\\Setup",
    "Windows\\System32\\Sysprep\\Panther",
    "Windows\\System32\\LogFiles\\Setupcln",
    "Windows\\debug",
    "ProgramData\\ferrowick\\logs",
    "Drivers",
};

// Keys below HKEY_LOCAL_MACHINE diagnostics may read, in this order.
inline constexpr std::array<std::string_view, 8> kKeys = {
    "SYSTEM\\Setup",
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup",
    "SYSTEM\\CurrentControlSet\\Control\\Class",
    "SYSTEM\\CurrentControlSet\\Services",
    "SYSTEM\\DriverDatabase\\DriverPackages",
    "SOFTWARE\\Policies\\Microsoft\\Windows\\DeviceInstall",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DriverSearching",
};

// Limits of one diagnostic.
inline constexpr size_t kMaxFiles = 20;                  // files shown by one "file" request
inline constexpr size_t kDefaultTail = 262144;           // tail of one file when the request asks below 1
inline constexpr size_t kMaxTail = 1048576;              // largest tail of one file
inline constexpr size_t kMaxEntries = 5000;              // entries of one folder listing
inline constexpr size_t kMaxRegistryText = 1048576;      // dump size before the other subkeys are only named
inline constexpr size_t kValueBuffer = 65536;            // registry value read buffer
inline constexpr size_t kBinaryShown = 64;               // bytes of a binary value shown
// The answer sent to the portal is at most this long (1023 KiB).
inline constexpr size_t kMaxAnswer = 1047552;

// The two lists joined by ", ", as the refusals quote them.
std::string FolderList();
std::string KeyList();

// The system drive: `value` (the SystemDrive variable) when it is a drive letter and a colon,
// otherwise "C:".
std::string SystemDrive(std::string_view value);

// The full path ("C:\\Windows\\Logs\\CBS\\CBS.log") of a requested path, when it lies inside one
// of kFolders on `drive`; otherwise the refusal. Only the last element may hold wildcards.
base::Result<std::string> CleanPath(std::string_view requested, std::string_view drive);

// Whether `rel` (a path relative to the drive root, single backslashes) equals one of kFolders
// or lies below one, without regard to case.
bool InRoots(std::string_view rel);

// The key below HKEY_LOCAL_MACHINE ("SYSTEM\\Setup\\Status") of a requested key, when it equals
// one of kKeys or lies below one; otherwise the refusal.
base::Result<std::string> CleanKey(std::string_view requested);

// The lines of `text` in which `pattern` (RE2 syntax, matched without regard to case) finds a
// match, each ended by "\n"; all lines with an empty pattern. Lines of the form "[...%...]"
// (unexpanded message templates of Windows logs) are always dropped. A pattern that does not
// compile fails with "pattern: " and the compiler's reason. Runs in time linear in the text.
base::Result<std::string> Filter(std::string_view text, std::string_view pattern);

// The text of a file's bytes: UTF-16LE after FF FE, UTF-8 after EF BB BF, UTF-16LE without a
// mark when the second and fourth of four or more bytes are 0 and the first is not, else UTF-8.
// The result is always valid UTF-8: malformed UTF-8 runs become "?", unpaired surrogates U+FFFD.
std::string Decode(std::string_view bytes);

// Cuts `text` to its last `limit` bytes, starting at a whole line when a line feed comes within
// the first 4 KiB of that tail. Returns the text and whether it was cut.
std::pair<std::string, bool> Cap(std::string_view text, size_t limit);

}  // namespace diag
