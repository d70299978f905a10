// The capture-file mode: a scriptable capture of the system disk into a local file. It speaks
// a line protocol on standard output: "PHASE <text>" when the phase changes, "PROGRESS <done>
// <total>" while the copy runs, and a last line "OK <size> <sha256>" or "ERROR <text>". Exit
// codes: 0 image written, 1 not elevated, relative path or failed capture, 2 wrong arguments.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "platform/win/host.h"

namespace quillmoor {

struct captureFileOptions {
  // Where the protocol's lines go (each ends with "\n"); standard output when unset.
  std::function<void(const std::string&)> out;
  // How often the reporter looks at the progress.
  base::Duration every = std::chrono::seconds(2);
};

// The capture goes through `host`.
int runCaptureFile(std::string_view path, win::Host& host, const captureFileOptions& opts = {});

}  // namespace quillmoor
