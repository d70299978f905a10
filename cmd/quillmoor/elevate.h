// Elevation and message boxes of the program's roles: a role that needs administrator rights
// starts an elevated copy of the program (the user sees the consent prompt) and ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/host.h"

namespace quillmoor {

inline constexpr std::string_view kTitle = "Quillmoor";

// Whether the process token is elevated (false when it cannot be read).
bool isElevated(win::Host& host);

// True when the process already runs elevated; otherwise starts the program again with "runas"
// and these arguments, shows a warning when that cannot start, and returns false.
bool elevate(const std::vector<std::string>& args, win::Host& host);

// MessageBoxW: the button pressed.
int messageBox(win::Window owner, std::string_view text, std::string_view title, uint32_t flags, win::Host& host);

// One argument quoted by the rules CommandLineToArgvW reads back.
std::string quoteArg(std::string_view arg);

}  // namespace quillmoor
