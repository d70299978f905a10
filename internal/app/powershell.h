// The program's way to run one of its PowerShell scripts: under a time limit, with no extra
// environment unless one is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "platform/win/host.h"

namespace app {

// winsys::PowerShell under a context that ends after `limit`; the context is released when it
// returns. A script killed at its limit fails with the runner's error.
base::Result<std::string> runPowerShell(std::string_view script, base::Duration limit, win::Host& host);
// The same under a context that also ends with `parent` (a cancelled run kills its script).
base::Result<std::string> runPowerShell(const base::Context& parent, std::string_view script, base::Duration limit,
                                        win::Host& host);
// The same with environment entries ("NAME=value") for the script, and its output kept in `out`
// also when the run fails.
base::Result<std::string> runPowerShell(const base::Context& parent, std::string_view script, base::Duration limit,
                                        const std::vector<std::string>& env, win::Host& host, std::string& out);

}  // namespace app
