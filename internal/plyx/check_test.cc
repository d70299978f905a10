/*
 * Runs StreamCheck over images made through NewWriter and Capture, first sound ones and then
 * copies damaged in one place. makeImage supplies the bytes and the trailer that Finish must
 * return, and checkInChunks feeds them in slices of a chosen size. The damage cases look for a
 * part of the expected error text, whether Feed or Finish gives it. rewriteTrailer mends the
 * checksum after its edit, so that a false count is not hidden behind a checksum error.
 */
#include "internal/plyx/check.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "internal/plyx/capture.h"
#include "internal/plyx/testutil.h"

namespace plyx {
namespace {

using testing::MemReader;
using testing::MemSink;

struct Made {
  std::vector<std::byte> file;
  Trailer trailer;
};

// A real image: a disk of text, random and zero stretches captured by the engine.
Made makeImage(size_t textBytes, size_t randomBytes, size_t zeroBytes) {
  std::vector<std::byte> disk = testing::TextBytes(textBytes, 3);
  auto rnd = testing::RandomBytes(randomBytes, 7);
  disk.insert(disk.end(), rnd.begin(), rnd.end());
  disk.resize(disk.size() + zeroBytes);
  auto src = std::make_shared<MemReader>(disk);
  auto sink = std::make_shared<MemSink>();
  // This metadata is 15 bytes long, and the damage test counts on it: its first record header sits
  // at 16 + 15 = 31.
  auto w = NewWriter(sink, std::string_view(R"({"kind":"full"})"));
  EXPECT_TRUE(w.has_value());
  std::vector<Extent> ext;
  // An empty disk is captured with no extents, which gives the image without disk data.
  if (!disk.empty()) {
    Extent e;
    e.Src = src;
    e.Length = int64_t(disk.size());
    e.Label = "disk";
    ext.push_back(e);
  }
  CaptureOptions opts;
  opts.Workers = 2;
  EXPECT_TRUE(Capture(base::Background(), **w, ext, opts).has_value());
  auto fin = (*w)->Finish();
  EXPECT_TRUE(fin.has_value());
  return {sink->data, fin->trailer};
}

// Stops at the first Feed that fails. `chunk` must be above 0, or the loop would never advance.
base::Result<Trailer> checkInChunks(std::span<const std::byte> f, size_t chunk) {
  StreamCheck c;
  for (size_t off = 0; off < f.size(); off += chunk) {
    if (auto st = c.Feed(f.subspan(off, std::min(chunk, f.size() - off))); !st) return base::Fail(st.error());
  }
  EXPECT_EQ(c.Size(), int64_t(f.size()));
  return c.Finish();
}

TEST(StreamCheck, SoundImagesPassInAnyChunking) {
  Made small = makeImage(700000, 300000, 2 << 20);
  Made empty = makeImage(0, 0, 0);
  for (const Made* m : {&small, &empty}) {
    // One byte at a time splits every header, 7 and 4099 drift against the 16 and 32 byte headers,
    // and the whole file at once takes the check through all its stages in one call.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4099}, m->file.size()}) {
      SCOPED_TRACE(chunk);
      auto t = checkInChunks(m->file, chunk);
      ASSERT_TRUE(t.has_value()) << t.error();
      EXPECT_EQ(*t, m->trailer);
    }
  }
  EXPECT_GT(small.trailer.Records, 2);
  EXPECT_GT(small.trailer.ZeroBytes, 0);
}

// Sets the trailer's JSON (same length) and its checksum, so that only what the JSON says is wrong.
void rewriteTrailer(std::vector<std::byte>& f, const std::function<void(std::string&)>& edit) {
  auto p = testing::Parse(f);
  const auto& tr = p.records.back();
  // The trailer is the last record and only the digest follows it, so its payload is found by
  // counting back from the end.
  size_t payloadOff = f.size() - kDigestSize - tr.payload.size();
  std::string json(reinterpret_cast<const char*>(tr.payload.data()), tr.payload.size());
  edit(json);
  // Another length would disagree with PayloadLen in the record header and move the digest.
  ASSERT_EQ(json.size(), tr.payload.size());
  std::memcpy(&f[payloadOff], json.data(), json.size());
  RecordHeader h = tr.h;
  // The file digest is left as it was; the expected text shows that the counts are compared before
  // it.
  h.Checksum = Crc32c(std::as_bytes(std::span(json)));
  EncodeRecordHeader(h, std::span<std::byte, kRecordHeaderSize>(&f[payloadOff - kRecordHeaderSize], kRecordHeaderSize));
}

TEST(StreamCheck, DamageIsFoundWithItsReason) {
  const Made good = makeImage(300000, 200000, 1 << 20);
  const size_t first = kHeaderSize + 15;  // the first record header, after the metadata
  // A payload byte of the first record that has one.
  size_t payloadByte = 0;
  // Hops from header to header, since a record without payload, such as a zero piece, offers no
  // byte to damage.
  for (size_t off = first; payloadByte == 0;) {
    auto h = DecodeRecordHeader(std::span<const std::byte, kRecordHeaderSize>(&good.file[off], kRecordHeaderSize));
    if (h.PayloadLen > 0) payloadByte = off + kRecordHeaderSize + h.PayloadLen / 2;
    off += kRecordHeaderSize + h.PayloadLen;
  }
  struct Case {
    const char* name;
    std::function<void(std::vector<std::byte>&)> damage;
    const char* want;
  };
  // Offsets follow the layout: byte 8 is the low byte of the version, and a record's type,
  // reserved bytes and RawLen start at 0, 1 and 4 of its header. A flipped data byte is only
  // caught by the file digest, because payloads are not decoded.
  const Case cases[] = {
      {"magic", [](auto& f) { f[0] = std::byte{'Q'}; }, "not a plyx image (bad magic)"},
      {"version", [](auto& f) { f[8] = std::byte{3}; }, "unsupported plyx format version 3"},
      {"record type", [&](auto& f) { f[first] = std::byte{9}; }, "record at byte 31: unknown record type 9"},
      {"reserved", [&](auto& f) { f[first + 1] = std::byte{1}; }, "record at byte 31: reserved bytes are not zero"},
      {"piece too long", [&](auto& f) { PutU32(&f[first + 4], kPieceSize + 1); }, "record at byte 31: the piece is out of bounds"},
      {"data byte", [&](auto& f) { f[payloadByte] ^= std::byte{1}; }, "the file digest does not match"},
      {"digest byte", [](auto& f) { f.back() ^= std::byte{0x80}; }, "the file digest does not match"},
      {"trailer checksum", [](auto& f) { f[f.size() - kDigestSize - 2] ^= std::byte{1}; }, "the trailer checksum does not match"},
      {"trailer counts",
       [](auto& f) {
         rewriteTrailer(f, [](std::string& j) {
           // The quoted key and its colon take 10 characters, so `at` is the first digit of the
           // count.
           auto at = j.find("\"records\":") + 10;
           // Swaps one digit for another, 3 for 4 or 9 for 8, so the JSON keeps its length.
           j[at] = j[at] == '9' ? '8' : char(j[at] + 1);
         });
       },
       "the trailer counts"},
      {"truncated", [](auto& f) { f.pop_back(); }, "the file ends early, after"},
      {"header only", [](auto& f) { f.resize(kHeaderSize); }, "the file ends early, after 16 bytes"},
      {"bytes after the digest", [](auto& f) { f.push_back(std::byte{0}); }, "bytes follow the file digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::byte> f = good.file;
    c.damage(f);
    StreamCheck chk;
    auto st = chk.Feed(f);
    // A missing tail cannot be noticed while bytes are still arriving, so Finish is asked when
    // Feed had no complaint.
    std::string got = st ? (chk.Finish() ? std::string("accepted") : chk.Finish().error().Text()) : st.error().Text();
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    // The first problem stays the answer.
    auto again = chk.Feed(std::span(f).first(1));
    // This holds for problems that only Finish reported, too.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Text(), got);
  }
}

}  // namespace
}  // namespace plyx
