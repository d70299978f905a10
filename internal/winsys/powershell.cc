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

namespace {

// The length of the PowerShell single quote at s[i] (' or one of U+2018 to U+201B), or 0.
size_t quoteAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  if (s[i] == '\'') return 1;
  if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() && s[i + 2] >= '\x98' && s[i + 2] <= '\x9B') return 3;
  return 0;
}

// Where the parameter block that starts at `at` ends: after its empty line, outside the quoted
// values (which may hold line breaks); npos when no empty line ends it.
size_t blockEnd(std::string_view s, size_t at) {
  bool quoted = false;
  for (size_t i = at; i < s.size();) {
    if (size_t q = quoteAt(s, i); q != 0) {
      size_t next = quoteAt(s, i + q);
      if (quoted && next != 0) {
        i += q + next;
      } else {
        quoted = !quoted;
        i += q;
      }
      continue;
    }
    if (!quoted && s[i] == '\n') {
      if (s.substr(i + 1, 1) == "\n") return i + 2;
      if (s.substr(i + 1, 2) == "\r\n") return i + 3;
    }
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string QuoteLiteral(std::string_view s) {
  std::string out = "'";
  for (size_t i = 0; i < s.size();) {
    size_t q = quoteAt(s, i);
    if (q == 0) {
      out += s[i++];
      continue;
    }
    out.append(s.substr(i, q)).append(s.substr(i, q));
    i += q;
  }
  return out + "'";
}

std::string Script(std::string_view name, const std::vector<std::pair<std::string, std::string>>& params,
                   std::string_view body) {
  std::string out = "# quillmoor: " + std::string(name) + "\r\n";
  for (const auto& [k, v] : params) out += "$" + k + " = " + QuoteLiteral(v) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string WithPrelude(std::string_view script) {
  // A naming comment and the parameter block after it stay first; anything else runs after the
  // prelude.
  size_t at = 0;
  if (script.starts_with("#")) {
    size_t eol = script.find('\n');
    if (eol == std::string_view::npos) return std::string(script) + "\r\n" + std::string(kScriptPrelude);
    at = eol + 1;
    if (script.substr(at).starts_with("$")) {
      if (size_t end = blockEnd(script, at); end != std::string_view::npos) at = end;
    }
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
