#include "internal/install/stopservice.h"

#include <thread>

namespace install {

base::Status stopService(win::Services& services, win::Handle service, const StopTiming& timing) {
  auto st = services.QueryServiceStatus(service);
  if (!st) return base::Fail(st.error());
  if (st->current_state == win::SERVICE_STOPPED) return {};
  if (auto c = services.ControlService(service, win::SERVICE_CONTROL_STOP); !c) {
    // A service that stopped between the query and the control is done too.
    if (base::WindowsCode(c.error()) != win::ERROR_SERVICE_NOT_ACTIVE) return base::Fail(c.error());
  }
  const base::TimePoint deadline = base::Clock::now() + timing.limit;
  for (;;) {
    st = services.QueryServiceStatus(service);
    if (st && st->current_state == win::SERVICE_STOPPED) return {};
    if (base::Clock::now() >= deadline) break;
    std::this_thread::sleep_for(timing.poll);
  }
  return base::Fail("the Quillmoor service did not stop");
}

}  // namespace install
