// The pre-shutdown time-out of the service "Quillmoor", on its own so that the installer, which
// creates the service, can name it without depending on the service.
#pragma once

#include <cstdint>

namespace service {

// The pre-shutdown time-out the service is to be given: the 30 s of its stop's wait hint, more
// than the longest stop (the default stopWait and taskWait, 28 s), so that a shutdown waits for
// an orderly stop.
inline constexpr uint32_t kPreshutdownTimeoutMs = 30000;

}  // namespace service
