// Child processes of the program's Windows tools (pnputil, diskpart, bcdedit, shutdown,
// reagentc, cmd): started hidden, bound to a context that kills them when it ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/win/host.h"

namespace app {

// A prepared child process; the caller sets what else it needs (spec.env, spec.stdin_data,
// spec.dir) and runs it.
struct hiddenProcess {
  base::Context ctx;
  win::ProcessSpec spec;
  win::Processes* processes = nullptr;

  // Runs the child to its end and fills `out`; a non-zero exit is the error "exit status N",
  // and the context's end is the context's error (the child is killed).
  base::Status Run(win::ProcessOutput& out) const;
  // Standard output alone, or the run's error.
  base::Result<std::string> Output() const;
  // Standard output and error interleaved as written, or the run's error.
  base::Result<std::string> CombinedOutput() const;
};

hiddenProcess hiddenCmd(const base::Context& ctx, std::string_view program, std::vector<std::string> args,
                        win::Host& host);

}  // namespace app
