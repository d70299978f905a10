/*
 * Takes an image of the system disk. runImage snapshots the NTFS and ReFS volumes, turns the
 * partitions and the regions outside them into extents, sorts these by disk position and streams
 * them through a plyx writer into the destination's sink. Partitions without a usable snapshot are
 * read from the disk itself. The metadata document is complete before the writer is made, so it
 * describes the plan and not the outcome of the copy. Errors return early at many points, and the
 * snapshotCleanup object then removes the snapshots recorded so far.
 */
#include "cmd/quillmoor/imaging.h"

#include <algorithm>
#include <memory>

#include "buildconfig.h"
#include "cmd/quillmoor/regflush.h"
#include "cmd/quillmoor/vss.h"
#include "base/record.h"
#include "base/text.h"
#include "internal/plyx/capture.h"
#include "internal/plyx/writer.h"
#include "internal/winsys/security.h"
#include "platform/win/security.h"

namespace quillmoor {

namespace {

// A snapshot the run made, with the device opened for planning.
struct takenSnapshot {
  size_t partition = 0;  // index into the disk's partitions
  shadowCopy shadow;
  // Empty until step 11 opens it. The vector stops growing after step 10, so the handle given to
  // planSnapshot stays at the same address until the cleanup.
  win::FileHandle device;
};

// Removes the run's snapshots exactly once, whichever way the run ends.
class snapshotCleanup {
 public:
  snapshotCleanup(progressState& prog, logger& log, win::Host& host) : prog_(prog), log_(log), host_(host) {}
  // Covers the early returns of runImage. After the explicit run() of step 19 this call does
  // nothing, because once_ has already fired.
  ~snapshotCleanup() { run(); }
  std::vector<takenSnapshot>& snapshots() { return snaps_; }

  void run() {
    once_.Do([this] {
      // Our own handles on the snapshot devices are closed first, so that none is open when the
      // shadow copies are deleted.
      for (auto& s : snaps_) s.device.Reset();
      if (snaps_.empty()) return;
      prog_.set("Removing snapshots", true);
      for (const auto& s : snaps_) {
        // A failed removal is only logged. It does not stop the removal of the others, nor does it
        // change the result of the run.
        if (auto st = deleteShadow(s.shadow.ID, host_); st) {
          log_.Printf("removed shadow copy {}", s.shadow.ID);
        } else {
          log_.Printf("could not remove shadow copy {}: {}", s.shadow.ID, st.error());
        }
      }
    });
  }

 private:
  progressState& prog_;
  logger& log_;
  win::Host& host_;
  std::vector<takenSnapshot> snaps_;
  base::Once once_;
};

std::string volumeText(const partitionInfo& p) {
  if (!p.Volume) return "-";
  return fmt::format("{} {} {}", p.Volume->FileSystem, base::Quote(p.Volume->Label), base::FormatList(p.Volume->Paths));
}

// Copies what is known from the disk layout alone. Method, ClusterSize, CapturedBytes and
// ZeroedBytes stay at their defaults here; runImage fills them in once the partition is planned.
partMeta partMetaOf(const partitionInfo& p) {
  partMeta m;
  m.Number = p.Number;
  m.Offset = p.Offset;
  m.Length = p.Length;
  m.Description = description(p);
  m.TypeGUID = p.TypeGUID;
  m.IDGUID = p.IDGUID;
  m.Attributes = p.Attributes;
  m.Name = p.Name;
  m.MBRType = p.MBRType;
  m.MBRBoot = p.MBRBoot;
  if (p.Volume) {
    m.FileSystem = p.Volume->FileSystem;
    m.Label = p.Volume->Label;
    m.MountPaths = p.Volume->Paths;
  }
  return m;
}

}  // namespace

diskMeta diskMetaOf(const diskInfo& d) {
  diskMeta m;
  m.Number = d.Number;
  m.Size = d.Size;
  m.LogicalSectorSize = d.LogicalSectorSize;
  m.PhysicalSectorSize = d.PhysicalSectorSize;
  m.Model = d.Model;
  m.Serial = d.Serial;
  m.Bus = d.Bus;
  m.PartitionStyle = styleName(d.Style);
  m.GPTDiskID = d.GPTDiskID;
  m.GPTUsableStart = d.GPTUsableStart;
  m.GPTUsableLength = d.GPTUsableLength;
  m.GPTMaxPartitions = d.GPTMaxPartitions;
  m.MBRSignature = d.MBRSignature;
  // The raw layout is binary, so it is stored as Base64 text to fit into JSON.
  m.LayoutBase64 = base::Base64(std::span<const std::byte>(d.LayoutRaw));
  return m;
}

// The metadata document, one list of fields per record: what an image says about the disk it
// holds, read back by the tools.
constexpr base::Field<regionMeta> kRegionMeta[] = {base::F<&regionMeta::Offset>("offset"),
                                                   base::F<&regionMeta::Length>("length"),
                                                   base::F<&regionMeta::What>("what")};
QM_JSON_RECORD(regionMeta, kRegionMeta)

constexpr base::Field<diskMeta> kDiskMeta[] = {
    base::F<&diskMeta::Number>("number"),
    base::F<&diskMeta::Size>("size"),
    base::F<&diskMeta::LogicalSectorSize>("logicalSectorSize"),
    base::F<&diskMeta::PhysicalSectorSize>("physicalSectorSize"),
    base::F<&diskMeta::Model>("model"),
    base::F<&diskMeta::Serial>("serial"),
    base::F<&diskMeta::Bus>("bus"),
    base::F<&diskMeta::PartitionStyle>("partitionStyle"),
    base::F<&diskMeta::GPTDiskID>("gptDiskId", base::kOmitEmpty),
    base::F<&diskMeta::GPTUsableStart>("gptUsableStart", base::kOmitEmpty),
    base::F<&diskMeta::GPTUsableLength>("gptUsableLength", base::kOmitEmpty),
    base::F<&diskMeta::GPTMaxPartitions>("gptMaxPartitions", base::kOmitEmpty),
    base::F<&diskMeta::MBRSignature>("mbrSignature", base::kOmitEmpty),
    base::F<&diskMeta::LayoutBase64>("driveLayoutInformationEx")};
QM_JSON_RECORD(diskMeta, kDiskMeta)

constexpr base::Field<partMeta> kPartMeta[] = {
    base::F<&partMeta::Number>("number"),
    base::F<&partMeta::Offset>("offset"),
    base::F<&partMeta::Length>("length"),
    base::F<&partMeta::Description>("description"),
    base::F<&partMeta::TypeGUID>("typeGuid", base::kOmitEmpty),
    base::F<&partMeta::IDGUID>("idGuid", base::kOmitEmpty),
    base::F<&partMeta::Attributes>("attributes", base::kOmitEmpty),
    base::F<&partMeta::Name>("name", base::kOmitEmpty),
    base::F<&partMeta::MBRType>("mbrType", base::kOmitEmpty),
    base::F<&partMeta::MBRBoot>("mbrBoot", base::kOmitEmpty),
    base::F<&partMeta::FileSystem>("fileSystem", base::kOmitEmpty),
    base::F<&partMeta::Label>("label", base::kOmitEmpty),
    base::F<&partMeta::MountPaths>("mountPaths", base::kOmitEmpty),
    base::F<&partMeta::Method>("method"),
    base::F<&partMeta::ClusterSize>("clusterSize", base::kOmitEmpty),
    base::F<&partMeta::CapturedBytes>("capturedBytes"),
    base::F<&partMeta::ZeroedBytes>("zeroedBytes", base::kOmitEmpty)};
QM_JSON_RECORD(partMeta, kPartMeta)

constexpr base::Field<imageMeta> kImageMeta[] = {
    base::F<&imageMeta::Tool>("tool"),
    base::F<&imageMeta::ToolVersion>("toolVersion"),
    base::F<&imageMeta::CreatedUTC>("createdUtc", base::kUTCSeconds),
    base::F<&imageMeta::Computer>("computer"),
    base::F<&imageMeta::OS>("os"),
    base::F<&imageMeta::Consistency>("consistency"),
    base::F<&imageMeta::Disk>("disk"),
    base::F<&imageMeta::Partitions>("partitions", base::kEmptyArray),
    base::F<&imageMeta::OtherRegions>("otherRegions"),
    base::F<&imageMeta::Warnings>("warnings", base::kOmitEmpty),
    base::Embed<&imageMeta::Lineage>()};
QM_JSON_RECORD(imageMeta, kImageMeta)

base::Result<imageResult> runImage(const base::Context& ctx, destination& dest, progressState& prog, logger& log) {
  // 1. Start.
  win::Host& host = dest.seam();
  // Two readings of the start: this one gives the elapsed time at the end, while startedUTC
  // becomes CreatedUTC. The image is therefore dated by when the run began, not by when it
  // finished.
  const auto started = base::Clock::now();
  const base::Time startedUTC = base::Time::NowUTC();
  prog.set("Preparing", true);
  log.Printf("{} {}", "Quillmoor", buildconfig::kVersion);
  log.Printf("destination: {}", dest.String());
  std::vector<std::string> warnings;
  // Each warning goes to the log and to the list. Step 14 copies the list into the metadata, so a
  // warning raised after that would be counted in the result but missing from the image. The text
  // is logged before it is moved away.
  auto warn = [&](std::string text) {
    log.Printf("WARNING: {}", text);
    warnings.push_back(std::move(text));
  };
  auto logf = [&log](const std::string& s) { log.line(s); };

  // 2-4. Privilege, snapshots left by an earlier run, the Windows version.
  if (auto st = winsys::EnablePrivilege(win::SE_BACKUP_NAME, host); !st) {
    // Not fatal: the run goes on without the privilege.
    log.Printf("cannot enable the backup privilege ({}); some system files may be copied in full", st.error());
  }
  cleanupOrphanShadows(logf, host);
  const winsys::OSVersion os = winsys::ReadOSVersion(host);
  log.Printf("OS: {} {} ({}) build {}.{}", os.ProductName, os.DisplayVersion, os.EditionID, os.Build, os.UBR);

  // 5. The system disk.
  auto sys = systemDisk();
  if (!sys) return base::Fail(sys.error());
  auto& [windowsVolume, disk] = *sys;
  if (auto st = checkSupported(disk); !st) return base::Fail(st.error());
  log.Printf("source: {} (serial {}, bus {}, {} bytes, sectors {}/{})", summary(disk), base::Quote(disk.Serial),
             disk.Bus, disk.Size, disk.LogicalSectorSize, disk.PhysicalSectorSize);
  for (const auto& p : disk.Partitions) {
    log.Printf("  partition {}: offset {} length {} ({}) {}", p.Number, p.Offset, p.Length, description(p),
               volumeText(p));
  }

  // 6. The destination.
  prog.set("Checking destination", true);
  // A refusal here ends the run before any snapshot has been made.
  if (auto st = dest.preflight(ctx, disk, prog, log, os); !st) return base::Fail(st.error());

  // 7. The disk itself, read for the partitions without a snapshot and the regions between.
  auto diskHandle = storage().OpenDevice(disk.Path, win::GENERIC_READ);
  if (!diskHandle) return base::Fail(diskHandle.error());
  // Shared, because the raw partitions, the regions outside the partitions and the snapshot
  // planning all use this one reader.
  auto diskReader = std::make_shared<handleReader>(std::move(*diskHandle));

  // 8. The hives on disk before the snapshots.
  flushRegistry(logf, host.registry());

  // 9. From here on the snapshots are removed once, however the run ends.
  snapshotCleanup cleanup(prog, log, host);
  // A reference into cleanup, so whatever is added here is also removed. Locals declared further
  // down, such as the extents, the sink and the writer, are destroyed before cleanup's destructor
  // deletes the snapshots on an early return.
  auto& snaps = cleanup.snapshots();

  // 10. Snapshots of the NTFS and ReFS volumes.
  for (size_t i = 0; i < disk.Partitions.size(); ++i) {
    const auto& p = disk.Partitions[i];
    // Partitions passed over here, for example FAT32 ones or those without a volume, find no
    // snapshot in step 11 and are copied raw.
    if (!p.Volume || (p.Volume->FileSystem != "NTFS" && p.Volume->FileSystem != "ReFS")) continue;
    if (auto e = ctx.Err()) return base::Fail(*e);
    prog.set("Creating snapshot of " + displayName(p), true);
    auto sc = createShadow(ctx, p.Volume->GUIDPath, host);
    if (!sc) {
      // Cancellation can itself make createShadow fail. Testing for it first reports the
      // cancellation instead of a snapshot error, and keeps a misleading warning out of the list.
      if (auto e = ctx.Err()) return base::Fail(*e);
      // The Windows volume has no fallback: without a snapshot of it the run fails. Other volumes
      // continue with a warning and a raw copy. The paths are compared without regard to letter
      // case.
      if (base::EqualFoldASCII(p.Volume->GUIDPath, windowsVolume)) {
        return base::Fail("could not snapshot the Windows volume: {}", sc.error());
      }
      warn(fmt::format("{}: {}; it will be copied directly from the disk", displayName(p), sc.error()));
      continue;
    }
    log.Printf("{}: shadow copy {} at {}", displayName(p), sc->ID, sc->Device);
    // Recorded directly after creation, since only snapshots in this list are removed. The log
    // line above comes first because the move empties sc.
    snaps.push_back({i, std::move(*sc), {}});
  }

  // 11. The plan of every partition.
  prog.set("Analyzing disk", true);
  imageMeta meta;
  std::vector<plyx::Extent> extents;
  for (size_t i = 0; i < disk.Partitions.size(); ++i) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    const auto& p = disk.Partitions[i];
    partMeta pm = partMetaOf(p);
    std::vector<plyx::Extent> own;
    bool fromSnapshot = false;
    // Step 10 adds at most one snapshot per partition index, so the first match is the only one.
    auto snap = std::find_if(snaps.begin(), snaps.end(), [i](const takenSnapshot& s) { return s.partition == i; });
    if (snap != snaps.end()) {
      auto dev = storage().OpenDevice(snap->shadow.Device, win::GENERIC_READ);
      if (!dev) {
        // p.Volume is set here, because step 10 makes snapshots only for partitions that have a
        // volume. The rule for the Windows volume is the same as there.
        if (base::EqualFoldASCII(p.Volume->GUIDPath, windowsVolume)) return base::Fail(dev.error());
        warn(fmt::format("{}: cannot open snapshot ({}); it will be copied directly from the disk", displayName(p),
                         dev.error()));
      } else {
        snap->device = std::move(*dev);
        auto planned = planSnapshot(snap->device, snap->shadow.Device, p, diskReader, disk.Path, logf);
        own = std::move(planned.Extents);
        fromSnapshot = true;
        pm.Method = planned.Method;
        pm.ClusterSize = planned.ClusterSize;
        pm.ZeroedBytes = planned.ZeroBytes;
      }
    }
    if (!fromSnapshot) {
      // The warning concerns mounted volumes only. The prefix test exempts names such as FAT32 but
      // not exFAT, which starts differently. An NTFS volume whose snapshot failed gets this
      // warning in addition to the earlier one.
      if (p.Volume && !p.Volume->Paths.empty() && !p.Volume->FileSystem.starts_with("FAT")) {
        warn(fmt::format("{} is mounted and copied without a snapshot; its contents may be inconsistent",
                         displayName(p)));
      }
      // One extent covers the whole partition, free space included. Both offsets are p.Offset
      // because the source is the disk itself: the place to read from is also the place on the
      // disk.
      own.push_back({diskReader, p.Offset, p.Offset, p.Length, nullptr, 0, displayName(p)});
      pm.Method = "raw";
    }
    // The sum is what the plan will read, not what the copy ends up storing. For a raw partition
    // it equals p.Length.
    int64_t sum = 0;
    for (const auto& e : own) sum += e.Length;
    pm.CapturedBytes = sum;
    log.Printf("{}: method {}, {} to read in {} extents", displayName(p), pm.Method, humanBytes(sum), own.size());
    meta.Partitions.push_back(std::move(pm));
    std::move(own.begin(), own.end(), std::back_inserter(extents));
  }

  // 12. The regions outside the partitions.
  meta.OtherRegions = gapRegions(disk);
  for (const auto& r : meta.OtherRegions) {
    extents.push_back({diskReader, r.Offset, r.Offset, r.Length, nullptr, 0, r.What});
    log.Printf("region: {} at {}, {} bytes", r.What, r.Offset, r.Length);
  }

  // 13. Disk order.
  std::stable_sort(extents.begin(), extents.end(),
                   [](const plyx::Extent& a, const plyx::Extent& b) { return a.DiskOff < b.DiskOff; });
  // Taken after the regions have been added, so it covers everything Capture is given. It serves
  // as the size passed to the sink, as the total of the progress display and as the base of the
  // incremental figure in the summary.
  int64_t toRead = 0;
  for (const auto& e : extents) toRead += e.Length;

  // 14. The metadata document.
  meta.ToolVersion = buildconfig::kVersion;
  meta.CreatedUTC = startedUTC;
  meta.Computer = hostName(host);
  meta.OS = os;
  meta.Disk = diskMetaOf(disk);
  meta.Warnings = warnings;
  meta.Lineage = dest.plan.Lineage;
  // A plan that names no kind is recorded as a full backup.
  if (meta.Lineage.Kind.empty()) meta.Lineage.Kind = "full";
  if (meta.Lineage.Kind == "incremental" && meta.Lineage.Parent) {
    log.Printf("incremental on {}: only data changed since that backup is stored", meta.Lineage.Parent->ID);
  }
  // The text is fixed from here on and goes to the writer before any data. Results known only
  // after the copy, such as the digest, have to travel in imageResult instead.
  const std::string document = base::DumpJSONIndented(ToJson(meta));
  log.Printf("data to read: {}", humanBytes(toRead));

  // 15. The sink and the writer.
  auto sink = dest.open(ctx, toRead, prog, log);
  if (!sink) return base::Fail("creating image: {}", sink.error());
  auto writer = plyx::NewWriter(*sink, document);
  if (!writer) return base::Fail("creating image: {}", writer.error());
  plyx::Writer& w = **writer;

  // 16-18. The copy.
  prog.startCopy(toRead);
  const auto copyStart = base::Clock::now();
  plyx::CaptureOptions opts;
  opts.Progress = [&prog](int64_t n) { prog.add(n); };
  opts.Logf = logf;
  // Points into dest.plan, which must therefore stay unchanged while Capture runs. Null means
  // there is no previous backup to compare with.
  opts.Prev = dest.plan.Prev ? &*dest.plan.Prev : nullptr;
  if (auto st = plyx::Capture(ctx, w, extents, opts); !st) {
    // A failed or cancelled copy is aborted and never reaches Finish, where the sink would commit
    // the image.
    w.Abort();
    return base::Fail(st.error());
  }
  // Measured before the snapshots are removed and the image is finished, so the rate in the
  // summary reflects the copy alone and not a wait for the server.
  const auto copyTime = base::Clock::now() - copyStart;

  // 19. The snapshots go before the image is finished.
  cleanup.run();

  // 20. Finishing: the manifest, the trailer and the digest; the sink commits.
  prog.set(dest.isLocal() ? "Finishing" : "Waiting for the server to finish checking the image", true);
  auto fin = w.Finish();
  if (!fin) return base::Fail("finishing image: {}", fin.error());

  // 21. The summary.
  const auto& t = fin->trailer;
  // The floor of one millisecond prevents a division by zero. Typical figures: 3,000,000,000 bytes
  // in 20 seconds give 3000 / 20 = 150 MB/s.
  double secs = std::max(std::chrono::duration<double>(copyTime).count(), 0.001);
  log.Printf("captured {} in {} records ({} zeros) into a {} image in {} ({:.0f} MB/s); stored as {}",
             humanBytes(t.CapturedBytes), t.Records, humanBytes(t.ZeroBytes), humanBytes(fin->bytes),
             base::FormatDuration(base::Round(copyTime, std::chrono::seconds(1))),
             static_cast<double>(t.CapturedBytes) / 1e6 / secs, dest.storedAs());
  if (meta.Lineage.Kind == "incremental") {
    log.Printf("incremental: {} of {} changed since the previous backup", humanBytes(t.CapturedBytes),
               humanBytes(toRead));
  }

  // 22. The result.
  imageResult res;
  res.Path = dest.storedAs();
  res.FileSize = fin->bytes;
  res.Captured = t.CapturedBytes;
  // Unlike copyTime, this spans the whole run, from the preparation to the finished image.
  res.Elapsed = base::Clock::now() - started;
  res.Warnings = static_cast<int>(warnings.size());
  auto digest = w.SHA256();
  // Copies no more than the shorter of the two holds, so neither array is overrun.
  std::copy_n(digest.begin(), std::min(digest.size(), res.SHA256.size()), res.SHA256.begin());
  res.Manifest = w.Manifest();
  return res;
}

}  // namespace quillmoor
