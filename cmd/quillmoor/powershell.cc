#include "cmd/quillmoor/powershell.h"

#include "internal/base/context.h"
#include "internal/winsys/powershell.h"

namespace quillmoor {

base::Result<std::string> runPowerShell(std::string_view script, base::Duration limit, win::Host& host) {
  base::Context ctx = base::WithTimeout(base::Background(), limit);
  auto out = winsys::PowerShell(ctx, script, {}, host);
  ctx.Cancel();
  return out;
}

}  // namespace quillmoor
