// The plyx tool's commands. Each takes its arguments after the command word (options and
// operands in any order, see base/args.h) and returns the process exit status (kUsage lists
// them); messages go to standard output, problems and progress to standard error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/args.h"
#include "platform/win/files.h"

namespace plyxtool {

inline constexpr const char* kUsage =
    "usage:\n"
    "  plyx inspect [--json] IMAGE\n"
    "  plyx verify [--json] IMAGE [PARENT ...]\n"
    "  plyx restore --to DISK.img IMAGE [PARENT ...]          (or --to \\\\.\\PhysicalDriveN)\n"
    "  plyx mount [--daemon] [--threads N] [--cache MiB] IMAGE [PARENT ...] DIR\n"
    "  plyx capture --from RAW.img [--prev PREV.plyx] [--workers N] [--quiet] OUT.plyx\n"
    "  plyx --version | --help | COMMAND --help\n"
    "Parents come oldest first. Options may stand anywhere; \"--\" ends them.\n"
    "mount shows DIR/disk.img, DIR/p1 ... DIR/pN (the partitions) and DIR/info.json, read-only,\n"
    "until \"fusermount3 -u DIR\" (or Ctrl-C); --daemon returns once the mount answers.\n"
    "Exit codes: 0 done (verify: every check passed); 1 failed (an image is damaged, missing or\n"
    "refused, or the restore, capture or mount did not complete); 2 the command line is wrong.\n";

int Inspect(win::Files& files, const std::vector<std::string>& args);
int Verify(win::Files& files, const std::vector<std::string>& args);
int Restore(win::Files& files, const std::vector<std::string>& args);
int Mount(win::Files& files, const std::vector<std::string>& args);
int CaptureRaw(win::Files& files, const std::vector<std::string>& args);

// A command-line path as the seam takes it: relative paths are made absolute.
std::string ArgPath(const std::string& p);

// Reads a command's arguments: nothing (and `*exit` set) for --help (0, the usage on standard
// output) or a command line that is wrong (2, the problem and the usage on standard error).
std::optional<base::Args> CommandArgs(const std::vector<std::string>& args, std::span<const base::Option> known,
                                      const char* usage, int* exit);

}  // namespace plyxtool
