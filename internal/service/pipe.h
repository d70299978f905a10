// The local pipe between the service and the signed-in user's programs: one small JSON request
// and one JSON reply per connection. The server side runs inside the service and answers with
// the agent's status; it learns who asks from the pipe itself. The client side refuses a pipe
// that is not served by the service's own process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/agent/agent.h"
#include "internal/usbjob/usbjob.h"
#include "internal/usbstick/usbstick.h"
#include "platform/win/host.h"

namespace service {

inline constexpr char kPipeName[] = "\\\\.\\pipe\\ferrowick-quillmoor";
// All access for LocalSystem and Administrators; interactive users may connect, read and write
// but not create instances.
inline constexpr char kPipeSDDL[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012018b;;;IU)";
inline constexpr char kServiceName[] = "Quillmoor";
// At most this many instances are open at once, the one waiting for a client included; a client
// that finds them all busy fails at its open.
inline constexpr int kPipeInstancesMax = 16;
// A client that connects has this long to send its request.
inline constexpr base::Duration kPipeRequestWait = std::chrono::seconds(5);

struct pipeRequest {
  std::string Op;          // "op", always written
  std::string InstanceID;  // "instanceId", left out when empty
  std::string PackageID;   // "packageId", left out when empty
  std::string Disk;        // "disk", left out when empty
};
base::Json ToJson(const pipeRequest& r);
base::Status FromJson(const base::Json& j, pipeRequest& r);
base::Result<pipeRequest> parsePipeRequest(std::string_view text);

// The agent's status at the top level, then the service's version, the operation's error and
// the restore-USB job.
struct pipeResponse {
  agent::LocalStatus Status;
  std::string Version;  // "version", always written
  std::string Error;    // "opError", left out when empty
  std::optional<usbjob::usbJobState> USB;  // "usb", left out when no job has run since the service started
  std::vector<usbstick::Disk> USBDisks;    // "usbDisks", left out when empty; filled for "usb-list" only
};
base::Json ToJson(const pipeResponse& r);
base::Status FromJson(const base::Json& j, pipeResponse& r);
base::Result<pipeResponse> parsePipeResponse(std::string_view text);

using logFunc = std::function<void(const std::string&)>;

// What the pipe asks of the agent and of the restore-USB job; pipeAgentOf wires real ones. A
// pipe without the USB members lists no disks and refuses writes.
struct pipeAgent {
  std::function<agent::LocalStatus()> Status;
  std::function<base::Status(const std::string& origin)> StartBackup;
  std::function<base::Status(const base::Context&, const std::string& instance, const std::string& package,
                             const std::string& user)>
      RequestDriver;
  std::function<std::optional<usbjob::usbJobState>()> USBState;
  std::function<base::Result<std::vector<usbstick::Disk>>()> USBDisks;  // made afresh
  std::function<base::Status(const std::string& disk, const std::string& user, const logFunc& log)> StartUSB;
  std::function<void()> CancelUSB;
};
pipeAgent pipeAgentOf(agent::Agent& a);
pipeAgent pipeAgentOf(agent::Agent& a, usbjob::Jobs& usb);

// Serves the pipe until ctx is cancelled, and returns promptly then (the wait for a client ends
// with ctx; connections in flight are waited for). One instance waits for a client at a time;
// each connection is answered by a task of its own. The next instance is made before a
// connected one is handed off, so the name is never free for another process to take.
void servePipe(const base::Context& ctx, const pipeAgent& a, const logFunc& log, win::Host& host);
// Serves one connected instance and closes it. The request must come within kPipeRequestWait
// (and before ctx ends).
void handlePipe(const base::Context& ctx, win::Handle pipe, const pipeAgent& a, const logFunc& log,
                win::Host& host);

// The caller's account ("DOMAIN\\name"), or empty.
std::string pipeClientUser(win::Handle pipe, win::Pipes& pipes);
// Whether the caller is a member of the built-in Administrators (an unelevated token is not).
bool pipeClientAdmin(win::Handle pipe, win::Pipes& pipes);
// The process ID of the running service "Quillmoor", or 0.
uint32_t servicePID(win::Services& services);

// Asks the service over the pipe; "the Quillmoor service did not answer" after `timeout`. The
// exchange runs on the calling task and its wait for the reply ends with the time-out, so nothing
// of it is left running on `host` after the return.
base::Result<pipeResponse> askServiceReq(const std::string& op, const std::string& instance,
                                         const std::string& package, const std::string& disk,
                                         base::Duration timeout, win::Host& host);

}  // namespace service
