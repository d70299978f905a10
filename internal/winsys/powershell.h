// Running the program's PowerShell scripts: hidden, with the script as -EncodedCommand (never in
// plain text on the command line), killed when their context ends, and the reply line picked
// out of whatever else they print.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/win/host.h"

namespace winsys {

// The path joined under the system Windows folder and "System32"
// (System32("WindowsPowerShell\\v1.0\\powershell.exe")). When the folder cannot be read the
// join starts at "System32".
std::string System32(std::string_view rel, win::Host& host);

// The base64 of the script's UTF-16LE bytes, as -EncodedCommand takes it.
std::string EncodeScript(std::string_view script);

// A PowerShell single-quoted literal of `s`: an embedded quote is doubled, and so are the
// typographic single quotes U+2018 to U+201B, which end such a literal too. The one way an
// outside value enters a script.
std::string QuoteLiteral(std::string_view s);

// A program script: the naming comment ("# quillmoor: NAME"), the parameter block that carries
// every input of the script (one "$Name = 'value'" a line, the value quoted by QuoteLiteral,
// ended by an empty line), then `body`, which uses the variables and holds no outside value of
// its own. The stand-in host reads the inputs from the block.
std::string Script(std::string_view name, const std::vector<std::pair<std::string, std::string>>& params,
                   std::string_view body);

// The lines every script runs first. PowerShell writes to a pipe in the console's OEM code page
// (850, 437, …), in which a localised message or a name outside ASCII does not survive being read
// as UTF-8; the prelude switches the output to UTF-8 without a byte-order mark.
extern const std::string_view kScriptPrelude;
// The script as it is run: a first line that is a comment (the "# quillmoor: NAME" that names
// the script) stays first, with the parameter block after it when there is one (the lines from a
// "$…" line after the comment to the first empty line), the prelude follows, then the rest of
// the script.
std::string WithPrelude(std::string_view script);

// Runs the script, after the prelude, with Windows PowerShell. `env` entries ("NAME=value") are added after the
// current environment. On success the result is the standard output exactly as produced; on any
// failure (cannot start, non-zero exit, killed by the context) the error is "powershell: %v: %s
// %s" with the failure, the trimmed output and the trimmed standard error, and `out` (when
// given) still receives the output as produced.
base::Result<std::string> PowerShell(const base::Context& ctx, std::string_view script,
                                     const std::vector<std::string>& env, win::Host& host,
                                     std::string* out = nullptr);

// The first line of `output` (trimmed) that begins with one of the prefixes, tried in order; ""
// when none does.
std::string ReplyLine(std::string_view output, const std::vector<std::string>& prefixes);

// "exit status N", the failure of a child that ended with a non-zero code.
base::Error ExitStatus(uint32_t code);

}  // namespace winsys
