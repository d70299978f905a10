// The enrollment tag at the end of a downloaded executable: the whole input is the file.
#include <cstdlib>

#include "internal/install/enrolltag.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::MemFiles files;
  const std::string path = "C:\\Users\\User\\Downloads\\Quillmoor.exe";
  auto file = in.rest();
  files.files[path].assign(file.begin(), file.end());
  auto [token, length] = install::enrollTag(files, path);
  // A tag is 13 to 4108 bytes and never longer than the file; a token comes only with a tag.
  if (length != 0 && (length < 13 || length > install::kMaxEnrollPayload + 12 || length > size)) std::abort();
  if (length == 0 && !token.empty()) std::abort();
  if (token.size() > length) std::abort();
  if (files.open != 0) std::abort();
  return 0;
}
