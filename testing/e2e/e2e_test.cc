// The imaging run end to end: the built quillmoor capture-file against a stand-in PC, captures
// to the image server and to the fake portal (a second, incremental one after files of C:
// changed), and the image chains read back with plyx verify and plyx restore.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/text.h"
#include "internal/certs/certs.h"
#include "internal/imaging/dest.h"
#include "internal/imaging/imaging.h"
#include "internal/lineage/lineage.h"
#include "internal/plyx/format.h"
#include "internal/sysdisk/disk.h"
#include "internal/sysdisk/plan.h"
#include "internal/winsys/version.h"
#include "platform/standin/shadow.h"
#include "testing/fakeportal/fakeportal.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace {

using imaging::destination;
using imaging::progressState;

// Also the piece size by which the incremental test counts the records of an image.
constexpr int64_t MiB = 1 << 20;

// An empty string means the program is not built; the tests check for it and skip.
std::string program(const std::string& rel) {
  std::string p = fixtures::BinaryDir() + "/" + rel;
  return fixtures::Exists(p) ? p : "";
}

// The code stays -1 when no pipe could be made, and is -1 again when the program was ended by a
// signal.
struct ran {
  int code = -1;
  std::string out;
};

// Runs a program with QUILLMOOR_HOST set, collecting its standard output.
ran run(const std::vector<std::string>& argv, const std::string& hostFolder) {
  // The child writes its standard output into fds[1] and the parent reads it from fds[0].
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // Standard error is thrown away, so the tests see standard output alone.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    if (!hostFolder.empty()) ::setenv("QUILLMOOR_HOST", hostFolder.c_str(), 1);
    // execv takes a null-ended array of char pointers. They point into argv's own strings, which
    // stay alive in the child until the new program replaces it; if that fails, the child exits
    // with 127.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ran r;
  char buf[4096];
  // The output is read to its end before waitpid, because a child that fills the pipe would block
  // while the parent waited for it. The end is seen only because the parent closed its own copy of
  // the write end above.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// A line end at the very end of the text adds no empty entry, so back() is the last line printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The mounts are keyed by partition number: S: is on partition 1 and C: on partition 3, which the
// tests reach as Partitions[2].
base::Json diskJson(const std::string& img) {
  return {{"image", img},
          {"model", "QM Virtual NVMe"},
          {"serial", "QM-E2E-1"},
          {"bus", "NVMe"},
          {"mounts", {{"1", {"S:\\"}}, {"3", {"C:\\"}}}}};
}

// The metadata document of an image file.
base::Json metadataOf(const std::string& file) {
  // The decoded header gives the length of the JSON text that starts right after it. A bad header
  // or bad JSON gives a null document, so comparisons on its fields fail instead of crashing the
  // test.
  auto len = plyx::DecodeFileHeader(std::as_bytes(std::span(file)));
  if (!len) return nullptr;
  auto j = base::ParseJSON(file.substr(plyx::kHeaderSize, *len));
  return j ? *j : base::Json(nullptr);
}

// The trailer's record count, read from the last record before the digest.
int64_t recordsOf(const std::string& file) {
  // The search runs from the end because the same characters could also occur earlier, in the
  // image's data.
  size_t at = file.rfind("{\"records\":");
  if (at == std::string::npos) return -1;
  // The JSON runs from the match up to the digest that closes the file. In a file of 1000 bytes
  // with a 32-byte digest and a match at 950, that is 18 characters.
  auto j = base::ParseJSON(file.substr(at, file.size() - plyx::kDigestSize - at));
  return j ? (*j)["records"].get<int64_t>() : -1;
}

class CaptureFileProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    quillmoor_ = program("cmd/quillmoor/quillmoor");
    plyx_ = program("tools/plyx/plyx");
    // A skip in SetUp keeps the test body from running, so the tests can rely on both paths being
    // set.
    if (quillmoor_.empty() || plyx_.empty()) GTEST_SKIP() << "quillmoor or plyx is not built";
    img_ = fixtures::Disk("gpt");
    ASSERT_FALSE(img_.empty());
  }
  std::string quillmoor_, plyx_, img_;
};

TEST_F(CaptureFileProgram, ImagesTheSystemDiskIntoAVerifiedFile) {
  testhost::TempHost h(base::Json{{"disks", base::Json::array({diskJson(img_)})}});
  auto r = run({quillmoor_, "capture-file", "D:\\pc.plyx"}, h.folder());
  ASSERT_EQ(r.code, 0) << r.out;
  auto out = lines(r.out);
  ASSERT_FALSE(out.empty());
  std::string file = h.Read("drives/d/pc.plyx");
  // The last line is the result and names the file's exact size in bytes.
  EXPECT_TRUE(out.back().starts_with("OK " + std::to_string(file.size()) + " ")) << out.back();
  // The result line is left out of this loop. Writing i + 1 < size avoids size() - 1, which would
  // wrap around on an empty list.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    EXPECT_TRUE(out[i].starts_with("PHASE ") || out[i].starts_with("PROGRESS ")) << out[i];
  }
  // A finished run leaves neither its partial file nor a shadow copy behind.
  EXPECT_FALSE(h.Exists("drives/d/pc.plyx.partial"));
  EXPECT_TRUE(standin::ListSnapshots(h.host()).empty());
  std::string log = h.Read("drives/d/pc.plyx.log");
  for (const char* want : {" Quillmoor 0.16.2\r\n", " destination: D:\\pc.plyx\r\n", " registry written to disk (",
                           " C:: method snapshot-allocated, ", " removed shadow copy {", " captured "}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }

  auto v = run({plyx_, "verify", h.Path("drives/d/pc.plyx")}, "");
  EXPECT_EQ(v.code, 0) << v.out;
  // The restored disk equals the captured one wherever the image holds the disk's own bytes:
  // every byte of the partition tables and the system partition.
  std::string restored = h.Path("restored.img");
  auto rr = run({plyx_, "restore", "--to", restored, h.Path("drives/d/pc.plyx")}, "");
  ASSERT_EQ(rr.code, 0) << rr.out;
  std::string a = readFile(img_), b = readFile(restored);
  // The sizes must match before the contents are compared below.
  ASSERT_EQ(a.size(), b.size());
  // Only a bool reaches the check, so a difference does not print 41 MiB of disk bytes.
  EXPECT_TRUE(a.compare(0, 41 * MiB, b, 0, 41 * MiB) == 0);
}

TEST_F(CaptureFileProgram, RefusalsHaveTheirExactTexts) {
  struct Case {
    std::string path, want;
  };
  // S: is a partition of the imaged disk as well, so two refusals could apply to it; the text
  // expected here is the one about its file system. C: gets the one about the disk being imaged.
  const Case cases[] = {
      {"pc.plyx", "ERROR the image file must be a full path"},
      {"S:\\pc.plyx",
       "ERROR the drive S:\\ is formatted FAT32, which cannot hold files larger than 4 GB. Use a drive formatted NTFS "
       "or exFAT"},
      {"C:\\pc.plyx",
       "ERROR C:\\ is on the disk being imaged (Disk 0). Save the image to a different drive, such as the external "
       "drive"},
  };
  testhost::TempHost h(base::Json{{"disks", base::Json::array({diskJson(img_)})}});
  for (const auto& c : cases) {
    auto r = run({quillmoor_, "capture-file", c.path}, h.folder());
    EXPECT_EQ(r.code, 1) << c.path;
    auto out = lines(r.out);
    ASSERT_FALSE(out.empty()) << c.path;
    EXPECT_EQ(out.back(), c.want);
  }
  // No refused run may leave a shadow copy on the host that all the cases share.
  EXPECT_TRUE(standin::ListSnapshots(h.host()).empty());

  // Wrong argument counts print nothing.
  for (std::vector<std::string> args : {std::vector<std::string>{quillmoor_, "capture-file"},
                                        {quillmoor_, "capture-file", "D:\\a.plyx", "D:\\b.plyx"}}) {
    auto r = run(args, h.folder());
    // Wrong usage ends with 2, which sets it apart from the 1 of a refused or failed run.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CaptureFileProgram, WindowsSnapshotFailureEndsBeforeAnythingIsWritten) {
  testhost::TempHost h(base::Json{{"disks", base::Json::array({diskJson(img_)})},
                                  {"shadowCopy", {{"createReturnValue", 8}}}});
  auto r = run({quillmoor_, "capture-file", "D:\\pc.plyx"}, h.folder());
  EXPECT_EQ(r.code, 1);
  auto out = lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().starts_with("ERROR could not snapshot the Windows volume: ")) << out.back();
  // Neither the image nor its partial file may exist, which shows that the snapshot is taken
  // before the destination file is created.
  EXPECT_FALSE(h.Exists("drives/d/pc.plyx"));
  EXPECT_FALSE(h.Exists("drives/d/pc.plyx.partial"));
}

// An in-process run on a stand-in PC, as the service and the imaging window make them.
struct pcRun {
  explicit pcRun(const std::string& img) : host(base::Json{{"disks", base::Json::array({diskJson(img)})}}) {}
  // Runs one capture into d with a log of its own. The destination stays with the caller, who can
  // still finish the upload and send the log afterwards. lastLog is filled on failure too, so that
  // tests can print it.
  base::Result<imaging::imageResult> image(destination& d, std::string logName) {
    progressState prog;
    log = imaging::newLogger("D:\\" + logName, host.host().files());
    auto res = imaging::runImage(base::Background(), d, prog, *log);
    log->Close();
    lastLog = host.Read("drives/d/" + logName);
    return res;
  }
  // The host is declared before the logger and so destroyed after it, since the logger was made
  // with the host's files.
  testhost::TempHost host;
  std::unique_ptr<imaging::logger> log;
  std::string lastLog;
};

// Overwrites the clusters of a file of C: in the disk image with new bytes, as a program
// writing the file in place would; returns the bytes and the disk ranges written.
struct changed {
  // The bytes of the ranges one after another, in the order of ranges. A reader walks both
  // together, moving on in data by each range's length.
  std::string data;
  std::vector<std::pair<int64_t, int64_t>> ranges;  // disk offset, length
};
changed rewriteFile(testhost::TempHost& h, const std::string& diskImg, const std::string& inner, char seed) {
  const sysdisk::storageCalls calls = sysdisk::storageOf(h.host());
  auto sys = sysdisk::systemDisk(calls);
  EXPECT_TRUE(sys);
  const auto& c = sys->second.Partitions[2];
  // The volume's GUID path ends in a backslash and inner begins with one, so the last character is
  // dropped before they are joined.
  std::string vol = c.Volume->GUIDPath.substr(0, c.Volume->GUIDPath.size() - 1);
  auto runs = sysdisk::fileClusters(calls, vol + inner);
  EXPECT_TRUE(runs) << (runs ? "" : runs.error().Text());
  changed out;
  int fd = ::open(diskImg.c_str(), O_WRONLY);
  EXPECT_GE(fd, 0);
  // The bytes follow from the seed alone, so each run of the test writes the same data.
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u;
  for (const auto& r : *runs) {
    // Runs count 4096-byte clusters from the start of the partition, and End is the first cluster
    // after the run. A run from 10 to 12 is 8192 bytes at 40960 past the partition's offset.
    int64_t off = c.Offset + r.Start * 4096, len = (r.End - r.Start) * 4096;
    std::string bytes(static_cast<size_t>(len), '\0');
    for (auto& b : bytes) {
      x = x * 1664525u + 1013904223u;
      // The top byte is taken because the low bits of such a generator repeat after a short
      // period.
      b = static_cast<char>(x >> 24);
    }
    // pwrite puts the bytes at the offset without moving a file position, and the descriptor was
    // opened without truncation, so the rest of the disk stays as it was.
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off), static_cast<ssize_t>(bytes.size()));
    out.data += bytes;
    out.ranges.push_back({off, len});
  }
  ::close(fd);
  return out;
}

TEST(Portal, SecondCaptureIsIncrementalAndTheChainRestores) {
  std::string plyx = program("tools/plyx/plyx");
  if (plyx.empty()) GTEST_SKIP() << "plyx is not built";
  std::string fixture = fixtures::Disk("gpt");
  ASSERT_FALSE(fixture.empty());
  auto portal = fakeportal::Portal::Start({});
  ASSERT_TRUE(portal) << portal.error();
  auto& p = **portal;

  // A PC of its own: its disk is a copy that the test changes between the captures.
  std::string work = testhost::MakeTempDir("qm-e2e-");
  std::string img = work + "/disk0.img";
  // The fixture is shared with other tests, so the rewrite below must go to a copy. The sparse
  // copy takes no space for runs of zeros.
  ASSERT_EQ(std::system(("cp --sparse=always '" + fixture + "' '" + img + "'").c_str()), 0);
  pcRun pc(img);
  lineage::Store store{pc.host.Path("lineage"), &pc.host.host().files()};
  // mkdir needs the Linux form of the path, so the folder is made before Dir is rewritten for the
  // store.
  ASSERT_EQ(::mkdir(store.Dir.c_str(), 0755), 0);
  store.Dir = "Z:" + store.Dir;  // the Linux folder through the seam
  // A folder such as /tmp/x/lineage ends up as Z:\tmp\x\lineage.
  for (auto& ch : store.Dir) ch = ch == '/' ? '\\' : ch;

  // One whole run: a new client and destination, the capture, the end of the upload, the log, and
  // the lineage saved for the next run. It returns the upload's ID and the result, or an empty
  // result after a failure.
  auto capture = [&](std::string logName, std::optional<lineage::Last> last) {
    auto client = cloud::Client::New(p.URL(), {p.Pin()}, pc.host.host().security());
    EXPECT_TRUE(client);
    imaging::destination d(pc.host.host());
    d.Cloud = *client;
    d.Name = "TESTPC-2026-12-31.plyx";
    d.quiet = true;
    d.last = std::move(last);
    auto res = pc.image(d, logName);
    EXPECT_TRUE(res) << (res ? "" : res.error().Text()) << "\n" << pc.lastLog;
    // The argument says whether the run failed: true abandons the upload, as the claim test below
    // shows, and false ends it normally.
    d.finishCloud(!res);
    // This comes after image() has closed the log, so the portal receives the whole text.
    EXPECT_TRUE(d.uploadLog(pc.host.host().files().GetFullPathName("D:\\" + logName).value_or("")));
    std::string id = d.slot ? d.slot->ID : "";
    if (res) {
      // The lineage is saved only for a good capture, so the next one never builds on an image
      // that failed.
      EXPECT_TRUE(store.Save(id, res->SHA256, res->Manifest));
    }
    return std::make_pair(id, res ? *res : imaging::imageResult{});
  };

  // Without an earlier image to name, this run has to be a full one.
  auto [id1, res1] = capture("first.log", std::nullopt);
  ASSERT_FALSE(id1.empty());
  EXPECT_NE(pc.lastLog.find("full image (no earlier image to build on)"), std::string::npos) << pc.lastLog;
  EXPECT_NE(pc.lastLog.find("stored as ferrowick (code "), std::string::npos) << pc.lastLog;

  // The change falls between the two captures, so the second has something to record and the first
  // must not contain it.
  changed c = rewriteFile(pc.host, img, "\\Users\\User\\Documents\\report.txt", 7);
  ASSERT_FALSE(c.data.empty());

  // What the first run saved: its upload ID, its digest and its manifest, which the second run
  // compares against.
  auto last = store.Load();
  ASSERT_TRUE(last);
  auto [id2, res2] = capture("second.log", last);
  ASSERT_FALSE(id2.empty());
  EXPECT_NE(pc.lastLog.find("incremental #"), std::string::npos) << pc.lastLog;
  EXPECT_NE(pc.lastLog.find("incremental: "), std::string::npos) << pc.lastLog;

  auto up1 = p.GetUpload(id1), up2 = p.GetUpload(id2);
  ASSERT_TRUE(up1 && up2);
  EXPECT_EQ(up2->Status, "ready");
  EXPECT_EQ(up1->AbortCalls + up2->AbortCalls, 0);  // finishing a good run never abandons it
  EXPECT_EQ(up2->Request.Parent, id1);
  EXPECT_NE(up2->Log.find(" incremental on "), std::string::npos);
  std::string f1 = up1->Data(), f2 = up2->Data();
  base::Json m2 = metadataOf(f2);
  EXPECT_EQ(m2["kind"], "incremental");
  // The child names its parent by upload ID and by digest, which ties it to that exact image.
  EXPECT_EQ(m2["parent"]["id"], id1);
  EXPECT_EQ(m2["parent"]["sha256"], base::Hex(std::span<const std::byte>(res1.SHA256)));
  // Records only for the pieces the rewrite touched.
  std::set<int64_t> pieces;
  for (auto [off, len] : c.ranges) {
    // Subtracting 1 gives the range's last byte, so a range that ends on a piece boundary does not
    // count the next piece. With offset 1044480 and length 8192 the last byte is 1052671, which
    // gives pieces 0 and 1. The set counts a piece once even when several ranges touch it.
    for (int64_t q = off / MiB; q <= (off + len - 1) / MiB; ++q) pieces.insert(q);
  }
  EXPECT_EQ(recordsOf(f2), static_cast<int64_t>(pieces.size()));
  // The manifest of an incremental image covers as many pieces as the full one's, although only
  // the changed pieces have records.
  EXPECT_EQ(res2.Manifest.size(), res1.Manifest.size());

  writeFile(work + "/1.plyx", f1);
  writeFile(work + "/2.plyx", f2);
  // The chain is given newest first, with the parent after it; restore below takes the same order.
  EXPECT_EQ(run({plyx, "verify", work + "/2.plyx", work + "/1.plyx"}, "").code, 0);
  auto rr = run({plyx, "restore", "--to", work + "/restored.img", work + "/2.plyx", work + "/1.plyx"}, "");
  ASSERT_EQ(rr.code, 0) << rr.out;

  // The restored disk holds the rewritten clusters ...
  {
    std::string restoredDisk = readFile(work + "/restored.img");
    size_t at = 0;
    // Each range is compared with its own part of c.data, which the running position at picks out.
    for (auto [off, len] : c.ranges) {
      EXPECT_TRUE(restoredDisk.compare(static_cast<size_t>(off), static_cast<size_t>(len), c.data, at,
                                       static_cast<size_t>(len)) == 0)
          << "restored clusters at " << off << " differ";
      at += static_cast<size_t>(len);
    }
  }
  // ... and its C: reads the rewritten file as it was at the second capture.
  base::Json rdisk = diskJson(work + "/restored.img");
  testhost::TempHost back(base::Json{{"disks", base::Json::array({rdisk})}});
  const sysdisk::storageCalls calls = sysdisk::storageOf(back.host());
  auto sys = sysdisk::systemDisk(calls);
  ASSERT_TRUE(sys) << sys.error();
  const auto& cpart = sys->second.Partitions[2];
  std::string vol = cpart.Volume->GUIDPath.substr(0, cpart.Volume->GUIDPath.size() - 1);
  // The file's clusters as the restored C: maps them hold what was written.
  auto runs = sysdisk::fileClusters(calls, vol + "\\Users\\User\\Documents\\report.txt");
  ASSERT_TRUE(runs) << runs.error();
  std::string restoredDisk = readFile(work + "/restored.img"), content;
  // The pieces are joined in the order of the file's runs, the same order in which rewriteFile
  // collected its data.
  for (const auto& r : *runs) {
    content += restoredDisk.substr(static_cast<size_t>(cpart.Offset + r.Start * 4096),
                                   static_cast<size_t>((r.End - r.Start) * 4096));
  }
  EXPECT_TRUE(content == c.data) << "the file does not read back as written";
  testhost::RemoveAll(work);
}

TEST(Portal, ClaimCodeIsShownAndWatchedAndAFailedRunIsAbandoned) {
  std::string img = fixtures::Disk("gpt");
  ASSERT_FALSE(img.empty());
  auto portal = fakeportal::Portal::Start({});
  ASSERT_TRUE(portal) << portal.error();
  auto& p = **portal;
  testhost::TempHost h(base::Json{{"disks", base::Json::array({diskJson(img)})}});
  auto sys = sysdisk::systemDisk(sysdisk::storageOf(h.host()));
  ASSERT_TRUE(sys) << sys.error();

  auto client = cloud::Client::New(p.URL(), {p.Pin()}, h.host().security());
  ASSERT_TRUE(client);
  imaging::destination d(h.host());
  d.Cloud = *client;
  d.Name = "TESTPC-2026-12-31.plyx";
  // The claim is polled every 20 ms here, so the test sees it soon after it is made.
  d.claimEvery = std::chrono::milliseconds(20);
  imaging::progressState prog;
  auto log = imaging::newLogger("D:\\claim.log", h.host().files());
  // The preflight alone reserves the upload slot and shows the claim code. No image is captured in
  // this test.
  auto st = d.preflight(base::Background(), sys->second, prog, *log, winsys::ReadOSVersion(h.host()));
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(d.slot);
  auto claim = prog.claim();
  EXPECT_EQ(claim.code, d.slot->CodeDisplay);
  EXPECT_EQ(claim.url, d.slot->ClaimURL);
  // The browser is expected to open only for an https link, so the check depends on what the
  // portal handed out.
  if (d.slot->ClaimURL.starts_with("https://")) {
    EXPECT_NE(h.Read("processes.log").find("\"shellExecute\":\"open\",\"file\":\"explorer.exe\""), std::string::npos)
        << h.Read("processes.log");
  }
  p.Claim(d.slot->ID);
  const std::string claimed = " code " + d.slot->CodeDisplay + " claimed by ";
  // The claim is noticed in the background, so the log is read again until the line appears, for
  // at most 250 waits of 20 ms, about 5 seconds. If it never comes, the check on the text below
  // fails.
  for (int i = 0; i < 250 && h.Read("drives/d/claim.log").find(claimed) == std::string::npos; ++i) {
    base::Ignore(base::Sleep(base::Background(), std::chrono::milliseconds(20)));
  }
  // True marks the run as failed, which must reach the portal as exactly one abort call.
  d.finishCloud(true);
  log->Close();
  std::string text = h.Read("drives/d/claim.log");
  EXPECT_NE(text.find(" claim code " + d.slot->CodeDisplay + " ("), std::string::npos) << text;
  EXPECT_NE(text.find(claimed), std::string::npos) << text;
  auto up = p.GetUpload(d.slot->ID);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->AbortCalls, 1);
}

// What the upload slot request carries and which decision line the log gets.
TEST(Portal, SlotRequestsAndDecisions) {
  auto portal = fakeportal::Portal::Start({});
  ASSERT_TRUE(portal) << portal.error();
  auto& p = **portal;
  // This PC has no disks; the disk and the Windows version are filled in by hand below, since only
  // the preflight runs.
  base::Json extra = base::Json::object();
  extra["firmware"] = {{"manufacturer", "LENOVO"}, {"product", "Lenovo ThinkPad X1"}, {"useMachineTable", false}};
  extra["hostName"] = "TestPC-Front-Desk";  // %COMPUTERNAME% stays TESTPC
  testhost::TempHost h(extra);
  sysdisk::diskInfo disk;
  disk.Model = "QM Virtual NVMe";
  // 384 times 1048576 bytes, which the request must show as 384.0 MB.
  disk.Size = 402653184;
  winsys::OSVersion os;
  os.ProductName = "Windows 11 Pro";
  os.DisplayVersion = "24H2";
  os.Build = 26100;
  os.UBR = 2605;
  // An earlier image with a made-up ID and digest and an empty manifest, enough to be named as the
  // parent.
  lineage::Last last{"up-earlier", std::string(64, 'a'), {}};

  struct Case {
    std::string name;
    bool quiet, full, gold;
    std::optional<lineage::Last> last;
    std::string refuse;  // the portal refuses incremental images with this reason
    std::string want;    // a line the log must hold ("" for none of the decision lines)
  };
  // The cases cover what decides between a full and an incremental image. The window and gold
  // cases expect no decision line: the first is not quiet, and the second has an earlier image but
  // must not build on it.
  const Case cases[] = {
      {"asked full", true, true, false, last, "", "full image (asked for)"},
      {"refused", true, false, false, last, "parent image expired", "full image: parent image expired"},
      {"first", true, false, false, std::nullopt, "", "full image (no earlier image to build on)"},
      {"window", false, false, false, std::nullopt, "", ""},
      {"gold", true, false, true, last, "", ""},
  };
  for (const auto& c : cases) {
    p.RefuseIncremental(c.refuse);
    auto client = cloud::Client::New(p.URL(), {p.Pin()}, h.host().security());
    ASSERT_TRUE(client);
    imaging::destination d(h.host());
    d.Cloud = *client;
    d.Name = "TESTPC-2026-12-31.plyx";
    d.quiet = c.quiet;
    d.full = c.full;
    d.gold = c.gold;
    d.setup = c.gold ? "audit" : "";
    d.joined = c.gold ? "none" : "";
    d.last = c.last;
    std::string seen;
    // The callback must receive the same slot that the destination keeps; this is compared after
    // the preflight.
    d.onSlot = [&](const uploadapi::CreateResponse& r) { seen = r.ID; };
    imaging::progressState prog;
    // c refers to an element of the array, so the pointer difference is its index: the case named
    // first gets slot-2.log. Each case thus reads only its own log.
    std::string logName = "slot-" + std::to_string(&c - cases) + ".log";
    auto log = imaging::newLogger("D:\\" + logName, h.host().files());
    auto st = d.preflight(base::Background(), disk, prog, *log, os);
    // The upload is finished and the log closed before the result is checked, because a failed
    // ASSERT leaves the test at once. False means not failed, so the abort count must stay 0.
    d.finishCloud(false);
    log->Close();
    ASSERT_TRUE(st) << c.name << ": " << st.error();
    ASSERT_TRUE(d.slot);
    EXPECT_EQ(seen, d.slot->ID) << c.name;
    std::string text = h.Read("drives/d/" + logName);
    for (const char* line : {"full image (asked for)", "full image: ", "full image (no earlier image to build on)",
                             "incremental #"}) {
      // True only for the line that begins the wanted text. In the refused case that is the one
      // starting with "full image: ", so the other three must be missing from the log.
      bool want = !c.want.empty() && c.want.starts_with(line);
      EXPECT_EQ(text.find(std::string(" ") + line) != std::string::npos, want) << c.name << ": " << line << "\n" << text;
    }
    if (!c.want.empty()) {
      EXPECT_NE(text.find(" " + c.want + "\r\n"), std::string::npos) << c.name << "\n" << text;
    }
    // A claim code is logged exactly when the run is not quiet.
    EXPECT_EQ(text.find(" claim code ") != std::string::npos, !c.quiet) << c.name;
    // None of the five cases gets an incremental plan, not even the refused one that offered a
    // parent.
    EXPECT_EQ(d.plan.Lineage.Kind, "full") << c.name;

    auto up = p.GetUpload(d.slot->ID);
    ASSERT_TRUE(up);
    const auto& req = up->Request;
    EXPECT_EQ(req.Computer, "TestPC-Front-Desk");
    EXPECT_EQ(req.OS, "Windows 11 Pro 24H2 (build 26100.2605)");
    EXPECT_EQ(req.Disk, "QM Virtual NVMe, 384.0 MB");
    EXPECT_EQ(req.ClientVersion, "0.16.2");
    // The refused case counts as sending a parent, because the refusal is the portal's answer to a
    // request that named one. A full or gold run leaves the parent out although an earlier image
    // exists.
    bool sendsParent = c.last && !c.full && !c.gold;
    EXPECT_EQ(req.Parent, sendsParent ? "up-earlier" : "") << c.name;
    EXPECT_EQ(req.ParentSHA256, sendsParent ? std::string(64, 'a') : "") << c.name;
    EXPECT_EQ(req.Gold, c.gold);
    // The hardware name, the setup state and the join state are sent for gold images only.
    EXPECT_EQ(req.Hardware, c.gold ? "Lenovo ThinkPad X1" : "") << c.name;
    EXPECT_EQ(req.Setup, c.gold ? "audit" : "");
    EXPECT_EQ(req.Joined, c.gold ? "none" : "");
    EXPECT_EQ(up->AbortCalls, 0);
  }
}

// The image server: plyxserver as its administrator would run it.
class ImageServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = program("tools/plyxserver/plyxserver");
    plyx_ = program("tools/plyx/plyx");
    if (server_.empty() || plyx_.empty()) GTEST_SKIP() << "plyxserver or plyx is not built";
    dir_ = testhost::MakeTempDir("qm-server-");
    // The pipe carries the server's first output line, which is the address to use: it listens on
    // port 0, so the system picks the port and only the server knows it.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(server_.c_str(), server_.c_str(), "--dir", dir_.c_str(), "--listen", "127.0.0.1:0", "--name",
              "backup-nas", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string first;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') first += ch;
    // The read end stays open while the server runs, since a later write to a pipe without a
    // reader would end it with SIGPIPE.
    out_ = fds[0];
    url_ = first;
    ASSERT_TRUE(url_.starts_with("https://")) << url_;
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, so each resource is checked first. The
    // check on pid_ matters most: kill with -1 would signal every process the user may signal.
    // Waiting for the server's end comes before its folder is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (!dir_.empty()) testhost::RemoveAll(dir_);
  }
  std::string server_, plyx_, dir_, url_;
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST_F(ImageServer, StoresAVerifiedImageAndItsLog) {
  std::string img = fixtures::Disk("gpt");
  ASSERT_FALSE(img.empty());
  pcRun pc(img);
  // The printed line is used unchanged as the destination, just as a user would paste it.
  auto d = imaging::parseDestination(url_, pc.host.host());
  ASSERT_TRUE(d) << d.error();
  d->Name = "TESTPC-2026-12-31.plyx";
  auto res = pc.image(*d, "server.log");
  ASSERT_TRUE(res) << res.error() << "\n" << pc.lastLog;
  EXPECT_NE(pc.lastLog.find("plyxserver 0.16.2 on \"backup-nas\", "), std::string::npos) << pc.lastLog;
  EXPECT_TRUE(res->Path.starts_with("TESTPC-2026-12-31.plyx on 127.0.0.1:")) << res->Path;
  std::string stored = dir_ + "/TESTPC-2026-12-31.plyx";
  ASSERT_TRUE(fixtures::Exists(stored));
  // The size in the result must be that of the file the server stored.
  EXPECT_EQ(static_cast<int64_t>(readFile(stored).size()), res->FileSize);
  EXPECT_EQ(run({plyx_, "verify", stored}, "").code, 0);
  EXPECT_FALSE(fixtures::Exists(stored + ".partial"));
  auto logPath = pc.host.host().files().GetFullPathName("D:\\server.log");
  ASSERT_TRUE(logPath);
  EXPECT_TRUE(d->uploadLog(*logPath));
}

// A server needs 2 GiB free for an image: one byte less is refused before anything is read.
TEST(ServerFreeSpace, TwoGiBIsTheLeast) {
  // The address in the URL is the certificate's name, and the URL's pin is computed from this same
  // certificate.
  auto cert = certs::MakeCert({.CommonName = "127.0.0.1", .Names = {"127.0.0.1"}});
  ASSERT_TRUE(cert) << cert.error();
  httplib::SSLServer srv(cert->cert.get(), cert->key.get());
  // Atomic because the handler reads it on a server thread while the test sets it.
  std::atomic<int64_t> free{0};
  srv.Get("/v1/ping", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(base::DumpJSON({{"server", "nas"}, {"version", "9.9"}, {"freeBytes", free.load()}}),
                    "application/json");
  });
  // Binding comes first so that the port is known before the listening thread starts.
  int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::jthread serving([&] { srv.listen_after_bind(); });
  ASSERT_TRUE(testwait::Until([&] { return srv.is_running(); }, std::chrono::seconds(10), "the server to listen"));
  std::string url = fmt::format("https://127.0.0.1:{}/?key=k&pin={}", port, cloud::PinText(cloud::PinOf(cert->DER())));
  testhost::TempHost h;
  // 2147483647 is one byte short of 2 GiB and must be refused; 2147483648 is exactly 2 GiB and
  // must pass.
  for (int64_t n : {int64_t{2147483647}, int64_t{2147483648}}) {
    free = n;
    auto d = imaging::parseDestination(url, h.host());
    ASSERT_TRUE(d) << d.error();
    imaging::progressState prog;
    auto log = imaging::newLogger("D:\\ping.log", h.host().files());
    auto st = d->preflight(base::Background(), sysdisk::diskInfo{}, prog, *log, winsys::OSVersion{});
    log->Close();
    if (n < 2147483648) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "the server has only " + base::FormatSize(n) + " free");
    } else {
      EXPECT_TRUE(st) << st.error();
    }
    // The server's name and version are logged in both rounds, so the refusal comes after its
    // answer was read.
    EXPECT_NE(h.Read("drives/d/ping.log").find(fmt::format("server 127.0.0.1:{}: plyxserver 9.9 on \"nas\", ", port)),
              std::string::npos)
        << h.Read("drives/d/ping.log");
  }
  // Stopping the server lets listen_after_bind return, which the thread's destructor waits for
  // when it joins.
  srv.stop();
}

TEST(UnreachableServer, HasItsExactText) {
  std::string img = fixtures::Disk("gpt");
  ASSERT_FALSE(img.empty());
  pcRun pc(img);
  // A port nobody listens on.
  auto d = imaging::parseDestination("https://127.0.0.1:1/?key=k&pin=" + std::string(43, 'A'), pc.host.host());
  // The address itself parses; the error has to come from the connection attempt in the run.
  ASSERT_TRUE(d) << d.error();
  auto res = pc.image(*d, "unreachable.log");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Text().starts_with("cannot reach 127.0.0.1:1: ")) << res.error();
  // A run that cannot reach its server must leave no shadow copy behind.
  EXPECT_TRUE(standin::ListSnapshots(pc.host.host()).empty());
}

}  // namespace
