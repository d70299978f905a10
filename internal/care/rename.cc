/*
 * Carries a rename across service starts with the marker file as its only memory. An empty marker
 * means that a name must still be chosen; otherwise its text is the wanted name. resumeRename
 * compares that name with the present and the pending one, sets it where needed, and hands back
 * work that calls restartForRename. That waits for a quiet agent and schedules the restart, but
 * leaves the marker alone: a later start that finds the name in effect removes it.
 */
#include "internal/care/rename.h"

#include "base/text.h"
#include "internal/app/folders.h"
#include "internal/app/hiddencmd.h"
#include "internal/app/regflush.h"
#include "internal/imaging/dest.h"
#include "internal/pcname/pcname.h"
#include "internal/winsys/powershell.h"
#include "internal/winsys/version.h"
#include "platform/win/files.h"
#include "platform/win/system.h"

namespace care {

base::Status setComputerName(const std::string& name, win::Host& host) {
  return host.system().SetComputerNameEx(win::ComputerNamePhysicalDnsHostname, name);
}

Work resumeRename(const base::Context& ctx, const Logf& logf, StatusFunc status, const renameChecks& checks,
                  win::Host& host, renameWaits w) {
  win::Files& files = host.files();
  std::string marker = win::PathJoin(app::dataDir(host), kRenameMarker);
  auto content = win::ReadWholeFile(files, marker);
  if (!content) {
    uint32_t code = base::WindowsCode(content.error());
    // A missing file or folder is the normal case of no rename and stays silent; other read errors
    // are logged, and the rename is not attempted at this start.
    if (code != win::ERROR_FILE_NOT_FOUND && code != win::ERROR_PATH_NOT_FOUND) logf(fmt::format("rename: {}", content.error()));
    return {};
  }
  auto removeMarker = [&] {
    if (auto st = files.DeleteFile(marker); !st) logf(fmt::format("rename: {}", st.error()));
  };
  std::string wanted(base::TrimSpace(*content));
  std::string present = imaging::hostName(host);
  // A name already in the marker skips the domain check and the choice, so a retry continues with
  // the same name.
  if (wanted.empty()) {
    if (checks.domainJoined && checks.domainJoined()) {
      logf(fmt::format(
          "rename: this PC is joined to a domain; rename it with domain credentials (it still has the restored PC's name, {})",
          present));
      removeMarker();
      return {};
    }
    std::string serial = winsys::SMBIOSSystem(host).Serial;
    wanted = pcname::For(serial);
    logf(fmt::format("rename: restored onto another machine (serial number {}): this PC will be named {}", base::Quote(serial),
                     wanted));
    // Stored before it is set, so that a random name survives a restart.
    if (auto st = win::WriteFileAtomic(files, marker, wanted); !st) logf(fmt::format("rename: {}", st.error()));
  }
  // Ignores ASCII case, so a PC that shows "pc-abc123" for a wanted "PC-ABC123" counts as renamed.
  if (base::EqualFoldASCII(present, wanted)) {
    logf(fmt::format("rename: this PC is now named {}", wanted));
    removeMarker();
    return {};
  }
  // Without a checker the pending name is empty, so the name is set again.
  std::string pending = checks.pendingComputerName ? checks.pendingComputerName() : std::string();
  if (!base::EqualFoldASCII(pending, wanted)) {
    if (auto st = setComputerName(wanted, host); !st) {
      logf(fmt::format("rename: setting the name {} failed: {}", wanted, st.error()));
      // With the marker gone, a refused name is not tried again at the next start.
      removeMarker();
      return {};
    }
    app::flushRegistry(logf, host.registry());
    logf(fmt::format("rename: computer name set to {} (was {}); it applies at the restart", wanted, present));
  }
  // The strings and functions are copied because the work runs after this call returns; host is
  // held by reference and must outlive it.
  return [ctx, logf, status = std::move(status), present, wanted, &host, w] {
    restartForRename(ctx, logf, status, present, wanted, host, w);
  };
}

void restartForRename(const base::Context& ctx, const Logf& logf, const StatusFunc& status, const std::string& oldName,
                      const std::string& newName, win::Host& host, renameWaits w) {
  std::string fitMarker = win::PathJoin(app::dataDir(host), kFitMarker);
  // A quiet agent is registered and connected, has no fit pending, and is neither imaging nor
  // updating.
  auto quiet = [&](const agent::LocalStatus& s) {
    return s.Registered && s.Connected && !win::Exists(host.files(), fitMarker) && s.Status.State != "imaging" &&
           s.Status.Updating.empty();
  };
  base::TimePoint until = base::Clock::now() + w.wait;
  while (!quiet(status())) {
    base::Duration left = until - base::Clock::now();
    if (left <= base::Duration::zero()) break;
    // The last sleep is cut to the time left, so the wait does not overrun by a whole interval.
    if (!base::Sleep(ctx, std::min(w.every, left))) return;  // the service stops: the next start restarts
  }
  // The status is read afresh. Once the wait is over a running backup alone still prevents the
  // restart; the other conditions merely delayed it.
  if (status().Status.State == "imaging") {
    logf(fmt::format("rename: a backup is running; the restart to apply {} waits for the next start", newName));
    return;
  }
  // The 5 minutes are fixed text that agrees with the default delaySeconds of 300; a change to one
  // needs the other.
  std::string message = "This PC was restored from " + oldName + "'s backup and renamed to " + newName +
                        ". It restarts in 5 minutes to apply the new name. Save your work.";
  base::Context limited = base::WithTimeout(ctx, w.shutdownLimit);
  auto shutdown = app::hiddenCmd(limited, winsys::System32("shutdown.exe", host),
                                 {"/r", "/t", std::to_string(w.delaySeconds), "/d", "p:4:2", "/c", message}, host);
  // The tool's error text then lands in out.out, from which the failure line is built.
  shutdown.spec.merge_stderr = true;
  win::ProcessOutput out;
  if (auto st = shutdown.Run(out); !st) {
    logf(fmt::format("rename: scheduling the restart failed: {} {}", st.error(), base::TrimSpace(out.out)));
    return;
  }
  logf(fmt::format("rename: restarting in {} to apply the name {}",
                   base::FormatDuration(std::chrono::seconds(w.delaySeconds)), newName));
}

}  // namespace care
