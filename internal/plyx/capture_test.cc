/*
 * Runs captures from in-memory sources into an in-memory sink and compares the records and
 * manifest that come out with the disk bytes that went in. A Harness ties one sink to one writer
 * and gathers log lines and progress; a test calls capture first and then records, which finishes
 * the writer and so works once per harness. The manifest is read from the writer itself. Tests of
 * failed and cancelled captures compare the two CaptureStats counts, which shows that no read
 * buffer was lost. The last few tests also cover the worker count, aligned buffers and the work
 * queue.
 */
#include "internal/plyx/capture.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <map>

#include "internal/plyx/capture_internal.h"
#include "internal/plyx/queue.h"
#include "internal/plyx/testutil.h"

namespace plyx {
namespace {

using testing::MemReader;
using testing::MemSink;
using testing::Parse;
using testing::RandomBytes;
using testing::TextBytes;

constexpr int64_t MiB = 1048576;

CaptureOptions withWorkers(int n) {
  CaptureOptions o;
  o.Workers = n;
  return o;
}
CaptureOptions withPrev(const Manifest* m) {
  CaptureOptions o;
  o.Prev = m;
  return o;
}

// The sink must stay declared above the writer: members are initialised in declaration order and
// the writer's initialiser uses the sink.
struct Harness {
  std::shared_ptr<MemSink> sink = std::make_shared<MemSink>();
  std::unique_ptr<Writer> w = *NewWriter(sink, std::string_view("{}"));
  std::vector<std::string> logs;
  int64_t progress = 0;

  // Logf and Progress in the options are overwritten here, so a test that sets its own would not
  // see them called. Both callbacks hold this harness, which therefore has to outlive the capture.
  base::Status capture(const std::vector<Extent>& ex, CaptureOptions o = {}, detail::CaptureStats* st = nullptr,
                       const base::Context& ctx = base::Background()) {
    o.Logf = [this](const std::string& m) { logs.push_back(m); };
    o.Progress = [this](int64_t n) { progress += n; };
    return detail::capture(ctx, *w, ex, o, st);
  }
  // The data records by disk offset, after Finish.
  std::map<int64_t, testing::ParsedRecord> records() {
    std::map<int64_t, testing::ParsedRecord> m;
    auto fin = w->Finish();
    // EXPECT is needed here because the ASSERT macros return without a value, which a function
    // returning a map cannot do.
    EXPECT_TRUE(fin);
    for (auto& r : Parse(sink->data).records) {
      // Relies on the numbering of record types: the data types go up to recZero, and manifest and
      // trailer records lie above it.
      if (r.h.Type <= recZero) m.emplace(r.h.DiskOff, r);
    }
    return m;
  }
};

std::vector<std::byte> decode(const testing::ParsedRecord& r) {
  if (r.h.Type == recZero) return std::vector<std::byte>(r.h.RawLen);
  if (r.h.Type == recRaw) return r.payload;
  // The spare byte lets a frame that holds one byte too many still decode; the result is then
  // longer than the piece and the caller's comparison fails.
  std::vector<std::byte> out(r.h.RawLen + 1);
  size_t n = ZSTD_decompress(out.data(), out.size(), r.payload.data(), r.payload.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

TEST(Capture, PiecesTypesAndManifest) {
  // 512 KiB text, then 1 MiB zeros, 1 MiB random, 512 KiB text: a 3 MiB range from 512 KiB.
  std::vector<std::byte> disk = TextBytes(size_t(MiB / 2), 0);
  // Growing the vector appends zero bytes. Index 512 KiB is disk offset 1 MiB, so the zeros fill
  // exactly the piece from 1 MiB to 2 MiB.
  disk.resize(size_t(MiB / 2 + MiB));
  auto rnd = RandomBytes(size_t(MiB), 1);
  disk.insert(disk.end(), rnd.begin(), rnd.end());
  auto tail = TextBytes(size_t(MiB / 2), 5);
  disk.insert(disk.end(), tail.begin(), tail.end());
  auto src = std::make_shared<MemReader>(disk);

  Harness r;
  detail::CaptureStats stats;
  ASSERT_TRUE(r.capture({{src, 0, MiB / 2, 3 * MiB, nullptr, 0, "disk"}}, withWorkers(3), &stats));
  // Three workers make 8 buffers here and two make 6 in WorkerCountAndBuffers, which fits two per
  // worker plus two. A change to that sum has to be made in both tests.
  EXPECT_EQ(stats.buffers, 8u);
  EXPECT_EQ(stats.buffersBack, 8u);
  EXPECT_EQ(r.progress, 3 * MiB);
  const Manifest& m = r.w->Manifest();
  ASSERT_EQ(m.size(), 4u);
  // Cuts follow disk offsets, not distance from the extent's start, so 3 MiB starting at 512 KiB
  // give four pieces, with a half one at each end.
  int64_t offs[] = {MiB / 2, MiB, 2 * MiB, 3 * MiB};
  uint32_t lens[] = {uint32_t(MiB / 2), uint32_t(MiB), uint32_t(MiB), uint32_t(MiB / 2)};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(m[i].Off, offs[i]);
    EXPECT_EQ(m[i].Len, lens[i]);
  }
  EXPECT_TRUE(m[1].Zero);
  // A zero piece carries an all-zero hash instead of the digest of its bytes. Unchanged compares
  // hashes too, so each source of zero pieces has to keep to this.
  EXPECT_EQ(m[1].Hash, decltype(m[1].Hash){});

  auto recs = r.records();
  ASSERT_EQ(recs.size(), 4u);
  uint8_t types[] = {recCompressed, recZero, recRaw, recCompressed};
  for (size_t i = 0; i < 4; i++) {
    const auto& rec = recs.at(offs[i]);
    EXPECT_EQ(rec.h.Type, types[i]) << i;
    EXPECT_EQ(rec.h.RawLen, lens[i]);
    auto raw = decode(rec);
    // The vector starts at disk offset 512 KiB, so that much is taken off: the piece at 2 MiB
    // begins at index 1.5 MiB.
    std::span<const std::byte> want(disk.data() + (offs[i] - MiB / 2), lens[i]);
    ASSERT_TRUE(std::equal(raw.begin(), raw.end(), want.begin(), want.end())) << i;
    if (rec.h.Type == recZero) {
      EXPECT_EQ(rec.h.Checksum, 0u);
      EXPECT_TRUE(rec.payload.empty());
    } else {
      // The checksum is taken over the plain bytes of the piece, also when the payload is
      // compressed.
      EXPECT_EQ(rec.h.Checksum, Crc32c(want));
      auto sha = testing::Sha256(want);
      // The comparison runs for the length of Hash only, so the manifest must hold the leading
      // bytes of the SHA-256 of the plain piece.
      EXPECT_TRUE(std::equal(m[i].Hash.begin(), m[i].Hash.end(), sha.begin()));
    }
  }
  auto fin = r.w->Finish();  // already finished by records(): closed
  EXPECT_FALSE(fin);
}

TEST(Capture, CutsAtMebibyteBoundaries) {
  auto src = std::make_shared<MemReader>(RandomBytes(size_t(4 * MiB), 2));
  Harness r;
  // Two extents: 1 MiB + 4 KiB .. 2 MiB + 10, then a short one in the same mebibyte later on.
  ASSERT_TRUE(r.capture({{src, 0, MiB + 4096, MiB - 4096 + 10, nullptr, 0, "a"},
                         {src, 100, 3 * MiB + 5, 7, nullptr, 0, "b"}}));
  const Manifest& m = r.w->Manifest();
  ASSERT_EQ(m.size(), 3u);
  // The first extent ends at 2 MiB + 10 and is cut at 2 MiB, which leaves pieces of 1,044,480 and
  // 10 bytes.
  EXPECT_EQ(m[0].Off, MiB + 4096);
  EXPECT_EQ(m[0].Len, uint32_t(MiB - 4096));
  EXPECT_EQ(m[1].Off, 2 * MiB);
  EXPECT_EQ(m[1].Len, 10u);
  // The piece keeps the extent's own start and is not rounded down to 3 MiB.
  EXPECT_EQ(m[2].Off, 3 * MiB + 5);
  auto recs = r.records();
  auto raw = decode(recs.at(3 * MiB + 5));
  ASSERT_EQ(raw.size(), 7u);
  // The bytes come from SrcOff 100, which has no relation to the disk offset.
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), src->data.begin() + 100));
}

TEST(Capture, FrameAsLongAsThePieceIsStoredRaw) {
  // Zstandard only emits a compressed block that saves a few bytes, so a frame exactly as long
  // as its piece is found among short pieces of 6-bit random bytes.
  auto bytes = RandomBytes(400, 3);
  // Clearing the top two bits leaves 6 random bits per byte. Compression can then save at most
  // about a quarter, which the frame's overhead eats up at some short length.
  for (auto& b : bytes) b &= std::byte{63};
  std::vector<std::byte> piece;
  ZSTD_CCtx* z = ZSTD_createCCtx();
  std::vector<std::byte> out(ZSTD_compressBound(bytes.size()));
  for (size_t n = 1; n <= bytes.size() && piece.empty(); n++) {
    // A zstd error code is a huge size_t value and cannot equal n, so a failed call is passed over
    // like a frame of another length.
    if (ZSTD_compressCCtx(z, out.data(), out.size(), bytes.data(), n, 1) == n) piece.assign(bytes.begin(), bytes.begin() + n);
  }
  ZSTD_freeCCtx(z);
  ASSERT_FALSE(piece.empty()) << "no piece with a frame of exactly its length";
  Harness r;
  ASSERT_TRUE(r.capture({{std::make_shared<MemReader>(piece), 0, 0, int64_t(piece.size()), nullptr, 0, "p"}}));
  auto recs = r.records();
  // On a tie the piece has to be raw: StreamCheck accepts a compressed record only when its
  // payload is shorter than the piece.
  EXPECT_EQ(recs.at(0).h.Type, recRaw);
  EXPECT_EQ(recs.at(0).payload, piece);
}

TEST(Capture, UnchangedPiecesAgainstPrev) {
  std::vector<std::byte> disk = TextBytes(size_t(4 * MiB), 0);
  auto src = std::make_shared<MemReader>(disk);
  Harness full;
  ASSERT_TRUE(full.capture({{src, 0, 0, 4 * MiB, nullptr, 0, "d"}}));
  // A copy, which outlives both later captures as Prev requires.
  Manifest prev = full.w->Manifest();

  Harness same;
  ASSERT_TRUE(same.capture({{src, 0, 0, 4 * MiB, nullptr, 0, "d"}}, withPrev(&prev)));
  // Skipped pieces count as progress too, so the sum reaches the full length although no record is
  // written.
  EXPECT_EQ(same.progress, 4 * MiB);
  EXPECT_EQ(same.w->Manifest(), prev);
  EXPECT_TRUE(same.records().empty());

  // One piece changed, one now all zeros: exactly those two get records.
  std::fill(src->data.begin() + MiB, src->data.begin() + 2 * MiB, std::byte{0});
  // One byte changes the hash of the piece from 3 MiB to 4 MiB and of no other.
  src->data[3 * MiB + 17] = std::byte{'#'};
  Harness inc;
  ASSERT_TRUE(inc.capture({{src, 0, 0, 4 * MiB, nullptr, 0, "d"}}, withPrev(&prev)));
  // The manifest still lists all four pieces; only the records are limited to the changed ones.
  EXPECT_EQ(inc.w->Manifest().size(), 4u);
  EXPECT_TRUE(inc.w->Manifest()[1].Zero);
  auto recs = inc.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs.at(MiB).h.Type, recZero);
  EXPECT_EQ(recs.at(3 * MiB).h.Type, recCompressed);

  Manifest m{{0, 10, false, {}}, {10, 5, true, {}}};
  EXPECT_TRUE(Find(m, 10));
  // Offset 5 lies inside the first piece, but only an exact start counts as found.
  EXPECT_FALSE(Find(m, 5));
  EXPECT_FALSE(Find(m, 11));
  EXPECT_TRUE(Unchanged(m, {10, 5, true, {}}));
  EXPECT_FALSE(Unchanged(m, {10, 6, true, {}}));
  EXPECT_FALSE(Unchanged(m, {10, 5, false, {}}));
  Piece other{0, 10, false, {}};
  // The hashes differ at index 15 alone, so the comparison has to reach that far.
  other.Hash[15] = std::byte{1};
  EXPECT_FALSE(Unchanged(m, other));
}

// Claims to hold only zeros and fails every read: a capture must take its word and never read it.
struct zerosOnly : base::ReaderAt {
  // Atomic because reads can run on several tasks.
  std::atomic<int> reads{0};
  base::Status ReadAt(std::span<std::byte>, int64_t) override {
    reads++;
    return base::Fail(base::Error("read of a source of zeros"));
  }
  bool AllZeros() const override { return true; }
};

TEST(Capture, SourceOfZerosIsNotRead) {
  // Random data, then 2 MiB + 4 KiB of zeros from 512 KiB on, once from a source of zeros and
  // once from plain zero bytes: the same manifest and the same records, and no read of the former.
  auto rnd = RandomBytes(size_t(MiB / 2), 8);
  std::vector<std::byte> plain = rnd;
  plain.resize(size_t(3 * MiB));
  const int64_t zlen = 2 * MiB + 4096;
  auto zeros = std::make_shared<zerosOnly>();
  auto data = std::make_shared<MemReader>(plain);
  std::vector<Extent> fromZeros = {{data, 0, 0, MiB / 2, nullptr, 0, "d"}, {zeros, 0, MiB / 2, zlen, nullptr, 0, "z"}};
  // Neighbouring extents are not joined, so both lists cut at 512 KiB, where one extent ends, as
  // well as at the mebibyte boundaries.
  std::vector<Extent> fromBytes = {{data, 0, 0, MiB / 2, nullptr, 0, "d"}, {data, MiB / 2, MiB / 2, zlen, nullptr, 0, "z"}};

  Harness a, b;
  detail::CaptureStats stats;
  ASSERT_TRUE(a.capture(fromZeros, withWorkers(3), &stats));
  ASSERT_TRUE(b.capture(fromBytes, withWorkers(3)));
  EXPECT_EQ(zeros->reads, 0);
  EXPECT_EQ(stats.buffersBack, stats.buffers);
  EXPECT_EQ(a.progress, MiB / 2 + zlen);
  const Manifest& m = a.w->Manifest();
  EXPECT_EQ(m, b.w->Manifest());
  ASSERT_EQ(m.size(), 4u);  // 512 KiB of data, then zeros of 512 KiB, 1 MiB and 516 KiB
  EXPECT_EQ(m[1].Off, MiB / 2);
  EXPECT_EQ(m[3].Len, uint32_t(MiB / 2 + 4096));
  for (size_t i = 1; i < 4; i++) EXPECT_TRUE(m[i].Zero) << i;
  auto ra = a.records(), rb = b.records();
  ASSERT_EQ(ra.size(), 4u);
  for (auto& [off, rec] : ra) {
    EXPECT_EQ(rec.h.Type, rb.at(off).h.Type) << off;
    EXPECT_EQ(rec.h.RawLen, rb.at(off).h.RawLen) << off;
    EXPECT_EQ(rec.payload, rb.at(off).payload) << off;
  }

  // Against a previous image that held data there, the zeros are written as zero records; against
  // one that held zeros, they are unchanged and get none.
  Manifest before = m;
  // The first piece is left as it was and still matches, which is why three records are expected
  // below and not four.
  for (size_t i = 1; i < 4; i++) {
    before[i].Zero = false;
    before[i].Hash[0] = std::byte{1};
  }
  Harness changed, same;
  ASSERT_TRUE(changed.capture(fromZeros, withPrev(&before)));
  // The manifest passed here is a reference into a's writer, so a has to live until this capture
  // returns.
  ASSERT_TRUE(same.capture(fromZeros, withPrev(&m)));
  auto rc = changed.records();
  ASSERT_EQ(rc.size(), 3u);
  for (auto& [off, rec] : rc) EXPECT_EQ(rec.h.Type, recZero) << off;
  EXPECT_TRUE(same.records().empty());
  EXPECT_EQ(zeros->reads, 0);
}

TEST(Capture, FallbackReads) {
  auto disk = TextBytes(size_t(3 * MiB), 0);
  auto src = std::make_shared<MemReader>(disk);
  auto alt = std::make_shared<MemReader>(std::vector<std::byte>(size_t(MiB), std::byte{0}));
  alt->data.insert(alt->data.end(), disk.begin(), disk.end());  // the same bytes, 1 MiB further on
  src->failAt = {0, 2 * MiB};

  Harness r;
  ASSERT_TRUE(r.capture({{src, 0, 0, 3 * MiB, alt, MiB, "C: snapshot"}}));
  // The messages are expected in disk order, first offset 0 and then 2 MiB.
  ASSERT_EQ(r.logs.size(), 2u);
  EXPECT_EQ(r.logs[0], "read of C: snapshot at disk offset 0 failed (bad sector); reading from fallback source");
  EXPECT_EQ(r.logs[1], "read of C: snapshot at disk offset 2097152 failed (bad sector); reading from fallback source");
  // Only the two failed pieces go to the fallback; the middle one still comes from the main
  // source.
  EXPECT_EQ(alt->reads, 2);
  for (const auto& [off, rec] : r.records()) {
    auto raw = decode(rec);
    ASSERT_TRUE(std::equal(raw.begin(), raw.end(), disk.begin() + off)) << off;
  }

  Harness noAlt;
  auto st = noAlt.capture({{src, 0, 0, 3 * MiB, nullptr, 0, "disk"}});
  ASSERT_FALSE(st);
  // The main source fails at 0 and at 2 MiB, and the error has to name the earlier offset.
  EXPECT_EQ(st.error().Text(), "reading disk at disk offset 0: bad sector");

  // Disk offset 2 MiB is read from the fallback at AltOff + 2 MiB = 3 MiB. The piece at 0 is still
  // rescued, so the capture fails at the third piece.
  alt->failAt = {MiB + 2 * MiB};
  Harness both;
  detail::CaptureStats stats;
  st = both.capture({{src, 0, 0, 3 * MiB, alt, MiB, "C: snapshot"}}, {}, &stats);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "reading C: snapshot at disk offset 2097152: bad sector (fallback: bad sector)");
  EXPECT_EQ(stats.buffersBack, stats.buffers);
}

TEST(Capture, InvalidExtentsFailBeforeAnyRead) {
  auto src = std::make_shared<MemReader>(RandomBytes(4096, 4));
  struct Case {
    Extent bad;
    const char* err;
  } cases[] = {
      {{src, 0, 0, 0, nullptr, 0, "empty"}, "plyx: invalid extent \"empty\" (disk offset 0, length 0)"},
      {{src, 0, -4096, 10, nullptr, 0, "neg"}, "plyx: invalid extent \"neg\" (disk offset -4096, length 10)"},
      {{src, -1, 0, 10, nullptr, 0, "negsrc"}, "plyx: invalid extent \"negsrc\" (disk offset 0, length 10)"},
      {{nullptr, 0, 8192, 10, nullptr, 0, "nosrc"}, "plyx: invalid extent \"nosrc\" (disk offset 8192, length 10)"},
  };
  for (const auto& c : cases) {
    Harness r;
    // The bad extent comes second: no read of the good one may happen before the whole list is
    // checked.
    auto st = r.capture({{src, 0, 0, 4096, nullptr, 0, "good"}, c.bad});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.err);
    EXPECT_EQ(src->reads, 0);
  }
}

TEST(Capture, WorkerCountAndBuffers) {
  EXPECT_EQ(WorkerCount(0, 1), 2);
  EXPECT_EQ(WorkerCount(-1, 64), 16);
  EXPECT_EQ(WorkerCount(0, 8), 8);
  // A positive count is used as given, here 3 in spite of 64 processors.
  EXPECT_EQ(WorkerCount(3, 64), 3);

  int allocs = 0;
  CaptureOptions o;
  o.Workers = 2;
  o.AllocBuffer = [&](size_t n) {
    // Buffer size and number do not shrink with the input: an extent of 100 bytes still asks for
    // six buffers of 4 MiB.
    EXPECT_EQ(n, 4194304u);
    allocs++;
    return AlignedBuffer(n);
  };
  Harness r;
  ASSERT_TRUE(r.capture({{std::make_shared<MemReader>(RandomBytes(100, 5)), 0, 0, 100, nullptr, 0, "x"}}, o));
  EXPECT_EQ(allocs, 6);
  // 5000 is no multiple of 4096: the size must stay exact while the start is aligned.
  for (size_t n : {1, 4096, 5000}) {
    Buffer b = AlignedBuffer(n);
    EXPECT_EQ(b.size(), n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 4096, 0u);
  }
}

TEST(WorkQueue, OldestOrNewestFirst) {
  for (bool newest : {false, true}) {
    workQueue<int> q(3, newest);
    for (int v : {1, 2, 3}) ASSERT_TRUE(q.Send(v));
    EXPECT_FALSE(q.TrySend(4));  // full
    std::vector<int> got;
    got.push_back(*q.Recv(false));
    q.Put(5);
    while (auto v = q.TryRecv()) got.push_back(*v);
    // Newest first takes 3, then the added 5, then 2 and 1. Oldest first takes 1, then 2, 3 and
    // the added 5.
    EXPECT_EQ(got, newest ? std::vector<int>({3, 5, 2, 1}) : std::vector<int>({1, 2, 3, 5})) << newest;
  }
}

TEST(Capture, CancellationAndWriteFailureLoseNoBuffers) {
  // 64 pieces of 1 MiB leave plenty of work undone when the cancel or the write failure strikes.
  auto disk = RandomBytes(size_t(64 * MiB), 6);
  {  // The caller cancels while the capture runs.
    auto src = std::make_shared<MemReader>(disk);
    base::Context ctx = base::WithCancel(base::Background());
    src->onRead = [&] {
      if (src->reads >= 10) ctx.Cancel();  // reads run on several tasks: one of them sees 10 or more
    };
    Harness r;
    detail::CaptureStats stats;
    auto st = r.capture({{src, 0, 0, 64 * MiB, nullptr, 0, "d"}}, withWorkers(4), &stats, ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error();
    EXPECT_EQ(stats.buffersBack, stats.buffers);
    // The reader stops at the cancel, even with free buffers and room in the queue: only the
    // reads already handed out (at most detail::kReadsInFlight at a time) are done.
    EXPECT_GE(src->reads, 10);
    // With four reads in flight the count ends between 10 and 13: the read that cancels and at
    // most three others.
    EXPECT_LT(src->reads, 10 + int(detail::kReadsInFlight));
  }
  {  // The sink fails: the first error wins and is wrapped.
    auto src = std::make_shared<MemReader>(disk);
    Harness r;
    // Set after the harness has built its writer, so the failure hits the capture and not
    // NewWriter.
    r.sink->failWrite = true;
    detail::CaptureStats stats;
    auto st = r.capture({{src, 0, 0, 64 * MiB, nullptr, 0, "d"}}, withWorkers(4), &stats);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "writing image: disk on fire");
    EXPECT_EQ(stats.buffersBack, stats.buffers);
    EXPECT_LT(r.progress, 64 * MiB);
  }
}

}  // namespace
}  // namespace plyx
