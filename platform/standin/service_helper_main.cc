// A tiny service for the stand-in's service-manager tests: reports running, then stops when
// asked, with exit code 7 so the test sees the code travel. Its arguments change what it does at
// a system shutdown: "preshutdown" also accepts SERVICE_ACCEPT_PRESHUTDOWN and stops on it;
// "stubborn" takes the shutdown controls but does not stop on them; "deaf" takes the stop control
// but does not stop on it either; "name=X" runs as the service X instead of the one the manager
// started it as (QUILLMOOR_SERVICE_NAME), or "TestSvc" without either. Every control it receives is written to standard output.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win/host.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool pre = std::find(args.begin(), args.end(), "preshutdown") != args.end();
  bool stubborn = std::find(args.begin(), args.end(), "stubborn") != args.end();
  bool deaf = std::find(args.begin(), args.end(), "deaf") != args.end();
  const char* started = std::getenv("QUILLMOOR_SERVICE_NAME");
  std::string name = started != nullptr && *started != 0 ? started : "TestSvc";
  for (const auto& a : args) {
    if (a.starts_with("name=")) name = a.substr(5);
  }
  auto& s = win::Default().services();
  auto st = s.RunServiceDispatcher(name, [&](const std::vector<std::string>&, base::Chan<win::ServiceChangeRequest>& req,
                                                  const std::function<void(const win::ServiceStatus&)>& report) {
    uint32_t accepted = win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN;
    if (pre) accepted |= win::SERVICE_ACCEPT_PRESHUTDOWN;
    report({.current_state = win::SERVICE_RUNNING, .controls_accepted = accepted});
    while (auto r = req.Recv()) {
      std::printf("control %u\n", r->cmd);
      std::fflush(stdout);
      bool shutdown = r->cmd == win::SERVICE_CONTROL_SHUTDOWN || r->cmd == win::SERVICE_CONTROL_PRESHUTDOWN;
      if ((r->cmd == win::SERVICE_CONTROL_STOP && !deaf) || (shutdown && !stubborn)) {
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
