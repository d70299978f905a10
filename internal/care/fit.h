// The hardware fit after a restore onto other hardware: drive C: grown into the free space next
// to it and the Windows recovery environment enabled, remembered by the marker "fit-pending" in
// the data folder until the fit script reports "OK", so that a fit cut short is tried again at
// the next start of the service.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/win/host.h"

namespace care {

// The service log's line writer.
using Logf = std::function<void(const std::string&)>;
// Work that resumeFit or resumeRename hands to a task of the caller's (the service runs it as one
// of its tasks, joined at its stop); empty when there is nothing to do.
using Work = std::function<void()>;

inline constexpr std::string_view kFitMarker = "fit-pending";
inline constexpr std::string_view kRenameMarker = "rename-pending";

// The waits of the hardware fit; tests shorten them.
struct fitWaits {
  base::Duration delay = std::chrono::seconds(30);  // before the script, so that the system settles
  base::Duration limit = std::chrono::minutes(15);  // the script's time limit
};

// The agent's Moved: after a machine change forgets the lineage (the next image is full) and
// marks the rename; in either case writes "fit-pending" with the present time. Failures are
// logged ("new hardware: %v", "rename: %v").
void fitToHardware(const Logf& logf, bool machineChanged, win::Host& host);

// Writes an empty "rename-pending"; a failure is logged as "rename: %v".
void markRename(const Logf& logf, win::Host& host);

// Nothing when "fit-pending" does not exist; otherwise the work that, under ctx, waits
// `w.delay`, runs the fit script within `w.limit`, logs its "NOTE " lines as "new hardware: %s"
// and removes the marker when the script answered "OK". A failed script is logged
// ("new hardware: %v") and keeps the marker.
Work resumeFit(const base::Context& ctx, const Logf& logf, win::Host& host, fitWaits w = {});

// The fit script: grows C: into the space next to it when that gains more than 1 GiB, makes sure
// Windows RE is enabled, answers "NOTE " lines and "OK". `reagentc` is the tool's full path.
std::string fitScript(const std::string& reagentc);

}  // namespace care
