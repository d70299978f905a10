#include "internal/app/hiddencmd.h"

#include "internal/winsys/powershell.h"

namespace app {

base::Status hiddenProcess::Run(win::ProcessOutput& out) const {
  if (auto st = processes->Run(ctx, spec, out); !st) return st;
  if (out.exit_code != 0) return base::Fail(winsys::ExitStatus(out.exit_code));
  return {};
}

base::Result<std::string> hiddenProcess::Output() const {
  win::ProcessOutput out;
  if (auto st = Run(out); !st) return base::Fail(st.error());
  return std::move(out.out);
}

base::Result<std::string> hiddenProcess::CombinedOutput() const {
  hiddenProcess p = *this;
  p.spec.merge_stderr = true;
  return p.Output();
}

hiddenProcess hiddenCmd(const base::Context& ctx, std::string_view program, std::vector<std::string> args, win::Host& host) {
  hiddenProcess p;
  p.ctx = ctx;
  p.spec.program = std::string(program);
  p.spec.args = std::move(args);
  p.spec.creation_flags = win::CREATE_NO_WINDOW;
  p.spec.hide_window = true;
  p.processes = &host.processes();
  return p;
}

}  // namespace app
