// The program's command line: the first argument chooses the role. Roles join the table as
// they are built; a word that names no built role gets the usage box.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win/host.h"

namespace quillmoor {

inline constexpr std::string_view kUsage = "Usage: Quillmoor.exe [install [-quiet] | uninstall | standalone | usb]";

// The first argument without its leading "-" and "/" characters, in small letters.
std::string roleWord(std::string_view arg);

// The options of "install": "quiet" (no messages, for deployment tools) and "token" (an
// enrollment token given by hand). Each may be written bare, with "-" or with "--"; a value
// follows "=" or comes as the next argument. Parsing stops at the first argument it cannot read,
// keeping what it read before.
struct installOptions {
  bool quiet = false;
  std::string token;
};
installOptions parseInstallOptions(const std::vector<std::string>& args);

// Runs the role the arguments (after the program name) choose; the process's exit code.
int dispatch(const std::vector<std::string>& args, win::Host& host);

}  // namespace quillmoor
