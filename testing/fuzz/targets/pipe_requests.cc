// The local pipe's request (from any process of the session) and, for the tray, its reply.
#include <cstdlib>

#include "internal/service/pipe.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  bool reply = in.take<uint8_t>() & 1;
  std::string_view text = fuzz::Input::text(in.rest());
  if (!reply) {
    if (auto r = service::parsePipeRequest(text)) {
      auto again = service::parsePipeRequest(service::ToJson(*r).dump());
      if (!again || again->Op != r->Op) std::abort();
    }
  } else if (auto r = service::parsePipeResponse(text)) {
    if (!service::parsePipeResponse(service::ToJson(*r).dump())) std::abort();
  }
  return 0;
}
