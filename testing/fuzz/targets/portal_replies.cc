// The portal's JSON replies; the first byte picks the record. Whatever decodes is written and
// read back.
#include <cstdlib>

#include "internal/uploadapi/uploadapi.h"
#include "testing/fuzz/fuzz.h"

namespace {

// Decodes the text as `R`, encodes the result and decodes that again. Text that is refused at
// first is no failure; only a record that was accepted and cannot be read back aborts. The two
// records are not compared with each other.
template <typename R>
void roundTrip(std::string_view text) {
  auto r = uploadapi::Decode<R>(text);
  if (!r) return;
  if (!uploadapi::Decode<R>(uploadapi::Encode(*r))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t which = in.take<uint8_t>();
  std::string_view text = fuzz::Input::text(in.rest());
  // Remainders 0 to 9 have a case each and 10 lands in the default: byte 21 picks Assignment, byte
  // 13 MissingResponse. Reordering the cases changes what a stored input tests.
  switch (which % 11) {
    case 0: roundTrip<uploadapi::RegisterResponse>(text); break;
    case 1: roundTrip<uploadapi::PollResponse>(text); break;
    case 2: roundTrip<uploadapi::MissingResponse>(text); break;
    case 3: roundTrip<uploadapi::ScanResponse>(text); break;
    case 4: roundTrip<uploadapi::CreateResponse>(text); break;
    case 5: roundTrip<uploadapi::BeginResponse>(text); break;
    case 6: roundTrip<uploadapi::PartResponse>(text); break;
    case 7: roundTrip<uploadapi::StatusResponse>(text); break;
    case 8: roundTrip<uploadapi::ErrorResponse>(text); break;
    case 9: roundTrip<uploadapi::UpgradeOffer>(text); break;
    default: roundTrip<uploadapi::Assignment>(text); break;
  }
  return 0;
}
