#include "internal/app/powershell.h"

#include "internal/winsys/powershell.h"

namespace app {

base::Result<std::string> runPowerShell(std::string_view script, base::Duration limit, win::Host& host) {
  return runPowerShell(base::Background(), script, limit, host);
}

base::Result<std::string> runPowerShell(const base::Context& parent, std::string_view script, base::Duration limit,
                                        win::Host& host) {
  base::Context ctx = base::WithTimeout(parent, limit);
  auto out = winsys::PowerShell(ctx, script, {}, host);
  ctx.Cancel();
  return out;
}

}  // namespace app
