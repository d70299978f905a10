// Stopping the installed service and waiting until it has stopped: used by the installer, the
// uninstaller and the upgrade helper.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"
#include "platform/win/services.h"

namespace install {

// How stopService waits: the state is queried every `poll` for up to `limit`.
struct StopTiming {
  base::Duration poll = std::chrono::milliseconds(300);
  base::Duration limit = std::chrono::seconds(40);
};

// Stops `service` (a handle with SERVICE_STOP and SERVICE_QUERY_STATUS access) and waits until it
// has stopped. An already stopped service is done; a query or control error is returned; a
// service still not stopped after the limit fails with "the Quillmoor service did not stop".
base::Status stopService(win::Services& services, win::Handle service, const StopTiming& timing = {});

}  // namespace install
