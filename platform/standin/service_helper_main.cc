// A tiny service for the stand-in's service-manager tests: reports running, then stops when
// asked, with exit code 7 so the test sees the code travel.
#include <cstdio>

#include "platform/win/host.h"

int main() {
  auto& s = win::Default().services();
  auto st = s.RunServiceDispatcher("TestSvc", [](const std::vector<std::string>&, base::Chan<win::ServiceChangeRequest>& req,
                                                 const std::function<void(const win::ServiceStatus&)>& report) {
    report({.current_state = win::SERVICE_RUNNING,
            .controls_accepted = win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN});
    while (auto r = req.Recv()) {
      if (r->cmd == win::SERVICE_CONTROL_STOP || r->cmd == win::SERVICE_CONTROL_SHUTDOWN) {
        report({.current_state = win::SERVICE_STOP_PENDING, .wait_hint = 30000});
        break;
      }
    }
    return std::pair<bool, uint32_t>(false, 7);
  });
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
