// Names of driver package entries: cleanName on the first piece, and the rest unpacked as a
// package zip (served read-only, so unpacking stops at the first file it would write). An
// accepted name never leaves the destination folder.
#include <cstdlib>
#include <string>

#include "internal/inventory/archive.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string name(fuzz::Input::text(in.piece()));
  if (auto c = inventory::cleanName(name)) {
    if (c->empty() || *c == "." || c->starts_with("/") || *c == ".." || c->starts_with("../") ||
        c->find(':') != std::string::npos || c->find('\\') != std::string::npos ||
        c->find("/../") != std::string::npos || c->ends_with("/..") || c->find("//") != std::string::npos) {
      std::abort();
    }
    if (inventory::cleanName(*c) != c) std::abort();  // a clean name stays as it is
  }
  fuzz::MemFiles files;
  auto rest = in.rest();
  files.files["C:\\pkg.zip"].assign(rest.begin(), rest.end());
  int written = -1;
  base::Ignore(inventory::Extract("C:\\pkg.zip", "C:\\out", 1 << 20, files, written));
  if (written != 0 || files.open != 0) std::abort();  // nothing can be written; every handle closed
  return 0;
}
