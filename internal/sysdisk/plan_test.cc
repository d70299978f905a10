/*
 * Tests the capture plan at three levels. cannedVolume stands in for the Windows file calls and
 * answers the volume and file controls from plain fields, so the planner tests can set up a
 * bitmap, a few file extents and an error and compare the resulting extents and log lines exactly.
 * rawReply replaces those answers with fixed bytes to reach the checks on malformed replies. The
 * last test plans, captures and restores a fixture disk with the real writer and tool, then
 * compares files read out of both images.
 */
#include "internal/sysdisk/plan.h"

#include <gtest/gtest.h>


#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include "internal/plyx/writer.h"
#include "platform/win/ioctl.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"

namespace sysdisk {
namespace {

using Bytes = std::vector<std::byte>;
constexpr int64_t MiB = 1 << 20;

// Canned NTFS answers: the snapshot volume (handle 1) and files by path, each with its runs.
class cannedVolume : public win::Files {
 public:
  // A total of 0 means the test has not set a size, which the planner's geometry check refuses.
  int64_t cluster = 4096, total = 0;
  Bytes bitmap;             // one bit per cluster
  size_t bitmapStep = 0;    // clusters per bitmap reply (0: as many as fit)
  // Starting clusters of the bitmap requests in order, after rounding, so a test can check how the
  // reader paged.
  std::vector<int64_t> bitmapAsks;
  struct file {
    std::vector<std::pair<int64_t, int64_t>> extents;  // (NextVcn, Lcn)
    // Extents per reply; 1 forces a separate request for each extent and so exercises the paging.
    size_t perReply = 1000;
    // When not 0, opening the file fails with this Windows code.
    uint32_t openError = 0;
  };
  std::map<std::string, file> files;
  // Handles handed out and not yet closed, with the path each belongs to. An empty map shows that
  // the code under test closed what it opened.
  std::map<win::Handle, std::string> open;
  // Returned for whatever directory is listed; the path asked for is not checked.
  std::vector<win::FileInfo> svi;
  bool sviFails = false;
  uint32_t dataError = 0;
  bool refs = false;        // answers FSCTL_GET_REFS_VOLUME_DATA with cluster and total
  int extendedAsks = 0;     // FSCTL_ALLOW_EXTENDED_DASD_IO on the snapshot
  // Starts at 10 to stay clear of handle 1, which stands for the snapshot volume.
  win::Handle next = 10;

  // Succeeds just for paths entered in `files`; others report a missing file, which the planner
  // treats as normal. The access, sharing and flag arguments are ignored.
  base::Result<win::Handle> CreateFile(std::string_view path, uint32_t, uint32_t, uint32_t, uint32_t) override {
    auto it = files.find(std::string(path));
    if (it == files.end()) return base::Fail(win::PathError("open", path, win::ERROR_FILE_NOT_FOUND));
    if (it->second.openError) return base::Fail(win::PathError("open", path, it->second.openError));
    open[next] = it->first;
    return next++;
  }
  base::Status CloseHandle(win::Handle h) override {
    open.erase(h);
    return {};
  }
  // Volume controls are answered on handle 1, retrieval pointers on handles from CreateFile. What
  // matches neither fails with ERROR_INVALID_FUNCTION at the end.
  base::Result<size_t> DeviceIoControl(win::Handle h, uint32_t code, std::span<const std::byte> in,
                                       std::span<std::byte> out, size_t* partial) override {
    if (h == 1 && code == win::FSCTL_ALLOW_EXTENDED_DASD_IO) {
      ++extendedAsks;
      return size_t{0};
    }
    // With `refs` off the request falls through to that error, which is how a test gets a ReFS
    // volume that does not report its size.
    if (h == 1 && code == win::FSCTL_GET_REFS_VOLUME_DATA && refs) {
      std::memset(out.data(), 0, 152);
      win::Put<uint32_t>(out, 0, 152);
      win::Put<int64_t>(out, 32, total);
      win::Put<uint32_t>(out, 60, static_cast<uint32_t>(cluster));
      return size_t{152};
    }
    if (h == 1 && code == win::FSCTL_GET_NTFS_VOLUME_DATA) {
      if (dataError) return base::Fail(win::Errno(dataError));
      // The planner's buffer is cleared first, so the fields not set here read as zero.
      std::memset(out.data(), 0, 96);
      win::Put<int64_t>(out, 16, total);
      win::Put<uint32_t>(out, 44, static_cast<uint32_t>(cluster));
      return size_t{96};
    }
    if (h == 1 && code == win::FSCTL_GET_VOLUME_BITMAP) {
      // Rounded down to a multiple of 8, as a bitmap reply starts on a byte: asking for 13 answers
      // from 8.
      int64_t start = win::Get<int64_t>(in, 0) & ~7;
      bitmapAsks.push_back(start);
      // The size field tells how many clusters remain up to the end of the volume, even when the
      // reply carries fewer; the reader has to take the smaller number.
      int64_t left = total - start;
      int64_t room = static_cast<int64_t>(out.size() - 16) * 8;
      if (bitmapStep) room = std::min<int64_t>(room, static_cast<int64_t>(bitmapStep));
      int64_t give = std::min(left, room);
      win::Put<int64_t>(out, 0, start);
      win::Put<int64_t>(out, 8, left);
      std::memcpy(out.data() + 16, bitmap.data() + start / 8, static_cast<size_t>((give + 7) / 8));
      size_t n = 16 + static_cast<size_t>((give + 7) / 8);
      // A partial reply is data plus an error: the length goes to `partial` and the call fails
      // with ERROR_MORE_DATA. The last page returns its length normally.
      if (give < left) {
        *partial = n;
        return base::Fail(win::Errno(win::ERROR_MORE_DATA));
      }
      return n;
    }
    if (code == win::FSCTL_GET_RETRIEVAL_POINTERS && open.count(h)) {
      const file& f = files[open[h]];
      int64_t vcn = win::Get<int64_t>(in, 0);
      // Skips the extents that end at or before the VCN asked for. With ends at 10, 20 and 25,
      // asking for 10 begins at the second one.
      size_t i = 0;
      while (i < f.extents.size() && f.extents[i].first <= vcn) ++i;
      // Nothing is left to report. A file without extents gets this on its first request.
      if (i == f.extents.size()) return base::Fail(win::Errno(win::ERROR_HANDLE_EOF));
      size_t count = std::min(f.perReply, f.extents.size() - i);
      win::Put<uint32_t>(out, 0, static_cast<uint32_t>(count));
      // The starting VCN is the one asked for, so a first run is measured from there and not from
      // the start of its extent.
      win::Put<int64_t>(out, 8, vcn);
      for (size_t k = 0; k < count; ++k) {
        win::Put<int64_t>(out, 16 + 16 * k, f.extents[i + k].first);
        win::Put<int64_t>(out, 24 + 16 * k, f.extents[i + k].second);
      }
      size_t n = 16 + 16 * count;
      if (i + count < f.extents.size()) {
        *partial = n;
        return base::Fail(win::Errno(win::ERROR_MORE_DATA));
      }
      return n;
    }
    return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION));
  }
  base::Result<std::vector<win::FileInfo>> ListDirectory(std::string_view) override {
    if (sviFails) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    return svi;
  }
  // Planning works from control replies and listings alone. Calls that would have to return data
  // fail here, so a plan that came to depend on them would show up as an error.
  base::Result<size_t> ReadAt(win::Handle, std::span<std::byte>, uint64_t) override { return no(); }
  base::Result<size_t> WriteAt(win::Handle, std::span<const std::byte>, uint64_t) override { return no(); }
  base::Status FlushFileBuffers(win::Handle) override { return {}; }
  base::Result<uint64_t> GetFileSize(win::Handle) override { return no(); }
  base::Status SetEndOfFile(win::Handle, uint64_t) override { return {}; }
  base::Result<win::HandleFileInfo> GetFileInformationByHandle(win::Handle) override { return no(); }
  base::Result<win::FileInfo> GetFileInfo(std::string_view) override { return no(); }
  base::Status CreateDirectory(std::string_view) override { return {}; }
  base::Status RemoveDirectory(std::string_view) override { return {}; }
  base::Status DeleteFile(std::string_view) override { return {}; }
  base::Status MoveFile(std::string_view, std::string_view, uint32_t) override { return {}; }
  base::Status CreateSymbolicLink(std::string_view, std::string_view, uint32_t) override { return {}; }
  base::Result<std::string> ReadLink(std::string_view) override { return no(); }
  base::Result<win::FreeSpace> GetDiskFreeSpace(std::string_view) override { return no(); }
  base::Result<std::string> GetFullPathName(std::string_view p) override { return std::string(p); }

  void setAllocated(int64_t from, int64_t to) {
    // The lowest bit of a byte is its first cluster: cluster 3 is bit 3 of byte 0, cluster 17 is
    // bit 1 of byte 2. `bitmap` must already be large enough.
    for (int64_t c = from; c < to; ++c) bitmap[static_cast<size_t>(c / 8)] |= std::byte{static_cast<uint8_t>(1u << (c % 8))};
  }
  // Returned as the bare error so that it converts to a Result of whichever type the caller
  // declares.
  static std::unexpected<base::Error> no() { return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION)); }
  // Both lambdas keep a pointer to this object, so the returned calls must not be used after it is
  // gone.
  storageCalls calls() {
    storageCalls c;
    // The real wrapper is used; its requests reach DeviceIoControl above because the handle
    // carries this object as its file interface.
    c.IOCTL = windisk::IOCTL;
    c.OpenFile = [this](std::string_view p, uint32_t a, uint32_t s, uint32_t f) -> base::Result<win::FileHandle> {
      auto h = CreateFile(p, a, s, win::OPEN_EXISTING, f);
      if (!h) return base::Fail(h.error());
      return win::FileHandle(this, *h);
    };
    c.ListDirectory = [this](std::string_view p) { return ListDirectory(p); };
    return c;
  }
};

partitionInfo ntfsPartition(int64_t offset, int64_t length, std::string fs = "NTFS") {
  partitionInfo p;
  p.Number = 3;
  p.Offset = offset;
  p.Length = length;
  p.TypeGUID = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
  p.Volume = volumeInfo{"\\\\?\\Volume{c}\\", std::move(fs), "", {"C:\\"}};
  return p;
}

// A plan together with the lines logged while it was made, in order.
struct planned {
  snapshotPlan plan;
  std::vector<std::string> log;
};

// Runs planSnapshot on handle 1 of the canned volume. The snapshot path given here is the prefix a
// test must use for its keys in `files`.
planned plan(cannedVolume& v, const partitionInfo& p, std::shared_ptr<base::ReaderAt> disk = nullptr) {
  const storageCalls calls = v.calls();
  win::FileHandle snap(&v, 1);
  planned out;
  out.plan = planSnapshot(calls, snap, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1", p, disk, "\\\\.\\PhysicalDrive0",
                          [&](const std::string& l) { out.log.push_back(l); });
  // Handle 1 did not come from CreateFile, so the wrapper lets go of it instead of closing it.
  snap.Release();
  return out;
}

// The volume does not answer the ReFS size request here, so the partition stays one extent that
// runs from its start to its end.
TEST(PlanSnapshot, NotNTFSIsReadWhole) {
  cannedVolume v;
  auto r = plan(v, ntfsPartition(MiB, 64 * MiB, "ReFS"));
  EXPECT_EQ(r.plan.Method, "snapshot-full");
  EXPECT_EQ(r.plan.ClusterSize, 0);
  ASSERT_EQ(r.plan.Extents.size(), 1u);
  EXPECT_EQ(r.plan.Extents[0].DiskOff, MiB);
  EXPECT_EQ(r.plan.Extents[0].SrcOff, 0);
  EXPECT_EQ(r.plan.Extents[0].Length, 64 * MiB);
  EXPECT_EQ(r.plan.Extents[0].Label, "C: snapshot");
}

// ReFS (a Dev Drive) is read whole from its snapshot with extended reads allowed; when the file
// system ends before the partition, the rest has the disk as its fallback, as for NTFS.
TEST(PlanSnapshot, ReFSTailHasTheDiskAsFallback) {
  // 64 MiB hold 1024 clusters of 64 KiB, so the totals are 1023, 1024 and 1025: one short, an
  // exact fit and one too many. The first is the one case that splits the partition.
  struct Case {
    const char* name;
    bool answers;
    int64_t total;  // 64 KiB clusters
    bool tail;
  } cases[] = {
      {"ends 64 KiB short", true, 64 * MiB / 65536 - 1, true},
      {"fills the partition", true, 64 * MiB / 65536, false},
      {"larger than the partition", true, 64 * MiB / 65536 + 1, false},
      {"size not reported", false, 0, false},
  };
  for (const auto& c : cases) {
    cannedVolume v;
    v.refs = c.answers;
    v.cluster = 65536;
    v.total = c.total;
    auto disk = std::make_shared<zeroSource>();
    auto r = plan(v, ntfsPartition(MiB, 64 * MiB, "ReFS"), disk);
    // Extended reads are requested before the size is known, so the count is 1 even when the size
    // request fails.
    EXPECT_EQ(v.extendedAsks, 1) << c.name;
    EXPECT_EQ(r.plan.Method, "snapshot-full") << c.name;
    EXPECT_EQ(r.plan.ClusterSize, 0);
    EXPECT_TRUE(r.log.empty());
    int64_t sum = 0;
    // Whether there are one or two extents, they have to add up to the partition, with nothing
    // lost or covered twice.
    for (const auto& e : r.plan.Extents) sum += e.Length;
    EXPECT_EQ(sum, 64 * MiB) << c.name;
    if (!c.tail) {
      ASSERT_EQ(r.plan.Extents.size(), 1u) << c.name;
      EXPECT_EQ(r.plan.Extents[0].Length, 64 * MiB);
      EXPECT_EQ(r.plan.Extents[0].Alt, nullptr);
      continue;
    }
    ASSERT_EQ(r.plan.Extents.size(), 2u) << c.name;
    const auto& body = r.plan.Extents[0];
    EXPECT_EQ(body.DiskOff, MiB);
    EXPECT_EQ(body.SrcOff, 0);
    EXPECT_EQ(body.Length, 64 * MiB - 65536);
    EXPECT_EQ(body.Alt, nullptr);
    EXPECT_EQ(body.Label, "C: snapshot");
    const auto& t = r.plan.Extents[1];
    EXPECT_EQ(t.SrcOff, 64 * MiB - 65536);
    EXPECT_EQ(t.DiskOff, MiB + 64 * MiB - 65536);
    EXPECT_EQ(t.Length, 65536);
    // The tail is still read from the snapshot first; the disk is merely its alternative, at the
    // same absolute offset.
    EXPECT_EQ(t.Src, body.Src);
    EXPECT_EQ(t.Alt, disk);
    EXPECT_EQ(t.AltOff, MiB + 64 * MiB - 65536);
    EXPECT_EQ(t.Label, "C: snapshot (end of partition)");
  }
}

// Both volumes are refused before the bitmap is requested, which is why none is set up. The result
// is the whole partition and one log line that carries the reason.
TEST(PlanSnapshot, FallsBackWhenTheMapCannotBeRead) {
  cannedVolume v;
  // 16385 clusters of 4096 bytes are 67112960 bytes, 4096 more than the partition. The geometry is
  // plausible in itself, so it is the comparison with the partition that fails.
  v.total = 64 * MiB / 4096 + 1;  // one cluster more than the partition holds
  auto r = plan(v, ntfsPartition(MiB, 64 * MiB));
  EXPECT_EQ(r.plan.Method, "snapshot-full");
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0], "C:: cannot read the NTFS allocation map (file system (67112960 bytes) larger than partition "
                      "(67108864 bytes)); copying every sector");

  v.total = 100;
  // Not a power of two, so ntfsClusters itself refuses it although 100 such clusters would fit.
  v.cluster = 3000;
  r = plan(v, ntfsPartition(MiB, 64 * MiB));
  EXPECT_EQ(r.plan.Method, "snapshot-full");
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0], "C:: cannot read the NTFS allocation map (implausible NTFS geometry: cluster 3000, clusters 100); "
                      "copying every sector");
}

TEST(PlanSnapshot, AllocatedRunsZerosAndTail) {
  cannedVolume v;
  // 4 KiB clusters, a file system 4 KiB short of the partition.
  int64_t n = 64 * MiB;
  // 16383 clusters, which leaves the last 4 KiB of the partition to the tail extent.
  v.total = n / 4096 - 1;
  v.bitmap.assign(static_cast<size_t>((v.total + 7) / 8), std::byte{0});
  // The merge limit is 262144 / 4096 = 64 clusters, and the next two ranges lie on either side of
  // it.
  v.setAllocated(0, 100);
  v.setAllocated(164, 200);   // 64 clusters after: merged
  v.setAllocated(265, 1000);  // 65 clusters after: separate
  // A page file of 100 clusters in the middle of the last run, in two pieces across two replies.
  v.files["\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\pagefile.sys"] = {{{60, 500}, {100, 560}}, 1};
  // Exists but cannot be opened, so it must be logged. hiberfil.sys is simply absent and must not
  // be.
  v.files["\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\swapfile.sys"] = {{}, 1, win::ERROR_ACCESS_DENIED};
  auto r = plan(v, ntfsPartition(MiB, n));
  ASSERT_EQ(r.plan.Method, "snapshot-allocated");
  EXPECT_EQ(r.plan.ClusterSize, 4096);
  // 100 clusters of 4096 bytes, the size of the page file.
  EXPECT_EQ(r.plan.ZeroBytes, 409600);
  struct want {
    int64_t start, len;
    std::string label;
    bool zero;
  };
  // Starts and lengths in clusters. 0-200 includes the bridged gap at 100-164, and 265-1000 is cut
  // by the page file at 500-600, whose two pieces come out as one extent.
  std::vector<want> wants = {{0, 200, "C: snapshot", false},
                             {265, 235, "C: snapshot", false},
                             {500, 100, "C: snapshot (excluded file)", true},
                             {600, 400, "C: snapshot", false}};
  // One more than the wants, for the tail checked below.
  ASSERT_EQ(r.plan.Extents.size(), wants.size() + 1);
  for (size_t i = 0; i < wants.size(); ++i) {
    const auto& e = r.plan.Extents[i];
    EXPECT_EQ(e.DiskOff, MiB + wants[i].start * 4096) << i;
    EXPECT_EQ(e.Length, wants[i].len * 4096) << i;
    EXPECT_EQ(e.Label, wants[i].label) << i;
    // The source type tells zeros from copied data; a label alone would not prove what is read.
    EXPECT_EQ(dynamic_cast<zeroSource*>(e.Src.get()) != nullptr, wants[i].zero) << i;
    // The source offset of a zero extent has no meaning, so it is compared for copied ones only.
    if (!wants[i].zero) {
      EXPECT_EQ(e.SrcOff, wants[i].start * 4096) << i;
    }
  }
  const auto& tail = r.plan.Extents.back();
  EXPECT_EQ(tail.Label, "C: snapshot (end of partition)");
  EXPECT_EQ(tail.SrcOff, n - 4096);
  EXPECT_EQ(tail.DiskOff, MiB + n - 4096);
  EXPECT_EQ(tail.Length, 4096);
  EXPECT_EQ(tail.AltOff, MiB + n - 4096);
  // The lines follow the fixed order in which the names are tried, not the position of the files
  // on the volume.
  EXPECT_EQ(r.log, (std::vector<std::string>{
                       "C:: \\pagefile.sys (100 clusters) is stored as zeros",
                       "C:: cannot map \\swapfile.sys (open \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\"
                       "swapfile.sys: Access is denied.); it is copied"}));
}

TEST(VolumeBitmap, PagesThroughMoreData) {
  cannedVolume v;
  v.total = 1000;
  v.bitmap.assign(125, std::byte{0});
  // Cluster ranges that begin or end inside a byte, one at the start of the volume and one in its
  // last page.
  v.setAllocated(3, 17);
  v.setAllocated(990, 1000);
  // 256 clusters are 32 bytes per reply. 1000 clusters take three full pages and a last one of
  // 232, hence the requests at 0, 256, 512 and 768.
  v.bitmapStep = 256;
  win::FileHandle h(&v, 1);
  // Called directly, without planSnapshot, so that the pages put together can be compared with the
  // source bitmap byte for byte.
  auto b = volumeBitmap(h, v.total);
  h.Release();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, v.bitmap);
  EXPECT_EQ(v.bitmapAsks, (std::vector<int64_t>{0, 256, 512, 768}));
}

TEST(FileClusters, PagingHolesAndBadReplies) {
  cannedVolume v;
  // VCN 0-10 at LCN 100, 10-20 not allocated, 20-25 at LCN 7.
  v.files["F"] = {{{10, 100}, {20, -1}, {25, 7}}, 1};
  const storageCalls calls = v.calls();
  auto r = fileClusters(calls, "F");
  ASSERT_TRUE(r) << r.error();
  // The hole adds no run but still moves the position, so the last run is 25 - 20 = 5 clusters
  // long. Runs stay in file order, although 7 lies below 100.
  EXPECT_EQ(*r, (std::vector<plyx::Run>{{100, 110}, {7, 12}}));
  // Opened once and closed on return, although the map took several requests.
  EXPECT_TRUE(v.open.empty());
  // A file without extents is a success with no runs, unlike the missing file below, which is an
  // error.
  v.files["E"] = {};
  r = fileClusters(calls, "E");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  r = fileClusters(calls, "missing");
  ASSERT_FALSE(r);
  // The Windows code must survive in the error, as volatileClusters uses it to tell a missing file
  // from one it cannot map.
  EXPECT_EQ(base::WindowsCode(r.error()), win::ERROR_FILE_NOT_FOUND);
}

// Answers every control with one canned reply and error.
class rawReply : public cannedVolume {
 public:
  // Copied out whatever control is called, on whatever handle, with its own size as the reported
  // length.
  Bytes reply;
  // When not 0 the call fails with this code, but the bytes and their length are still delivered,
  // as with ERROR_MORE_DATA.
  uint32_t error = 0;
  base::Result<size_t> DeviceIoControl(win::Handle, uint32_t, std::span<const std::byte>, std::span<std::byte> out,
                                       size_t* partial) override {
    std::memcpy(out.data(), reply.data(), std::min(out.size(), reply.size()));
    if (error) {
      if (partial) *partial = reply.size();
      return base::Fail(win::Errno(error));
    }
    return reply.size();
  }
};

// n zero bytes with 64-bit values written at the given offsets. The 32-bit extent count can be
// written this way too: a small value leaves its upper half, which lies in the four bytes after
// the count, at zero.
Bytes reply(size_t n, std::initializer_list<std::pair<size_t, int64_t>> fields) {
  Bytes b(n);
  for (auto [at, v] : fields) win::Put<int64_t>(b, at, v);
  return b;
}

// Each reply breaks one rule the readers check, and the exact text shows which check caught it.
TEST(ReplyErrors, BitmapRetrievalPointersAndVolumeData) {
  struct Case {
    const char* what;
    Bytes r;
    uint32_t error;
    std::string want;
  } bitmapCases[] = {
      {"short", Bytes(15), 0, "short volume bitmap reply"},
      {"odd start", reply(24, {{0, 3}, {8, 64}}), 0, "unexpected bitmap start LCN 3 (asked 0)"},
      {"empty", reply(16, {{0, 0}, {8, 64}}), win::ERROR_MORE_DATA, "empty volume bitmap reply"},
      {"failure", Bytes(16), win::ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
  };
  // 15 bytes are one less than the header. A start of 3 is not on a byte. A bare 16-byte header
  // with ERROR_MORE_DATA carries no clusters, and accepting it would ask for cluster 0 again
  // without end.
  for (auto& c : bitmapCases) {
    rawReply f;
    f.reply = c.r;
    f.error = c.error;
    win::FileHandle h(&f, 1);
    auto b = volumeBitmap(h, 64);
    h.Release();
    ASSERT_FALSE(b) << c.what;
    EXPECT_EQ(b.error().Text(), c.want) << c.what;
  }
  // A start above the one asked for.
  {
    rawReply f;
    // 8 is a multiple of 8 and would pass that check, but clusters 0 to 7 would be left out.
    f.reply = reply(24, {{0, 8}, {8, 100}});
    win::FileHandle h(&f, 1);
    auto b = volumeBitmap(h, 100);
    h.Release();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Text(), "unexpected bitmap start LCN 8 (asked 0)");
  }

  Case rpCases[] = {
      {"short", Bytes(15), 0, "short retrieval pointers reply"},
      {"bad", reply(40, {{0, 2}}), 0, "bad retrieval pointers reply"},
      // A run past the largest cluster number, a negative starting or next VCN.
      {"run past 2^63", reply(32, {{0, 1}, {8, 0}, {16, 10}, {24, std::numeric_limits<int64_t>::max() - 5}}), 0,
       "bad retrieval pointers reply"},
      {"negative start", reply(32, {{0, 1}, {8, std::numeric_limits<int64_t>::min()}, {16, 10}, {24, 5}}), 0,
       "bad retrieval pointers reply"},
      {"negative next", reply(48, {{0, 2}, {8, 0}, {16, -5}, {24, -1}, {32, 10}, {40, 5}}), 0,
       "bad retrieval pointers reply"},
  };
  // Two entries need 16 + 2 * 16 = 48 bytes, so 40 are too few. The long run has 10 clusters where
  // 5 still fit below the largest number. A negative next VCN is refused even when its entry is a
  // hole.
  for (auto& c : rpCases) {
    rawReply f;
    // The path has to exist so that the open succeeds and the canned reply is reached.
    f.files["F"] = {};
    f.reply = c.r;
    f.error = c.error;
    const storageCalls calls = f.calls();
    auto r = fileClusters(calls, "F");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), c.want) << c.what;
  }

  rawReply f;
  // One byte less than the 48 that the two fields need.
  f.reply = Bytes(47);
  const storageCalls calls = f.calls();
  win::FileHandle h(&f, 1);
  auto g = ntfsClusters(calls, h);
  h.Release();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "short NTFS volume data reply");
}

// Covers which names count as store files, what happens to a run outside the volume, and the order
// of the result.
TEST(VolatileClusters, StoreFilesAndUnreadableListings) {
  cannedVolume v;
  v.total = 1000;
  std::string root = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2";
  // The first name is in upper case and must match all the same, the second has no such GUID, and
  // the third has it after another character, which also matches.
  v.svi = {{"{3808876B-C176-4E48-B7AE-04046E6CC752}{aa}"}, {"tracking.log"}, {"x{3808876b-c176-4e48-b7ae-04046e6cc752}"}};
  v.files[root + "\\System Volume Information\\{3808876B-C176-4E48-B7AE-04046E6CC752}{aa}"] = {{{10, 900}}, 1};
  // Clusters 998 to 1003 of a volume that has 1000, so the run is dropped and the file gets no log
  // line.
  v.files[root + "\\System Volume Information\\x{3808876b-c176-4e48-b7ae-04046e6cc752}"] = {{{5, 998}}, 1};  // past T
  v.files[root + "\\hiberfil.sys"] = {{{4, 20}}, 1};
  std::vector<std::string> log;
  const storageCalls calls = v.calls();
  auto runs = volatileClusters(calls, root, v.total, "D:", [&](const std::string& l) { log.push_back(l); });
  // Sorted by cluster, not grouped by file. The page and swap files do not exist and leave neither
  // runs nor log lines.
  EXPECT_EQ(runs, (std::vector<plyx::Run>{{20, 24}, {900, 910}}));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "D:: \\hiberfil.sys (4 clusters) is stored as zeros",
                     "D:: \\System Volume Information\\{3808876B-C176-4E48-B7AE-04046E6CC752}{aa} (10 clusters) is "
                     "stored as zeros"}));
  // The listing now fails: hiberfil.sys is still found by its fixed name, and the one log line is
  // its own, as the failed listing logs nothing.
  v.sviFails = true;
  log.clear();
  runs = volatileClusters(calls, root, v.total, "D:", [&](const std::string& l) { log.push_back(l); });
  EXPECT_EQ(runs, (std::vector<plyx::Run>{{20, 24}}));
  EXPECT_EQ(log.size(), 1u);
}

TEST(GapRegions, EdgesGapsAndLargeRegions) {
  auto part = [](int64_t off, int64_t len) {
    partitionInfo p;
    p.Offset = off;
    p.Length = len;
    return p;
  };
  diskInfo d;
  d.Size = 1000 * MiB;
  // The first two partitions touch at 100 MiB, so no region may appear there; 200 to 210 MiB is a
  // real gap, short enough to be kept whole.
  d.Partitions = {part(MiB, 99 * MiB), part(100 * MiB, 100 * MiB), part(210 * MiB, 100 * MiB)};
  // The space after the last partition, 310 to 1000 MiB, is over the limit and is cut to its first
  // and last MiB.
  EXPECT_EQ(gapRegions(d), (std::vector<regionMeta>{{0, MiB, "disk start (partition table)"},
                                                    {200 * MiB, 10 * MiB, "gap"},
                                                    {310 * MiB, MiB, "disk end (backup partition table) (start)"},
                                                    {999 * MiB, MiB, "disk end (backup partition table) (end)"}}));
  // Now the region before the partition is the large one, 32 MiB. The partition ends exactly at
  // the end of the disk, so there is no end region.
  d.Partitions = {part(32 * MiB, 968 * MiB)};
  EXPECT_EQ(gapRegions(d), (std::vector<regionMeta>{{0, MiB, "disk start (partition table) (start)"},
                                                    {31 * MiB, MiB, "disk start (partition table) (end)"}}));
  d.Partitions.clear();
  // Exactly the limit, which is not yet large. Without partitions the one region is the whole
  // disk.
  d.Size = 16 * MiB;
  EXPECT_EQ(gapRegions(d), (std::vector<regionMeta>{{0, 16 * MiB, "disk end (backup partition table)"}}));
}

// A whole capture of the fixture disk, planned as the imaging run plans it with the C: volume
// standing in for its snapshot, restored onto a blank image: every file of C: reads back the
// same except the excluded ones, which read as zeros.
TEST(Fixture, PlannedCaptureRestoresTheVolume) {
  std::string img = fixtures::Disk("gpt");
  ASSERT_FALSE(img.empty());
  std::string tool = fixtures::PlyxTool();
  if (tool.empty()) GTEST_SKIP() << "tools/plyx is not built";
  // The mount is given by partition number 3, which is index 2 in the partition list used below.
  base::Json disk = {{"image", img}, {"model", "QM Virtual NVMe"}, {"mounts", {{"3", {"C:\\"}}}}};
  testhost::TempHost h(base::Json{{"disks", base::Json::array({disk})}});
  const storageCalls calls = storageOf(h.host());
  auto sys = systemDisk(calls);
  ASSERT_TRUE(sys) << sys.error();
  const diskInfo& d = sys->second;
  const partitionInfo& c = d.Partitions[2];
  // Drops the trailing backslash. With it the path would name the root directory of the volume
  // instead of the volume itself.
  std::string volume = c.Volume->GUIDPath.substr(0, c.Volume->GUIDPath.size() - 1);
  auto snap = windisk::OpenDevice(volume, win::GENERIC_READ, h.host().files());
  ASSERT_TRUE(snap) << snap.error();
  auto diskDev = windisk::OpenDevice(d.Path, win::GENERIC_READ, h.host().files());
  ASSERT_TRUE(diskDev) << diskDev.error();
  // The reader takes over the disk handle. It serves as the fallback of the C: extents and as the
  // source of the rest of the disk.
  auto diskReader = std::make_shared<handleReader>(std::move(*diskDev));
  std::vector<std::string> log;
  auto p = planSnapshot(calls, *snap, volume, c, diskReader, d.Path, [&](const std::string& l) { log.push_back(l); });
  ASSERT_EQ(p.Method, "snapshot-allocated") << (log.empty() ? "" : log[0]);
  EXPECT_EQ(p.ClusterSize, 4096);
  // Adds up the zero extents by their label, to check the total that the plan keeps separately.
  int64_t zeroBytes = 0;
  for (const auto& e : p.Extents) zeroBytes += e.Label == "C: snapshot (excluded file)" ? e.Length : 0;
  EXPECT_EQ(zeroBytes, p.ZeroBytes);
  // The page, hibernation and swap files and the shadow-copy store.
  ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
  for (const auto& l : log) EXPECT_TRUE(l.ends_with("is stored as zeros")) << l;
  EXPECT_GT(p.ZeroBytes, 40 * MiB);
  // The extents hold the used clusters and at most 256 KiB of free ones per join.
  auto data = windisk::IOCTL(*snap, win::FSCTL_GET_NTFS_VOLUME_DATA, {}, 512);
  ASSERT_TRUE(data);
  int64_t total = win::Get<int64_t>(*data, 16), freeClusters = win::Get<int64_t>(*data, 24);
  int64_t planned = 0;
  // The tail lies outside the clusters and would distort the comparison with the cluster counts.
  for (const auto& e : p.Extents) planned += e.Label.ends_with("(end of partition)") ? 0 : e.Length;
  int64_t used = (total - freeClusters) * 4096;
  // Fewer bytes than the used clusters would mean that allocated data is missing from the plan.
  EXPECT_GE(planned, used);
  EXPECT_LE(planned, used + static_cast<int64_t>(p.Extents.size()) * 262144);
  EXPECT_LT(planned, c.Length / 2);

  std::vector<plyx::Extent> all;
  for (size_t i = 0; i < d.Partitions.size(); ++i) {
    // C: comes from its plan; the other partitions are read whole from the disk at their own
    // offsets.
    if (i == 2) continue;
    const auto& q = d.Partitions[i];
    all.push_back({diskReader, q.Offset, q.Offset, q.Length, nullptr, 0, displayName(q)});
  }
  all.insert(all.end(), p.Extents.begin(), p.Extents.end());
  for (const auto& r : gapRegions(d)) all.push_back({diskReader, r.Offset, r.Offset, r.Length, nullptr, 0, r.What});
  // The extents were gathered from three sources, so they are put in disk order before the
  // capture.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.DiskOff < b.DiskOff; });

  std::string dir = testhost::MakeTempDir("qm-plan-");
  std::string image = dir + "/disk.plyx";
  auto sink = plyx::NewFileSink(image, h.host().files());
  ASSERT_TRUE(sink) << sink.error();
  auto w = plyx::NewWriter(std::shared_ptr<plyx::Sink>(std::move(*sink)), std::string_view("{}"));
  ASSERT_TRUE(w) << w.error();
  base::Context ctx;
  ASSERT_TRUE(plyx::Capture(ctx, **w, all, {}));
  ASSERT_TRUE((*w)->Finish());

  std::string restored = dir + "/restored.img";
  std::string part = dir + "/c.img";
  // dd works in blocks of 1 MiB, so cutting out C: relies on its offset and length being whole
  // MiB.
  std::string cmd = fmt::format("'{}' restore --to '{}' '{}' >/dev/null 2>&1 && dd if='{}' of='{}' bs=1M skip={} count={} "
                                "status=none",
                                tool, restored, image, restored, part, c.Offset / MiB, c.Length / MiB);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Returns the contents of one file of an NTFS image. Error output is discarded, so a file that
  // cannot be read comes back as an empty string.
  auto cat = [](const std::string& dev, const std::string& file, const std::string& offset) {
    std::string out;
    std::string cmd = "ntfscat " + offset + " '" + dev + "' '" + file + "' 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
  };
  // The original C: is read out of the fixture with its own partition copied out.
  std::string orig = dir + "/orig.img";
  cmd = fmt::format("dd if='{}' of='{}' bs=1M skip={} count={} status=none", img, orig, c.Offset / MiB, c.Length / MiB);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (const char* f : {"Windows/System32/kernel32.dll", "Windows/System32/config/SOFTWARE", "Windows/notepad.exe",
                        "Users/User/Documents/report.txt", "Users/User/Documents/photo.raw", "Program Files/app.bin",
                        "ProgramData/small.txt", "System Volume Information/tracking.log"}) {
    std::string a = cat(orig, f, ""), b = cat(part, f, "");
    // Two failed reads would both be empty and compare equal, so the original must have content
    // for the next check to mean anything.
    EXPECT_FALSE(a.empty()) << f;
    EXPECT_TRUE(a == b) << f << " differs after the restore";
  }
  for (const char* f : {"pagefile.sys", "hiberfil.sys", "swapfile.sys",
                        "System Volume Information/{3808876b-c176-4e48-b7ae-04046e6cc752}"}) {
    std::string a = cat(orig, f, ""), b = cat(part, f, "");
    // The size is kept in the file system's own records, which are copied as usual; only the
    // clusters of the contents become zeros.
    EXPECT_EQ(a.size(), b.size()) << f;
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](char ch) { return ch == 0; })) << f << " is not zeros";
    // The original has to hold something other than zeros, or the zeros after the restore would
    // prove nothing. An empty original fails here too, since all_of is true for an empty range.
    EXPECT_FALSE(std::all_of(a.begin(), a.end(), [](char ch) { return ch == 0; })) << f << " " << a.size();
  }
  testhost::RemoveAll(dir);
}

}  // namespace
}  // namespace sysdisk
