#include "internal/care/restart.h"

#include <chrono>

#include "base/text.h"
#include "internal/app/hiddencmd.h"
#include "internal/winsys/bootentry.h"
#include "internal/winsys/powershell.h"

namespace care {

base::Status bootNextNetwork(const base::Context& ctx, win::Host& host) {
  std::string bcdedit = winsys::System32("bcdedit.exe", host);
  auto listing = app::hiddenCmd(ctx, bcdedit, {"/enum", "firmware"}, host).Output();
  if (!listing) return base::Fail("reading the firmware's boot entries: {}", listing.error().Text());
  std::string entry = winsys::NetworkBootEntry(*listing);
  if (entry.empty()) return base::Fail("this PC has no network boot entry (turn on network boot in its firmware)");
  win::ProcessOutput out;
  auto set = app::hiddenCmd(ctx, bcdedit, {"/set", "{fwbootmgr}", "bootsequence", entry}, host);
  set.spec.merge_stderr = true;
  if (auto st = set.Run(out); !st) return base::Fail("setting the next start to the network: {}", out.out);
  return {};
}

base::Status restartComputer(const std::string& arg, win::Host& host) {
  base::Context ctx = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  base::Status network;
  if (arg == "restore") network = bootNextNetwork(ctx, host);
  auto shutdown = app::hiddenCmd(ctx, winsys::System32("shutdown.exe", host),
                                 {"/r", "/t", "15", "/d", "p:4:1", "/c", "ferrowick: restart requested from the portal"},
                                 host);
  shutdown.spec.creation_flags |= win::DETACHED_PROCESS;
  win::ProcessOutput out;
  if (auto st = shutdown.Run(out); !st) return st;
  if (!network) return base::Fail("restarting, but not from the network: {}", network.error().Text());
  return {};
}

}  // namespace care
