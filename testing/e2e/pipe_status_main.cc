// Asks the service for its status over the pipe, as the account it runs under; the end-to-end
// test runs it as a standard user. Prints the reply, exit code 0 when the last backup succeeded.
#include <cstdio>

#include "internal/service/pipe.h"
#include "platform/win/host.h"

int main() {
  auto r = service::askServiceReq("status", "", "", "", std::chrono::seconds(5), win::Default());
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", base::DumpJSON(service::ToJson(*r)).c_str());
  return r->Status.Status.Last && r->Status.Status.Last->OK ? 0 : 2;
}
