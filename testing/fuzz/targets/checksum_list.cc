// The published SHA-256 list of the restore system: a 16-bit length and the file name asked
// for, then the list itself.
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "internal/usbstick/usbstick.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string name(fuzz::Input::text(in.piece()));
  std::string list(fuzz::Input::text(in.rest()));
  auto digest = usbstick::ChecksumFor(list, name);
  if (digest) {
    // A digest comes only from 64 hexadecimal digits of the list, in either case, before the name.
    std::string hex = base::Hex(std::span<const std::byte>(*digest));
    std::string lower = base::ToLowerASCII(list);
    size_t at = lower.find(hex);
    if (at == std::string::npos) std::abort();
    if (list.find(name, at + hex.size()) == std::string::npos) std::abort();
  } else if (digest.error().Text() != "no checksum for " + name &&
             digest.error().Text() != "bad checksum line for " + name) {
    std::abort();
  }
  return 0;
}
