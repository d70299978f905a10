#include "internal/winsys/powershell.h"

#include "base/text.h"

namespace winsys {

std::string System32(std::string_view rel, win::Host& host) {
  auto dir = host.system().SystemWindowsDirectory();
  std::string base = dir ? win::PathJoin(*dir, "System32") : std::string("System32");
  return win::PathJoin(base, rel);
}

std::string EncodeScript(std::string_view script) {
  std::u16string w = base::ToUTF16(script);
  std::string bytes;
  bytes.reserve(w.size() * 2);
  for (char16_t c : w) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return base::Base64(bytes);
}

// Without a console (none to set the code page of) the setting fails; the output then stays in
// the code page and the script runs on.
const std::string_view kScriptPrelude =
    "try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false } catch { }\r\n";

std::string WithPrelude(std::string_view script) {
  // A naming comment stays the first line; anything else runs after the prelude.
  size_t at = 0;
  if (script.starts_with("#")) {
    size_t eol = script.find('\n');
    if (eol == std::string_view::npos) return std::string(script) + "\r\n" + std::string(kScriptPrelude);
    at = eol + 1;
  }
  std::string out(script.substr(0, at));
  out += kScriptPrelude;
  out += script.substr(at);
  return out;
}

base::Error ExitStatus(uint32_t code) { return base::Errorf("exit status {}", code); }

base::Result<std::string> PowerShell(const base::Context& ctx, std::string_view script, const std::vector<std::string>& env,
                                     win::Host& host, std::string* out) {
  win::ProcessSpec spec;
  spec.program = System32("WindowsPowerShell\\v1.0\\powershell.exe", host);
  spec.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
               EncodeScript(WithPrelude(script))};
  spec.creation_flags = win::CREATE_NO_WINDOW;
  spec.hide_window = true;
  if (!env.empty()) {
    std::vector<std::string> all = host.system().Environ();
    all.insert(all.end(), env.begin(), env.end());
    spec.env = std::move(all);
  }
  win::ProcessOutput res;
  auto st = host.processes().Run(ctx, spec, res);
  if (out != nullptr) *out = res.out;
  std::optional<base::Error> failure;
  if (!st) {
    failure = st.error();
  } else if (res.exit_code != 0) {
    failure = ExitStatus(res.exit_code);
  }
  if (failure) {
    return base::Fail("powershell: {}: {} {}", *failure, base::TrimSpace(res.out), base::TrimSpace(res.err));
  }
  return std::move(res.out);
}

std::string ReplyLine(std::string_view output, const std::vector<std::string>& prefixes) {
  size_t i = 0;
  while (i <= output.size()) {
    size_t j = output.find('\n', i);
    if (j == std::string_view::npos) j = output.size();
    std::string_view line = base::TrimSpace(output.substr(i, j - i));
    for (const auto& p : prefixes) {
      if (line.starts_with(p)) return std::string(line);
    }
    i = j + 1;
  }
  return "";
}

}  // namespace winsys
