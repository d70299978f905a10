// The manifest file "PLYXMAN1" and the manifest entries of an image.
#include <cstdlib>

#include "internal/plyx/manifest.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = "C:\\ProgramData\\last-backup.manifest";
  fuzz::MemFiles files;
  auto in = fuzz::Input(data, size).rest();
  files.files[path].assign(in.begin(), in.end());

  if (auto m = plyx::ReadManifestFile(path, files)) {
    if (!plyx::sorted(*m)) std::abort();
    if (m->size() * 32 + 8 != in.size()) std::abort();
  }
  // The entries alone, read strictly: what passes is written back byte for byte.
  auto entries = in.first(in.size() / 32 * 32);
  if (plyx::CheckEntries(entries)) {
    plyx::Manifest m = plyx::decodePieces(entries);
    std::vector<std::byte> out(entries.size());
    plyx::encodePieces(m, out);
    if (!std::equal(out.begin(), out.end(), entries.begin())) std::abort();
  }
  if (files.open != 0) std::abort();
  return 0;
}
