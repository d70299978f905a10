// plyx: inspect, verify, restore, mount and capture ".plyx" images (usage below).
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "buildconfig.h"
#include "platform/win/host.h"
#include "tools/plyx/commands.h"

// Exit code 2 stands for a missing or unknown command; otherwise the code is the one the command
// returns.
int main(int argc, char** argv) {
  std::vector<std::string> args = win::Arguments(argc, argv);
  if (args.empty()) {
    std::fputs(plyxtool::kUsage, stderr);
    return 2;
  }
  std::string cmd = args[0];
  // Help that was asked for goes to stdout with code 0, while the same text after a mistake goes
  // to stderr with code 2.
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::fputs(plyxtool::kUsage, stdout);
    return 0;
  }
  if (cmd == "--version") {
    fmt::print("plyx {}\n", buildconfig::kVersion);
    return 0;
  }
  // The commands expect only their own options and operands.
  args.erase(args.begin());
  win::Files& files = win::Default().files();
  if (cmd == "inspect") return plyxtool::Inspect(files, args);
  if (cmd == "verify") return plyxtool::Verify(files, args);
  if (cmd == "restore") return plyxtool::Restore(files, args);
  if (cmd == "mount") return plyxtool::Mount(files, args);
  if (cmd == "capture") return plyxtool::CaptureRaw(files, args);
  fmt::print(stderr, "plyx: unknown command \"{}\"\n{}", cmd, plyxtool::kUsage);
  return 2;
}
