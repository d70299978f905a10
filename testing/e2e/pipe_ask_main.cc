// Asks the service one request over the pipe, as the account it runs under, as the restore-USB
// window and the tray do: "pipe_ask OP [DISK]", or "pipe_ask install-driver INSTANCE PACKAGE".
// Prints the reply as JSON; exit code 0 when it came and carries no operation error, 2 when it
// carries one, 1 when the request failed.
#include <cstdio>
#include <string>

#include "internal/service/pipe.h"
#include "platform/win/host.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pipe_ask OP [DISK] | pipe_ask install-driver INSTANCE PACKAGE\n");
    return 1;
  }
  std::string op = argv[1], disk, instance, package;
  if (op == "install-driver") {
    if (argc < 4) {
      std::fprintf(stderr, "usage: pipe_ask install-driver INSTANCE PACKAGE\n");
      return 1;
    }
    instance = argv[2];
    package = argv[3];
  } else if (argc > 2) {
    disk = argv[2];
  }
  auto r = service::askServiceReq(op, instance, package, disk, std::chrono::seconds(20), win::Default());
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", base::DumpJSON(service::ToJson(*r)).c_str());
  return r->Error.empty() ? 0 : 2;
}
