// A path asked for by a remote diagnostic: the first byte picks the system drive, the rest is the
// path. An accepted path must name something inside the readable folders of that drive and
// nothing else, however it was written.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "internal/diag/diag.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string drive = (in.take<uint8_t>() & 1) ? "D:" : "C:";
  std::string_view requested = fuzz::Input::text(in.rest());
  auto clean = diag::CleanPath(requested, drive);
  if (!clean) {
    if (clean.error().Text().empty()) std::abort();
    return 0;
  }
  const std::string& p = *clean;
  // On the system drive, below its root.
  if (p.size() < 4 || p.substr(0, 2) != drive || p[2] != '\\') std::abort();
  std::string_view rel = std::string_view(p).substr(3);
  if (!diag::InRoots(rel)) std::abort();
  // Single backslashes between names, none at the ends.
  if (rel.front() == '\\' || rel.back() == '\\' || rel.find("\\\\") != std::string_view::npos) std::abort();
  // Nothing that reaches elsewhere or names a stream, a device or a variable.
  if (rel.find_first_of(":/%<>\"|") != std::string_view::npos) std::abort();
  for (char c : rel) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  size_t last = rel.rfind('\\');
  if (rel.substr(0, last == std::string_view::npos ? 0 : last).find_first_of("*?") != std::string_view::npos) std::abort();
  size_t from = 0;
  for (;;) {
    size_t to = rel.find('\\', from);
    std::string_view e = rel.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
    if (e.empty() || e == "." || e == ".." || e.back() == '.' || e.back() == ' ') std::abort();
    if (to == std::string_view::npos) break;
    from = to + 1;
  }
  // Cleaning is stable: the clean path is accepted as itself.
  auto again = diag::CleanPath(p, drive);
  if (!again || *again != p) std::abort();
  return 0;
}
