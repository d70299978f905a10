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

// Runs the role the arguments (after the program name) choose; the process's exit code.
int dispatch(const std::vector<std::string>& args, win::Host& host);

}  // namespace quillmoor
