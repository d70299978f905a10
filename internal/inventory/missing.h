// The devices that have no driver (Windows problem code 28), with every identifier a driver
// could match, for the portal to offer packages for.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "internal/uploadapi/device.h"
#include "platform/win/host.h"

namespace inventory {

// The device query: it answers "JSON " and {"Devices":[{"InstanceID","Name","Class","IDs"}…]}.
extern const std::string_view kMissingDevicesScript;

// The devices in the query's whole output, in its order: one without an instance ID or without
// any ID is left out, one without a name is "Unknown device". "no reply from the device query:
// %s" without a "JSON " line; "reading the device query's reply: %w" when it does not decode.
base::Result<std::vector<uploadapi::MissingDevice>> readMissingReply(std::string_view output);

// Runs the device query (2 minutes by default) and reads its reply.
base::Result<std::vector<uploadapi::MissingDevice>> findMissing(const base::Context& ctx, win::Host& host,
                                                                base::Duration limit = std::chrono::minutes(2));

}  // namespace inventory
