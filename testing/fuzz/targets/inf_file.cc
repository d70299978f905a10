// An INF file as the stand-in's pnputil and printer scripts read it (a driver package from a
// portal's zip ends up there).
#include <cstdlib>
#include <string_view>

#include "platform/standin/fleet.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto inf = standin::ParseInf(std::string_view(reinterpret_cast<const char*>(data), size));
  if (inf) {
    for (const auto& m : inf->models) {
      for (const auto& id : m.ids) {
        if (inf->Matching(id) == nullptr) std::abort();  // every listed ID is found again
      }
    }
    if (inf->PrinterDrivers().size() > inf->models.size()) std::abort();  // one driver per model at most
  }
  return 0;
}
