// The replies of the inventory's scripts as PowerShell prints them; the first byte picks the
// reader: the collection script, the device query, or the printer script's line protocol.
#include <cstdlib>
#include <string>

#include "internal/inventory/collect.h"
#include "internal/inventory/deploy.h"
#include "internal/inventory/missing.h"
#include "internal/winsys/powershell.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t which = in.take<uint8_t>();
  std::string_view text = fuzz::Input::text(in.rest());
  switch (which % 3) {
    case 0: {
      auto r = inventory::readInventoryReply(text);
      if (r && winsys::ReplyLine(text, {"JSON "}).empty()) std::abort();
      break;
    }
    case 1: {
      auto r = inventory::readMissingReply(text);
      if (r) {
        // Every device reported has its instance path, a name and at least one ID.
        for (const auto& d : *r) {
          if (d.InstanceID.empty() || d.Name.empty() || d.HardwareIDs.empty()) std::abort();
        }
      }
      break;
    }
    default: {
      auto r = inventory::readPrinterReply(text);
      // Success needs an "OK" line and no "ERR " line.
      if (r.Err && (winsys::ReplyLine(text, {"OK"}).empty() || !winsys::ReplyLine(text, {"ERR "}).empty())) std::abort();
      if (r.Notes.find('\n') != std::string::npos) std::abort();
    }
  }
  return 0;
}
