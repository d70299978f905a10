/*
 * Follows the fit marker through its life: fitToHardware writes it, resumeFit turns it into work,
 * and running that work logs the script's notes and removes the marker or keeps it. Most tests use
 * a temporary host and replace the script or reagentc with fixed answers. The RealFit tests let
 * the script change a copy of a disk image and then reload the host to read back the result. The
 * work is called directly on the test's thread, except where a task is needed to cancel it during
 * its wait.
 */
#include "internal/care/fit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/task.h"
#include "base/text.h"
#include "internal/care/loglines_test.h"
#include "platform/standin/disks.h"
#include "platform/standin/tools.h"
#include "platform/win/ioctl.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"

namespace care {
namespace {

constexpr char kData[] = "drives/c/ProgramData/ferrowick/";

TEST(Fit, MovedMarksTheFitAndAfterAMachineChangeTheRename) {
  struct Case {
    bool machine;
    bool renameMarked, lineageKept;
  } cases[] = {{false, false, true}, {true, true, false}};
  for (const Case& c : cases) {
    testhost::TempHost h;
    // The two files of a stored lineage; after a machine change both must be gone, otherwise both
    // must stay.
    h.Write(std::string(kData) + "last-backup.json", R"({"id":"up-1"})");
    h.Write(std::string(kData) + "last-backup.manifest", "PLYXMAN1");
    logLines log;
    base::Time before = base::Time::NowUTC();
    fitToHardware(log.f(), c.machine, h.host());
    SCOPED_TRACE(c.machine);
    auto at = base::ParseRFC3339(h.Read(std::string(kData) + "fit-pending"));
    ASSERT_TRUE(at) << h.Read(std::string(kData) + "fit-pending");
    // The comparison uses the parsed time's UTC value, so an offset written in the marker does not
    // matter; one second of slack is allowed.
    EXPECT_GE(at->utc + std::chrono::seconds(1), before.utc);
    EXPECT_EQ(h.Exists(std::string(kData) + "rename-pending"), c.renameMarked);
    if (c.renameMarked) {
      EXPECT_EQ(h.Read(std::string(kData) + "rename-pending"), "");
    }
    EXPECT_EQ(h.Exists(std::string(kData) + "last-backup.json"), c.lineageKept);
    EXPECT_EQ(h.Exists(std::string(kData) + "last-backup.manifest"), c.lineageKept);
    EXPECT_TRUE(log.get().empty());
  }
}

TEST(Fit, FailuresToWriteTheMarkersAreLogged) {
  testhost::TempHost h;
  // A file where the data folder should be: neither marker can be written.
  h.Write("drives/c/ProgramData/ferrowick", "not a folder");
  logLines log;
  fitToHardware(log.f(), true, h.host());
  auto lines = log.get();
  // markRename runs before the fit marker is written, which fixes the order of the lines. Failures
  // to create the folder are ignored in the code, so each marker accounts for exactly one line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("rename: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("new hardware: ")) << lines[1];
}

TEST(Fit, TheScriptNamesItselfAndCarriesTheToolInItsParameterBlock) {
  std::string s = fitScript("C:\\Windows\\System32\\reagentc.exe");
  EXPECT_EQ(standin::ScriptName(s), "fit-hardware");
  auto p = standin::ReadScriptParams(s);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->Get("Reagentc"), "C:\\Windows\\System32\\reagentc.exe");
  // Looks for the commands and texts the other tests and resumeFit depend on; the final 'OK' is
  // what lets the marker go.
  for (const char* part : {"Get-Partition", "Get-PartitionSupportedSize", "Resize-Partition", "/info", "/enable",
                           "Windows RE status:\\s+Enabled", "NOTE C: already uses the space next to it", "'OK'"}) {
    EXPECT_NE(s.find(part), std::string::npos) << part;
  }
}

TEST(Fit, NothingToResumeWithoutAMarker) {
  testhost::TempHost h;
  // An empty std::function converts to false, which is how a caller learns that there is no task
  // to start.
  EXPECT_FALSE(resumeFit(base::Background(), [](const std::string&) {}, h.host()));
}

// The script's answers and what becomes of the marker.
TEST(Fit, ResumeLogsTheNotesAndRemovesTheMarkerOnlyAfterOK) {
  // The output has CRLF ends and stray spaces, which resumeFit trims from each line. A note
  // without "OK" is logged but keeps the marker. In the failed case resumeFit returns before it
  // splits the output, so "half way" appears inside the error line and not as a note of its own.
  struct Case {
    const char* name;
    uint32_t exit;
    const char* out;
    bool markerKept;
    std::vector<std::string> log;
  } cases[] = {
      {"ok", 0, "NOTE extended C: from 0.3 GB to 1.8 GB\r\n  NOTE Windows RE is enabled  \r\nOK\r\n", false,
       {"new hardware: extended C: from 0.3 GB to 1.8 GB", "new hardware: Windows RE is enabled"}},
      {"no OK line", 0, "NOTE C: already uses the space next to it\r\n", true,
       {"new hardware: C: already uses the space next to it"}},
      {"failed", 1, "NOTE half way\r\n", true, {"new hardware: powershell: exit status 1: NOTE half way broken"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testhost::TempHost h;
    h.Write(std::string(kData) + "fit-pending", "2026-12-31T10:00:00+01:00");
    // The override is found by the name the script carries, "fit-hardware". Its callback refers to
    // the current case, which outlives the host made in this iteration.
    standin::OverrideScript(h.host(), "fit-hardware",
                            [&c](standin::Host&, const base::Context&, const standin::ScriptRun&, win::ProcessOutput& out) {
                              out.exit_code = c.exit;
                              out.out = c.out;
                              if (c.exit != 0) out.err = "broken";
                            });
    logLines log;
    // Shortens the wait before the script from 30 seconds; the time limit keeps its default.
    Work w = resumeFit(base::Background(), log.f(), h.host(), {.delay = std::chrono::milliseconds(1)});
    ASSERT_TRUE(w);
    w();
    EXPECT_EQ(log.get(), c.log);
    EXPECT_EQ(h.Exists(std::string(kData) + "fit-pending"), c.markerKept);
  }
}

// The stand-in's answer to the real script on a PC that has no C: partition and whose recovery
// environment cannot be enabled: every step fails, the script still ends with "OK".
TEST(Fit, FailedStepsAreNotesAndTheScriptStillEnds) {
  testhost::TempHost h;  // no disks
  h.Write(std::string(kData) + "fit-pending", "2026-12-31T10:00:00+01:00");
  // Both /info and /enable get this answer. It does not contain the enabled status, so the script
  // goes on to /enable and reports that text. The exit code plays no part, because the script
  // looks at the output alone.
  standin::OverrideTool(h.host(), "reagentc.exe",
                        [](standin::Host&, const base::Context&, const win::ProcessSpec&, win::ProcessOutput& out) {
                          out.exit_code = 2;
                          out.out = "REAGENTC.EXE: Unable to update Boot Configuration Data.\r\n\r\n";
                          return base::Status{};
                        });
  logLines log;
  Work w = resumeFit(base::Background(), log.f(), h.host(), {.delay = std::chrono::milliseconds(1)});
  ASSERT_TRUE(w);
  w();
  // The script joins the tool's output lines with spaces, and the blanks left by the empty ones
  // are trimmed before logging.
  EXPECT_EQ(log.get(), (std::vector<std::string>{
                           "new hardware: extending C: failed: No MSFT_Partition objects found with property 'DriveLetter' "
                           "equal to 'C'.  Verify the value of the property and retry.",
                           "new hardware: enabling Windows RE: REAGENTC.EXE: Unable to update Boot Configuration Data."}));
  // "OK" follows both try blocks whatever happened in them, so failed steps are logged once and
  // not repeated at the next start.
  EXPECT_FALSE(h.Exists(std::string(kData) + "fit-pending"));
}

TEST(Fit, TheWaitEndsWithTheService) {
  testhost::TempHost h;
  h.Write(std::string(kData) + "fit-pending", "2026-12-31T10:00:00+01:00");
  base::Context svc = base::WithCancel(base::Background());
  logLines log;
  // With the default waits, a join within 5 seconds shows that the cancellation cut the 30-second
  // sleep short.
  Work w = resumeFit(svc, log.f(), h.host());  // the real 30 s
  ASSERT_TRUE(w);
  base::Task t(w);
  svc.Cancel();
  EXPECT_TRUE(t.JoinFor(std::chrono::seconds(5)));
  // The work returned before the script ran, so the next start still finds the marker.
  EXPECT_TRUE(h.Exists(std::string(kData) + "fit-pending"));
  EXPECT_TRUE(log.get().empty());
}

// The fit on a real disk: a copy of the GPT fixture (C: is partition 3, NTFS) made to look like
// a larger disk it was restored onto.
class RealFit : public ::testing::Test {
 protected:
  // The host of a copy of the fixture; with `dropRecovery` the recovery partition after C: is
  // deleted; the disk is then grown by `growMiB`.
  void make(bool dropRecovery, int growMiB, bool reEnabled) {
    std::string src = fixtures::Disk("gpt");
    // GTEST_SKIP returns from this helper and not from the test that called it. host_ is then
    // still null, which is why each test checks it right after make.
    if (src.empty()) GTEST_SKIP() << "no fixture disk";
    host_ = std::make_unique<testhost::TempHost>();
    img_ = host_->Path("disk0.img");
    // The fit rewrites the partition table and the file system, so it must work on a copy and
    // leave the shared fixture alone.
    std::filesystem::copy_file(src, img_);
    if (dropRecovery) {
      // Partition 4 lies between C: and the end of the disk; without it the space added below is
      // directly next to C:.
      ASSERT_EQ(std::system(("sgdisk -d 4 '" + img_ + "' >/dev/null 2>&1").c_str()), 0);
    }
    // Adds the space at the end of the file. The backup GPT stays where the smaller disk ended, as
    // it does after a restore onto a larger one.
    std::filesystem::resize_file(img_, std::filesystem::file_size(img_) + uint64_t(growMiB) * 1024 * 1024);
    base::Json desc = {
        {"computerName", "TESTPC"},
        {"elevated", true},
        {"disks", {{{"image", "disk0.img"}, {"model", "QM Virtual NVMe"}, {"serial", "QM-FIT-1"}, {"mounts", {{"3", {"C:\\"}}}}}}},
        {"windowsRE", reEnabled ? "Enabled" : "Disabled"}};
    host_->Write("host.json", desc.dump(2));
    // The host was created before host.json existed, so it has to be reloaded to get the disk and
    // its C: mount.
    host_->Reload();
    host_->Write(std::string(kData) + "fit-pending", "2026-12-31T10:00:00+01:00");
  }
  int64_t cLength() {
    // -1 stands for a host without a C: volume; ntfsSectors uses it for its failures as well.
    const standin::Backing* c = host_->host().disks().FindVolume("C:\\");
    return c ? c->length : -1;
  }
  // NTFS_VOLUME_DATA_BUFFER.NumberSectors of C:, as the NTFS structures give it.
  int64_t ntfsSectors() {
    win::Files& f = host_->host().files();
    auto hd = f.CreateFile("\\\\.\\C:", win::GENERIC_READ, 3, win::OPEN_EXISTING, 0);
    if (!hd) return -1;
    win::FileHandle fh(&f, *hd);
    std::vector<std::byte> out(128);
    auto n = f.DeviceIoControl(*hd, win::FSCTL_GET_NTFS_VOLUME_DATA, {}, out);
    if (!n) return -1;
    int64_t v;
    // NumberSectors follows the 8-byte volume serial number, hence offset 8. Copying the bytes
    // avoids reading an int64_t from a byte buffer through a cast pointer.
    std::memcpy(&v, out.data() + 8, 8);
    return v;
  }
  std::unique_ptr<testhost::TempHost> host_;
  std::string img_;
};

TEST_F(RealFit, GrowsCIntoTheFreeSpaceAfterItAndEnablesWindowsRE) {
  // 1536 MiB is 1.5 GiB, above the script's threshold of 1 GiB, so C: goes from 0.3 to 1.8.
  make(true, 1536, false);
  if (!host_) return;
  int64_t before = cLength();
  logLines log;
  Work w = resumeFit(base::Background(), log.f(), host_->host(), {.delay = std::chrono::milliseconds(1)});
  ASSERT_TRUE(w);
  w();
  auto lines = log.get();
  ASSERT_EQ(lines.size(), 2u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(lines[0].starts_with("new hardware: extended C: from 0.3 GB to 1.8 GB")) << lines[0];
  // Compares just the start, since the tool's output lines are joined into one note and more text
  // may follow.
  EXPECT_TRUE(lines[1].starts_with("new hardware: enabling Windows RE: REAGENTC.EXE: Operation Successful.")) << lines[1];
  EXPECT_FALSE(host_->Exists(std::string(kData) + "fit-pending"));
  // A restart: the partition and its file system are larger, the GPT is sound.
  host_->Reload();
  int64_t after = cLength();
  // The partition must gain more than 1 GiB (1 << 30 bytes), the least gain for which the script
  // resizes.
  EXPECT_GT(after, before + (int64_t(1) << 30));
  int64_t diskSize = int64_t(std::filesystem::file_size(img_));
  // Up to the last usable sector, before the 32 sectors of the backup table and its header.
  EXPECT_EQ(host_->host().disks().FindVolume("C:\\")->offset + after, diskSize - 33 * 512);
  // The file system fills the partition (to its last whole cluster).
  int64_t fs = ntfsSectors() * 512;
  // Growing the partition alone would leave the file system at its old size and fail here; it may
  // fall short of the partition by less than 8192 bytes.
  EXPECT_GT(fs, after - 8192);
  EXPECT_LE(fs, after);
  std::string verify = "sgdisk -v '" + img_ + "' 2>&1 | grep -q 'No problems found'";
  // A pipeline's status is that of its last command, so 0 means grep found the phrase in sgdisk's
  // report.
  EXPECT_EQ(std::system(verify.c_str()), 0) << "sgdisk finds problems in the GPT";
  // The host was described with "Disabled", so this value shows that the script's /enable took
  // effect and was stored.
  EXPECT_NE(host_->Read("windows-tools.json").find("\"windowsRE\": \"Enabled\""), std::string::npos);
}

TEST_F(RealFit, ARecoveryPartitionRightAfterCLeavesItAsItIs) {
  // The disk grows by the same 1536 MiB, but the free space lies behind the recovery partition and
  // C: cannot reach it. Windows RE starts enabled, so the script reports that without calling
  // /enable.
  make(false, 1536, true);
  if (!host_) return;
  int64_t before = cLength();
  logLines log;
  Work w = resumeFit(base::Background(), log.f(), host_->host(), {.delay = std::chrono::milliseconds(1)});
  ASSERT_TRUE(w);
  w();
  EXPECT_EQ(log.get(), (std::vector<std::string>{"new hardware: C: already uses the space next to it",
                                                 "new hardware: Windows RE is enabled"}));
  EXPECT_FALSE(host_->Exists(std::string(kData) + "fit-pending"));
  host_->Reload();
  EXPECT_EQ(cLength(), before);
}

}  // namespace
}  // namespace care
