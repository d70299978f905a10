// The rename of a PC restored onto another machine: a name made from the machine's serial number
// (or a random one), stored in "rename-pending" before it is set so that it stays the same across
// restarts, set for the next start, and a restart scheduled to apply it once no backup runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/agent/agent.h"
#include "internal/care/fit.h"
#include "platform/win/host.h"

namespace care {

// What the rename asks of the system beyond the seam: the service's domainJoined and
// pendingComputerName (passed in, since the service builds on this module).
struct renameChecks {
  std::function<bool()> domainJoined;
  std::function<std::string()> pendingComputerName;  // a name set but not applied yet, or ""
};

// The agent's status, read by the restart's wait.
using StatusFunc = std::function<agent::LocalStatus()>;

// The waits of the restart; tests shorten them.
struct renameWaits {
  base::Duration wait = std::chrono::minutes(20);       // the longest wait for a quiet agent
  base::Duration every = std::chrono::seconds(15);      // how often the status is read meanwhile
  base::Duration shutdownLimit = std::chrono::seconds(60);
  int delaySeconds = 300;                               // shutdown.exe's /t: the users' warning
};

// SetComputerNameExW with ComputerNamePhysicalDnsHostname: the name applies at the next start.
base::Status setComputerName(const std::string& name, win::Host& host);

// Nothing when "rename-pending" does not exist. Otherwise chooses the name (unless the marker
// holds one), sets it unless it is already pending, and returns the work that waits for the
// agent (restartForRename); empty when the rename ended here (the PC carries the name, is joined
// to a domain, or the name could not be set).
Work resumeRename(const base::Context& ctx, const Logf& logf, StatusFunc status, const renameChecks& checks,
                  win::Host& host, renameWaits w = {});

// Waits, at most w.wait and reading the status every w.every, for a registered and connected
// agent that neither backs up nor installs an upgrade with the fit done; then schedules the
// restart with shutdown.exe, or leaves it to the next start while a backup runs. Returns early
// when ctx ends (the marker stays).
void restartForRename(const base::Context& ctx, const Logf& logf, const StatusFunc& status, const std::string& oldName,
                      const std::string& newName, win::Host& host, renameWaits w = {});

}  // namespace care
