// The stand-in host's "host.json", read from a folder of its own.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/standin/standin.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    char dir[] = "/tmp/qm-fuzz-host-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    return std::string(dir);
  }();
  std::FILE* f = std::fopen((folder + "/host.json").c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  base::Ignore(standin::Host::Load(folder));  // only that it returns matters
  return 0;
}
