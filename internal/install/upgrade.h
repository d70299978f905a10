// The self-upgrade's last steps. The service, having verified and downloaded a signed release,
// calls applyUpgrade, which starts a copy of the running program from the update folder as the
// upgrade helper: a process of its own that outlives the service. The helper (runUpgradeHelper)
// keeps the installed executable as ".prev", stops the service, installs the new executable,
// starts the service and waits for the new version to check in with the portal; if it does not
// and the portal is reachable, it puts ".prev" back and records the failure in the agent's state.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/install/stopservice.h"
#include "platform/win/host.h"

namespace install {

// The helper's waits.
struct UpgradeTiming {
  base::Duration healthy = std::chrono::seconds(240);  // for the new version to check in
  base::Duration poll = std::chrono::seconds(3);       // between looks at the agent's state
  StopTiming stop;                                     // each stop of the service (40 s)
  base::Duration probe = std::chrono::seconds(20);     // the portal reachability probe
};

// The helper's waits: the defaults above. On the stand-in host only, the environment entry
// QUILLMOOR_UPGRADE_WAITS ("healthy,poll,stop,probe" in milliseconds, each above 0) replaces
// them, so that tests of the helper's own process run in seconds; a malformed entry is ignored.
UpgradeTiming upgradeTiming(win::Host& host);

// Copies the file `source` to `target` (created or truncated); the first error is returned.
base::Status plainCopy(win::Files& files, std::string_view source, std::string_view target);

// Whether `st` failed with anything but a refusal by the portal (a cloud::APIError).
bool isNetErr(const base::Status& st);

// Whether the portal of this build (imaging::portalBaseURL and portalPin) answers
// "/api/v1/releases/amd64/latest" within `limit`: a success or any refusal counts as reachable;
// no connection, a time-out, a refused certificate or a broken reply do not.
bool portalReachable(win::Host& host, base::Duration limit = std::chrono::seconds(20));

// The agent's ApplyUpgrade: copies the running executable to updateDir\upgrade-helper-<version>.exe
// and starts it, hidden and detached (DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP), with the
// arguments "upgrade-helper", `file` and `version`, without waiting for it.
base::Status applyUpgrade(std::string_view file, std::string_view version, win::Host& host);

// The upgrade helper: installs the executable `newExe` of release `version` as the service's and
// keeps it when it checks in, rolls back otherwise (see above). Its outcome is upgrade.log in the
// logs folder and, for failures after the service was stopped, the agent state's FailedUpgrade.
void runUpgradeHelper(std::string_view newExe, std::string_view version, win::Host& host,
                      const UpgradeTiming& timing);
inline void runUpgradeHelper(std::string_view newExe, std::string_view version, win::Host& host) {
  runUpgradeHelper(newExe, version, host, upgradeTiming(host));
}

}  // namespace install
