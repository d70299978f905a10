// plyx: inspect, verify, restore and capture ".plyx" images.
//
//   plyx inspect IMAGE
//   plyx verify IMAGE [PARENT ...]              parents oldest first
//   plyx restore --to DISK.img|\\.\PhysicalDriveN IMAGE [PARENT ...]
//   plyx capture --from RAW.img OUT.plyx [--prev PREV.plyx] [--workers N] [--quiet]
#include <cstdio>
#include <string>
#include <vector>

#include "platform/win/host.h"
#include "tools/plyx/commands.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  plyx inspect IMAGE\n"
    "  plyx verify IMAGE [PARENT ...]                 (parents oldest first)\n"
    "  plyx restore --to DISK.img IMAGE [PARENT ...]  (parents oldest first; or --to \\\\.\\PhysicalDriveN)\n"
    "  plyx capture --from RAW.img OUT.plyx [--prev PREV.plyx] [--workers N] [--quiet]\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = win::Arguments(argc, argv);
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  std::string cmd = args[0];
  args.erase(args.begin());
  win::Files& files = win::Default().files();
  if (cmd == "inspect") return plyxtool::Inspect(files, args);
  if (cmd == "verify") return plyxtool::Verify(files, args);
  if (cmd == "restore") return plyxtool::Restore(files, args);
  if (cmd == "capture") return plyxtool::CaptureRaw(files, args);
  std::fprintf(stderr, "plyx: unknown command \"%s\"\n%s", cmd.c_str(), kUsage);
  return 2;
}
