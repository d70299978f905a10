// The text of a diagnostic: a piece of pattern, a 32-bit limit, then the bytes of a file. The
// decoded text is always valid UTF-8, the filter only keeps (shortened) lines of it, and the
// cut answer never exceeds its limit.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "internal/diag/diag.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string_view pattern = fuzz::Input::text(in.piece());
  uint32_t limit = in.take<uint32_t>();
  std::string_view bytes = fuzz::Input::text(in.rest());

  std::string text = diag::Decode(bytes);
  if (base::ToValidUTF8(text, "?") != text) std::abort();
  auto kept = diag::Filter(text, pattern);
  if (!kept) {
    if (!kept.error().Text().starts_with("pattern: ")) std::abort();
    return 0;
  }
  if (!kept->empty() && kept->back() != '\n') std::abort();
  if (kept->size() > text.size() + 1) std::abort();
  if (base::ToValidUTF8(*kept, "?") != *kept) std::abort();

  size_t cap = limit % (kept->size() + 2);
  auto [cut, was_cut] = diag::Cap(*kept, cap);
  if (cut.size() > cap || was_cut != (kept->size() > cap) || !std::string_view(*kept).ends_with(cut)) std::abort();
  return 0;
}
