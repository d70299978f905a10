#include "cmd/quillmoor/cli.h"

#include "base/text.h"
#include "cmd/quillmoor/capturefile.h"
#include "cmd/quillmoor/elevate.h"
#include "internal/app/folders.h"
#include "internal/desktop/imaging.h"
#include "internal/desktop/tray.h"
#include "internal/desktop/usbwindow.h"
#include "internal/imaging/logger.h"
#include "internal/install/install.h"
#include "internal/install/upgrade.h"
#include "internal/service/service.h"

namespace quillmoor {

std::string roleWord(std::string_view arg) {
  size_t i = arg.find_first_not_of("-/");
  return base::ToLowerASCII(i == std::string_view::npos ? std::string_view() : arg.substr(i));
}

installOptions parseInstallOptions(const std::vector<std::string>& args) {
  installOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // "-name" and "--name" are the same, as is the bare name; "=value" or the next argument
    // carries a value.
    size_t dashes = a.starts_with("--") ? 2 : a.starts_with("-") ? 1 : 0;
    a.remove_prefix(dashes);
    std::string_view name = a, value;
    bool hasValue = false;
    if (size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    if (name == "quiet") {
      if (!hasValue || value == "true" || value == "1") {
        o.quiet = true;
      } else if (value == "false" || value == "0") {
        o.quiet = false;
      } else {
        break;  // a parse error ends the options; what was read stays
      }
    } else if (name == "token") {
      if (!hasValue) {
        if (i + 1 >= args.size()) break;
        value = args[++i];
      }
      o.token = std::string(value);
    } else {
      break;
    }
  }
  return o;
}

int dispatch(const std::vector<std::string>& args, win::Host& host) {
  const std::string role = args.empty() ? std::string() : roleWord(args[0]);
  if (args.empty()) {
    auto exe = host.system().ExecutablePath();
    if (app::isInstalled(host) && exe && app::samePath(*exe, app::installedExe(host))) {
      // The installed copy without arguments is the tray (started at sign-in by the Run key).
      return desktop::runTray(host);
    }
    if (!elevate({"install"}, host)) return 0;
    return install::runInstall(false, "", host);
  }
  if (role == "install") {
    installOptions o = parseInstallOptions(std::vector<std::string>(args.begin() + 1, args.end()));
    // A deployment tool that did not elevate gets its answer at once, without a prompt.
    if (o.quiet && !isElevated(host)) return 5;
    if (!elevate(args, host)) return 0;
    return install::runInstall(o.quiet, o.token, host);
  }
  if (role == "uninstall") {
    if (!elevate(args, host)) return 0;
    auto log = imaging::newLogger(app::installLogPath(host), host.files());
    auto st = install::uninstall(*log, host);
    log->Close();
    if (!st) {
      messageBox(0, "Quillmoor could not be removed:\n\n" + st.error().Text(), kTitle, win::MB_ICONERROR, host);
    } else {
      messageBox(0, "Quillmoor was removed from this PC.", kTitle, win::MB_ICONINFORMATION, host);
    }
    return 0;
  }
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
  if (role == "tray") {
    desktop::trayOptions o;
    o.handover = args.size() >= 2 && args[1] == "handover";
    return desktop::runTray(host, o);
  }
  if (role == "standalone") {
    if (!elevate(args, host)) return 0;
    return desktop::runUI(host);
  }
  if (role == "usb") return desktop::runUSBUI(host);
  messageBox(0, kUsage, kTitle, win::MB_ICONINFORMATION, host);
  return 0;
}

}  // namespace quillmoor
