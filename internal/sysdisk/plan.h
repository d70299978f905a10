// The capture plan: which byte ranges of the disk are read from where. A snapshotted NTFS
// volume is read through its allocated clusters only, with the page, hibernation and swap files
// and the shadow-copy store files stored as zeros; another snapshotted volume (ReFS, a Dev Drive)
// is read whole from its snapshot. Either way the snapshot is read with extended volume reads
// allowed, and the space between the end of the file system and the end of the partition, which
// the file system does not cover, has the disk as its fallback. The regions outside the
// partitions are read from the disk, by their first and last MiB when large.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "internal/plyx/bitmap.h"
#include "internal/plyx/capture.h"
#include "internal/sysdisk/disk.h"
#include "platform/win/files.h"

namespace sysdisk {

// A region outside the partitions (JSON "offset", "length", "what").
struct regionMeta {
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string What;
  bool operator==(const regionMeta&) const = default;
};

// Reads zeros, always.
class zeroSource : public base::ReaderAt {
 public:
  base::Status ReadAt(std::span<std::byte> buf, int64_t off) override;
  bool AllZeros() const override { return true; }
};

struct snapshotPlan {
  std::vector<plyx::Extent> Extents;
  std::string Method;       // "snapshot-allocated" or "snapshot-full"
  int64_t ClusterSize = 0;  // 0 unless "snapshot-allocated"
  int64_t ZeroBytes = 0;    // bytes stored as zeros
};

using planLog = std::function<void(const std::string&)>;

// The plan of a partition with an open snapshot. `snap` stays open while the extents are used;
// its path is the root of the snapshot's files. Never fails: a failure on the NTFS path is
// logged and the partition is read whole from the snapshot.
snapshotPlan planSnapshot(const storageCalls& calls, const win::FileHandle& snap, std::string_view snapPath,
                          const partitionInfo& p, std::shared_ptr<base::ReaderAt> disk, std::string_view diskPath,
                          const planLog& logf);

// The size of a file system as it reports it.
struct clusterGeometry {
  int64_t BytesPerCluster = 0;
  int64_t TotalClusters = 0;
};
base::Result<clusterGeometry> ntfsClusters(const storageCalls& calls, const win::FileHandle& vol);
// FSCTL_GET_REFS_VOLUME_DATA.
base::Result<clusterGeometry> refsClusters(const storageCalls& calls, const win::FileHandle& vol);
// The allocation bitmap of `total` clusters, fetched in replies of up to 8 MiB.
base::Result<std::vector<std::byte>> volumeBitmap(const win::FileHandle& vol, int64_t total);
// The clusters of the page, hibernation and swap files and the shadow-copy store files under
// `root`, sorted by start.
std::vector<plyx::Run> volatileClusters(const storageCalls& calls, std::string_view root, int64_t total, std::string_view name,
                                        const planLog& logf);
// The cluster runs of a file, in file order.
base::Result<std::vector<plyx::Run>> fileClusters(const storageCalls& calls, std::string_view path);
// The regions outside the partitions, in disk order.
// The metadata record of a region.
base::Json ToJson(const regionMeta& r);
base::Status FromJson(const base::Json& j, regionMeta& r);

std::vector<regionMeta> gapRegions(const diskInfo& d);

}  // namespace sysdisk
