// The restarts the portal can ask for: a plain restart, or one that starts the PC from the
// network once (to restore it from there).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/win/host.h"

namespace care {

// Schedules a restart in 15 seconds with shutdown.exe, within 30 seconds; with the argument
// "restore" the next start is set to network boot first. The restart's failure is the result; a
// network boot that could not be set fails with "restarting, but not from the network: <why>"
// once the restart is scheduled.
base::Status restartComputer(const std::string& arg, win::Host& host);

// Makes the firmware start from its network boot entry once, at the next start (bcdedit's
// bootsequence of {fwbootmgr}).
base::Status bootNextNetwork(const base::Context& ctx, win::Host& host);

}  // namespace care
