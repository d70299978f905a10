// plyx mount: an image or a chain of three served as files that read back exactly what restore
// writes, at any offset and length; partitions at their offsets; a damaged record failing only
// the reads that touch it; an unmount while a read waits; missing and foreign files refused; and
// the file-level restore the README shows, with ntfs-3g on a fixture disk. Without FUSE (no
// /dev/fuse or no fusermount3) the tests say so and skip.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

#include "base/scope.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/plyx/format.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"
#include "tools/plyx/commands.h"
#include "tools/plyx/diskread.h"
#include "tools/plyx/image.h"
#include "tools/plyx/layout.h"
#include "tools/plyx/mount.h"

namespace plyxtool {
namespace {

using namespace std::chrono_literals;
constexpr int64_t MiB = 1048576;

// Why FUSE cannot be used here, or "".
std::string fuseMissing() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return std::string("/dev/fuse: ") + std::strerror(errno);
  if (std::system("command -v fusermount3 >/dev/null 2>&1") != 0) return "fusermount3 is not installed";
  return "";
}

#define SKIP_WITHOUT_FUSE()                                                  \
  do {                                                                       \
    if (std::string why = fuseMissing(); !why.empty()) {                     \
      GTEST_SKIP() << "FUSE is not available here (" << why << "); skipped"; \
    }                                                                        \
  } while (0)

bool isMount(const std::string& dir) {
  struct stat a, b;
  return ::stat(dir.c_str(), &a) == 0 && ::stat((dir + "/..").c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

// A disk of 12 MiB and 777 bytes with an MBR: partition 1 from sector 2049 (inside the second
// piece) for 3 MiB, partition 2 from 6 MiB to 1536 bytes before 10 MiB; random, text and zero
// pieces.
std::string mbrDisk() {
  std::mt19937_64 r(21);
  std::string d(size_t(12 * MiB + 777), '\0');
  for (int64_t i = 0; i < 12; i++) {
    char* p = d.data() + i * MiB;
    switch (i % 4) {
      case 1:
        for (int64_t k = 0; k < MiB; k++) p[k] = char(r());
        break;
      case 2:
        for (int64_t k = 0; k < MiB; k++) p[k] = "plyx mount\n"[(k + i) % 11];
        break;
      case 3:
        for (int64_t k = 0; k < MiB / 3; k++) p[k] = char(r());
        break;
    }
  }
  std::fill(d.begin() + 12 * MiB, d.end(), 'x');
  std::fill(d.begin(), d.begin() + 512, '\0');
  auto entry = [&](int i, uint32_t lba, uint32_t count) {
    char* e = d.data() + 446 + 16 * i;
    e[4] = 0x07;
    plyx::PutU32(reinterpret_cast<std::byte*>(e + 8), lba);
    plyx::PutU32(reinterpret_cast<std::byte*>(e + 12), count);
  };
  entry(0, 2049, uint32_t(3 * MiB / 512));
  entry(1, uint32_t(6 * MiB / 512), uint32_t((4 * MiB - 1536) / 512));
  d[510] = '\x55';
  d[511] = '\xAA';
  return d;
}

std::string readAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<cannot open " + path + ">";
  std::string out, buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    out.append(buf.data(), size_t(n));
  }
  ::close(fd);
  return out;
}

// pread of exactly `len` bytes (fewer at the end of the file), or the errno of the failure.
std::variant<std::string, int> readAt(int fd, int64_t off, size_t len) {
  std::string buf(len, '\0');
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf.data() + done, len - done, off + int64_t(done));
    if (n < 0) return errno;
    if (n == 0) break;
    done += size_t(n);
  }
  buf.resize(done);
  return buf;
}

// A chain mounted in this process on a thread of its own.
class served {
 public:
  served(win::Files& files, const std::vector<std::string>& chain, std::string dir) : dir_(std::move(dir)) {
    ::mkdir(dir_.c_str(), 0755);
    auto r = DiskReader::Open(files, chain);
    if (!r) {
      err_ = r.error().Text();
      return;
    }
    reader_ = std::move(*r);
    task_ = base::Task([this] {
      ServeOptions o;
      o.Signals = false;
      o.Ready = [this] { ready_ = true; };
      o.Log = [this](const std::string& m) {
        std::lock_guard l(mu_);
        log_ += m + "\n";
      };
      auto st = ServeMount(*reader_, dir_, o);
      if (!st) err_ = st.error().Text();
    });
  }
  ~served() {
    if (!task_.Done()) unmount(true);
    task_.Join();
  }
  // The mount answers.
  ::testing::AssertionResult up() {
    if (!err_.empty()) return ::testing::AssertionFailure() << err_;
    return testwait::Until([&] { return ready_ && isMount(dir_); }, 20s, "the mount at " + dir_);
  }
  bool unmount(bool lazy = false) {
    return std::system(("fusermount3 -u " + std::string(lazy ? "-z " : "") + "'" + dir_ + "'").c_str()) == 0;
  }
  bool ended(std::chrono::seconds bound) { return task_.JoinFor(bound); }
  std::string log() {
    std::lock_guard l(mu_);
    return log_;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  DiskReader& reader() { return *reader_; }

 private:
  std::string dir_;
  std::unique_ptr<DiskReader> reader_;
  std::atomic<bool> ready_{false};
  std::string err_;
  std::mutex mu_;
  std::string log_;
  base::Task task_;
};

class MountTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) { return h.Path(name); }
  int run(int (*cmd)(win::Files&, const std::vector<std::string>&), std::vector<std::string> args) {
    return cmd(h.host().files(), args);
  }
  int runOut(int (*cmd)(win::Files&, const std::vector<std::string>&), std::vector<std::string> args,
             std::string* printed) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int rc = cmd(h.host().files(), args);
    *printed = ::testing::internal::GetCapturedStdout();
    *printed += ::testing::internal::GetCapturedStderr();
    return rc;
  }
  testhost::TempHost h;
};

TEST_F(MountTest, ChainOfThreeReadsAsRestoreWrites) {
  SKIP_WITHOUT_FUSE();
  const std::string disk0 = mbrDisk();
  std::string disk1 = disk0, disk2;
  disk1[5 * MiB + 3] ^= 1;
  std::fill(disk1.begin() + 2 * MiB, disk1.begin() + 3 * MiB, '\0');
  disk2 = disk1;
  disk2[9 * MiB + 100] = 'Z';                                          // inside partition 2
  std::fill(disk2.begin() + 4 * MiB, disk2.begin() + 4 * MiB + 9, 'q');  // inside partition 1
  h.Write("raw.img", disk0);
  ASSERT_EQ(run(CaptureRaw, {"--quiet", "--from", path("raw.img"), path("full.plyx")}), 0);
  h.Write("raw.img", disk1);
  ASSERT_EQ(run(CaptureRaw, {path("inc1.plyx"), "--from", path("raw.img"), "--prev", path("full.plyx"), "--quiet"}), 0);
  h.Write("raw.img", disk2);
  ASSERT_EQ(run(CaptureRaw, {"--from", path("raw.img"), "--quiet", "--prev", path("inc1.plyx"), path("inc2.plyx")}), 0);
  ASSERT_EQ(run(Restore, {path("inc2.plyx"), path("full.plyx"), path("inc1.plyx"), "--to", path("out.img")}), 0);
  const std::string restored = h.Read("out.img");
  ASSERT_TRUE(restored == disk2);
  const std::vector<std::string> chain = {path("full.plyx"), path("inc1.plyx"), path("inc2.plyx")};

  {
    // Cold reads at piece boundaries and across them, through the kernel and straight from the
    // reader (where no page cache rounds them).
    served m(h.host().files(), chain, path("m"));
    ASSERT_TRUE(m.up());
    int fd = ::open(m.path("disk.img").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const int64_t size = int64_t(disk2.size());
    for (int64_t at : {int64_t(0), MiB - 1, MiB, 2 * MiB - 5, 4 * MiB, 9 * MiB + 99, 12 * MiB - 1, 12 * MiB, size - 3}) {
      for (size_t len : {size_t(1), size_t(2), size_t(4096), size_t(MiB + 3), size_t(3 * MiB)}) {
        SCOPED_TRACE(fmt::format("{} bytes at {}", len, at));
        std::string want = disk2.substr(size_t(at), len);
        auto got = readAt(fd, at, len);
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::strerror(std::get<int>(got));
        EXPECT_TRUE(std::get<std::string>(got) == want);
        std::string direct(len, '\0');
        auto n = m.reader().Read(std::as_writable_bytes(std::span(direct)), at);
        ASSERT_TRUE(n) << n.error();
        direct.resize(*n);
        EXPECT_TRUE(direct == want);
      }
    }
    auto past = readAt(fd, size + 10, 10);
    ASSERT_TRUE(std::holds_alternative<std::string>(past));
    EXPECT_EQ(std::get<std::string>(past), "");
    ::close(fd);
    EXPECT_EQ(m.log(), "");
  }

  served m(h.host().files(), chain, path("m"));
  ASSERT_TRUE(m.up());
  EXPECT_TRUE(readAll(m.path("disk.img")) == restored);
  // The partitions of the MBR, at their offsets.
  EXPECT_TRUE(readAll(m.path("p1")) == disk2.substr(2049 * 512, 3 * MiB));
  EXPECT_TRUE(readAll(m.path("p2")) == disk2.substr(6 * MiB, 4 * MiB - 1536));
  EXPECT_FALSE(fixtures::Exists(m.path("p3")));
  auto top = ScanHeaders(h.host().files(), path("inc2.plyx"));
  ASSERT_TRUE(top);
  EXPECT_EQ(readAll(m.path("info.json")), top->metadata);
  // Read-only.
  EXPECT_LT(::open(m.path("disk.img").c_str(), O_RDWR), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_GT(m.reader().Stats().Decoded, 0);
  EXPECT_TRUE(m.unmount());
  EXPECT_TRUE(m.ended(10s));
  EXPECT_FALSE(isMount(path("m")));

  // The full image alone is the first disk.
  served f(h.host().files(), {path("full.plyx")}, path("m"));
  ASSERT_TRUE(f.up());
  EXPECT_TRUE(readAll(f.path("disk.img")) == disk0);
}

// The reader itself: sequential reads are served ahead by the workers, a piece read again comes
// from the cache, and the cache never holds more than its size (plus the piece a read waits for).
TEST_F(MountTest, ReaderCacheIsBoundedAndReadsAhead) {
  const std::string disk = mbrDisk();
  h.Write("raw.img", disk);
  ASSERT_EQ(run(CaptureRaw, {"--quiet", "--from", path("raw.img"), path("full.plyx")}), 0);
  DiskReaderOptions o;
  o.Threads = 2;
  o.ReadAhead = 3;
  o.CacheBytes = 1;  // raised to its least: 7 pieces
  auto r = DiskReader::Open(h.host().files(), {path("full.plyx")}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)->CacheBytes(), 7 * MiB);
  std::string got;
  std::string buf(128 << 10, '\0');
  for (int64_t at = 0; at < (*r)->Size(); at += int64_t(buf.size())) {
    auto n = (*r)->Read(std::as_writable_bytes(std::span(buf)), at);
    ASSERT_TRUE(n) << n.error();
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(got == disk);
  DiskReaderStats st = (*r)->Stats();
  EXPECT_LE(st.PeakCacheBytes, (*r)->CacheBytes() + MiB);
  EXPECT_GE(st.PeakCacheBytes, 4 * MiB);  // read-ahead held pieces before they were read
  const int64_t decoded = st.Decoded;
  std::string again(4096, '\0');
  auto n = (*r)->Read(std::as_writable_bytes(std::span(again)), (*r)->Size() - 5000);
  ASSERT_TRUE(n);
  EXPECT_TRUE(again.substr(0, *n) == disk.substr(disk.size() - 5000, 4096));
  EXPECT_EQ((*r)->Stats().Decoded, decoded);  // the last piece was still cached
  EXPECT_GT((*r)->Stats().Hits, st.Hits);
  // Far away and back: the first pieces were evicted and are decoded again.
  n = (*r)->Read(std::as_writable_bytes(std::span(again)), 1);
  ASSERT_TRUE(n);
  EXPECT_TRUE(again == disk.substr(1, 4096));
  EXPECT_EQ((*r)->Stats().Decoded, decoded + 1);
}

// The partitions come from the metadata's "partitions" when it has them, whatever the table says;
// entries that do not fit the disk are left out.
TEST(MountLayoutTest, MetadataOverTable) {
  auto meta = base::ParseJSON(R"({"partitions": [
      {"number": 1, "offset": 1048576, "length": 4096},
      {"number": 3, "offset": 2097152, "length": 1048576},
      {"number": 4, "offset": 2097152, "length": 99999999},
      {"number": -1, "offset": 0, "length": 512},
      {"number": 3, "offset": 0, "length": 512},
      {"number": 5, "offset": "0", "length": 512}]})");
  ASSERT_TRUE(meta);
  auto p = PartitionsFromMeta(*meta, 4 * MiB);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<PartitionSpan>{{1, MiB, 4096}, {3, 2 * MiB, MiB}}));
  EXPECT_FALSE(PartitionsFromMeta(*base::ParseJSON(R"({"disk": {"size": 5}})"), 4 * MiB));
  std::string d = mbrDisk();
  auto t = PartitionsFromTable(std::as_bytes(std::span(d).first(size_t(MiB))), int64_t(d.size()));
  EXPECT_EQ(t, (std::vector<PartitionSpan>{{1, 2049 * 512, 3 * MiB}, {2, 6 * MiB, 4 * MiB - 1536}}));
  // A disk too small for its table keeps only what fits.
  t = PartitionsFromTable(std::as_bytes(std::span(d).first(size_t(MiB))), 5 * MiB);
  EXPECT_EQ(t, (std::vector<PartitionSpan>{{1, 2049 * 512, 3 * MiB}}));
  // A GPT behind its protective MBR (512-byte sectors): entries 1 and 3 used, 2 empty, and 4
  // past the end of the disk.
  std::string g(34 * 512, '\0');
  auto put64 = [&](size_t at, uint64_t v) { plyx::PutU64(reinterpret_cast<std::byte*>(g.data() + at), v); };
  auto put32 = [&](size_t at, uint32_t v) { plyx::PutU32(reinterpret_cast<std::byte*>(g.data() + at), v); };
  g[446 + 4] = char(0xEE);
  g[510] = '\x55';
  g[511] = '\xAA';
  std::memcpy(g.data() + 512, "EFI PART", 8);
  put64(512 + 72, 2);
  put32(512 + 80, 128);
  put32(512 + 84, 128);
  for (auto [i, first, last] : {std::tuple{0, 2048, 4095}, {2, 8192, 10239}, {3, 16384, 99999999}}) {
    size_t e = 1024 + 128 * size_t(i);
    g[e] = 1;
    put64(e + 32, uint64_t(first));
    put64(e + 40, uint64_t(last));
  }
  EXPECT_EQ(PartitionsFromTable(std::as_bytes(std::span(g)), 8 * MiB),
            (std::vector<PartitionSpan>{{1, MiB, MiB}, {3, 4 * MiB, MiB}}));
  d[511] = 0;
  EXPECT_TRUE(PartitionsFromTable(std::as_bytes(std::span(d).first(size_t(MiB))), int64_t(d.size())).empty());
}

TEST_F(MountTest, DamagedRecordFailsOnlyItsRange) {
  SKIP_WITHOUT_FUSE();
  const std::string disk = mbrDisk();
  h.Write("raw.img", disk);
  ASSERT_EQ(run(CaptureRaw, {"--quiet", "--from", path("raw.img"), path("full.plyx")}), 0);
  std::string img = h.Read("full.plyx");
  auto scanned = ScanHeaders(h.host().files(), path("full.plyx"));
  ASSERT_TRUE(scanned);
  const DataRecord* rec = scanned->RecordAt(5 * MiB);  // random bytes: stored raw
  ASSERT_NE(rec, nullptr);
  ASSERT_GT(rec->payloadLen, 1000u);
  img[size_t(rec->fileOff) + plyx::kRecordHeaderSize + 700] ^= 0x10;
  h.Write("bad.plyx", img);  // the file digest is stale too; the mount reads no further than it must

  served m(h.host().files(), {path("bad.plyx")}, path("m"));
  ASSERT_TRUE(m.up());
  int fd = ::open(m.path("disk.img").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Case {
    int64_t off;
    size_t len;
    bool fails;
  } cases[] = {
      {4 * MiB, size_t(MiB), false},
      {6 * MiB, size_t(MiB), false},
      {5 * MiB, 4096, true},
      {5 * MiB + 700, 1, true},
      {6 * MiB - 4096, 4096, true},
      {5 * MiB - 4096, 8192, true},  // across into it
      {0, size_t(12 * MiB), true},
      {6 * MiB, 4096, false},
      {5 * MiB - 4096, 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes at {}", c.len, c.off));
    auto got = readAt(fd, c.off, c.len);
    if (c.fails) {
      ASSERT_TRUE(std::holds_alternative<int>(got));
      EXPECT_EQ(std::get<int>(got), EIO);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::strerror(std::get<int>(got));
      EXPECT_TRUE(std::get<std::string>(got) == disk.substr(size_t(c.off), c.len));
    }
  }
  ::close(fd);
  EXPECT_NE(m.log().find("(disk offset 5242880): checksum mismatch"), std::string::npos) << m.log();
  // The partition that holds it fails there too; the one that does not reads whole.
  EXPECT_TRUE(readAll(m.path("p1")) == disk.substr(2049 * 512, 3 * MiB));
  std::string dummy(4096, '\0');
  auto n = m.reader().Read(std::as_writable_bytes(std::span(dummy)), 5 * MiB + 10);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().Text().find(fmt::format("{}: record at file offset {} (disk offset 5242880)", path("bad.plyx"),
                                              rec->fileOff)),
            std::string::npos)
      << n.error();
}

// A Files whose reads of the images wait at a gate while it is closed.
class gatedReads : public win::ForwardingFiles {
 public:
  using win::ForwardingFiles::ForwardingFiles;
  base::Result<size_t> ReadAt(win::Handle h, std::span<std::byte> b, uint64_t o) override {
    std::unique_lock l(mu_);
    if (closed_) {
      waiting_++;
      cv_.wait(l, [&] { return !closed_; });
    }
    l.unlock();
    return win::ForwardingFiles::ReadAt(h, b, o);
  }
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  void open() {
    std::lock_guard l(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard l(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int waiting_ = 0;
};

TEST_F(MountTest, UnmountWhileAReadIsInFlight) {
  SKIP_WITHOUT_FUSE();
  const std::string disk = mbrDisk();
  h.Write("raw.img", disk);
  ASSERT_EQ(run(CaptureRaw, {"--quiet", "--from", path("raw.img"), path("full.plyx")}), 0);
  gatedReads files(h.host().files());
  auto m = std::make_unique<served>(files, std::vector<std::string>{path("full.plyx")}, path("m"));
  ASSERT_TRUE(m->up());
  int fd = ::open(m->path("disk.img").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  files.close();
  std::variant<std::string, int> got;
  base::Task reading([&] { got = readAt(fd, 3 * MiB, size_t(MiB)); });
  ASSERT_TRUE(testwait::Until([&] { return files.waiting() > 0; }, 10s, "the read to reach the image"));
  // The mount leaves the namespace at once, while the read still waits.
  ASSERT_TRUE(m->unmount(true));
  EXPECT_FALSE(isMount(path("m")));
  files.open();
  reading.Join();
  // The read finished with the disk's bytes or failed; it never gives other bytes.
  if (std::holds_alternative<std::string>(got)) {
    EXPECT_TRUE(std::get<std::string>(got) == disk.substr(3 * MiB, size_t(MiB)));
  } else {
    EXPECT_NE(std::get<int>(got), 0);
  }
  ::close(fd);
  EXPECT_TRUE(m->ended(20s));
  m.reset();
  // The folder can be mounted again.
  served again(h.host().files(), {path("full.plyx")}, path("m"));
  ASSERT_TRUE(again.up());
  EXPECT_TRUE(readAll(again.path("disk.img")) == disk);
}

TEST_F(MountTest, MissingForeignAndBrokenChainsAreRefused) {
  SKIP_WITHOUT_FUSE();
  h.Write("raw.img", mbrDisk());
  ASSERT_EQ(run(CaptureRaw, {"--quiet", "--from", path("raw.img"), path("full.plyx")}), 0);
  ASSERT_EQ(run(CaptureRaw, {"--quiet", "--from", path("raw.img"), path("other.plyx")}), 0);
  ASSERT_EQ(run(CaptureRaw, {"--quiet", "--from", path("raw.img"), "--prev", path("full.plyx"), path("inc.plyx")}), 0);
  h.Write("foreign.bin", std::string(100000, 'A'));
  h.Write("empty.bin", "");
  h.Write("m/keep", "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int rc;
    std::string want;
  } cases[] = {
      {"missing", {path("missing.plyx"), path("m")}, 1, "opening " + path("missing.plyx")},
      {"foreign", {path("foreign.bin"), path("m")}, 1, path("foreign.bin") + ": file offset 0: not a plyx image"},
      {"empty", {path("empty.bin"), path("m")}, 1, path("empty.bin") + ": file is too short to be an image"},
      {"incremental alone", {path("inc.plyx"), path("m")}, 1, "is incremental; give its parents too"},
      {"wrong parent", {path("inc.plyx"), path("other.plyx"), path("m")}, 1, "names the parent digest"},
      {"no folder", {path("full.plyx"), path("nowhere")}, 1, "the mount point"},
      {"a file as folder", {path("full.plyx"), path("raw.img")}, 1, "is not a folder"},
      {"no folder given", {path("full.plyx")}, 2, "usage: plyx mount"},
      {"unknown option", {"--quiet", path("full.plyx"), path("m")}, 2, "unknown option --quiet"},
      {"bad threads", {"--threads", "0", path("full.plyx"), path("m")}, 2, "option --threads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string said;
    EXPECT_EQ(runOut(Mount, c.args, &said), c.rc);
    EXPECT_NE(said.find(c.want), std::string::npos) << said;
    EXPECT_FALSE(isMount(path("m")));
  }
}

// What the README shows for one file: the image mounted in the background, its C: partition
// mounted with ntfs-3g, and the files read as they were on the disk.
TEST(MountFileLevelTest, Ntfs3gReadsFilesOfAMountedImage) {
  SKIP_WITHOUT_FUSE();
  if (std::system("command -v ntfs-3g >/dev/null 2>&1") != 0) GTEST_SKIP() << "ntfs-3g is not installed; skipped";
  std::string gpt = fixtures::Disk("gpt");
  std::string plyx = fixtures::PlyxTool();
  ASSERT_FALSE(gpt.empty());
  ASSERT_FALSE(plyx.empty()) << "build the plyx tool first";
  std::string dir = testhost::MakeTempDir();
  auto sh = [&](const std::string& cmd) { return std::system(("cd '" + dir + "' && " + cmd).c_str()); };
  // Whichever way the test ends, nothing stays mounted and the folder goes.
  base::ScopeExit cleanUp([&] {
    sh("for d in c orig-c m; do mountpoint -q $d && fusermount3 -u -z $d; done; true");
    testhost::RemoveAll(dir);
  });
  ASSERT_EQ(sh("'" + plyx + "' capture --quiet --from '" + gpt + "' img.plyx"), 0);
  // The originals: C: (partition 3) copied out of the fixture disk and mounted on its own.
  ASSERT_EQ(sh("mkdir m c orig-c && start=$(sgdisk -i 3 '" + gpt +
               "' 2>/dev/null | sed -n 's/^First sector: \\([0-9]*\\).*/\\1/p') && "
               "end=$(sgdisk -i 3 '" + gpt + "' 2>/dev/null | sed -n 's/^Last sector: \\([0-9]*\\).*/\\1/p') && "
               "dd if='" + gpt + "' of=c.part bs=512 skip=$start count=$((end - start + 1)) status=none && "
               "ntfs-3g -o ro c.part orig-c"),
            0);
  ASSERT_EQ(sh("'" + plyx + "' mount --daemon img.plyx m/ && ntfs-3g -o ro m/p3 c/"), 0);
  EXPECT_EQ(sh("test -f c/Users/User/Documents/report.txt && diff -r orig-c c"), 0);
  EXPECT_EQ(sh("cmp m/p3 c.part"), 0);
  EXPECT_EQ(sh("fusermount3 -u c && fusermount3 -u orig-c && fusermount3 -u m"), 0);
  // The background mount (the one whose folder this is) ends with its unmount.
  const std::string alive = "for p in $(pgrep -f '[p]lyx mount --daemon img.plyx'); do [ \"$(readlink /proc/$p/cwd)\" = '" +
                            dir + "' ] && exit 0; done; exit 1";
  EXPECT_TRUE(testwait::Until([&] { return sh(alive) != 0; }, 20s, "the background mount to end"));
  EXPECT_FALSE(isMount(dir + "/m"));

  // In the foreground it ends on SIGTERM, with a read in flight, and takes its mount with it.
  ASSERT_EQ(sh("('" + plyx + "' mount img.plyx m/ > fg.out 2>&1 & echo $! > fg.pid)"), 0);
  ASSERT_TRUE(testwait::Until([&] { return isMount(dir + "/m"); }, 20s, "the foreground mount"));
  ASSERT_EQ(sh("(dd if=m/disk.img of=/dev/null bs=1M 2>/dev/null &); kill -TERM $(cat fg.pid)"), 0);
  EXPECT_TRUE(testwait::Until([&] { return sh("kill -0 $(cat fg.pid) 2>/dev/null") != 0; }, 20s,
                              "the foreground mount to end"));
  EXPECT_FALSE(isMount(dir + "/m"));
}

}  // namespace
}  // namespace plyxtool
