/*
 * Asks for administrator rights by starting a second, elevated copy of the program; the running
 * process is never raised itself. The arguments are quoted one by one and joined with single
 * spaces, so that the copy reads back the same list. A false return means this process still lacks
 * the rights, whether or not the copy started.
 */
#include "cmd/quillmoor/elevate.h"

#include "platform/win/security.h"

namespace quillmoor {

bool isElevated(win::Host& host) {
  auto& sec = host.security();
  auto tok = sec.OpenProcessToken(win::TOKEN_QUERY);
  if (!tok) return false;
  win::TokenHandle token(&sec, *tok);
  auto elevated = sec.TokenIsElevated(token.get());
  return elevated && *elevated;
}

std::string quoteArg(std::string_view arg) {
  // An empty argument needs the quotes, or it would vanish from the command line. Backslashes
  // alone need none: C:\x\y comes back unchanged.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote itself is escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      // Backslashes before an ordinary character are literal and keep their count.
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so that it stays a quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

bool elevate(const std::vector<std::string>& args, win::Host& host) {
  if (isElevated(host)) return true;
  std::string params;
  for (const auto& a : args) {
    if (!params.empty()) params += ' ';
    params += quoteArg(a);
  }
  auto exe = host.system().ExecutablePath();
  base::Status st = exe ? host.processes().ShellExecute("runas", *exe, params, "", win::SW_SHOWNORMAL)
                        : base::Status(base::Fail(exe.error()));
  if (!st) {
    messageBox(0, "Quillmoor needs administrator rights for this, once.", kTitle, win::MB_ICONWARNING, host);
  }
  return false;
}

int messageBox(win::Window owner, std::string_view text, std::string_view title, uint32_t flags, win::Host& host) {
  return host.desktop().MessageBox(owner, text, title, flags);
}

}  // namespace quillmoor
