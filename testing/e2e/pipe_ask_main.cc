// Asks the service one request over the pipe, as the account it runs under, as the restore-USB
// window does: "pipe_ask OP [DISK]". Prints the reply as JSON; exit code 0 when it came and
// carries no operation error, 2 when it carries one, 1 when the request failed.
#include <cstdio>
#include <string>

#include "internal/service/pipe.h"
#include "platform/win/host.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pipe_ask OP [DISK]\n");
    return 1;
  }
  std::string disk = argc > 2 ? argv[2] : "";
  auto r = service::askServiceReq(argv[1], "", "", disk, std::chrono::seconds(20), win::Default());
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", base::DumpJSON(service::ToJson(*r)).c_str());
  return r->Error.empty() ? 0 : 2;
}
