/*
 * Runs the writer end to end against sinks in memory, and the file sink against the drives of a
 * temporary host. A typical case builds a writer, adds records or pieces and calls Finish; Parse
 * then takes the sink's bytes apart, to be compared with what went in and with the returned
 * totals. Failure cases set a switch before NewWriter and afterwards count the sink's commits and
 * aborts. Bytes reach the sink only when a 2 MiB buffer fills or in Finish, so the amount a case
 * writes decides which call reports the error.
 */
#include "internal/plyx/writer.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/plyx/testutil.h"
#include "testing/testhost/testhost.h"

namespace plyx {
namespace {

using testing::MemSink;
using testing::Parse;

TEST(Writer, EmptyImageLayoutAndDigest) {
  auto sink = std::make_shared<MemSink>();
  auto w = NewWriter(sink, std::string_view("{\"a\":1}"));
  ASSERT_TRUE(w);
  EXPECT_EQ(sink->writes, 0);  // the header waits in the buffer
  auto fin = (*w)->Finish();
  ASSERT_TRUE(fin) << fin.error();
  EXPECT_EQ(sink->commits, 1);
  EXPECT_EQ(sink->aborts, 0);
  // The count includes the digest, which Finish sends to the sink without going through a buffer.
  EXPECT_EQ(fin->bytes, int64_t(sink->data.size()));

  auto img = Parse(sink->data);
  EXPECT_EQ(img.version, 2u);
  EXPECT_EQ(img.metadata, "{\"a\":1}");
  ASSERT_EQ(img.records.size(), 1u);  // no manifest record for an empty manifest
  const auto& t = img.records[0];
  EXPECT_EQ(t.h.Type, recTrailer);
  EXPECT_EQ(t.h.RawLen, 0u);
  EXPECT_EQ(t.h.DiskOff, 0);
  EXPECT_EQ(t.h.Checksum, Crc32c(t.payload));
  std::string js(reinterpret_cast<const char*>(t.payload.data()), t.payload.size());
  EXPECT_TRUE(js.starts_with(R"({"records":0,"capturedBytes":0,"zeroBytes":0,"storedBytes":0,"finishedUtc":")")) << js;
  // The finish time varies, so only the length is compared: a stamp of whole seconds has 20
  // characters, and a fraction would make it longer.
  EXPECT_EQ(js.size(), std::string(R"({"records":0,"capturedBytes":0,"zeroBytes":0,"storedBytes":0,"finishedUtc":"2026-12-31T05:31:41Z"})").size()) << js;
  EXPECT_EQ(fin->trailer.FinishedUTC.utc, std::chrono::floor<std::chrono::seconds>(fin->trailer.FinishedUTC.utc));

  // The digest is the last 32 bytes, the SHA-256 of everything before them.
  std::span<const std::byte> all(sink->data);
  auto want = testing::Sha256(all.first(all.size() - 32));
  EXPECT_EQ(img.digest, want);
  // Must hold before the comparison below, which reads 32 bytes from this span.
  ASSERT_EQ((*w)->SHA256().size(), 32u);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), (*w)->SHA256().begin()));
}

TEST(Writer, MetadataLimit) {
  std::string meta(kMaxMetadata, 'm');
  auto ok = std::make_shared<MemSink>();
  // The limit itself is accepted. The 16 header bytes and 16 MiB of metadata fill eight buffers
  // and leave 16 bytes in the ninth.
  auto w = NewWriter(ok, meta);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Finish());
  EXPECT_EQ(Parse(ok->data).metadata.size(), kMaxMetadata);

  meta.push_back('m');
  auto big = std::make_shared<MemSink>();
  auto w2 = NewWriter(big, meta);
  ASSERT_FALSE(w2);
  EXPECT_EQ(w2.error().Text(), "plyx: metadata too large");
  EXPECT_EQ(big->aborts, 1);
  // The size is tested before a Writer exists, so not even the file header was produced.
  EXPECT_EQ(big->writes, 0);
}

TEST(Writer, DoneOnceOrdering) {
  {  // Abort twice: one sink Abort; Finish afterwards does not touch the sink.
    auto sink = std::make_shared<MemSink>();
    auto w = *NewWriter(sink, std::string_view("m"));
    w->Abort();
    w->Abort();
    EXPECT_EQ(sink->aborts, 1);
    auto fin = w->Finish();
    ASSERT_FALSE(fin);
    EXPECT_EQ(fin.error().Text(), "plyx: writer closed");
    // The header and "m" are 17 bytes in a buffer that was never handed on, so the sink saw no
    // write at all.
    EXPECT_EQ(sink->writes + sink->commits, 0);
    EXPECT_EQ(sink->aborts, 1);
    // Records written to an aborted writer are refused, not queued.
    std::vector<std::byte> p(9 << 20);
    // The 9 MiB would fill four buffers. write() tests stopped_ before it copies, so the call
    // already fails at the record header and the totals stay as they were.
    EXPECT_EQ(w->writeRecord(recRaw, 0, uint32_t(p.size()), 0, p).error().Text(), "plyx: writer closed");
  }
  {  // A failing Commit is followed by exactly one Abort and comes back unchanged.
    auto sink = std::make_shared<MemSink>();
    sink->failCommit = true;
    auto w = *NewWriter(sink, std::string_view("m"));
    auto fin = w->Finish();
    ASSERT_FALSE(fin);
    EXPECT_EQ(fin.error().Text(), "commit refused");
    EXPECT_EQ(sink->commits, 1);
    EXPECT_EQ(sink->aborts, 1);
    // The digest had already gone to the sink, but the writer keeps it only once Commit has
    // succeeded.
    EXPECT_TRUE(w->SHA256().empty());
    w->Abort();
    EXPECT_EQ(sink->aborts, 1);
    EXPECT_EQ(w->Finish().error().Text(), "plyx: writer closed");
  }
  {  // A failing write in Finish aborts before any Commit.
    auto sink = std::make_shared<MemSink>();
    sink->failWrite = true;
    // Succeeds despite the switch, since 17 bytes do not fill a buffer. Finish hands that buffer
    // on, waits for the sink task and gets its error.
    auto w = *NewWriter(sink, std::string_view("m"));
    auto fin = w->Finish();
    ASSERT_FALSE(fin);
    EXPECT_EQ(fin.error().Text(), "disk on fire");
    EXPECT_EQ(sink->commits, 0);
    EXPECT_EQ(sink->aborts, 1);
  }
  {  // A metadata block larger than the buffer reaches the sink inside NewWriter; its error aborts.
    auto sink = std::make_shared<MemSink>();
    sink->failWrite = true;
    // Exactly at the limit, so the size check passes. The metadata is copied by one write() call,
    // and the wait that follows it in NewWriter is what picks up the sink task's error.
    auto w = NewWriter(sink, std::string(kMaxMetadata, 'x'));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "disk on fire");
    EXPECT_EQ(sink->aborts, 1);
  }
}

// A sink that takes its time: what the writer still holds when it is aborted is dropped.
class SlowSink : public MemSink {
 public:
  base::Result<size_t> Write(std::span<const std::byte> d) override {
    // Sleeps on the writer's sink task, once per buffer, while the test's thread goes on filling
    // others.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return MemSink::Write(d);
  }
};

TEST(Writer, AbortDropsWhatIsQueued) {
  auto sink = std::make_shared<SlowSink>();
  auto w = *NewWriter(sink, std::string_view("m"));
  std::vector<std::byte> piece(1 << 20, std::byte{1});
  // The 40 MiB fill 20 of the writer's 32 buffers, so this loop does not have to wait for the slow
  // sink and leaves a queue behind. A checksum of 0 will do, as the writer stores it without
  // testing it.
  for (int i = 0; i < 40; i++) ASSERT_TRUE(w->writeRecord(recRaw, int64_t(i) << 20, 1 << 20, 0, piece));
  // Returns after both tasks have ended, so the sink's data no longer changes when it is read
  // below.
  w->Abort();
  EXPECT_EQ(sink->aborts, 1);
  EXPECT_EQ(sink->commits, 0);
  // Sending everything would take 20 buffers of 2 MiB at 20 ms each: what was still queued went.
  EXPECT_LT(sink->data.size(), size_t(40) << 20);
}

TEST(Writer, ManifestBlocksAndTotals) {
  // At 32 bytes an entry, 131072 pieces fill a manifest record of 4194304 bytes exactly; one more
  // piece needs a second record.
  for (size_t n : {size_t(131072), size_t(131073)}) {
    auto sink = std::make_shared<MemSink>();
    auto w = *NewWriter(sink, std::string_view(""));
    // Appended out of order: the writer sorts.
    for (size_t i = n; i-- > 0;) w->addPiece(Piece{int64_t(i) * 4096, 4096, true, {}});
    // A zero record has no payload: it adds 4096 to the captured and zero bytes and nothing to the
    // stored ones.
    ASSERT_TRUE(w->writeRecord(recZero, 0, 4096, 0, {}));
    std::vector<std::byte> payload(100, std::byte{7});
    ASSERT_TRUE(w->writeRecord(recRaw, 4096, 100, Crc32c(payload), payload));
    auto fin = w->Finish();
    ASSERT_TRUE(fin);
    // Only the two writeRecord calls count. Pieces go into the manifest alone, and manifest and
    // trailer records are left out of the totals.
    EXPECT_EQ(fin->trailer.Records, 2);
    // 4096 from the zero record plus 100 from the raw one.
    EXPECT_EQ(fin->trailer.CapturedBytes, 4196);
    EXPECT_EQ(fin->trailer.ZeroBytes, 4096);
    EXPECT_EQ(fin->trailer.StoredBytes, 100);

    auto img = Parse(sink->data);
    std::vector<const testing::ParsedRecord*> man;
    for (const auto& r : img.records) {
      if (r.h.Type == recManifest) man.push_back(&r);
    }
    ASSERT_EQ(man.size(), n == 131072 ? 1u : 2u);
    EXPECT_EQ(man[0]->h.PayloadLen, 4194304u);
    EXPECT_EQ(man[0]->h.RawLen, 4194304u);
    EXPECT_EQ(man[0]->h.Checksum, Crc32c(man[0]->payload));
    Manifest all = decodePieces(man[0]->payload);
    if (n == 131073) {
      EXPECT_EQ(man[1]->h.PayloadLen, 32u);
      Manifest second = decodePieces(man[1]->payload);
      all.insert(all.end(), second.begin(), second.end());
    }
    ASSERT_EQ(all.size(), n);
    // Checked over both blocks joined in file order, which shows that the sort came before the
    // split.
    EXPECT_TRUE(sorted(all));
    // For n = 131073 the last offset is 131072 * 4096 = 536870912, though that piece was added
    // first.
    EXPECT_EQ(all.back().Off, int64_t(n - 1) * 4096);
    EXPECT_EQ(img.records.back().h.Type, recTrailer);
  }
}

TEST(Trailer, JsonRoundTrip) {
  Trailer t{3, 300, 100, 50, *base::ParseRFC3339("2024-05-01T10:20:30Z")};
  std::string js = TrailerJSON(t);
  EXPECT_EQ(js, R"({"records":3,"capturedBytes":300,"zeroBytes":100,"storedBytes":50,"finishedUtc":"2024-05-01T10:20:30Z"})");
  EXPECT_EQ(*ParseTrailer(js), t);
  // Text stands where a number belongs, and the other required members are missing.
  EXPECT_FALSE(ParseTrailer(R"({"records":"3"})"));
  // The nesting must come back as an error from the parser's depth limit, before 100000 levels can
  // use up the stack.
  auto deep = ParseTrailer(R"({"records":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "trailer: invalid JSON: nested deeper than 512 levels");
}

TEST(FileSink, CommitReplacesAbortLeavesNothing) {
  testhost::TempHost h;
  win::Files& f = h.host().files();
  // An existing image under the final name shows whether anything but Commit touches it.
  h.Write("drives/c/img.plyx", "old image");

  auto s = NewFileSink("C:\\img.plyx", f);
  ASSERT_TRUE(s) << s.error();
  auto w = *NewWriter(std::shared_ptr<Sink>(std::move(*s)), std::string_view("meta"));
  // The few bytes so far are still in the writer's buffer, so it was opening the sink that created
  // this file.
  EXPECT_TRUE(h.Exists("drives/c/img.plyx.partial"));
  w->Abort();
  EXPECT_FALSE(h.Exists("drives/c/img.plyx.partial"));
  EXPECT_EQ(h.Read("drives/c/img.plyx"), "old image");

  auto s2 = NewFileSink("C:\\img.plyx", f);
  ASSERT_TRUE(s2);
  auto w2 = *NewWriter(std::shared_ptr<Sink>(std::move(*s2)), std::string_view("meta"));
  auto fin = w2->Finish();
  ASSERT_TRUE(fin) << fin.error();
  EXPECT_FALSE(h.Exists("drives/c/img.plyx.partial"));
  std::string got = h.Read("drives/c/img.plyx");
  EXPECT_EQ(int64_t(got.size()), fin->bytes);
  // The metadata follows the 16 bytes of the file header.
  EXPECT_EQ(got.substr(16, 4), "meta");

  // The missing folder is reported when the sink is opened, before there is a writer.
  auto bad = NewFileSink("C:\\no such folder\\img.plyx", f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(base::WindowsCode(bad.error()), win::ERROR_PATH_NOT_FOUND);
}

// Large images are flushed in the background while they are written; the bytes are the same and
// an abort in the middle still leaves nothing.
TEST(FileSink, LargeImagesFlushAlongTheWay) {
  testhost::TempHost h;
  win::Files& f = h.host().files();
  std::string chunk(8 << 20, '\0');
  // Each 4096-byte page is shifted by one against the page before (byte 0 is 0, byte 4096 is 1),
  // so a page written in its neighbour's place would show.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7 + i / 4096);
  // The aborted run comes first, on the same path, so the committed one also shows that nothing
  // left over gets in its way.
  for (bool commit : {false, true}) {
    auto s = NewFileSink("D:\\big.plyx", f);
    ASSERT_TRUE(s);
    for (int i = 0; i < 40; ++i) {  // 320 MiB: past the flush step twice
      // Calls the sink directly, without a Writer, so the file holds the chunks alone, with no
      // header or digest.
      auto n = (*s)->Write(std::as_bytes(std::span(chunk)));
      ASSERT_TRUE(n) << n.error();
    }
    if (!commit) {
      (*s)->Abort();
      EXPECT_FALSE(h.Exists("drives/d/big.plyx.partial"));
      EXPECT_FALSE(h.Exists("drives/d/big.plyx"));
      continue;
    }
    auto st = (*s)->Commit();
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(h.Exists("drives/d/big.plyx"));
    EXPECT_FALSE(h.Exists("drives/d/big.plyx.partial"));
    std::string got = h.Read("drives/d/big.plyx");
    ASSERT_EQ(got.size(), 40 * chunk.size());
    // Compares the last chunk, at 312 MiB; the length check above covers the total size.
    EXPECT_EQ(got.compare(39 * chunk.size(), chunk.size(), chunk), 0);
  }
}

}  // namespace
}  // namespace plyx
