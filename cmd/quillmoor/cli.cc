#include "cmd/quillmoor/cli.h"

#include "base/text.h"
#include "cmd/quillmoor/capturefile.h"
#include "cmd/quillmoor/elevate.h"
#include "internal/install/upgrade.h"
#include "internal/service/service.h"

namespace quillmoor {

std::string roleWord(std::string_view arg) {
  size_t i = arg.find_first_not_of("-/");
  return base::ToLowerASCII(i == std::string_view::npos ? std::string_view() : arg.substr(i));
}

int dispatch(const std::vector<std::string>& args, win::Host& host) {
  const std::string role = args.empty() ? std::string() : roleWord(args[0]);
  if (role == "capture-file") {
    if (args.size() != 2) return 2;
    return runCaptureFile(args[1], host);
  }
  if (role == "service") return service::runService(host);
  if (role == "upgrade-helper") {
    // Started by the service with its two arguments, elevated; anything else returns silently.
    if (args.size() == 3 && isElevated(host)) install::runUpgradeHelper(args[1], args[2], host);
    return 0;
  }
  messageBox(0, kUsage, kTitle, win::MB_ICONINFORMATION, host);
  return 0;
}

}  // namespace quillmoor
