#include "internal/imaging/imaging.h"

#include <algorithm>
#include <memory>

#include "base/record.h"
#include "base/text.h"
#include "buildconfig.h"
#include "internal/app/regflush.h"
#include "internal/imaging/vss.h"
#include "internal/plyx/capture.h"
#include "internal/plyx/writer.h"
#include "internal/winsys/security.h"
#include "platform/win/security.h"

namespace imaging {

namespace {

// A snapshot the run made, with the device opened for planning.
struct takenSnapshot {
  size_t partition = 0;  // index into the disk's partitions
  shadowCopy shadow;
  win::FileHandle device;
};

// Removes the run's snapshots exactly once, whichever way the run ends.
class snapshotCleanup {
 public:
  snapshotCleanup(progressState& prog, logger& log, win::Host& host) : prog_(prog), log_(log), host_(host) {}
  ~snapshotCleanup() { run(); }
  std::vector<takenSnapshot>& snapshots() { return snaps_; }

  void run() {
    once_.Do([this] {
      for (auto& s : snaps_) s.device.Reset();
      if (snaps_.empty()) return;
      prog_.set("Removing snapshots", true);
      for (const auto& s : snaps_) {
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

std::string volumeText(const sysdisk::partitionInfo& p) {
  if (!p.Volume) return "-";
  return fmt::format("{} {} {}", p.Volume->FileSystem, base::Quote(p.Volume->Label), base::FormatList(p.Volume->Paths));
}

partMeta partMetaOf(const sysdisk::partitionInfo& p) {
  partMeta m;
  m.Number = p.Number;
  m.Offset = p.Offset;
  m.Length = p.Length;
  m.Description = sysdisk::description(p);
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

diskMeta diskMetaOf(const sysdisk::diskInfo& d) {
  diskMeta m;
  m.Number = d.Number;
  m.Size = d.Size;
  m.LogicalSectorSize = d.LogicalSectorSize;
  m.PhysicalSectorSize = d.PhysicalSectorSize;
  m.Model = d.Model;
  m.Serial = d.Serial;
  m.Bus = d.Bus;
  m.PartitionStyle = sysdisk::styleName(d.Style);
  m.GPTDiskID = d.GPTDiskID;
  m.GPTUsableStart = d.GPTUsableStart;
  m.GPTUsableLength = d.GPTUsableLength;
  m.GPTMaxPartitions = d.GPTMaxPartitions;
  m.MBRSignature = d.MBRSignature;
  m.LayoutBase64 = base::Base64(std::span<const std::byte>(d.LayoutRaw));
  return m;
}

// The metadata document, one list of fields per record: what an image says about the disk it
// holds, read back by the tools.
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

namespace {

// One capture, stage by stage. The members are what one stage hands to the next; they are
// declared in the order the stages make them, so that a run that stops early releases the writer
// and the sink before the snapshots go and the disk is closed last.
class imageRun {
 public:
  imageRun(const base::Context& ctx, destination& dest, progressState& prog, logger& log)
      : ctx_(ctx), dest_(dest), prog_(prog), log_(log), host_(dest.host()), calls_(sysdisk::storageOf(host_)),
        cleanup_(prog, log, host_) {}

  base::Result<imageResult> run() {
    begin();
    prepareSystem();
    if (auto st = findDisk(); !st) return base::Fail(st.error());
    if (auto st = checkDestination(); !st) return base::Fail(st.error());
    if (auto st = openDisk(); !st) return base::Fail(st.error());
    flushRegistry();
    if (auto st = takeSnapshots(); !st) return base::Fail(st.error());
    if (auto st = planPartitions(); !st) return base::Fail(st.error());
    planRegions();
    describe();
    if (auto st = openWriter(); !st) return base::Fail(st.error());
    if (auto st = copy(); !st) return base::Fail(st.error());
    removeSnapshots();
    auto fin = finish();
    if (!fin) return base::Fail(fin.error());
    report(*fin);
    return result(*fin);
  }

 private:
  sysdisk::planLog logf() const {
    return [&log = log_](const std::string& s) { log.line(s); };
  }
  void warn(std::string text) {
    log_.Printf("WARNING: {}", text);
    warnings_.push_back(std::move(text));
  }

  // The log opens with what ran and where the image goes, so that every log says both.
  void begin() {
    prog_.set("Preparing", true);
    log_.Printf("{} {}", "Quillmoor", buildconfig::kVersion);
    log_.Printf("destination: {}", dest_.String());
  }

  // Without the backup privilege some system files cannot be mapped; snapshots an earlier run
  // left behind cost the disk space; the Windows version goes into the metadata.
  void prepareSystem() {
    if (auto st = winsys::EnablePrivilege(win::SE_BACKUP_NAME, host_); !st) {
      log_.Printf("cannot enable the backup privilege ({}); some system files may be copied in full", st.error());
    }
    cleanupOrphanShadows(logf(), host_);
    os_ = winsys::ReadOSVersion(host_);
    log_.Printf("OS: {} {} ({}) build {}.{}", os_.ProductName, os_.DisplayVersion, os_.EditionID, os_.Build, os_.UBR);
  }

  // Only the disk that holds Windows is imaged, and only a layout the restore can rebuild.
  base::Status findDisk() {
    auto sys = sysdisk::systemDisk(calls_);
    if (!sys) return base::Fail(sys.error());
    windowsVolume_ = std::move(sys->first);
    disk_ = std::move(sys->second);
    if (auto st = sysdisk::checkSupported(disk_); !st) return base::Fail(st.error());
    log_.Printf("source: {} (serial {}, bus {}, {} bytes, sectors {}/{})", sysdisk::summary(disk_),
                base::Quote(disk_.Serial), disk_.Bus, disk_.Size, disk_.LogicalSectorSize, disk_.PhysicalSectorSize);
    for (const auto& p : disk_.Partitions) {
      log_.Printf("  partition {}: offset {} length {} ({}) {}", p.Number, p.Offset, p.Length, sysdisk::description(p),
                  volumeText(p));
    }
    return {};
  }

  // A destination that cannot take the image fails the run before anything is snapshotted.
  base::Status checkDestination() {
    prog_.set("Checking destination", true);
    return dest_.preflight(ctx_, disk_, prog_, log_, os_);
  }

  // The partitions without a snapshot and the regions between them are read from the disk itself.
  base::Status openDisk() {
    auto h = calls_.OpenDevice(disk_.Path, win::GENERIC_READ);
    if (!h) return base::Fail(h.error());
    diskReader_ = std::make_shared<sysdisk::handleReader>(std::move(*h));
    return {};
  }

  // The snapshots are to hold the registry as it is now, not as it was last written.
  void flushRegistry() { app::flushRegistry(logf(), host_.registry()); }

  // NTFS and ReFS volumes are read from a snapshot so that they are consistent; any other
  // volume, or one that cannot be snapshotted, is read from the disk (Windows' own must be).
  base::Status takeSnapshots() {
    auto& snaps = cleanup_.snapshots();
    for (size_t i = 0; i < disk_.Partitions.size(); ++i) {
      const auto& p = disk_.Partitions[i];
      if (!p.Volume || (p.Volume->FileSystem != "NTFS" && p.Volume->FileSystem != "ReFS")) continue;
      if (auto e = ctx_.Err()) return base::Fail(*e);
      prog_.set("Creating snapshot of " + sysdisk::displayName(p), true);
      auto sc = createShadow(ctx_, p.Volume->GUIDPath, host_);
      if (!sc) {
        if (auto e = ctx_.Err()) return base::Fail(*e);
        if (base::EqualFoldASCII(p.Volume->GUIDPath, windowsVolume_)) {
          return base::Fail("could not snapshot the Windows volume: {}", sc.error());
        }
        warn(fmt::format("{}: {}; it will be copied directly from the disk", displayName(p), sc.error()));
        continue;
      }
      log_.Printf("{}: shadow copy {} at {}", displayName(p), sc->ID, sc->Device);
      snaps.push_back({i, std::move(*sc), {}});
    }
    return {};
  }

  // Each partition becomes the extents to read: the allocated clusters of its snapshot, or the
  // whole partition from the disk.
  base::Status planPartitions() {
    prog_.set("Analyzing disk", true);
    auto& snaps = cleanup_.snapshots();
    for (size_t i = 0; i < disk_.Partitions.size(); ++i) {
      if (auto e = ctx_.Err()) return base::Fail(*e);
      const auto& p = disk_.Partitions[i];
      partMeta pm = partMetaOf(p);
      std::vector<plyx::Extent> own;
      bool fromSnapshot = false;
      auto snap = std::find_if(snaps.begin(), snaps.end(), [i](const takenSnapshot& s) { return s.partition == i; });
      if (snap != snaps.end()) {
        auto dev = calls_.OpenDevice(snap->shadow.Device, win::GENERIC_READ);
        if (!dev) {
          if (base::EqualFoldASCII(p.Volume->GUIDPath, windowsVolume_)) return base::Fail(dev.error());
          warn(fmt::format("{}: cannot open snapshot ({}); it will be copied directly from the disk",
                           sysdisk::displayName(p), dev.error()));
        } else {
          snap->device = std::move(*dev);
          auto planned =
              sysdisk::planSnapshot(calls_, snap->device, snap->shadow.Device, p, diskReader_, disk_.Path, logf());
          own = std::move(planned.Extents);
          fromSnapshot = true;
          pm.Method = planned.Method;
          pm.ClusterSize = planned.ClusterSize;
          pm.ZeroedBytes = planned.ZeroBytes;
        }
      }
      if (!fromSnapshot) {
        if (p.Volume && !p.Volume->Paths.empty() && !p.Volume->FileSystem.starts_with("FAT")) {
          warn(fmt::format("{} is mounted and copied without a snapshot; its contents may be inconsistent",
                           sysdisk::displayName(p)));
        }
        own.push_back({diskReader_, p.Offset, p.Offset, p.Length, nullptr, 0, sysdisk::displayName(p)});
        pm.Method = "raw";
      }
      int64_t sum = 0;
      for (const auto& e : own) sum += e.Length;
      pm.CapturedBytes = sum;
      log_.Printf("{}: method {}, {} to read in {} extents", sysdisk::displayName(p), pm.Method,
                  base::FormatSize(sum), own.size());
      meta_.Partitions.push_back(std::move(pm));
      std::move(own.begin(), own.end(), std::back_inserter(extents_));
    }
    return {};
  }

  // The partition tables and whatever lies between the partitions belong to the disk too; the
  // writer takes the extents in disk order.
  void planRegions() {
    meta_.OtherRegions = sysdisk::gapRegions(disk_);
    for (const auto& r : meta_.OtherRegions) {
      extents_.push_back({diskReader_, r.Offset, r.Offset, r.Length, nullptr, 0, r.What});
      log_.Printf("region: {} at {}, {} bytes", r.What, r.Offset, r.Length);
    }
    std::stable_sort(extents_.begin(), extents_.end(),
                     [](const plyx::Extent& a, const plyx::Extent& b) { return a.DiskOff < b.DiskOff; });
    for (const auto& e : extents_) toRead_ += e.Length;
  }

  // The image carries what a restore needs to rebuild the disk and what the image builds on.
  void describe() {
    meta_.ToolVersion = buildconfig::kVersion;
    meta_.CreatedUTC = startedUTC_;
    meta_.Computer = hostName(host_);
    meta_.OS = os_;
    meta_.Disk = diskMetaOf(disk_);
    meta_.Warnings = warnings_;
    meta_.Lineage = dest_.plan.Lineage;
    if (meta_.Lineage.Kind.empty()) meta_.Lineage.Kind = "full";
    if (meta_.Lineage.Kind == "incremental" && meta_.Lineage.Parent) {
      log_.Printf("incremental on {}: only data changed since that backup is stored", meta_.Lineage.Parent->ID);
    }
    document_ = base::DumpJSONIndented(ToJson(meta_));
    log_.Printf("data to read: {}", base::FormatSize(toRead_));
  }

  // The sink is opened only now, when the size to read is known (the server and the portal want it).
  base::Status openWriter() {
    auto sink = dest_.open(ctx_, toRead_, prog_, log_);
    if (!sink) return base::Fail("creating image: {}", sink.error());
    sink_ = std::move(*sink);
    auto writer = plyx::NewWriter(sink_, document_);
    if (!writer) return base::Fail("creating image: {}", writer.error());
    writer_ = std::move(*writer);
    return {};
  }

  // The capture engine reads the extents into the writer; a failed copy leaves no image behind.
  base::Status copy() {
    prog_.startCopy(toRead_);
    const auto copyStart = base::Clock::now();
    plyx::CaptureOptions opts;
    opts.Progress = [&prog = prog_](int64_t n) { prog.add(n); };
    opts.Logf = logf();
    opts.Prev = dest_.plan.Prev ? &*dest_.plan.Prev : nullptr;
    if (auto st = plyx::Capture(ctx_, *writer_, extents_, opts); !st) {
      writer_->Abort();
      return base::Fail(st.error());
    }
    copyTime_ = base::Clock::now() - copyStart;
    return {};
  }

  // The snapshots are no longer read, and a server or the portal may take a while to finish.
  void removeSnapshots() { cleanup_.run(); }

  // The manifest, the trailer and the digest close the image; the sink commits it.
  base::Result<plyx::Finished> finish() {
    prog_.set(dest_.isLocal() ? "Finishing" : "Waiting for the server to finish checking the image", true);
    auto fin = writer_->Finish();
    if (!fin) return base::Fail("finishing image: {}", fin.error());
    return fin;
  }

  // One line sums the run up for whoever reads the log.
  void report(const plyx::Finished& fin) {
    const auto& t = fin.trailer;
    double secs = std::max(std::chrono::duration<double>(copyTime_).count(), 0.001);
    log_.Printf("captured {} in {} records ({} zeros) into a {} image in {} ({:.0f} MB/s); stored as {}",
                base::FormatSize(t.CapturedBytes), t.Records, base::FormatSize(t.ZeroBytes),
                base::FormatSize(fin.bytes), base::FormatDuration(base::Round(copyTime_, std::chrono::seconds(1))),
                static_cast<double>(t.CapturedBytes) / 1e6 / secs, dest_.storedAs());
    if (meta_.Lineage.Kind == "incremental") {
      log_.Printf("incremental: {} of {} changed since the previous backup", base::FormatSize(t.CapturedBytes),
                  base::FormatSize(toRead_));
    }
  }

  imageResult result(const plyx::Finished& fin) {
    imageResult res;
    res.Path = dest_.storedAs();
    res.FileSize = fin.bytes;
    res.Captured = fin.trailer.CapturedBytes;
    res.Elapsed = base::Clock::now() - started_;
    res.Warnings = static_cast<int>(warnings_.size());
    auto digest = writer_->SHA256();
    std::copy_n(digest.begin(), std::min(digest.size(), res.SHA256.size()), res.SHA256.begin());
    res.Manifest = writer_->Manifest();
    return res;
  }

  const base::Context& ctx_;
  destination& dest_;
  progressState& prog_;
  logger& log_;
  win::Host& host_;
  const sysdisk::storageCalls calls_;
  const base::Clock::time_point started_ = base::Clock::now();
  const base::Time startedUTC_ = base::Time::NowUTC();
  std::vector<std::string> warnings_;
  winsys::OSVersion os_;
  std::string windowsVolume_;
  sysdisk::diskInfo disk_;
  std::shared_ptr<sysdisk::handleReader> diskReader_;
  snapshotCleanup cleanup_;  // removes the snapshots once, however the run ends
  imageMeta meta_;
  std::vector<plyx::Extent> extents_;
  int64_t toRead_ = 0;
  std::string document_;
  std::shared_ptr<plyx::Sink> sink_;
  std::unique_ptr<plyx::Writer> writer_;
  std::chrono::nanoseconds copyTime_{0};
};

}  // namespace

base::Result<imageResult> runImage(const base::Context& ctx, destination& dest, progressState& prog, logger& log) {
  return imageRun(ctx, dest, prog, log).run();
}

}  // namespace imaging
