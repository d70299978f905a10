// Replacing a file safely, the running executable included: the new content is written beside
// it as ".new", the old file is renamed aside to ".old-<nanoseconds>", then ".new" takes its name.
// Should that last rename fail, the old file is renamed back, so the destination never goes
// missing.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/win/files.h"
#include "platform/win/host.h"

namespace winsys {

base::Status CopyFile(std::string_view src, std::string_view dst, win::Files& files);

}  // namespace winsys
