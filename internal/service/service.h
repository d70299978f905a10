// The Windows service "Quillmoor": reports its state to the service control manager, tidies
// and protects the data folder, builds the backup agent, serves the local pipe, runs the agent
// and stops it when Windows asks. It also supplies the agent's machine-specific hooks: the
// device description, the backup function and the gold-source checks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "internal/agent/agent.h"
#include "internal/imaging/logger.h"
#include "internal/service/preshutdown.h"
#include "internal/usbjob/usbjob.h"
#include "internal/uploadapi/device.h"
#include "platform/win/host.h"
#include "platform/win/services.h"

namespace service {

// The service's handler; Execute is the whole life of the service. It accepts stop, shutdown and
// pre-shutdown, and stops the same way on each.
struct winService {
  win::Host& host;  // the seam the service works through
  // How long a stop waits for the agent (the agent gives a running backup 20 s of it).
  base::Duration stopWait = std::chrono::seconds(25);
  // How long, beyond that, the service's tasks (the pipe server, the agent's runner and the
  // agent's own tasks) get to end.
  base::Duration taskWait = std::chrono::seconds(3);
  // Set by Execute: the end events of its tasks that did not end in time and still run. When it
  // is not empty, the caller must not let static destructors run under them (runService ends the
  // process at once).
  std::vector<std::shared_ptr<base::Event>> leftRunning;

  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    base::Chan<win::ServiceChangeRequest>& requests,
                                    const std::function<void(const win::ServiceStatus&)>& report);
};

// The command word "service": hands control to the service control manager. The exit code.
int runService(win::Host& host);

// The service log is shared with the agent, whose tasks hold it until they end. With `usb` (and
// a build that can write sticks) the agent reports the USB sticks and writes them for the portal.
base::Result<std::unique_ptr<agent::Agent>> newAgent(std::shared_ptr<imaging::logger> log, std::function<void()> cancel,
                                                     win::Host& host, std::shared_ptr<usbjob::Jobs> usb = nullptr);
uploadapi::DeviceInfo deviceInfo(win::Host& host);
base::Result<int64_t> serviceBackup(const base::Context& ctx, agent::Job& job, win::Host& host);

// Keeps the system from sleeping until the returned function is called (exactly once).
std::function<void()> stayAwake(win::System& system);
// Deletes the run logs older than maxAge; "service.log" and its rotations stay.
void pruneLogs(base::Duration maxAge, win::Host& host);
// (setup state, join state).
std::pair<std::string, std::string> setupState(win::Host& host);
std::string joinState(win::Host& host);
bool domainJoined(win::System& system);
// A computer name that is set but not yet applied, or empty.
std::string pendingComputerName(win::Registry& reg);
// Refuses a gold-source capture with "this PC cannot be captured as a gold source: %s".
base::Status goldCheck(const std::string& setup, const std::string& joined);

}  // namespace service
