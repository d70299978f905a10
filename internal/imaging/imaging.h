// runImage: one capture of the Windows system disk from start to end. It finds and checks the
// disk, checks the destination, writes the registry to disk, snapshots every NTFS and ReFS
// volume, plans every partition and the regions between them, writes the image metadata, runs
// the capture engine into the container writer, removes the snapshots and finishes the image.
// The imaging window, the service's backups and the capture-file mode differ only in the
// destination they pass.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "internal/imaging/dest.h"
#include "internal/imaging/logger.h"
#include "internal/imaging/progress.h"
#include "internal/plyx/manifest.h"
#include "internal/sysdisk/disk.h"
#include "internal/sysdisk/plan.h"
#include "internal/winsys/version.h"

namespace imaging {

// What a successful run returns.
struct imageResult {
  std::string Path;                      // the destination's storedAs
  int64_t FileSize = 0;                  // bytes handed to the sink
  int64_t Captured = 0;                  // the trailer's captured bytes (changed data only, when incremental)
  std::chrono::nanoseconds Elapsed{0};   // the whole run
  int Warnings = 0;
  std::array<std::byte, 32> SHA256{};    // the file digest
  plyx::Manifest Manifest;               // sorted
};

// The metadata document stored in the image, keys in field order (the lists of fields are in
// imaging.cc).
struct diskMeta {
  int Number = 0;
  int64_t Size = 0;
  uint32_t LogicalSectorSize = 0;
  uint32_t PhysicalSectorSize = 0;
  std::string Model, Serial, Bus;
  std::string PartitionStyle;
  std::string GPTDiskID;          // omitted when empty
  int64_t GPTUsableStart = 0;     // omitted when 0
  int64_t GPTUsableLength = 0;    // omitted when 0
  uint32_t GPTMaxPartitions = 0;  // omitted when 0
  uint32_t MBRSignature = 0;      // omitted when 0
  std::string LayoutBase64;       // "driveLayoutInformationEx"
};

struct partMeta {
  uint32_t Number = 0;
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string Description;
  std::string TypeGUID, IDGUID;   // omitted when empty
  uint64_t Attributes = 0;        // omitted when 0
  std::string Name;               // omitted when empty
  uint8_t MBRType = 0;            // omitted when 0
  bool MBRBoot = false;           // omitted when false
  std::string FileSystem, Label;  // omitted when empty
  std::vector<std::string> MountPaths;  // omitted when empty
  std::string Method;
  int64_t ClusterSize = 0;        // omitted when 0
  int64_t CapturedBytes = 0;
  int64_t ZeroedBytes = 0;        // omitted when 0
};

struct imageMeta {
  std::string Tool = "Quillmoor";
  std::string ToolVersion;
  base::Time CreatedUTC;
  std::string Computer;
  winsys::OSVersion OS;
  std::string Consistency = "crash-consistent: Volume Shadow Copy snapshots (ClientAccessible context, no VSS writers)";
  diskMeta Disk;
  std::vector<partMeta> Partitions;
  std::vector<sysdisk::regionMeta> OtherRegions;  // null when empty
  std::vector<std::string> Warnings;     // omitted when empty
  plyx::Lineage Lineage;
};

base::Json ToJson(const diskMeta& d);
base::Status FromJson(const base::Json& j, diskMeta& d);
base::Json ToJson(const partMeta& p);
base::Status FromJson(const base::Json& j, partMeta& p);
base::Json ToJson(const imageMeta& m);
base::Status FromJson(const base::Json& j, imageMeta& m);
diskMeta diskMetaOf(const sysdisk::diskInfo& d);

base::Result<imageResult> runImage(const base::Context& ctx, destination& dest, progressState& prog, logger& log);

}  // namespace imaging
