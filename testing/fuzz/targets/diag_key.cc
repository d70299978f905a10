// A registry key asked for by a remote diagnostic. An accepted key must be one of the readable
// keys or lie below one, however it was written.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "internal/diag/diag.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  auto key = diag::CleanKey(fuzz::Input::text(in.rest()));
  if (!key) return 0;
  const std::string& k = *key;
  bool inside = false;
  for (std::string_view allowed : diag::kKeys) {
    if (k.size() >= allowed.size() && base::EqualFoldASCII(std::string_view(k).substr(0, allowed.size()), allowed) &&
        (k.size() == allowed.size() || k[allowed.size()] == '\\')) {
      inside = true;
    }
  }
  if (!inside) std::abort();
  if (k.find("\\\\") != std::string::npos || k.back() == '\\' || k.find('/') != std::string::npos) std::abort();
  for (char c : k) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  if (k == ".." || k.find("\\..\\") != std::string::npos || k.ends_with("\\..")) std::abort();
  // Cleaning is stable, but for white space at the ends: a key may end in a blank element once its
  // backslashes are gone ("SYSTEM\\Setup\\x \\"), which a second cleaning trims.
  auto again = diag::CleanKey(k);
  if (!again) std::abort();
  if (base::TrimSpace(k).size() == k.size() && *again != k) std::abort();
  return 0;
}
