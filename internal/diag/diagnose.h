// Answers a diagnostic asked for from the portal: the end of log files, a folder listing,
// pnputil's device or driver list, or a dump of a registry key, all read-only and confined by
// the rules of diag.h. Everything is read through the platform seam.
//
// Only diagnose is meant for callers; the operations below it are its parts, declared here so
// that the tests reach them (nothing else in the program needs them).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "internal/uploadapi/device.h"
#include "platform/win/host.h"

namespace diag {

// How long one pnputil listing may take.
inline constexpr base::Duration kPnputilTime = std::chrono::minutes(2);

// One text and an error; a failed request keeps the text it had so far.
struct Answer {
  std::string Text;
  base::Status Err;
};

// Answers `d` on `host` by its kind: "file", "list", "devices", "drivers" or "registry"; any
// other kind fails with "unknown diagnostic %q". The system drive is %SystemDrive% when it is a
// drive letter and a colon, else C:. Keeps no state.
Answer diagnose(const base::Context& ctx, const uploadapi::Diagnostic& d, win::Host& host,
                base::Duration pnputil_time = kPnputilTime);

// The parts of diagnose.

// Whether `path` (a full path of `drive`) really lies inside the readable folders, with every
// link and junction on the way resolved: none when it does; otherwise the failure to open it or
// "%s leads outside the folders diagnostics may read".
base::Status allowedReal(win::Files& files, std::string_view path, std::string_view drive);
// The last `bytes` of a file as text (see Decode), after "(last %d of %d bytes)\n" when the file
// is longer. The file's real place is checked on the handle that is read.
base::Result<std::string> readTail(win::Files& files, std::string_view path, size_t bytes, std::string_view drive);
// The "file" request: the tails of up to 20 files the path matches, each filtered by the pattern.
Answer diagFiles(win::Files& files, const uploadapi::Diagnostic& d, std::string_view drive);
// The "list" request: one line per match, or the contents of a single folder two levels deep,
// at most 5000 entries.
Answer diagList(win::Files& files, const uploadapi::Diagnostic& d, std::string_view drive);
// The "registry" request: the key's values and its direct subkeys' values; deeper subkeys by name.
Answer diagRegistry(win::Registry& reg, const uploadapi::Diagnostic& d);
// The text of one value of an open key.
std::string regValue(win::Registry& reg, win::Handle key, std::string_view name);
// System32\pnputil.exe of the system Windows folder with `args`, hidden, under `limit`; its
// standard output and error together, decoded, and the run's error.
Answer pnputilList(const base::Context& ctx, win::Host& host, std::vector<std::string> args,
                   base::Duration limit = kPnputilTime);

}  // namespace diag
