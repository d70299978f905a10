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

base::Result<std::string> runPowerShell(const base::Context& parent, std::string_view script, base::Duration limit,
                                        const std::vector<std::string>& env, win::Host& host, std::string& out) {
  base::Context ctx = base::WithTimeout(parent, limit);
  auto r = winsys::PowerShell(ctx, script, env, host, &out);
  ctx.Cancel();
  return r;
}

}  // namespace app
