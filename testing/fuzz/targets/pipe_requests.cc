// The local pipe's request (from any process of the session) and, for the tray, its reply.
#include <cstdlib>

#include "cmd/quillmoor/pipe.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  bool reply = in.take<uint8_t>() & 1;
  std::string_view text = fuzz::Input::text(in.rest());
  if (!reply) {
    if (auto r = quillmoor::parsePipeRequest(text)) {
      auto again = quillmoor::parsePipeRequest(quillmoor::ToJson(*r).dump());
      if (!again || again->Op != r->Op) std::abort();
    }
  } else if (auto r = quillmoor::parsePipeResponse(text)) {
    if (!quillmoor::parsePipeResponse(quillmoor::ToJson(*r).dump())) std::abort();
  }
  return 0;
}
