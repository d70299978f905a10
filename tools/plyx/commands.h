// The plyx tool's commands. Each takes its arguments after the command word and returns the
// process exit status; messages go to standard output, problems and progress to standard error.
#pragma once

#include <string>
#include <vector>

#include "platform/win/files.h"

namespace plyxtool {

int Inspect(win::Files& files, const std::vector<std::string>& args);
int Verify(win::Files& files, const std::vector<std::string>& args);
int Restore(win::Files& files, const std::vector<std::string>& args);
int CaptureRaw(win::Files& files, const std::vector<std::string>& args);

// A command-line path as the seam takes it: relative paths are made absolute.
std::string ArgPath(const std::string& p);

}  // namespace plyxtool
