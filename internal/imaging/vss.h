// Volume Shadow Copy snapshots for a consistent live capture: one per volume, "ClientAccessible",
// made and removed by short PowerShell scripts over Win32_ShadowCopy. Every snapshot made is
// recorded in "shadows.txt" of the data folder until it is deleted, so that one left behind by a
// run that crashed or was killed is removed at the start of the next run.
//
// A creation that fails, times out or is cancelled may still leave a snapshot behind: killing
// PowerShell does not stop the snapshot service, which finishes the snapshot on its own. So after
// any such creation the volume's snapshots made since the attempt began are looked up and
// deleted.
//
// Nothing that comes back from a script or the state file is trusted: identities and device
// paths are used only after they match their patterns, and the volume path reaches a script only
// inside single quotes with its own single quotes doubled.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "platform/win/host.h"

namespace imaging {

struct shadowCopy {
  std::string ID;      // "{12345678-9abc-def0-1234-56789abcdef0}"
  std::string Device;  // "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy7"
  std::string Volume;  // the volume GUID path it was taken of
};

// The whole text is a GUID in braces (either case).
bool validShadowID(std::string_view id);
// The whole text is "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy" and decimal digits.
bool validShadowDevice(std::string_view device);
// The text for a return code of Win32_ShadowCopy.Create ("8" → "maximum number of shadow copies
// reached"); "error <code>" for codes the table does not know.
std::string shadowErrorText(std::string_view code);

// The scripts, as they are run.
std::string shadowCreateScript(std::string_view volume);
std::string shadowDeleteScript(std::string_view id);
std::string shadowFindScript(std::string_view volume, const base::Time& since);

// Makes a snapshot of the volume; the script is killed when `ctx` ends or after 300 s. On any
// failure the snapshots of the volume made since the attempt began are deleted
// (removeShadowsSince) before the error is returned.
base::Result<shadowCopy> createShadow(const base::Context& ctx, std::string_view volume, win::Host& host);
base::Status deleteShadow(std::string_view id, win::Host& host);
// The identities of the volume's snapshots (Win32_ShadowCopy's VolumeName, either case) whose
// InstallDate is at or after `since`.
base::Result<std::vector<std::string>> findShadows(std::string_view volume, const base::Time& since,
                                                   win::Host& host);
// Records and deletes each snapshot findShadows gives: one whose deletion fails stays in the
// state file for the next run's clean-up.
void removeShadowsSince(std::string_view volume, const base::Time& since, win::Host& host);
// Deletes every snapshot named in the state file, logging each outcome through `logf`; one that
// cannot be deleted is forgotten anyway (it is tried at this one run only).
void cleanupOrphanShadows(const std::function<void(const std::string&)>& logf, win::Host& host);

// The state file.
std::string shadowStatePath(win::Host& host);
std::vector<std::string> readShadowState(win::Host& host);
void writeShadowState(const std::vector<std::string>& ids, win::Host& host);
void recordShadow(std::string_view id, win::Host& host);
void forgetShadow(std::string_view id, win::Host& host);

}  // namespace imaging
