// The round trips the tool promises: capture a raw disk image, verify it, restore it byte for
// byte; an incremental on top verifies with its parent and the chain restores to the changed
// disk; damaged, truncated and foreign files fail verification with a clear message.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <set>

#include "internal/plyx/format.h"
#include "base/json.h"
#include "platform/standin/disks.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"
#include "tools/plyx/commands.h"
#include "tools/plyx/image.h"
#include "tools/plyx/target.h"

namespace plyxtool {
namespace {

constexpr int64_t MiB = 1048576;

std::string diskBytes() {
  std::mt19937_64 r(9);
  std::string d;
  for (int i = 0; i < 12; i++) {
    std::string piece(MiB, '\0');
    switch (i % 4) {
      case 0:
        break;  // zeros
      case 1:
        for (auto& c : piece) c = char(r());
        break;
      case 2:
        for (size_t k = 0; k < MiB; k++) piece[k] = "abcdefgh\n"[(k + i) % 9];
        break;
      case 3:
        for (size_t k = 0; k < MiB / 3; k++) piece[k] = char(r());
        break;
    }
    d += piece;
  }
  d += std::string(777, 'x');  // a disk that does not end on a mebibyte
  return d;
}

class ToolTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) { return h.Path(name); }
  int run(int (*cmd)(win::Files&, const std::vector<std::string>&), std::vector<std::string> args) {
    return cmd(h.host().files(), args);
  }
  // Runs a command with another Files and returns its exit status and what it printed (standard
  // output and standard error).
  int runWith(win::Files& files, int (*cmd)(win::Files&, const std::vector<std::string>&),
              std::vector<std::string> args, std::string* printed) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int rc = cmd(files, args);
    *printed = ::testing::internal::GetCapturedStdout();
    *printed += ::testing::internal::GetCapturedStderr();
    return rc;
  }
  int runOut(int (*cmd)(win::Files&, const std::vector<std::string>&), std::vector<std::string> args,
             std::string* printed) {
    return runWith(h.host().files(), cmd, std::move(args), printed);
  }
  testhost::TempHost h;
};

// Where the parts of an image file lie.
struct layout {
  size_t metaEnd = 0;
  std::vector<size_t> data;  // data record headers, in file order
  size_t manifest = 0;       // the (only) manifest record header
  size_t trailer = 0;
};

layout layoutOf(const std::string& f) {
  layout l;
  auto u32 = [&](size_t at) { return plyx::GetU32(reinterpret_cast<const std::byte*>(f.data() + at)); };
  l.metaEnd = plyx::kHeaderSize + u32(12);
  for (size_t at = l.metaEnd; at + plyx::kDigestSize < f.size(); at += plyx::kRecordHeaderSize + u32(at + 16)) {
    uint8_t type = uint8_t(f[at]);
    if (type == plyx::recManifest) {
      l.manifest = at;
    } else if (type == plyx::recTrailer) {
      l.trailer = at;
    } else {
      l.data.push_back(at);
    }
  }
  return l;
}

// Puts the right file digest at the end after a test changed the bytes before it.
void redigest(std::string& f) {
  unsigned char md[32];
  EVP_Digest(f.data(), f.size() - plyx::kDigestSize, md, nullptr, EVP_sha256(), nullptr);
  std::memcpy(f.data() + f.size() - plyx::kDigestSize, md, plyx::kDigestSize);
}

// Puts the right checksum into the manifest record after a test changed its entries.
void rechecksumManifest(std::string& f, const layout& l) {
  uint32_t len = plyx::GetU32(reinterpret_cast<const std::byte*>(f.data() + l.manifest + 16));
  auto payload = std::as_bytes(std::span(f).subspan(l.manifest + plyx::kRecordHeaderSize, len));
  plyx::PutU32(reinterpret_cast<std::byte*>(f.data() + l.manifest + 20), plyx::Crc32c(payload));
}

// The manifest entry `i` of an image and the data record header of the same piece.
char* entry(std::string& f, const layout& l, size_t i) { return f.data() + l.manifest + plyx::kRecordHeaderSize + 32 * i; }

TEST_F(ToolTest, CaptureVerifyRestoreChain) {
  std::string disk = diskBytes();
  h.Write("raw.img", disk);
  ASSERT_EQ(run(CaptureRaw, {"--from", path("raw.img"), path("full.plyx")}), 0);
  EXPECT_FALSE(h.Exists("full.plyx.partial"));
  EXPECT_EQ(run(Verify, {path("full.plyx")}), 0);
  EXPECT_EQ(run(Inspect, {path("full.plyx")}), 0);
  ASSERT_EQ(run(Restore, {"--to", path("out.img"), path("full.plyx")}), 0);
  EXPECT_TRUE(h.Read("out.img") == disk);

  // Change a few bytes in two pieces and zero a third.
  std::string changed = disk;
  changed[5 * MiB + 3] ^= 1;
  changed[10 * MiB + 100] = 'Z';
  std::fill(changed.begin() + 2 * MiB, changed.begin() + 3 * MiB, '\0');
  h.Write("raw.img", changed);
  ASSERT_EQ(run(CaptureRaw, {"--from", path("raw.img"), path("inc.plyx"), "--prev", path("full.plyx")}), 0);
  std::string inc = h.Read("inc.plyx");
  EXPECT_NE(inc.find("\"kind\": \"incremental\""), std::string::npos);
  EXPECT_EQ(run(Verify, {path("inc.plyx"), path("full.plyx")}), 0);
  ASSERT_EQ(run(Restore, {"--to", path("out2.img"), path("inc.plyx"), path("full.plyx")}), 0);
  EXPECT_TRUE(h.Read("out2.img") == changed);
  // Data records only for the two changed pieces and the newly zero one.
  auto scanned = ScanHeaders(h.host().files(), path("inc.plyx"));
  ASSERT_TRUE(scanned);
  std::set<int64_t> offs;
  for (const DataRecord& d : scanned->records) offs.insert(d.diskOff);
  EXPECT_EQ(offs, (std::set<int64_t>{2 * MiB, 5 * MiB, 10 * MiB}));
  EXPECT_EQ(scanned->manifest.size(), 13u);

  // The wrong parent breaks the chain.
  h.Write("raw.img", disk);
  ASSERT_EQ(run(CaptureRaw, {"--from", path("raw.img"), path("other.plyx")}), 0);
  EXPECT_EQ(run(Verify, {path("inc.plyx"), path("other.plyx")}), 1);
  EXPECT_EQ(run(Restore, {"--to", path("out3.img"), path("inc.plyx"), path("other.plyx")}), 1);
}

TEST_F(ToolTest, DamagedTruncatedAndForeignFiles) {
  h.Write("raw.img", diskBytes());
  ASSERT_EQ(run(CaptureRaw, {"--from", path("raw.img"), path("full.plyx")}), 0);
  std::string img = h.Read("full.plyx");

  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"flipped", [&] {
         std::string d = img;
         d[d.size() / 2] ^= 0x40;  // inside some record
         return d;
       }()},
      {"digest", [&] {
         std::string d = img;
         d.back() ^= 1;
         return d;
       }()},
      {"truncated", img.substr(0, img.size() / 3)},
      {"short", img.substr(0, 40)},
      {"foreign", std::string(100000, 'A')},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    h.Write(c.name, c.content);
    EXPECT_EQ(run(Verify, {path(c.name)}), 1) << c.name;
  }
  EXPECT_EQ(run(Verify, {path("missing.plyx")}), 1);
  EXPECT_EQ(run(Inspect, {path("truncated")}), 1);
  EXPECT_EQ(run(Restore, {"--to", path("o.img"), path("foreign")}), 1);
  EXPECT_EQ(run(CaptureRaw, {"--from", path("missing.img"), path("x.plyx")}), 1);
  EXPECT_FALSE(h.Exists("x.plyx.partial"));
}

// Images that verify refuses are refused by restore as well, with the same words, and restore
// leaves nothing under the target's name (nor its temporary name).
TEST_F(ToolTest, DamagedManifestsAreRefusedByVerifyAndRestore) {
  h.Write("raw.img", diskBytes());
  ASSERT_EQ(run(CaptureRaw, {"--from", path("raw.img"), path("full.plyx")}), 0);
  const std::string img = h.Read("full.plyx");
  const layout l = layoutOf(img);
  ASSERT_EQ(l.data.size(), 13u);
  ASSERT_NE(l.manifest, 0u);
  // Piece 1 (disk offset 1 MiB) holds random bytes, piece 4 (4 MiB) is all zeros.
  auto offOf = [&](std::string& f, size_t i) { return int64_t(plyx::GetU64(reinterpret_cast<std::byte*>(entry(f, l, i)))); };
  auto recordAt = [&](std::string& f, int64_t off) -> char* {
    for (size_t at : l.data) {
      if (int64_t(plyx::GetU64(reinterpret_cast<std::byte*>(f.data() + at + 8))) == off) return f.data() + at;
    }
    return nullptr;
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* want;
  };
  const Case cases[] = {
      {"manifest record missing",
       [&](std::string& f) { f.erase(l.manifest, l.trailer - l.manifest); },
       "(disk offset 0) has no manifest entry"},
      {"manifest record retyped",
       [&](std::string& f) { f[l.manifest] = char(plyx::recRaw); },
       "(disk offset 1048576) has no manifest entry"},
      {"zero flag flipped",
       [&](std::string& f) {
         entry(f, l, 1)[12] = 1;
         rechecksumManifest(f, l);
       },
       "manifest entry at disk offset 1048576 (length 1048576, zero true) does not match its record"},
      {"zero value 2",
       [&](std::string& f) {
         entry(f, l, 1)[12] = 2;
         rechecksumManifest(f, l);
       },
       "manifest entry 1 (disk offset 1048576): zero flag 2 is not 0 or 1"},
      {"reserved byte set",
       [&](std::string& f) {
         entry(f, l, 1)[14] = 1;
         rechecksumManifest(f, l);
       },
       "manifest entry 1 (disk offset 1048576): reserved bytes are not zero"},
      {"offset near 2^63",
       [&](std::string& f) {
         // The entry and its record move to the end of the offsets; the entries after it are
         // smaller, which only a sum that overflows would take for sorted.
         const int64_t hostile = std::numeric_limits<int64_t>::max() - 500;
         char* rec = recordAt(f, offOf(f, 2));
         ASSERT_NE(rec, nullptr);
         plyx::PutU64(reinterpret_cast<std::byte*>(rec + 8), uint64_t(hostile));
         plyx::PutU64(reinterpret_cast<std::byte*>(entry(f, l, 2)), uint64_t(hostile));
         rechecksumManifest(f, l);
       },
       "piece of 1048576 bytes at disk offset 9223372036854775307 ends past the largest disk offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Ignore(h.host().files().DeleteFile(path("out.img")));
    std::string f = img;
    c.damage(f);
    redigest(f);
    h.Write("bad.plyx", f);
    std::string said;
    EXPECT_EQ(runOut(Verify, {path("bad.plyx")}, &said), 1);
    EXPECT_NE(said.find(c.want), std::string::npos) << said;
    EXPECT_EQ(runOut(Restore, {"--to", path("out.img"), path("bad.plyx")}, &said), 1);
    EXPECT_NE(said.find(c.want), std::string::npos) << said;
    EXPECT_FALSE(h.Exists("out.img"));
    EXPECT_FALSE(h.Exists("out.img.partial"));
    EXPECT_TRUE(h.Read("bad.plyx") == f);
  }
}

// A target that is one of the images, by whatever name, is refused before anything is written.
TEST_F(ToolTest, RestoreRefusesATargetThatIsAnInput) {
  std::string disk = diskBytes();
  h.Write("raw.img", disk);
  ASSERT_EQ(run(CaptureRaw, {"--from", path("raw.img"), path("full.plyx")}), 0);
  disk[5 * MiB + 3] ^= 1;
  h.Write("raw.img", disk);
  ASSERT_EQ(run(CaptureRaw, {"--from", path("raw.img"), path("inc.plyx"), "--prev", path("full.plyx")}), 0);
  const std::string full = h.Read("full.plyx"), inc = h.Read("inc.plyx");
  ASSERT_TRUE(h.host().files().CreateSymbolicLink(path("link.plyx"), path("full.plyx"), 0));
  ASSERT_EQ(::symlink("inc.plyx", path("rel-link.plyx").c_str()), 0);
  ASSERT_EQ(::link(path("full.plyx").c_str(), path("hard.plyx").c_str()), 0);
  h.Write("sub/keep", "");
  h.Write("other.plyx", full);
  ASSERT_EQ(::symlink(path("inc.plyx").c_str(), path("other.plyx.partial").c_str()), 0);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* image;  // the input the target is
  } cases[] = {
      {"itself", {"--to", path("full.plyx"), path("full.plyx")}, "full.plyx"},
      {"the image of a chain", {"--to", path("inc.plyx"), path("inc.plyx"), path("full.plyx")}, "inc.plyx"},
      {"a parent", {"--to", path("full.plyx"), path("inc.plyx"), path("full.plyx")}, "full.plyx"},
      {"another spelling", {"--to", path("sub/../full.plyx"), path("full.plyx")}, "full.plyx"},
      {"a symbolic link", {"--to", path("link.plyx"), path("inc.plyx"), path("full.plyx")}, "full.plyx"},
      {"a relative link", {"--to", path("rel-link.plyx"), path("inc.plyx"), path("full.plyx")}, "inc.plyx"},
      {"a hard link", {"--to", path("hard.plyx"), path("full.plyx")}, "full.plyx"},
      {"the temporary name", {"--to", path("other.plyx"), path("inc.plyx"), path("full.plyx")}, "inc.plyx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string said;
    EXPECT_EQ(runOut(Restore, c.args, &said), 1);
    EXPECT_NE(said.find(fmt::format("is the image {} itself", path(c.image))), std::string::npos) << said;
    EXPECT_TRUE(h.Read("full.plyx") == full);
    EXPECT_TRUE(h.Read("inc.plyx") == inc);
    EXPECT_TRUE(h.Read("other.plyx") == full);
  }
  // A target that is only beside the images is fine.
  EXPECT_EQ(run(Restore, {"--to", path("sub/out.img"), path("inc.plyx"), path("full.plyx")}), 0);
  EXPECT_TRUE(h.Read("sub/out.img") == disk);
}

// A Files that fails the n-th write (counting from 1) and every write after it.
class failingWrites : public win::ForwardingFiles {
 public:
  failingWrites(win::Files& f, int failAt) : win::ForwardingFiles(f), failAt_(failAt) {}
  base::Result<size_t> WriteAt(win::Handle h, std::span<const std::byte> b, uint64_t o) override {
    if (++writes_ >= failAt_) return base::Fail(win::Errno(win::ERROR_DISK_FULL));
    return win::ForwardingFiles::WriteAt(h, b, o);
  }
  int writes() const { return writes_; }

 private:
  int failAt_;
  int writes_ = 0;
};

// A restore that fails midway leaves no file under the target's name, and an older file of
// that name as it was; a complete one replaces it.
TEST_F(ToolTest, InterruptedRestoreLeavesNoTarget) {
  std::string disk = diskBytes();
  h.Write("raw.img", disk);
  ASSERT_EQ(run(CaptureRaw, {"--from", path("raw.img"), path("full.plyx")}), 0);
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an older file" : "a new file");
    if (existing) h.Write("out.img", "an older disk");
    failingWrites files(h.host().files(), 4);
    std::string said;
    EXPECT_EQ(runWith(files, Restore, {"--to", path("out.img"), path("full.plyx")}, &said), 1);
    EXPECT_GE(files.writes(), 4);
    EXPECT_NE(said.find("out.img.partial at offset"), std::string::npos) << said;
    EXPECT_EQ(h.Exists("out.img"), existing);
    if (existing) {
      EXPECT_EQ(h.Read("out.img"), "an older disk");
    }
    EXPECT_FALSE(h.Exists("out.img.partial"));
  }
  ASSERT_EQ(run(Restore, {"--to", path("out.img"), path("full.plyx")}), 0);
  EXPECT_TRUE(h.Read("out.img") == disk);
  EXPECT_FALSE(h.Exists("out.img.partial"));
}

// Onto a disk: the first mebibyte is cleared before anything else is written and written last;
// zero pieces are written as zeros; an interrupted restore leaves the disk without its head.
TEST(ToolDeviceTest, DiskTargetGetsItsFirstMebibyteLast) {
  std::string disk = diskBytes();
  std::string dir = testhost::MakeTempDir();
  std::string dev = dir + "/disk0.img";
  const std::string old(13 * MiB, char(0xEE));  // what the disk held before
  {
    std::ofstream(dev, std::ios::binary) << old;
  }
  testhost::TempHost h(base::Json{{"disks", base::Json::array({{{"image", dev}}})}});
  win::Files& files = h.host().files();
  h.Write("raw.img", disk);
  ASSERT_EQ(CaptureRaw(files, {"--from", h.Path("raw.img"), h.Path("full.plyx")}), 0);
  auto readDisk = [&] {
    std::ifstream in(dev, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::vector<std::pair<int64_t, int64_t>> writes;
  int id = h.host().disks().AddWriteObserver([&](int, int64_t off, int64_t len) { writes.emplace_back(off, len); });

  // Interrupted: the head is zeros, not the old one and not the new one.
  {
    failingWrites failing(files, 6);
    EXPECT_EQ(Restore(failing, {"--to", "\\\\.\\PhysicalDrive0", h.Path("full.plyx")}), 1);
    std::string now = readDisk();
    EXPECT_TRUE(now.substr(0, size_t(kDeviceHead)) == std::string(size_t(kDeviceHead), '\0'));
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), std::make_pair(int64_t{0}, kDeviceHead));
  }

  writes.clear();
  ASSERT_EQ(Restore(files, {"--to", "\\\\.\\PhysicalDrive0", h.Path("full.plyx")}), 0);
  std::string now = readDisk();
  EXPECT_TRUE(now.substr(0, disk.size()) == disk);  // zero pieces too: the 0xEE are gone
  EXPECT_TRUE(now.substr(disk.size()) == old.substr(disk.size()));  // past the image: untouched
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes.front(), std::make_pair(int64_t{0}, kDeviceHead));
  EXPECT_EQ(writes.back(), std::make_pair(int64_t{0}, kDeviceHead));
  for (size_t i = 1; i + 1 < writes.size(); i++) EXPECT_GE(writes[i].first, kDeviceHead) << i;
  h.host().disks().RemoveWriteObserver(id);
  testhost::RemoveAll(dir);
}

// The program's command line: help, version and exit codes; options anywhere; an unknown option,
// a missing value or a stray operand refused with the usage and exit code 2 before anything is
// read or written.
TEST_F(ToolTest, CommandLineConventions) {
  std::string plyx = fixtures::PlyxTool();
  ASSERT_FALSE(plyx.empty()) << "build the plyx tool first";
  h.Write("raw.img", diskBytes());
  ASSERT_EQ(run(CaptureRaw, {path("full.plyx"), "--quiet", "--from", path("raw.img")}), 0);
  struct Case {
    std::string args;
    int rc;
    std::string want;
  } cases[] = {
      {"--help", 0, "Exit codes: 0 done"},
      {"-h", 0, "plyx mount [--daemon]"},
      {"--version", 0, "plyx 0."},
      {"", 2, "usage:"},
      {"frobnicate", 2, "unknown command \"frobnicate\""},
      {"restore --help", 0, "usage: plyx restore --to"},
      {"restore --quiet " + path("full.plyx"), 2, "plyx: unknown option --quiet\nusage: plyx restore"},
      {"restore " + path("full.plyx") + " --to", 2, "option --to needs a value"},
      {"restore " + path("full.plyx"), 2, "usage: plyx restore"},
      {"verify -x " + path("full.plyx"), 2, "unknown option -x"},
      {"inspect " + path("full.plyx") + " " + path("full.plyx"), 2, "usage: plyx inspect"},
      {"capture --from " + path("raw.img") + " --workers many " + path("x.plyx"), 2, "option --workers"},
      {"capture " + path("x.plyx") + " --from " + path("raw.img") + " --fast", 2, "unknown option --fast"},
      {"verify " + path("full.plyx") + " --json", 0, "\"ok\": true"},
      {"inspect --json " + path("full.plyx"), 0, "\"sha256\""},
      {"verify " + path("missing.plyx"), 1, "cannot find"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::FILE* p = ::popen((plyx + " " + c.args + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int st = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.rc) << out;
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
  EXPECT_FALSE(h.Exists("x.plyx"));
  EXPECT_FALSE(h.Exists("x.plyx.partial"));
}

// --json gives scripts one document: what inspect reads, and verify's verdict per image with the
// problems it found.
TEST_F(ToolTest, JsonForScripts) {
  std::string disk = diskBytes();
  h.Write("raw.img", disk);
  ASSERT_EQ(run(CaptureRaw, {"--quiet", "--from", path("raw.img"), path("full.plyx")}), 0);
  disk[5 * MiB + 3] ^= 1;
  h.Write("raw.img", disk);
  ASSERT_EQ(run(CaptureRaw, {"--quiet", "--from", path("raw.img"), "--prev", path("full.plyx"), path("inc.plyx")}), 0);
  auto json = [&](int (*cmd)(win::Files&, const std::vector<std::string>&), std::vector<std::string> args, int rc) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cmd(h.host().files(), args), rc);
    std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    auto j = base::ParseJSON(out);
    EXPECT_TRUE(j) << out;
    return j ? *j : base::Json();
  };
  base::Json in = json(Inspect, {"--json", path("inc.plyx")}, 0);
  EXPECT_EQ(in["ok"], true);
  EXPECT_EQ(in["metadata"]["kind"], "incremental");
  EXPECT_EQ(in["manifest"]["pieces"], 13);
  EXPECT_EQ(in["manifest"]["withoutRecord"], 12);
  EXPECT_EQ(in["records"]["total"], 1);
  EXPECT_EQ(in["trailer"]["records"], 1);
  EXPECT_EQ(in["diskSize"], int64_t(disk.size()));
  EXPECT_EQ(in["sha256"].get<std::string>().size(), 64u);

  base::Json ok = json(Verify, {path("inc.plyx"), path("full.plyx"), "--json"}, 0);
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["parentsChecked"], true);
  ASSERT_EQ(ok["images"].size(), 2u);
  EXPECT_EQ(ok["images"][1]["path"], path("inc.plyx"));  // the chain, oldest first
  EXPECT_EQ(ok["images"][1]["sha256"], in["sha256"]);
  EXPECT_EQ(json(Verify, {"--json", path("inc.plyx")}, 0)["parentsChecked"], false);

  std::string f = h.Read("full.plyx");
  f[f.size() / 2] ^= 0x40;
  h.Write("bad.plyx", f);
  base::Json bad = json(Verify, {"--json", path("bad.plyx")}, 1);
  EXPECT_EQ(bad["ok"], false);
  EXPECT_GE(bad["problems"].get<int>(), 1);
  EXPECT_EQ(bad["images"][0]["ok"], false);
  EXPECT_FALSE(bad["images"][0]["problems"].empty());
  base::Json missing = json(Inspect, {"--json", path("missing.plyx")}, 1);
  EXPECT_EQ(missing["ok"], false);
  EXPECT_NE(missing["error"].get<std::string>().find("missing.plyx"), std::string::npos);
}

}  // namespace
}  // namespace plyxtool
