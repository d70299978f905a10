/*
 * Drives the restore-USB job end to end against an in-memory disk, a fake portal and a replaced
 * diskpart, and checks the state, log lines, disk bytes and call counts it leaves behind. The
 * fixture builds an environment whose callbacks read and change the fixture's own members, so a
 * test sets up a fault by assigning a member before it calls the job. Jobs run in the background:
 * a test starts one, waits until it no longer runs, and then inspects the disk and counters. The
 * job's steps (image fetch, diskpart, exclusive open) are also called directly where a single
 * failure or retry count matters, and the device wrapper is tested without a job at all.
 */
#include "internal/usbjob/usbjob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>

#include "base/text.h"
#include "internal/app/folders.h"
#include "platform/standin/tools.h"
#include "testing/fakeportal/fakeportal.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace usbjob {
namespace {

using namespace std::chrono_literals;

// Repeatable filler from a 32-bit xorshift generator: the same length and seed give the same
// bytes, and another seed gives other content, which is how a changed image is made. The generator
// would stay at zero if it ever started there; the seeds used here, 1 to 3, keep it away from
// that.
std::string bytesOf(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A stick in memory. Writes may be told to take 0 bytes, reads and writes to fail.
class memDisk final : public rawDisk {
 public:
  // The 0xEE fill marks bytes nobody has written, so a test can tell an untouched disk from one
  // that was written with zeros.
  explicit memDisk(size_t size) : data(size, '\xEE') {}
  // Behaves like a disk end: a read across it is cut short and a read at or beyond it gives 0
  // bytes without an error. The caller has to turn that into a failure if it needed the full
  // length.
  base::Result<size_t> readAt(std::span<std::byte> buf, uint64_t off) override {
    std::lock_guard l(mu);
    if (off >= data.size()) return size_t{0};
    size_t n = std::min(buf.size(), data.size() - off);
    std::memcpy(buf.data(), data.data() + off, n);
    return n;
  }
  base::Result<size_t> writeAt(std::span<const std::byte> buf, uint64_t off) override {
    std::lock_guard l(mu);
    // Counted before the outcome is known, so a write that takes 0 bytes or fails counts as an
    // attempt too. The retry totals in the tests rely on this.
    ++offsetWrites;
    return put(buf, off);
  }
  base::Result<size_t> writeSeek(std::span<const std::byte> buf, uint64_t off) override {
    std::lock_guard l(mu);
    ++seekWrites;
    return put(buf, off);
  }
  base::Status flush() override { return flushError ? base::Fail(*flushError) : base::Status{}; }
  // Records each code in order, so that a test can ask which control came last. The length query
  // copies 8 bytes into the reply, so the caller must allow at least that many; other codes
  // succeed with an empty reply.
  base::Result<std::vector<std::byte>> ioctl(uint32_t code, size_t reply) override {
    std::lock_guard l(mu);
    ioctls.push_back(code);
    if (code == IOCTL_DISK_GET_LENGTH_INFO) {
      std::vector<std::byte> out(reply);
      int64_t len = static_cast<int64_t>(data.size());
      std::memcpy(out.data(), &len, 8);
      return out;
    }
    return std::vector<std::byte>{};
  }

  std::mutex mu;
  std::string data;
  // Counts down by one per write, whichever way the write is positioned, so one value can span the
  // switch from offset to file pointer.
  int zeroWrites = 0;          // the next this many writes take 0 bytes
  std::optional<base::Error> writeError;
  std::optional<base::Error> flushError;
  int offsetWrites = 0, seekWrites = 0;
  std::vector<uint32_t> ioctls;

 private:
  // Shared by both ways of writing; the caller already holds the mutex, which is not recursive, so
  // it must not be locked again here. A set error wins over pending zero writes and does not use
  // them up. A write that would cross the end is refused whole, not shortened.
  base::Result<size_t> put(std::span<const std::byte> buf, uint64_t off) {
    if (writeError) return base::Fail(*writeError);
    if (zeroWrites > 0) {
      --zeroWrites;
      return size_t{0};
    }
    if (off + buf.size() > data.size()) return base::Fail(base::Errorf("{}", "past the end"));
    std::memcpy(data.data() + off, buf.data(), buf.size());
    return buf.size();
  }
};

// A disk's own view of a memDisk the job may open (the job owns what openDisk returns).
class diskRef final : public rawDisk {
 public:
  // Only a reference is kept, so the job can destroy the handle it was given while the memory disk
  // and its counters live on for the test to inspect, and the next open reaches the same bytes.
  explicit diskRef(memDisk& d) : d_(d) {}
  base::Result<size_t> readAt(std::span<std::byte> b, uint64_t o) override { return d_.readAt(b, o); }
  base::Result<size_t> writeAt(std::span<const std::byte> b, uint64_t o) override { return d_.writeAt(b, o); }
  base::Result<size_t> writeSeek(std::span<const std::byte> b, uint64_t o) override { return d_.writeSeek(b, o); }
  base::Status flush() override { return d_.flush(); }
  base::Result<std::vector<std::byte>> ioctl(uint32_t c, size_t r) override { return d_.ioctl(c, r); }

 private:
  memDisk& d_;
};

usbstick::Disk stick(int number, std::string serial, int64_t size) {
  usbstick::Disk d{.Number = number, .Model = "Test Stick", .Serial = std::move(serial), .Bus = "USB",
                   .Size = size, .Sector = 512, .Removable = true};
  // The ID is computed last, from the filled-in fields. A test that changes a field afterwards
  // computes it again, as the system-disk case does.
  d.ID = usbstick::Fingerprint(d);
  return d;
}

struct fixture : ::testing::Test {
  testhost::TempHost h;
  std::unique_ptr<fakeportal::Portal> portal;
  // 2,109,497 bytes: two full 1 MB blocks and a rest of 12,345, which is no multiple of 512. That
  // makes the last write need padding.
  std::string iso = bytesOf((2 << 20) + 12345, 1);
  memDisk disk{8 << 20};
  // The job sees whatever this list holds at the moment it asks, so replacing an entry imitates a
  // stick being pulled out or swapped.
  std::vector<usbstick::Disk> disks{stick(3, "S1", 8 << 20)};
  std::mutex logMu;
  std::vector<std::string> logs;
  std::atomic<int> diskpartRuns{0};
  std::atomic<int> opens{0};
  int openFailures = 0;
  std::string diskpartScriptSeen;
  int diskpartExit = 0;
  std::string diskpartOutput = "DiskPart succeeded in cleaning the disk.";
  // The write engine stand-in: blocks in order, then the read-back; it waits at `hold` (a block
  // offset) until cancelled.
  int64_t hold = -1;

  // Declared last so that it is destroyed first: its destructor cancels and waits for a running
  // job, whose callbacks still use the disk, the log and the counters above.
  std::unique_ptr<Jobs> jobs;

  void SetUp() override {
    auto p = fakeportal::Portal::Start({});
    ASSERT_TRUE(p) << p.error();
    portal = std::move(*p);
    portal->SetRestoreSystem(iso);
    standin::OverrideTool(h.host(), "diskpart.exe",
                          [this](standin::Host& host, const base::Context&, const win::ProcessSpec& spec,
                                 win::ProcessOutput& out) -> base::Status {
                            ++diskpartRuns;
                            auto args = standin::ToolArgs(spec);
                            if (args.size() == 2 && args[0] == "/s") {
                              // The script has to be read while the tool runs, because the job
                              // deletes it afterwards.
                              auto t = win::ReadWholeFile(host.files(), args[1]);
                              if (t) diskpartScriptSeen = *t;
                            }
                            out.exit_code = static_cast<uint32_t>(diskpartExit);
                            out.out = diskpartOutput;
                            return {};
                          });
    jobs = std::make_unique<Jobs>(makeEnv());
  }

  // Returned by value so that a test can replace single callbacks before it builds its own Jobs.
  // The callbacks hold the fixture's address, not copies of its members, so later changes to those
  // members take effect.
  env makeEnv() {
    env e;
    e.host = &h.host();
    e.dataDir = app::dataDir(h.host());
    e.cacheDir = app::restoreUSBDir(h.host());
    e.portal = [this]() { return cloud::Client::New(portal->URL(), {portal->Pin()}, h.host().security()); };
    e.listDisks = [this](int64_t needed, const std::string&) -> base::Result<std::vector<usbstick::Disk>> {
      auto out = disks;
      for (auto& d : out) {
        // Works on a copy of the list, so a refusal worked out for one image size does not stick
        // to the disk for the next request. A refusal that is already set is kept.
        if (auto st = usbstick::Check(d, needed); !st && d.Refused.empty()) d.Refused = st.error().Text();
      }
      return out;
    };
    // Looks up by number alone and returns the disk with its current ID; noticing that the ID has
    // changed is left to the job.
    e.probe = [this](int number) -> base::Result<usbstick::Disk> {
      for (const auto& d : disks) {
        if (d.Number == number) return d;
      }
      return base::Fail("no such disk");
    };
    e.checksumFor = [](std::string_view list, std::string_view name) { return usbstick::ChecksumFor(list, name); };
    e.openDisk = [this](int) -> base::Result<std::unique_ptr<rawDisk>> {
      // Failed opens are counted as well, so this is the number of attempts, not of handles given
      // out.
      ++opens;
      if (openFailures > 0) {
        --openFailures;
        return base::Fail("The process cannot access the file because it is being used by another process.");
      }
      return std::unique_ptr<rawDisk>(std::make_unique<diskRef>(disk));
    };
    e.write = [this](const base::Context& ctx, usbstick::Device& dev, int sector, base::ReaderAt& img, int64_t size,
                     const usbstick::Progress& progress, std::span<const std::byte>) -> base::Status {
      std::vector<std::byte> buf(1 << 20);
      for (int64_t off = 0; off < size; off += 1 << 20) {
        // The sleep ends early on cancellation and its result is dropped, because the check on the
        // next line is what reports it. With a hold of 1 MB the first block is on the disk by then
        // and the second is not.
        if (off == hold) base::Ignore(base::Sleep(ctx, 30s));  // until cancelled
        if (auto err = ctx.Err()) return base::Fail(*err);
        size_t n = static_cast<size_t>(std::min<int64_t>(1 << 20, size - off));
        if (auto st = img.ReadAt(std::span(buf).first(n), off); !st) return st;
        // Rounds up to whole sectors: the last block of 12,345 bytes becomes 25 sectors of 512, or
        // 12,800 bytes. A full block is already a multiple, so the rounded length stays within the
        // 1 MB buffer.
        size_t r = (n + sector - 1) / sector * sector;
        std::fill(buf.begin() + n, buf.begin() + r, std::byte{0});
        if (auto w = dev.WriteAt(std::span(buf).first(r), off); !w) return base::Fail(w.error());
        // Reports image bytes without the padding, so that the count ends exactly at the total.
        progress("write", off + static_cast<int64_t>(n), size);
      }
      // No read-back happens here; the single report is enough to move the job to its verifying
      // state. The last test runs the engine that does read back.
      progress("verify", size, size);
      return dev.Sync();
    };
    // Short waits let the six diskpart attempts and ten opens run through in milliseconds, and let
    // the cached disk list go stale quickly.
    e.waits = {.diskpartRetry = 1ms, .openRetry = 1ms, .zeroWrite = 1ms, .listAge = 50ms};
    return e;
  }

  // The job calls this from its own thread while the test may be searching the lines, hence the
  // lock here and in the search.
  logFunc logf() {
    return [this](const std::string& m) {
      std::lock_guard l(logMu);
      logs.push_back(m);
    };
  }
  bool logged(std::string_view part) {
    std::lock_guard l(logMu);
    for (const auto& m : logs) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Reads the state only after the job has stopped running, so it is the final one. It uses the
  // non-fatal checks because the fatal ones cannot be used in a function that returns a value;
  // without a state the caller gets an empty one and its own checks fail.
  usbJobState waitEnd() {
    EXPECT_TRUE(testwait::Until([&] { return !jobs->running(); }, 20s, "the job ends"));
    auto s = jobs->usbState();
    EXPECT_TRUE(s.has_value());
    return s.value_or(usbJobState{});
  }
  std::string isoPath() { return win::PathJoin(app::restoreUSBDir(h.host()), kImageName); }
};

TEST(USBJobState, JSONKeysAndOmissions) {
  usbJobState s{.State = "downloading", .At = base::Time::NowUTC()};
  base::Json j = ToJson(s);
  EXPECT_EQ(j["state"], "downloading");
  // The counters are present even at zero, unlike the two texts, which are left out when empty.
  EXPECT_EQ(j["done"], 0);
  EXPECT_EQ(j["total"], 0);
  EXPECT_FALSE(j.contains("disk"));
  EXPECT_FALSE(j.contains("error"));
  EXPECT_TRUE(j.contains("at"));
  s.Disk = "Test Stick, 8 MB";
  s.Error = "x";
  usbJobState back;
  ASSERT_TRUE(FromJson(ToJson(s), back));
  EXPECT_EQ(back.Disk, s.Disk);
  EXPECT_EQ(back.Error, "x");
  EXPECT_EQ(back.At.utc, s.At.utc);
}

TEST_F(fixture, WritesTheStickAndReusesTheCachedImage) {
  ASSERT_TRUE(jobs->startUSBWrite(disks[0].ID, "TESTPC\\ann", logf()));
  auto s = waitEnd();
  EXPECT_EQ(s.State, "done") << s.Error;
  EXPECT_EQ(s.Disk, usbstick::Describe(disks[0]));
  EXPECT_EQ(s.Total, static_cast<int64_t>(iso.size()));
  EXPECT_EQ(disk.data.substr(0, iso.size()), iso);
  EXPECT_EQ(diskpartRuns, 1);
  EXPECT_EQ(diskpartScriptSeen, "select disk 3\r\nclean\r\nrescan\r\n");
  EXPECT_FALSE(h.host().files().GetFileInfo(win::PathJoin(app::restoreUSBDir(h.host()), kScriptName)));
  EXPECT_TRUE(logged("restore USB: writing the restore system to disk 3, Test Stick, 8 MB, for TESTPC\\ann"));
  EXPECT_TRUE(logged("restore USB: diskpart cleaned disk 3"));
  // The probe offsets run beyond this 8 MB disk on purpose: at 64 MB the read gives 0 bytes, and
  // no write-back follows it.
  EXPECT_TRUE(logged("restore USB: probe: length 8 MB; 0 MB: read 4096, wrote back 4096; 4 KB: read 4096, wrote back 4096; "
                     "64 KB: read 4096, wrote back 4096; 1 MB: read 4096, wrote back 4096; 2 MB: read 4096, wrote back "
                     "4096; 64 MB: read 0"));
  EXPECT_TRUE(logged("restore USB: disk 3 written and checked"));
  EXPECT_EQ(disk.ioctls.back(), IOCTL_DISK_UPDATE_PROPERTIES);
  EXPECT_EQ(portal->RestoreDownloads(), 1);

  // The second stick takes the cached image: no download.
  disk.data.assign(disk.data.size(), '\0');
  ASSERT_TRUE(jobs->startUSBWrite(disks[0].ID, "", logf()));
  s = waitEnd();
  EXPECT_EQ(s.State, "done") << s.Error;
  EXPECT_EQ(portal->RestoreDownloads(), 1);
  EXPECT_EQ(disk.data.substr(0, iso.size()), iso);
  EXPECT_TRUE(logged("for the PC's user"));

  // A new image on the portal: the cache no longer matches and is replaced.
  iso = bytesOf(iso.size() - 100, 2);
  portal->SetRestoreSystem(iso);
  auto img = jobs->fetchRestoreISO(base::Background());
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(portal->RestoreDownloads(), 2);
  EXPECT_EQ(img->size, static_cast<int64_t>(iso.size()));
  EXPECT_EQ(win::ReadWholeFile(h.host().files(), isoPath()).value_or(""), iso);
}

TEST_F(fixture, DownloadFaultsLeaveNothingBehind) {
  struct {
    const char* name;
    std::function<void()> fault;
    std::string error;
  } cases[] = {
      {"damaged", [&] { portal->SetRestoreFault(fakeportal::Portal::RestoreFault::Damaged); },
       "downloading the restore system: the downloaded file is damaged (size or checksum mismatch)"},
      {"unlisted", [&] { portal->SetRestoreFault(fakeportal::Portal::RestoreFault::Unlisted); },
       "no checksum for ravurirod.iso"},
      {"dropped", [&] { portal->DropRestoreDownloads(1, 300000); }, "downloading the restore system: "},
      {"no list", [&] { portal->FailNext(1, 404, "not_found", "SHA256SUMS"); }, "the portal's checksums: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case set, so that each case fails for its own reason.
    portal->SetRestoreFault(fakeportal::Portal::RestoreFault::None);
    c.fault();
    auto img = jobs->fetchRestoreISO(base::Background());
    ASSERT_FALSE(img);
    // Compares only the beginning, because the dropped connection and the missing list end in a
    // text from the layer below.
    EXPECT_TRUE(img.error().Text().starts_with(c.error)) << img.error();
    EXPECT_FALSE(h.host().files().GetFileInfo(isoPath()));
    EXPECT_FALSE(h.host().files().GetFileInfo(isoPath() + ".part"));
  }
  // As a job: failed before anything touched the stick.
  portal->SetRestoreFault(fakeportal::Portal::RestoreFault::Damaged);
  ASSERT_TRUE(jobs->startUSBWrite(disks[0].ID, "", logf()));
  auto s = waitEnd();
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Error, "downloading the restore system: the downloaded file is damaged (size or checksum mismatch)");
  EXPECT_EQ(diskpartRuns, 0);
  // The fill is intact over the whole disk, so not even the probe's write-back took place.
  EXPECT_EQ(disk.data, std::string(disk.data.size(), '\xEE'));
  EXPECT_TRUE(logged("restore USB: downloading the restore system"));
}

TEST_F(fixture, DownloadProgressAndCancelDuringIt) {
  // Slows the download enough for the test to see it in progress, try a second start and cancel
  // before it ends.
  portal->SlowRestoreDownloads(50ms);
  ASSERT_TRUE(jobs->startUSBWrite(disks[0].ID, "", logf()));
  ASSERT_TRUE(testwait::Until(
      [&] {
        auto s = jobs->usbState();
        return s && s->State == "downloading" && s->Done > 0;
      },
      20s, "download progress"));
  EXPECT_EQ(jobs->startUSBWrite(disks[0].ID, "", logf()).error().Text(), kBusy);
  jobs->cancelUSBWrite();
  auto s = waitEnd();
  EXPECT_EQ(s.State, "cancelled");
  EXPECT_EQ(s.Error, kCancelled);
  EXPECT_FALSE(h.host().files().GetFileInfo(isoPath() + ".part"));
  EXPECT_EQ(diskpartRuns, 0);
}

TEST_F(fixture, CancelDuringTheWrite) {
  hold = 1 << 20;  // the first block is written, then the engine waits
  ASSERT_TRUE(jobs->startUSBWrite(disks[0].ID, "", logf()));
  ASSERT_TRUE(testwait::Until(
      [&] {
        auto s = jobs->usbState();
        // Waiting for a count above zero makes sure that the first block has been reported, so the
        // cancellation arrives with the stick half written.
        return s && s->State == "writing" && s->Done > 0;
      },
      20s, "writing"));
  jobs->cancelUSBWrite();
  auto s = waitEnd();
  EXPECT_EQ(s.State, "cancelled");
  EXPECT_EQ(s.Error, "Stopped. The stick is not usable until it is written again.");
  EXPECT_EQ(disk.ioctls.back(), IOCTL_DISK_UPDATE_PROPERTIES);  // sent whatever the engine returned
  // A new job replaces the state.
  hold = -1;
  ASSERT_TRUE(jobs->startUSBWrite(disks[0].ID, "", logf()));
  EXPECT_EQ(waitEnd().State, "done");
}

TEST_F(fixture, DiskRefusals) {
  // 1 MB is less than the 2,109,497 bytes of the image, which the refusal shows as 2 MB; the 300
  // GB disk below is over the upper limit of 256 GB.
  usbstick::Disk small = stick(4, "S2", 1 << 20);
  usbstick::Disk big = stick(5, "S3", int64_t{300} << 30);
  usbstick::Disk sys = stick(6, "S4", 8 << 20);
  sys.System = true;
  sys.ID = usbstick::Fingerprint(sys);
  disks = {disks[0], small, big, sys};
  struct {
    std::string id;
    std::string error;
  } cases[] = {
      {"0123456789abcdef", kGone},
      {small.ID, "this disk cannot be used: too small: 2 MB is needed"},
      {big.ID, "this disk cannot be used: larger than 256 GB: probably not a USB stick"},
      {sys.ID, "this disk cannot be used: Windows runs from this disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_TRUE(jobs->startUSBWrite(c.id, "", logf()));
    auto s = waitEnd();
    EXPECT_EQ(s.State, "failed");
    EXPECT_EQ(s.Error, c.error);
  }
  EXPECT_EQ(diskpartRuns, 0);
  // No open and no diskpart run over all four cases: a refusal comes before anything that could
  // change a disk.
  EXPECT_EQ(opens, 0);
}

TEST_F(fixture, DiskpartFailures) {
  // The script is written to this folder, and no download has run in this test that could have
  // created it.
  ASSERT_TRUE(win::CreateDirectories(h.host().files(), app::restoreUSBDir(h.host())));
  // A stick swapped for another one at the same number: refused before diskpart runs.
  usbstick::Disk other = stick(3, "OTHER", 8 << 20);
  auto probeBefore = disks;
  disks = {other};
  // Passes the ID of the first stick while number 3 now belongs to another, so a match on the
  // number alone would have cleared the wrong disk.
  EXPECT_EQ(jobs->diskpartClean(base::Background(), 3, probeBefore[0].ID, logf()).error().Text(), kGone);
  EXPECT_EQ(diskpartRuns, 0);
  disks = probeBefore;

  diskpartExit = 5;
  diskpartOutput = "Microsoft DiskPart\r\n\r\nDiskPart has encountered an error:   Access is denied.\r\n";
  // The exit code is 5 here and in the next case too; the tool's output alone makes the difference
  // between the worn-out message and the general one. Both come only after all six attempts.
  EXPECT_EQ(jobs->diskpartClean(base::Background(), 3, disks[0].ID, logf()).error().Text(), kWornOut);
  EXPECT_EQ(diskpartRuns, 6);
  // The log line has runs of spaces and line breaks folded into single spaces, so the tool's
  // output fits on one line.
  EXPECT_TRUE(logged("restore USB: diskpart: exit status 5: Microsoft DiskPart DiskPart has encountered an error: Access is denied."));

  diskpartRuns = 0;
  diskpartOutput = "Virtual Disk Service error: The device is not ready.";
  EXPECT_EQ(jobs->diskpartClean(base::Background(), 3, disks[0].ID, logf()).error().Text(),
            "the stick could not be cleared (diskpart: exit status 5)");
  EXPECT_EQ(diskpartRuns, 6);

  // A cancellation ends the attempts.
  diskpartRuns = 0;
  base::Context ctx = base::WithCancel(base::Background());
  ctx.Cancel();
  EXPECT_FALSE(jobs->diskpartClean(ctx, 3, disks[0].ID, logf()));
  // One run is allowed, since the cancellation may be noticed either before the first attempt or
  // in the wait after it.
  EXPECT_LE(diskpartRuns, 1);
}

TEST_F(fixture, OpenExclusiveRetries) {
  // Nine failures leave the tenth and last attempt to succeed; ten use up all attempts, and the
  // error of the open itself must then reach the caller.
  openFailures = 9;
  EXPECT_TRUE(jobs->openExclusive(3));
  EXPECT_EQ(opens, 10);
  opens = 0;
  openFailures = 10;
  auto r = jobs->openExclusive(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(opens, 10);
  EXPECT_NE(r.error().Text().find("being used by another process"), std::string::npos);
}

TEST(HandleDisk, ZeroByteWritesAndErrors) {
  memDisk d(4 << 20);
  std::vector<std::string> logs;
  handleDisk dev(d, 0ms, [&](const std::string& m) { logs.push_back(m); });
  std::string block = bytesOf(4096, 3);
  auto b = std::as_bytes(std::span(block));

  ASSERT_TRUE(dev.WriteAt(b, 1 << 20));
  EXPECT_FALSE(dev.seek());
  EXPECT_EQ(d.offsetWrites, 1);

  // A write that takes 0 bytes switches to the file pointer for good, and is tried again there.
  d.zeroWrites = 1;
  ASSERT_TRUE(dev.WriteAt(b, 2 << 20));
  EXPECT_TRUE(dev.seek());
  EXPECT_EQ(d.data.substr(2 << 20, 4096), block);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "restore USB: a write at 2 MB took 0 bytes; positioning by file pointer from now on");
  ASSERT_TRUE(dev.WriteAt(b, 0));
  // Two by offset: the first write and the one that took nothing. Two by file pointer: the repeat
  // of that one and this write, which no longer tries the offset first.
  EXPECT_EQ(d.offsetWrites, 2);
  EXPECT_EQ(d.seekWrites, 2);

  // Five zero writes in one call are retried; the sixth gives up.
  d.zeroWrites = 5;
  EXPECT_TRUE(dev.WriteAt(b, 0));
  d.zeroWrites = 6;
  auto st = dev.WriteAt(b, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the stick stopped taking writes (0 bytes written, 5 times)");
  // 14 in all: 2 from before, then 5 empty writes and the one that succeeded, then 6 empty ones
  // until the call gave up.
  EXPECT_EQ(d.seekWrites, 2 + 5 + 1 + 6);
  // Still one line, since the switch is logged when it happens and not for each later empty write.
  EXPECT_EQ(logs.size(), 1u);

  d.zeroWrites = 0;
  d.writeError = base::Error::Windows(31, "A device attached to the system is not functioning.");
  st = dev.WriteAt(b, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "A device attached to the system is not functioning. (Windows error 31)");
  // The Windows code must survive the wrapper, not just the text, so that callers can tell errors
  // apart by number.
  EXPECT_EQ(base::WindowsCode(st.error()), 31u);

  // Code 1 is ERROR_INVALID_FUNCTION, from a driver that has no flush, and passes as success; any
  // other code, such as 21 below, is a failure.
  d.flushError = base::Error::Windows(1, "Incorrect function.");
  EXPECT_TRUE(dev.Sync());
  d.flushError = base::Error::Windows(21, "The device is not ready.");
  EXPECT_FALSE(dev.Sync());

  std::vector<std::byte> back(4096);
  ASSERT_TRUE(dev.ReadAt(back, 2 << 20));
  EXPECT_EQ(std::memcmp(back.data(), block.data(), 4096), 0);
  // The disk gives the last 100 bytes, then 0 for the remaining 3,996, and the wrapper reports
  // that as an error instead of a short count.
  EXPECT_FALSE(dev.ReadAt(back, (4 << 20) - 100));  // past the end: an unexpected end
}

TEST_F(fixture, CachedListAndAgentReport) {
  // The first report has no sticks and starts the refresh the next one shows.
  auto [sticks, w] = jobs->agentUSB();
  EXPECT_TRUE(sticks.empty());
  EXPECT_FALSE(w);
  // Polls through the same call the agent makes, because that call is what starts a refresh when
  // the list is stale.
  ASSERT_TRUE(testwait::Until([&] { return !jobs->agentUSB().first.empty(); }, 10s, "the refreshed list"));
  auto [sticks2, w2] = jobs->agentUSB();
  ASSERT_EQ(sticks2.size(), 1u);
  EXPECT_EQ(sticks2[0].ID, disks[0].ID);
  EXPECT_EQ(sticks2[0].Name, "Test Stick, 8 MB");
  // The size is left at zero in the report; the name already carries it as text.
  EXPECT_EQ(sticks2[0].Size, 0);

  ASSERT_TRUE(jobs->startUSBWrite(disks[0].ID, "", logf()));
  auto s = waitEnd();
  auto [sticks3, w3] = jobs->agentUSB();
  ASSERT_TRUE(w3);
  EXPECT_EQ(w3->State, "done");
  EXPECT_EQ(w3->Disk, s.Disk);
  EXPECT_EQ(w3->Total, s.Total);
  EXPECT_EQ(w3->Done, s.Done);
  EXPECT_EQ(w3->At, s.At);
  EXPECT_TRUE(w3->Step.empty());
}

}  // namespace
}  // namespace usbjob

namespace usbjob {
namespace {

TEST_F(fixture, WithTheWriteEngine) {
  env e = makeEnv();
  std::vector<std::string> states;
  // Wraps the engine to record the job's state after each progress report. The report goes first,
  // so the recorded state is the one it has just caused.
  e.write = [&](const base::Context& ctx, usbstick::Device& dev, int sector, base::ReaderAt& img, int64_t size,
                const usbstick::Progress& progress, std::span<const std::byte> want) {
    return usbstick::Write(
        ctx, dev, sector, img, size,
        [&](std::string_view step, int64_t done, int64_t total) {
          progress(step, done, total);
          states.push_back(jobs->usbState()->State);
        },
        want);
  };
  // Replaces the idle Jobs from the setup before anything is started; the callback above looks the
  // pointer up when it runs, so it reads the state of the new one.
  jobs = std::make_unique<Jobs>(std::move(e));
  ASSERT_TRUE(jobs->ready());
  ASSERT_TRUE(jobs->startUSBWrite(disks[0].ID, "", logf()));
  auto s = waitEnd();
  EXPECT_EQ(s.State, "done") << s.Error;
  EXPECT_EQ(disk.data.substr(0, iso.size()), iso);
  // The last block is padded with zeros to a whole sector.
  size_t padded = (iso.size() + 511) / 512 * 512;
  // 455 bytes, from 2,109,497 up to 2,109,952. The disk held 0xEE there before, so zeros show that
  // the padding was really written.
  EXPECT_EQ(disk.data.substr(iso.size(), padded - iso.size()), std::string(padded - iso.size(), '\0'));
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "writing");
  EXPECT_EQ(states.back(), "verifying");
}

}  // namespace
}  // namespace usbjob
