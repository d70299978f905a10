// Writing the registry to disk before the snapshots, so that the hives in an image are as
// current as the running system's; also used by the installer and the rename after a restore.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/win/registry.h"

namespace app {

// Flushes HKLM\SYSTEM, SOFTWARE, SAM, SECURITY, BCD00000000 and every hive under HKEY_USERS,
// then logs "registry written to disk (%d hives)".
void flushRegistry(const std::function<void(const std::string&)>& logf, win::Registry& reg);

// RegFlushKey of one key, opened for reading values.
base::Status regFlush(win::Registry& reg, win::Handle root, std::string_view path);

}  // namespace app
