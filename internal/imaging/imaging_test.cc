/*
 * Drives runImage end to end against a simulated Windows PC and checks what each outcome leaves
 * behind. fixturePC builds the host from a JSON description and a disk image; a test then makes a
 * destination with local(), calls runImage with a fresh progressState and logger, and reads the
 * host's files back. Successful runs are judged by the returned result, the JSON inside the image,
 * the order of the log lines and, when the plyx tool is available, by running it on the file.
 * Between them, the failing runs are checked for leftover images, partial files and snapshots.
 */
#include "internal/imaging/imaging.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "internal/imaging/vss.h"
#include "internal/plyx/format.h"
#include "platform/standin/shadow.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"

namespace imaging {
namespace {

// A PC whose system disk is the GPT fixture: C: is the Windows volume, the EFI system partition
// is mounted at S:, D: is an external drive.
struct fixturePC {
  // The keys of `mounts` are partition numbers, counted from 1: "3" puts C: on the third
  // partition, which the metadata lists at index 2. `extra` carries further host settings, such as
  // computer names or snapshot behaviour.
  explicit fixturePC(base::Json extra = base::Json::object(), std::string image = fixtures::Disk("gpt"),
                     base::Json mounts = {{"1", {"S:\\"}}, {"3", {"C:\\"}}})
      : img(std::move(image)) {
    // Uses the member `img`, because the parameter `image` has already been moved from.
    base::Json disk = {{"image", img}, {"model", "QM Virtual NVMe"}, {"serial", "QM-0001"}, {"bus", "NVMe"},
                       {"mounts", std::move(mounts)}};
    // Overwrites a "disks" entry in `extra`, so the host has exactly this one disk description.
    extra["disks"] = base::Json::array({disk});
    host = std::make_unique<testhost::TempHost>(extra);
  }
  destination local(std::string path) {
    destination d(host->host());
    d.Local = path;
    d.Name = std::string(win::PathBase(path));
    return d;
  }
  // Splits the log at "\r\n" and cuts the time off each line, so that tests can compare messages
  // alone. It relies on each line starting with the logger's 24-character prefix; a last line
  // without "\r\n" is left out.
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    std::string t = host->Read(logRel);
    for (size_t pos = 0; pos < t.size();) {
      size_t end = t.find("\r\n", pos);
      if (end == std::string::npos) break;
      out.push_back(t.substr(pos + 24, end - pos - 24));  // after "YYYY-MM-DD hh:mm:ss.mmm "
      pos = end + 2;
    }
    return out;
  }
  std::string img;
  std::unique_ptr<testhost::TempHost> host;
  // The host-side path of D:\run.log. A test that logs to another file sets this before it calls
  // logLines().
  std::string logRel = "drives/d/run.log";
};

// Reads the metadata out of an image: the decoded header gives the length of the JSON, which
// starts right after the header at kHeaderSize. A bad header or bad JSON gives a null value, which
// the caller can catch with is_object().
base::Json metadataOf(const std::string& file) {
  std::vector<std::byte> b(file.size());
  std::memcpy(b.data(), file.data(), file.size());
  auto len = plyx::DecodeFileHeader(b);
  if (!len) return nullptr;
  auto j = base::ParseJSON(file.substr(plyx::kHeaderSize, *len));
  return j ? *j : base::Json(nullptr);
}

// Returns the keys in iteration order. The lists they are compared with are not alphabetical, so
// the comparison also holds the document to its field order.
std::vector<std::string> keysOf(const base::Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// Every line in `want` appears in `lines` as a prefix, in this order.
void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const auto& w : want) {
    while (i < lines.size() && !lines[i].starts_with(w)) ++i;
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // statement.
    ASSERT_LT(i, lines.size()) << "missing or out of order: " << w << "\n" << ::testing::PrintToString(lines);
    // Steps past the matched line, so two equal entries in `want`, such as the two "removed shadow
    // copy {", need two separate lines.
    ++i;
  }
}

TEST(RunImage, FullImageToLocalFile) {
  // The first name is cut to 15 characters, the NetBIOS limit, so the two differ and the check on
  // "computer" can tell which one was used.
  fixturePC pc(base::Json{{"computerName", "FRONTDESK-RECEP"}, {"hostName", "FrontDesk-Reception-2"}});
  ASSERT_FALSE(pc.img.empty());
  auto dest = pc.local("D:\\pc.plyx");
  progressState prog;
  auto log = newLogger("D:\\run.log", pc.host->host().files());
  auto res = runImage(base::Background(), dest, prog, *log);
  ASSERT_TRUE(res) << res.error();
  log->Close();

  std::string file = pc.host->Read("drives/d/pc.plyx");
  EXPECT_EQ(res->FileSize, static_cast<int64_t>(file.size()));
  EXPECT_FALSE(pc.host->Exists("drives/d/pc.plyx.partial"));
  EXPECT_EQ(res->Path, "D:\\pc.plyx");
  EXPECT_EQ(res->Warnings, 0);  // the FAT32 system partition is copied raw without a warning
  EXPECT_GT(res->Captured, 0);
  EXPECT_FALSE(res->Manifest.empty());
  // Both the host's own list and the state recorded by the imaging code must be empty: a snapshot
  // left behind fails here, and so does a stale record of one that is gone.
  EXPECT_TRUE(standin::ListSnapshots(pc.host->host()).empty());
  EXPECT_TRUE(readShadowState(pc.host->host()).empty());

  auto s = prog.snapshot();
  EXPECT_EQ(s.phase, "Finishing");
  EXPECT_EQ(s.done, s.total);

  base::Json m = metadataOf(file);
  ASSERT_TRUE(m.is_object());
  // An exact list, so it also proves what is left out: there is no "warnings" key because the run
  // had none, and no "parent" because the image is full.
  EXPECT_EQ(keysOf(m), (std::vector<std::string>{"tool", "toolVersion", "createdUtc", "computer", "os", "consistency",
                                                 "disk", "partitions", "otherRegions", "kind"}));
  EXPECT_EQ(m["tool"], "Quillmoor");
  EXPECT_EQ(m["toolVersion"], "0.16.2");
  EXPECT_EQ(m["computer"], "FrontDesk-Reception-2");  // the DNS host name, not %COMPUTERNAME%
  EXPECT_EQ(m["kind"], "full");
  EXPECT_EQ(keysOf(m["disk"]), (std::vector<std::string>{"number", "size", "logicalSectorSize", "physicalSectorSize",
                                                         "model", "serial", "bus", "partitionStyle", "gptDiskId",
                                                         "gptUsableStart", "gptUsableLength", "gptMaxPartitions",
                                                         "driveLayoutInformationEx"}));
  EXPECT_EQ(m["disk"]["partitionStyle"], "GPT");
  // The array index is one below the partition number. Partitions 1 (FAT32) and 2 (no recognised
  // file system) are read raw; 3 and 4 are read through snapshots.
  ASSERT_EQ(m["partitions"].size(), 4u);
  EXPECT_EQ(m["partitions"][0]["method"], "raw");
  EXPECT_EQ(m["partitions"][0]["fileSystem"], "FAT32");
  EXPECT_EQ(m["partitions"][1]["method"], "raw");
  EXPECT_FALSE(m["partitions"][1].contains("fileSystem"));
  EXPECT_EQ(m["partitions"][2]["method"], "snapshot-allocated");
  EXPECT_EQ(m["partitions"][2]["clusterSize"], 4096);
  EXPECT_GT(m["partitions"][2]["zeroedBytes"].get<int64_t>(), 0);
  EXPECT_EQ(m["partitions"][2]["mountPaths"], base::Json::array({"C:\\"}));
  EXPECT_EQ(m["partitions"][3]["method"], "snapshot-allocated");
  ASSERT_EQ(m["otherRegions"].size(), 2u);
  EXPECT_EQ(m["otherRegions"][0]["what"], "disk start (partition table)");

  // The order matters as much as the text: the free space check and the registry write come before
  // the first snapshot, and the snapshots are removed only after the data has been read. Volumes
  // are named by mount point, hence "C::", or by description when they have none. Sizes count in
  // 1024s: 41943040 bytes are 40.0 MB.
  expectInOrder(pc.logLines(), {"Quillmoor 0.16.2", "destination: D:\\pc.plyx", "OS: ", "source: Disk 0",
                                "  partition 1: offset 1048576 length 41943040 (EFI system partition) FAT32 \"SYSTEM\" [S:\\]",
                                "free space at target: ", "registry written to disk (", "C:: shadow copy {",
                                "Windows recovery partition: shadow copy {", "S:: method raw, 40.0 MB to read in 1 extents",
                                "C:: method snapshot-allocated, ", "region: disk start (partition table) at 0, 1048576 bytes",
                                "data to read: ", "removed shadow copy {", "removed shadow copy {", "captured "});

  std::string tool = fixtures::PlyxTool();
  // Without the tool this check is skipped and the test can still pass.
  if (!tool.empty()) {
    std::string cmd = "'" + tool + "' verify '" + pc.host->Path("drives/d/pc.plyx") + "' >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // Nothing changed: an incremental image on the first stores no data.
  auto again = pc.local("D:\\pc2.plyx");
  // The parent is named by an id and by the digest of the finished first file. Prev hands over
  // that file's manifest, against which unchanged data is recognised.
  again.plan.Lineage = {"incremental", plyx::Parent{"up-1", base::Hex(std::span<const std::byte>(res->SHA256))}};
  again.plan.Prev = res->Manifest;
  progressState prog2;
  auto log2 = newLogger("D:\\run2.log", pc.host->host().files());
  auto res2 = runImage(base::Background(), again, prog2, *log2);
  ASSERT_TRUE(res2) << res2.error();
  log2->Close();
  EXPECT_EQ(res2->Captured, 0);
  // The manifest describes the whole disk and not just the stored records, so it equals the first
  // one although nothing was captured.
  EXPECT_EQ(res2->Manifest, res->Manifest);
  base::Json m2 = metadataOf(pc.host->Read("drives/d/pc2.plyx"));
  EXPECT_EQ(m2["kind"], "incremental");
  EXPECT_EQ(m2["parent"]["id"], "up-1");
  pc.logRel = "drives/d/run2.log";
  auto lines = pc.logLines();
  expectInOrder(lines, {"incremental on up-1: only data changed since that backup is stored", "captured 0 B in 0 records",
                        "incremental: 0 B of "});
}

TEST(RunImage, WindowsVolumeSnapshotFailureWritesNothing) {
  base::Json extra = base::Json::object();
  // Makes snapshot creation return 8, which has to surface as the "maximum number of shadow copies
  // reached" text checked below.
  extra["shadowCopy"]["createReturnValue"] = 8;
  fixturePC pc(extra);
  auto dest = pc.local("D:\\pc.plyx");
  progressState prog;
  logger log;
  auto res = runImage(base::Background(), dest, prog, log);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Text().starts_with("could not snapshot the Windows volume: ")) << res.error();
  EXPECT_TRUE(res.error().Text().ends_with("maximum number of shadow copies reached")) << res.error();
  EXPECT_FALSE(pc.host->Exists("drives/d/pc.plyx"));
  EXPECT_FALSE(pc.host->Exists("drives/d/pc.plyx.partial"));
  // The phase stays at the step that failed, so a reader of the progress can still see where the
  // run stopped.
  EXPECT_EQ(prog.snapshot().phase, "Creating snapshot of C:");
}

TEST(RunImage, CancelledCaptureLeavesNothing) {
  fixturePC pc;
  auto dest = pc.local("D:\\pc.plyx");
  progressState prog;
  logger log;
  base::Context ctx = base::WithCancel(base::Background());
  std::atomic<bool> stop{false};
  // Waits for the first copied bytes, so the cancel lands while data is being captured and not
  // during the earlier checks. `stop` ends the wait if runImage returns before any byte is copied.
  std::jthread canceller([&] {
    while (!stop && prog.snapshot().done == 0) std::this_thread::yield();
    ctx.Cancel();
  });
  auto res = runImage(ctx, dest, prog, log);
  // Must be set before the join; otherwise a run that failed early would leave the thread waiting
  // forever for `done` to move.
  stop = true;
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::kCanceled)) << res.error();
  EXPECT_FALSE(pc.host->Exists("drives/d/pc.plyx"));
  EXPECT_FALSE(pc.host->Exists("drives/d/pc.plyx.partial"));
  EXPECT_TRUE(standin::ListSnapshots(pc.host->host()).empty());
  EXPECT_TRUE(readShadowState(pc.host->host()).empty());
}

// The snapshot service finishes a snapshot whose creation script was killed: the run that
// cancelled the creation still leaves no snapshot behind.
TEST(RunImage, CancelDuringSnapshotCreationLeavesNoSnapshot) {
  base::Json extra = base::Json::object();
  extra["shadowCopy"]["createAfterKill"] = true;
  fixturePC pc(extra);
  auto dest = pc.local("D:\\pc.plyx");
  progressState prog;
  logger log;
  base::Context ctx = base::WithCancel(base::Background());
  std::atomic<bool> stop{false};
  std::jthread canceller([&] {
    // Once the creation script runs (the stand-in records it before answering it).
    while (!stop && pc.host->Read("processes.log").find("\"powershellScript\":\"shadow-create\"") == std::string::npos) {
      // Each check reads the whole process log from disk, so the loop pauses instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ctx.Cancel();
  });
  auto res = runImage(ctx, dest, prog, log);
  stop = true;
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::kCanceled)) << res.error();
  // Proves that the cancel struck during the creation itself, the case this test is about.
  EXPECT_EQ(prog.snapshot().phase, "Creating snapshot of C:");
  EXPECT_TRUE(standin::ListSnapshots(pc.host->host()).empty());
  EXPECT_TRUE(readShadowState(pc.host->host()).empty());
  EXPECT_FALSE(pc.host->Exists("drives/d/pc.plyx.partial"));
}

// A ReFS volume (a Dev Drive) whose file system ends before its partition: its snapshot reads
// only to the end of the file system unless extended reads are allowed, and the image still holds
// the whole partition.
TEST(RunImage, ReFSVolumeIsCapturedToThePartitionsEnd) {
  // Declared before `pc` so that the directory holding the disk image outlives the host that uses
  // it.
  testhost::TempHost scratch;
  std::string img = scratch.Path("refs.img");
  // Returns the byte offset of the ReFS partition inside the image, used below for the metadata
  // check and for the comparison of the restored disk.
  int64_t off = fixtures::RefsDisk(img);
  ASSERT_GT(off, 0);
  fixturePC pc(base::Json::object(), img, {{"1", {"S:\\"}}, {"3", {"C:\\"}}, {"5", {"R:\\"}}});
  auto dest = pc.local("D:\\pc.plyx");
  progressState prog;
  auto log = newLogger("D:\\run.log", pc.host->host().files());
  auto res = runImage(base::Background(), dest, prog, *log);
  ASSERT_TRUE(res) << res.error();
  log->Close();
  base::Json m = metadataOf(pc.host->Read("drives/d/pc.plyx"));
  ASSERT_EQ(m["partitions"].size(), 5u);
  const base::Json& r = m["partitions"][4];
  EXPECT_EQ(r["fileSystem"], "ReFS");
  EXPECT_EQ(r["method"], "snapshot-full");
  // The whole partition is read here, not its allocated clusters, so no cluster size is recorded.
  EXPECT_FALSE(r.contains("clusterSize"));
  EXPECT_EQ(r["offset"], off);
  // 8 << 20 is 8388608 bytes, the full length of the partition and the "8.0 MB" in the log line
  // below.
  EXPECT_EQ(r["capturedBytes"], 8 << 20);
  expectInOrder(pc.logLines(), {"R:: shadow copy {", "R:: method snapshot-full, 8.0 MB to read in 2 extents"});
  EXPECT_TRUE(standin::ListSnapshots(pc.host->host()).empty());

  // Restored, the partition is the volume byte for byte, its last 64 KiB included.
  std::string tool = fixtures::PlyxTool();
  if (!tool.empty()) {
    std::string restored = scratch.Path("restored.img");
    // Restores the image, then compares only the ReFS partition: -i skips `off` bytes in both
    // files and -n stops after 8 MiB. The && makes a failed restore fail the check too.
    std::string cmd = "'" + tool + "' restore --to '" + restored + "' '" + pc.host->Path("drives/d/pc.plyx") +
                      "' >/dev/null 2>&1 && cmp -s -n " + std::to_string(8 << 20) + " -i " + std::to_string(off) + ":" +
                      std::to_string(off) + " '" + img + "' '" + restored + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
}

TEST(RunImage, TargetChecksComeBeforeSnapshots) {
  fixturePC pc;
  struct Case {
    std::string path, want;
  };
  // S: is the EFI system partition and so lies on Disk 0 as well. Its case therefore also pins the
  // order of the checks: the FAT32 refusal is reported ahead of the same-disk one.
  const Case cases[] = {
      {"C:\\pc.plyx",
       "C:\\ is on the disk being imaged (Disk 0). Save the image to a different drive, such as the external drive"},
      {"S:\\pc.plyx",
       "the drive S:\\ is formatted FAT32, which cannot hold files larger than 4 GB. Use a drive formatted NTFS or exFAT"},
  };
  // Both cases share one PC, as a refused destination leaves no snapshot that could disturb the
  // next.
  for (const auto& c : cases) {
    auto dest = pc.local(c.path);
    progressState prog;
    logger log;
    auto res = runImage(base::Background(), dest, prog, log);
    ASSERT_FALSE(res) << c.path;
    EXPECT_EQ(res.error().Text(), c.want);
    EXPECT_EQ(prog.snapshot().phase, "Checking destination");
    EXPECT_TRUE(standin::ListSnapshots(pc.host->host()).empty());
  }
}

}  // namespace
}  // namespace imaging
