// Volume Shadow Copy in the stand-in: a snapshot is a read-only view of a volume's bytes as they
// were when it was taken, named "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN" and readable
// through the seam like the volume itself (NTFS controls and files inside included) until it is
// deleted.
//
// Snapshots live in the host folder, so every process of one host sees the same ones:
//
//   shadows/<N>/snapshot.json   identity, device number, volume, disk byte range
//   shadows/<N>/saved           the volume's old bytes at their own offsets (a sparse file)
//   shadows/<N>/map             one byte per 64 KiB chunk: 1 once the chunk's old bytes are saved
//
// Taking one writes only these three small files. Every write that reaches a disk through the
// seam first saves, for each snapshot of a volume it touches, the chunks it is about to change
// (copy-on-write), under the lock file "shadows/.lock"; readers hold the same lock shared, so a
// snapshot never shows a half-saved chunk.
#pragma once

#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "platform/standin/standin.h"

namespace standin {

struct Snapshot {
  std::string id;      // "{…}" in upper case, as Win32_ShadowCopy gives it
  uint32_t number = 0;  // N of HarddiskVolumeShadowCopyN
  std::string device;  // "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN"
  std::string volume;  // the volume's GUID path
  int disk = 0;
  int64_t offset = 0;  // the volume's byte range on its disk
  int64_t length = 0;
  std::string file_system;
  base::Time created;  // when it was taken (Win32_ShadowCopy's InstallDate)
};

// Win32_ShadowCopy.Create with the "ClientAccessible" context: the new snapshot, or the method's
// return value (3 volume not found, 4 volume not supported, 8 too many shadow copies; host.json
// "shadowCopy": {"createReturnValue": N} forces N for tests of the failure paths).
//
// The creation script's handler knows one more mode, host.json "shadowCopy": {"createAfterKill":
// true}: the script runs until it is killed, and its snapshot appears after the kill, as the
// snapshot service finishes a creation whose caller is gone.
std::variant<Snapshot, uint32_t> CreateSnapshot(Host& host, std::string_view volume);
// Removes a snapshot by its identity (any case); false when there is none.
bool DeleteSnapshot(Host& host, std::string_view id);
std::vector<Snapshot> ListSnapshots(Host& host);

// Makes the host's snapshots work: the device provider of the snapshot names and the write
// observer that saves old bytes. Called once when the host is loaded.
void AttachShadows(Host& host);

}  // namespace standin
