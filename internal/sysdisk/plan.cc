/*
 * Builds the list of extents that says, for one snapshotted partition, which bytes come from the
 * snapshot, which are written as zeros and which may fall back to the disk. planSnapshot drives
 * the work: it prepares a plan that covers the whole partition, then asks for the volume's
 * geometry, its allocation bitmap and the clusters of the excluded files, and falls back to the
 * prepared plan when the NTFS geometry or bitmap cannot be used. The helpers check the lengths and
 * numbers in control replies before turning them into offsets. gapRegions works separately, from
 * the partition table alone.
 */
#include "internal/sysdisk/plan.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/record.h"
#include "base/text.h"
#include "platform/win/ioctl.h"

namespace sysdisk {

constexpr base::Field<regionMeta> kRegionMeta[] = {base::F<&regionMeta::Offset>("offset"),
                                                   base::F<&regionMeta::Length>("length"),
                                                   base::F<&regionMeta::What>("what")};
QM_JSON_RECORD(regionMeta, kRegionMeta)

namespace {

// Free gaps up to this size are copied along with their neighbours, which keeps the extent count
// down. With 4 KiB clusters it is 262144 / 4096 = 64 clusters.
constexpr int64_t kMergeGapBytes = 262144;
// 8 MiB of bits after a 16-byte header. One reply covers 67108864 clusters, or 256 GiB of volume
// at 4 KiB per cluster.
constexpr size_t kBitmapReply = (8 << 20) + 16;
constexpr size_t kRetrievalReply = 65536;
// A region must be longer than this to be cut to its two ends; one of exactly 16 MiB is kept
// whole. The limit has to stay at least twice kRegionEnd, or the two ends would overlap.
constexpr int64_t kLargeRegion = 16 << 20;
constexpr int64_t kRegionEnd = 1 << 20;
// Kept in lower case because volatileClusters lowers the file name before searching for it.
constexpr std::string_view kStoreGUID = "{3808876b-c176-4e48-b7ae-04046e6cc752}";

// The input of both paged controls is a single 64-bit cluster number: a starting LCN for the
// bitmap, a starting VCN for the retrieval pointers.
std::vector<std::byte> lcnInput(int64_t v) {
  std::vector<std::byte> in(8);
  win::Put<int64_t>(in, 0, v);
  return in;
}

// v & (v - 1) clears the lowest set bit, so only a power of two leaves 0: 4096 passes, 3000 does
// not. Zero is refused first, which keeps the later division by the cluster size defined.
bool isPowerOfTwo(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

// The offset is ignored, so an extent of zeros can use source offset 0 wherever it lies on the
// disk.
base::Status zeroSource::ReadAt(std::span<std::byte> buf, int64_t) {
  std::memset(buf.data(), 0, buf.size());
  return {};
}

base::Result<clusterGeometry> ntfsClusters(const storageCalls& calls, const win::FileHandle& vol) {
  namespace nv = win::ntfs_volume_data;
  auto r = calls.IOCTL(vol, win::FSCTL_GET_NTFS_VOLUME_DATA, {}, 512);
  if (!r) return base::Fail(r.error());
  // 48 bytes reach to the end of the cluster size, the later of the two fields read below.
  if (r->size() < 48) return base::Fail("short NTFS volume data reply");
  clusterGeometry g{win::Get<uint32_t>(*r, nv::BytesPerCluster), win::Get<int64_t>(*r, nv::TotalClusters)};
  if (!isPowerOfTwo(g.BytesPerCluster) || g.TotalClusters <= 0) {
    return base::Fail("implausible NTFS geometry: cluster {}, clusters {}", g.BytesPerCluster, g.TotalClusters);
  }
  return g;
}

base::Result<clusterGeometry> refsClusters(const storageCalls& calls, const win::FileHandle& vol) {
  namespace rv = win::refs_volume_data;
  auto r = calls.IOCTL(vol, win::FSCTL_GET_REFS_VOLUME_DATA, {}, 512);
  if (!r) return base::Fail(r.error());
  if (r->size() < rv::BytesPerCluster + 4) return base::Fail("short ReFS volume data reply");
  clusterGeometry g{win::Get<uint32_t>(*r, rv::BytesPerCluster), win::Get<int64_t>(*r, rv::TotalClusters)};
  if (!isPowerOfTwo(g.BytesPerCluster) || g.TotalClusters <= 0) {
    return base::Fail("implausible ReFS geometry: cluster {}, clusters {}", g.BytesPerCluster, g.TotalClusters);
  }
  return g;
}

base::Result<std::vector<std::byte>> volumeBitmap(const win::FileHandle& vol, int64_t total) {
  namespace vb = win::volume_bitmap;
  // Rounded up to whole bytes: 1000 clusters take 125 bytes, 1001 take 126.
  std::vector<std::byte> bitmap(static_cast<size_t>((total + 7) / 8));
  std::vector<std::byte> reply(kBitmapReply);
  int64_t asked = 0;
  while (asked < total) {
    size_t partial = 0;
    auto n = vol.files()->DeviceIoControl(vol.get(), win::FSCTL_GET_VOLUME_BITMAP, lcnInput(asked), reply, &partial);
    // ERROR_MORE_DATA comes back as an error although the buffer holds valid data; the number of
    // bytes filled is then in `partial`.
    bool more = !n && base::WindowsCode(n.error()) == win::ERROR_MORE_DATA;
    if (!n && !more) return base::Fail(n.error());
    size_t len = n ? *n : partial;
    if (len < vb::Buffer) return base::Fail("short volume bitmap reply");
    int64_t start = win::Get<int64_t>(reply, vb::StartingLcn);
    // The reply may start below the cluster asked for, since starts are rounded down to a byte of
    // the bitmap. A start above it would leave unread clusters marked free, and one that is no
    // multiple of 8 could not be copied bytewise.
    if (start % 8 != 0 || start > asked || start < 0) {
      return base::Fail("unexpected bitmap start LCN {} (asked {})", start, asked);
    }
    // BitmapSize counts the clusters from the start of the reply to the end of the volume, which
    // can be more than this reply carries, so the smaller number applies.
    int64_t bits = std::min(static_cast<int64_t>(len - vb::Buffer) * 8, win::Get<int64_t>(reply, vb::BitmapSize));
    if (bits <= 0) return base::Fail("empty volume bitmap reply");
    size_t at = static_cast<size_t>(start / 8);
    // Clipped to the room left in the bitmap, as a reply may describe more than `total` clusters.
    // The inner min keeps the unsigned subtraction from wrapping.
    size_t count = std::min(static_cast<size_t>((bits + 7) / 8), bitmap.size() - std::min(at, bitmap.size()));
    std::memcpy(bitmap.data() + at, reply.data() + vb::Buffer, count);
    asked = start + bits;
    if (!more) break;
  }
  return bitmap;
}

base::Result<std::vector<plyx::Run>> fileClusters(const storageCalls& calls, std::string_view path) {
  namespace rp = win::retrieval_pointers;
  auto h = calls.OpenFile(path, win::FILE_READ_ATTRIBUTES,
                              win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                              win::FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return base::Fail(h.error());
  std::vector<plyx::Run> runs;
  std::vector<std::byte> reply(kRetrievalReply);
  int64_t vcn = 0;
  for (;;) {
    size_t partial = 0;
    auto n = h->files()->DeviceIoControl(h->get(), win::FSCTL_GET_RETRIEVAL_POINTERS, lcnInput(vcn), reply, &partial);
    uint32_t err = n ? 0 : base::WindowsCode(n.error());
    // There is nothing mapped at or after this VCN. An empty file ends here on the first request,
    // with no runs and no error.
    if (err == win::ERROR_HANDLE_EOF) return runs;
    if (!n && err != win::ERROR_MORE_DATA) return base::Fail(n.error());
    size_t len = n ? *n : partial;
    if (len < rp::Extents) return base::Fail("short retrieval pointers reply");
    uint32_t count = win::Get<uint32_t>(reply, rp::ExtentCount);
    // Checked before the loop reads the entries, so that a count larger than the reply cannot lead
    // past the received bytes.
    if (len < rp::Extents + rp::kEntrySize * size_t{count}) return base::Fail("bad retrieval pointers reply");
    // An entry stores only where its run ends, so the start is carried along: NextVcn 10, 20, 25
    // with LCN 100, -1, 7 gives the runs 100-110 and 7-12, with a hole between them.
    vcn = win::Get<int64_t>(reply, rp::StartingVcn);
    if (vcn < 0) return base::Fail("bad retrieval pointers reply");
    for (uint32_t i = 0; i < count; ++i) {
      size_t at = rp::Extents + rp::kEntrySize * i;
      int64_t next = win::Get<int64_t>(reply, at + rp::NextVcn);
      int64_t lcn = win::Get<int64_t>(reply, at + rp::Lcn);
      // Cluster numbers are never negative (a hole's LCN of -1 aside), and a run ends where a
      // 64-bit cluster number still reaches.
      if (next < 0) return base::Fail("bad retrieval pointers reply");
      if (lcn >= 0 && vcn < next) {
        // Compared by subtraction because lcn + length could itself overflow.
        if (next - vcn > std::numeric_limits<int64_t>::max() - lcn) return base::Fail("bad retrieval pointers reply");
        runs.push_back({lcn, lcn + (next - vcn)});
      }
      // Holes advance the position too; otherwise the run after a hole would come out too long.
      vcn = next;
    }
    // A reply without entries would leave vcn unchanged and repeat the same request forever, so it
    // ends the loop as well.
    if (err != win::ERROR_MORE_DATA || count == 0) return runs;
  }
}

std::vector<plyx::Run> volatileClusters(const storageCalls& calls, std::string_view root, int64_t total,
                                        std::string_view name, const planLog& logf) {
  std::vector<std::string> candidates = {"\\pagefile.sys", "\\hiberfil.sys", "\\swapfile.sys"};
  // A listing that fails is passed over without a log line; the three fixed names are still
  // mapped.
  if (auto list = calls.ListDirectory(std::string(root) + "\\System Volume Information")) {
    std::vector<std::string> stores;
    for (const auto& fi : *list) {
      if (base::ToLowerASCII(fi.name).find(kStoreGUID) != std::string::npos) {
        stores.push_back("\\System Volume Information\\" + fi.name);
      }
    }
    std::sort(stores.begin(), stores.end());
    candidates.insert(candidates.end(), stores.begin(), stores.end());
  }
  std::vector<plyx::Run> out;
  for (const auto& c : candidates) {
    auto runs = fileClusters(calls, std::string(root) + c);
    if (!runs) {
      // A file that does not exist is normal, for example with hibernation turned off, and is not
      // logged. Other failures are logged and the file's clusters stay in the copied set.
      if (base::WindowsCode(runs.error()) != win::ERROR_FILE_NOT_FOUND) {
        logf(fmt::format("{}: cannot map {} ({}); it is copied", name, c, runs.error()));
      }
      continue;
    }
    int64_t clusters = 0;
    for (const auto& r : *runs) {
      // A run that reaches past the volume's clusters is dropped and not counted, so it cannot
      // produce zeros outside the file system.
      if (r.End <= total && r.Start < r.End) {
        out.push_back(r);
        clusters += r.End - r.Start;
      }
    }
    if (clusters > 0) logf(fmt::format("{}: {} ({} clusters) is stored as zeros", name, c, clusters));
  }
  std::sort(out.begin(), out.end(), [](const plyx::Run& a, const plyx::Run& b) { return a.Start < b.Start; });
  return out;
}

snapshotPlan planSnapshot(const storageCalls& calls, const win::FileHandle& snap, std::string_view snapPath,
                          const partitionInfo& p, std::shared_ptr<base::ReaderAt> disk, std::string_view,
                          const planLog& logf) {
  const std::string name = displayName(p);
  const std::string label = name + " snapshot";
  auto src = std::make_shared<handleReader>(snap.files(), snap.get());
  snapshotPlan plan;
  plan.Method = "snapshot-full";
  // This one extent covers the whole partition, so the early returns below hand back a complete
  // plan.
  plan.Extents.push_back({src, 0, p.Offset, p.Length, nullptr, 0, label});
  if (!p.Volume) return plan;

  // A volume reads only as far as its file system reaches unless extended reads are allowed;
  // what lies beyond, up to the end of the partition, falls back to the disk.
  base::Ignore(calls.IOCTL(snap, win::FSCTL_ALLOW_EXTENDED_DASD_IO, {}, 0));
  // The source offset counts from the start of the volume, the disk and fallback offsets from the
  // start of the disk, hence p.Offset in the last two.
  auto tail = [&](int64_t end) {
    return plyx::Extent{src, end, p.Offset + end, p.Length - end, disk, p.Offset + end, label + " (end of partition)"};
  };
  if (p.Volume->FileSystem != "NTFS") {
    // Read whole, in two parts when the file system ends before the partition does.
    if (p.Volume->FileSystem != "ReFS") return plan;
    auto geo = refsClusters(calls, snap);
    // When the size is not reported, or fills or exceeds the partition, the single extent from
    // above stands and nothing is logged.
    if (geo && geo->BytesPerCluster * geo->TotalClusters < p.Length) {
      const int64_t end = geo->BytesPerCluster * geo->TotalClusters;
      plan.Extents = {{src, 0, p.Offset, end, nullptr, 0, label}, tail(end)};
    }
    return plan;
  }
  auto fallback = [&](const base::Error& e) {
    logf(fmt::format("{}: cannot read the NTFS allocation map ({}); copying every sector", name, e));
    return plan;
  };
  auto geo = ntfsClusters(calls, snap);
  if (!geo) return fallback(geo.error());
  const int64_t c = geo->BytesPerCluster, t = geo->TotalClusters;
  // Otherwise runs near the end of the file system would become extents that lie over whatever
  // follows the partition.
  if (c * t > p.Length) {
    return fallback(base::Errorf("file system ({} bytes) larger than partition ({} bytes)", c * t, p.Length));
  }
  auto bitmap = volumeBitmap(snap, t);
  if (!bitmap) return fallback(bitmap.error());

  // Gaps are joined before the excluded files are cut out. The other way round, an excluded run
  // shorter than the merge gap would be bridged again and copied.
  auto allocated = plyx::AllocatedRuns(*bitmap, t, kMergeGapBytes / c);
  auto split = plyx::SplitRuns(allocated, volatileClusters(calls, snapPath, t, name, logf));
  snapshotPlan out;
  out.Method = "snapshot-allocated";
  out.ClusterSize = c;
  for (const auto& r : split.Outside) {
    out.Extents.push_back({src, r.Start * c, p.Offset + r.Start * c, (r.End - r.Start) * c, nullptr, 0, label});
  }
  auto zeros = std::make_shared<zeroSource>();
  for (const auto& r : split.Inside) {
    int64_t len = (r.End - r.Start) * c;
    out.Extents.push_back({zeros, 0, p.Offset + r.Start * c, len, nullptr, 0, label + " (excluded file)"});
    out.ZeroBytes += len;
  }
  // Copied and zero extents were appended as two lists; sorting puts them back in disk order. The
  // tail is added afterwards because it starts where the last cluster ends.
  std::sort(out.Extents.begin(), out.Extents.end(),
            [](const plyx::Extent& a, const plyx::Extent& b) { return a.DiskOff < b.DiskOff; });
  if (c * t < p.Length) out.Extents.push_back(tail(c * t));
  return out;
}

std::vector<regionMeta> gapRegions(const diskInfo& d) {
  std::vector<regionMeta> raw;
  // End of the partition handled last. The partitions have to come in ascending order of offset,
  // or the gaps computed from it would be wrong.
  int64_t pos = 0;
  for (size_t i = 0; i < d.Partitions.size(); ++i) {
    const auto& p = d.Partitions[i];
    if (p.Offset > pos) raw.push_back({pos, p.Offset - pos, i == 0 ? "disk start (partition table)" : "gap"});
    pos = p.Offset + p.Length;
  }
  // With no partitions pos is still 0, and the whole disk is reported under this name.
  if (d.Size > pos) raw.push_back({pos, d.Size - pos, "disk end (backup partition table)"});
  std::vector<regionMeta> out;
  for (auto& r : raw) {
    // 690 MiB from 310 MiB on, for example, become 1 MiB at 310 and 1 MiB at 999.
    if (r.Length > kLargeRegion) {
      out.push_back({r.Offset, kRegionEnd, r.What + " (start)"});
      out.push_back({r.Offset + r.Length - kRegionEnd, kRegionEnd, r.What + " (end)"});
    } else {
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace sysdisk
