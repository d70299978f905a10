/*
 * Exercises the disk rules, the texts, the JSON records, the checksum list and the write engine
 * without real hardware. MemImage plays the image file and FakeStick the device; both count or
 * record the calls they get and can be told to fail at a chosen point. The local write() helper
 * joins them: it supplies the right digest unless a test gives another, runs Write and returns its
 * status with the progress events. Tests then compare the call log, the events and the stick's
 * bytes with its initial content, so they check what was left alone as well as what was written.
 */
#include "internal/usbstick/usbstick.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace usbstick {
namespace {

// A disk that passes Check as it stands, so a test that changes one field sees the effect of that
// field alone.
Disk stick() {
  Disk d;
  d.Number = 3;
  d.Model = "SanDisk Ultra";
  d.Serial = "4C53";
  d.Bus = "USB";
  d.Size = int64_t{32} << 30;
  d.Sector = 512;
  return d;
}

Volume volume(std::string label, std::string fs, std::vector<std::string> paths) {
  Volume v;
  v.Label = std::move(label);
  v.FileSystem = std::move(fs);
  v.Paths = std::move(paths);
  return v;
}

// Each case starts from a fresh stick() and breaks one or more rules. Where several are broken,
// the expected text shows which is tested first: with System set, bus SATA and size 0, the Windows
// message wins.
TEST(Check, RulesInOrder) {
  struct Case {
    const char* name;
    void (*change)(Disk&);
    int64_t needed;
    const char* want;  // empty: accepted
  } cases[] = {
      {"plain stick", [](Disk&) {}, 0, ""},
      {"system wins over everything", [](Disk& d) { d.System = true; d.Bus = "SATA"; d.Size = 0; }, 0, "Windows runs from this disk"},
      {"other bus", [](Disk& d) { d.Bus = "SATA"; }, 0, "not a USB disk (SATA)"},
      {"no bus", [](Disk& d) { d.Bus = ""; }, 0, "not a USB disk (unknown connection)"},
      {"no medium", [](Disk& d) { d.Size = 0; d.Sector = 3000; }, 0, "no medium in the drive"},
      {"exactly 256 GiB", [](Disk& d) { d.Size = int64_t{256} << 30; }, 0, ""},
      {"one byte more", [](Disk& d) { d.Size = (int64_t{256} << 30) + 1; }, 0, "larger than 256 GB: probably not a USB stick"},
      {"too small", [](Disk& d) { d.Size = int64_t{1} << 30; }, int64_t{3} << 29, "too small: 1.5 GB is needed"},
      {"just big enough", [](Disk& d) { d.Size = int64_t{1} << 30; }, int64_t{1} << 30, ""},
      {"odd sector", [](Disk& d) { d.Sector = 3000; }, 0, "unusual sector size 3000"},
      {"4K sectors", [](Disk& d) { d.Sector = 4096; }, 0, ""},
      {"refused and removable play no part", [](Disk& d) { d.Refused = "x"; d.Removable = true; }, 0, ""},
  };
  for (const auto& c : cases) {
    Disk d = stick();
    c.change(d);
    auto st = Check(d, c.needed);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error();
    } else {
      // Stops the test here on an unexpected success, since the next line needs an error to read.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
}

TEST(Fingerprint, FromBusModelSerialAndSizeOnly) {
  Disk d = stick();
  std::string id = Fingerprint(d);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Number, volumes and the system flag may change when a stick is plugged in elsewhere or
  // formatted; the identity must stay.
  Disk same = d;
  same.Number = 9;
  same.Volumes = {volume("X", "", {})};
  same.System = true;
  EXPECT_EQ(Fingerprint(same), id);
  // The unary plus turns each lambda into a plain function pointer. Without it the list would hold
  // different closure types and the loop could not deduce one.
  for (auto change : {+[](Disk& x) { x.Size += 512; }, +[](Disk& x) { x.Serial = ""; }, +[](Disk& x) { x.Model += "2"; },
                      +[](Disk& x) { x.Bus = "SD"; }}) {
    Disk other = d;
    change(other);
    EXPECT_NE(Fingerprint(other), id);
  }
  // The fields are separated, so moving text from one to the next changes the identity.
  Disk a = d, b = d;
  // Both pairs join to "ABC", so without separators the two hashes would be equal.
  a.Model = "AB";
  a.Serial = "C";
  b.Model = "A";
  b.Serial = "BC";
  EXPECT_NE(Fingerprint(a), Fingerprint(b));
}

TEST(Human, BinaryUnits) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 MB"}, {1, "0 KB"}, {1023, "0 KB"}, {1024, "1 KB"}, {1048575, "1023 KB"}, {1048576, "1 MB"},
               {1073741823, "1023 MB"}, {1073741824, "1.0 GB"}, {int64_t{31} << 30 | (int64_t{3} << 28), "31.8 GB"}};
  // The values sit on both sides of each unit change. The last is 31.75 GiB, shown with one
  // decimal as 31.8.
  for (const auto& c : cases) EXPECT_EQ(Human(c.n), c.want) << c.n;
}

TEST(Describe, ModelSizeAndVolumes) {
  Disk d;
  d.Size = int64_t{8} << 30;
  EXPECT_EQ(Describe(d), "USB disk, 8.0 GB");
  d = stick();
  // One volume for each fallback: path with label, label alone with its blanks trimmed, file
  // system alone, nothing at all, and two paths without a label.
  d.Volumes = {volume("STICK", "FAT32", {"E:\\"}), volume(" BOOT ", "FAT32", {}), volume("", "NTFS", {}), Volume{},
               volume("", "", {"F:\\", "C:\\mnt\\x\\"})};
  EXPECT_EQ(Describe(d), "SanDisk Ultra, 32.0 GB (E:\\ STICK, BOOT, NTFS, a volume, F:\\ C:\\mnt\\x\\)");
}

TEST(Records, JSONKeysAndLeftOutMembers) {
  Disk d = stick();
  d.ID = Fingerprint(d);
  base::Json j = ToJson(d);
  // Compares the whole text, so a renamed key, a changed order or a default value that is no
  // longer left out fails here.
  EXPECT_EQ(j.dump(), R"({"id":")" + d.ID + R"(","number":3,"model":"SanDisk Ultra","serial":"4C53","bus":"USB","size":34359738368,"sector":512})");
  d.Removable = true;
  d.System = true;
  d.Refused = "Windows runs from this disk";
  d.Volumes = {volume("L", "FAT32", {"E:\\"}), Volume{}};
  Disk back;
  ASSERT_TRUE(FromJson(ToJson(d), back));
  EXPECT_EQ(back, d);
  // An empty volume keeps its place in the list as an empty object, so the count of volumes
  // survives the round trip.
  EXPECT_EQ(ToJson(d)["volumes"][1].dump(), "{}");
}

// `want` holds either a digest or an error text, told apart by length: 64 characters mean success,
// and the error texts used here are shorter. The upper case digest is expected in lower case
// because base::Hex prints the parsed bytes.
TEST(ChecksumFor, FindsTheNamedLine) {
  const std::string good(64, 'a');
  const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
  struct Case {
    const char* name;
    std::string contents;
    std::string want;  // hexadecimal digest, or the error text
  } cases[] = {
      {"two blanks", good + "  ravurirod.iso\n", good},
      {"binary mode star", upper + " *ravurirod.iso\n", base::ToLowerASCII(upper)},
      {"CRLF lines and other names first", std::string(64, 'b') + "  other.iso\r\n" + good + "\travurirod.iso\r\n", good},
      {"first match wins", good + "  ravurirod.iso\n" + std::string(64, 'c') + "  ravurirod.iso\n", good},
      {"no final line end", "\n\n" + good + " ravurirod.iso", good},
      {"three fields never match", std::string(64, 'c') + "  ravurirod.iso extra\n" + good + " ravurirod.iso\n", good},
      {"only one star removed", good + "  **ravurirod.iso\n", "no checksum for ravurirod.iso"},
      {"names compare exactly", good + "  RAVURIROD.ISO\n", "no checksum for ravurirod.iso"},
      {"63 digits", std::string(63, 'a') + "  ravurirod.iso\n", "bad checksum line for ravurirod.iso"},
      {"66 digits", std::string(66, 'a') + "  ravurirod.iso\n", "bad checksum line for ravurirod.iso"},
      {"not hexadecimal", std::string(63, 'a') + "g  ravurirod.iso\n", "bad checksum line for ravurirod.iso"},
      {"empty list", "", "no checksum for ravurirod.iso"},
      {"a long line ends the list", std::string(65537, '#') + "\n" + good + "  ravurirod.iso\n", "no checksum for ravurirod.iso"},
      {"a line of 64 KiB does not", std::string(65536, '#') + "\n" + good + "  ravurirod.iso\n", good},
      {"a CR before the line end does not count", std::string(65536, '#') + "\r\n" + good + "  ravurirod.iso\n", good},
  };
  for (const auto& c : cases) {
    auto got = ChecksumFor(c.contents, "ravurirod.iso");
    if (c.want.size() == 64) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(base::Hex(std::span<const std::byte>(*got)), c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }
}

constexpr int64_t MiB = int64_t{1} << 20;

// Repeatable bytes from a linear congruential generator: the same size and seed give the same
// data. The top byte is taken because the low bits of such a generator repeat after short periods.
// Images use seeds 1 to 5 and the stick 99, so old stick content does not pass for image data.
std::vector<std::byte> pattern(int64_t n, uint8_t seed) {
  std::vector<std::byte> v(static_cast<size_t>(n));
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::byte>(x >> 24);
  }
  return v;
}

std::array<std::byte, 32> sha256(std::span<const std::byte> d) {
  std::array<std::byte, 32> out;
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), reinterpret_cast<unsigned char*>(out.data()), &n, EVP_sha256(), nullptr);
  return out;
}

// An image in memory with the exact-read contract; past its end the read fails as a file's does.
class MemImage : public base::ReaderAt {
 public:
  explicit MemImage(std::vector<std::byte> d) : data(std::move(d)) {}
  base::Status ReadAt(std::span<std::byte> buf, int64_t off) override {
    // Counted before any failure, so refused reads show up in the total too.
    ++reads;
    if (failAt && off == *failAt) return base::Fail("bad sector in the cache");
    // A read that crosses the end copies nothing and fails with code 38, the one digestImage takes
    // as the end when the size is unknown.
    if (off < 0 || off + static_cast<int64_t>(buf.size()) > static_cast<int64_t>(data.size()))
      return base::Fail(base::Error::Windows(38, "reached the end of the file"));
    std::memcpy(buf.data(), data.data() + off, buf.size());
    return {};
  }
  std::vector<std::byte> data;
  std::optional<int64_t> failAt;
  int reads = 0;
};

// A stick in memory that records every call and checks the alignment the engine promises.
class FakeStick : public Device {
 public:
  // The stick starts full of non-zero noise rather than zeros, so missing padding or a stray write
  // shows. `initial` copies `data`, which works because `data` is declared first and so is
  // initialised first.
  FakeStick(int64_t capacity, int sector) : data(pattern(capacity, 99)), initial(data), sector_(sector) {}
  struct Call {
    char kind;  // 'w', 'r' or 's'
    int64_t off;
    size_t len;
    bool operator==(const Call&) const = default;
  };

  base::Result<size_t> ReadAt(std::span<std::byte> buf, int64_t off) override {
    note('r', buf.data(), off, buf.size());
    if (readError) return base::Fail("the stick went away");
    // Clamps to the bytes left behind off, giving 0 at or past the end, so a read beyond the stick
    // is short rather than an error.
    size_t n = std::min(buf.size(), static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(data.size()) - off)));
    if (shortReads) n = std::min(n, *shortReads);
    std::memcpy(buf.data(), data.data() + off, n);
    // Returns the content from before the test for this one block, like a stick that reports a
    // write as done but keeps the old data.
    if (staleAt && off == *staleAt) std::memcpy(buf.data(), initial.data() + off, n);
    return n;
  }
  base::Result<size_t> WriteAt(std::span<const std::byte> buf, int64_t off) override {
    note('w', buf.data(), off, buf.size());
    // The call is already in the log but not in `writes`, so a limit of 2 gives two good writes
    // and a third logged one that fails.
    if (failAfterWrites && writes >= *failAfterWrites) return base::Fail("the stick went away");
    ++writes;
    // Runs before the bytes are copied, so a cancel made here still lets the current block finish.
    if (onWrite) onWrite();
    // A limit below the block size stores part of the data and reports the smaller count, which
    // the engine must treat as a failure.
    size_t n = std::min(buf.size(), writeLimit);
    if (off + static_cast<int64_t>(n) > static_cast<int64_t>(data.size())) return base::Fail("beyond the end");
    std::memcpy(data.data() + off, buf.data(), n);
    return n;
  }
  bool CanSync() const override { return hasSync; }
  base::Status Sync() override {
    calls.push_back({'s', 0, 0});
    if (syncError) return base::Fail("cache flush refused");
    return {};
  }

  // Keeps the order of the calls, so the result can be compared with an expected sequence.
  std::vector<Call> only(char kind) const {
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.kind == kind) out.push_back(c);
    return out;
  }

  std::vector<std::byte> data, initial;
  std::vector<Call> calls;
  bool misaligned = false;
  bool hasSync = false, syncError = false, readError = false;
  std::optional<int> failAfterWrites;
  std::optional<int64_t> staleAt;
  std::optional<size_t> shortReads;
  // The default is larger than any buffer, so writes are complete unless a test lowers it.
  size_t writeLimit = SIZE_MAX;
  std::function<void()> onWrite;
  int writes = 0;

 private:
  void note(char kind, const void* p, int64_t off, size_t len) {
    calls.push_back({kind, off, len});
    // Only sets a flag, which the test reads after Write returns. Address, offset and length are
    // each checked, as one odd value is enough to break the promise to Device.
    if (reinterpret_cast<uintptr_t>(p) % kBufferAlign != 0 || off % sector_ != 0 || len % sector_ != 0) misaligned = true;
  }
  int sector_;
};

struct Event {
  std::string step;
  int64_t done, total;
  bool operator==(const Event&) const = default;
};

struct Outcome {
  base::Status st;
  std::vector<Event> events;
};

Outcome write(FakeStick& stick, int sector, MemImage& img, int64_t size, std::optional<std::array<std::byte, 32>> digest = {},
          const base::Context& ctx = base::Background()) {
  Outcome r;
  // Hashes the full image by default, so the digest check passes unless the test is about it.
  auto want = digest ? *digest : sha256(img.data);
  // The step is copied into a string because the event outlives the callback, while the view need
  // not.
  r.st = Write(ctx, stick, sector, img, size, [&](std::string_view s, int64_t d, int64_t t) { r.events.push_back({std::string(s), d, t}); },
               want);
  return r;
}

// `writes` lists the expected calls with padded lengths, while `writeDone` and `verifyDone` hold
// running totals of image bytes. For 2.5 MiB the write totals are 1, 1.5 and 2.5 MiB because the
// half block goes before the block at 0; the verify pass runs from the front and gives 1, 2 and
// 2.5.
TEST(Write, BlockOrderPaddingAndProgress) {
  using C = FakeStick::Call;
  struct Case {
    const char* name;
    int64_t size;
    int sector;
    std::vector<C> writes;
    std::vector<int64_t> writeDone, verifyDone;
  } cases[] = {
      {"one MiB is the single block at 0", MiB, 512, {{'w', 0, size_t(MiB)}}, {MiB}, {MiB}},
      {"a small image", 4096, 4096, {{'w', 0, 4096}}, {4096}, {4096}},
      {"2.5 MiB", 5 * MiB / 2, 512,
       {{'w', MiB, size_t(MiB)}, {'w', 2 * MiB, size_t(MiB / 2)}, {'w', 0, size_t(MiB)}},
       {MiB, 3 * MiB / 2, 5 * MiB / 2}, {MiB, 2 * MiB, 5 * MiB / 2}},
      {"1,000,000 bytes on 512-byte sectors", 1000000, 512, {{'w', 0, 1000448}}, {1000000}, {1000000}},
      {"1,000,000 bytes on 4096-byte sectors", 1000000, 4096, {{'w', 0, 1003520}}, {1000000}, {1000000}},
      {"exactly 2 MiB", 2 * MiB, 4096, {{'w', MiB, size_t(MiB)}, {'w', 0, size_t(MiB)}}, {MiB, 2 * MiB}, {MiB, 2 * MiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemImage img(pattern(c.size, 1));
    FakeStick stick(8 * MiB, c.sector);
    stick.hasSync = true;
    Outcome r = write(stick, c.sector, img, c.size);
    ASSERT_TRUE(r.st) << r.st.error();
    EXPECT_EQ(stick.only('w'), c.writes);
    EXPECT_FALSE(stick.misaligned);
    // The image, then zeros to the end of the last sector, then the stick as it was.
    int64_t padded = (c.size + c.sector - 1) / c.sector * c.sector;
    EXPECT_EQ(std::memcmp(stick.data.data(), img.data.data(), img.data.size()), 0);
    // 1,000,000 bytes on 512-byte sectors leave 448 bytes to check, up to 1,000,448.
    for (int64_t i = c.size; i < padded; ++i) ASSERT_EQ(stick.data[i], std::byte{0}) << i;
    // Behind the padding the stick must still hold its first content: the engine may not touch
    // sectors past the image.
    EXPECT_EQ(std::memcmp(stick.data.data() + padded, stick.initial.data() + padded, stick.data.size() - padded), 0);
    // One sync after the last write and before the first read back, which covers the padding too.
    auto first = std::find_if(stick.calls.begin(), stick.calls.end(), [](const C& x) { return x.kind != 'w'; });
    // The first call that is not a write must be the sync. A missing sync would show here as a
    // read.
    ASSERT_NE(first, stick.calls.end());
    EXPECT_EQ(first->kind, 's');
    auto reads = stick.only('r');
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back().off + int64_t(reads.back().len), padded);
    std::vector<Event> want;
    for (auto d : c.writeDone) want.push_back({"write", d, c.size});
    for (auto d : c.verifyDone) want.push_back({"verify", d, c.size});
    EXPECT_EQ(r.events, want);
    // Read three times: digest, write, verify.
    EXPECT_EQ(img.reads, 3 * int(c.writes.size()));
  }
}

TEST(Write, SectorSizes) {
  // 3 MiB is larger than a block, so the remainder is the whole block and not 0. Zero must be
  // caught before it is used as a divisor.
  for (int sector : {3000, 0, -512, 3 * 1024 * 1024}) {
    MemImage img(pattern(MiB, 1));
    FakeStick stick(2 * MiB, 512);
    Outcome r = write(stick, sector, img, MiB);
    ASSERT_FALSE(r.st) << sector;
    EXPECT_EQ(r.st.error().Text(), fmt::format("sector size {}", sector));
    // The sector size is judged before the hashing pass, so a bad value costs no image read.
    EXPECT_EQ(img.reads, 0);
    EXPECT_TRUE(stick.calls.empty());
  }
}

TEST(Write, DamagedImageWritesNothing) {
  MemImage img(pattern(3 * MiB, 1));
  auto digest = sha256(img.data);
  // One changed bit in the last byte shows that the comparison covers the digest to its end.
  digest[31] ^= std::byte{1};
  FakeStick stick(4 * MiB, 512);
  Outcome r = write(stick, 512, img, 3 * MiB, digest);
  ASSERT_FALSE(r.st);
  EXPECT_EQ(r.st.error().Text(), "the restore system download is damaged; try again");
  EXPECT_TRUE(stick.calls.empty());
  // A digest of another length (or none) is damaged too, even with the right first bytes.
  auto real = sha256(img.data);
  for (size_t len : {0, 31}) {
    // Calls Write directly because the helper takes only full 32-byte digests. The empty progress
    // function shows that a caller may leave it out.
    auto st = Write(base::Background(), stick, 512, img, 3 * MiB, {}, std::span<const std::byte>(real.data(), len));
    ASSERT_FALSE(st) << len;
    EXPECT_EQ(st.error().Text(), "the restore system download is damaged; try again");
  }
  // A digest of only part of the image does not pass either.
  auto part = sha256(std::span<const std::byte>(img.data).first(2 * MiB));
  EXPECT_FALSE(write(stick, 512, img, 3 * MiB, part).st);
  EXPECT_TRUE(stick.calls.empty());
}

TEST(Write, ImageReadErrorsAreWrapped) {
  MemImage img(pattern(3 * MiB, 1));
  // The third block fails during hashing, so the stick has not been called yet.
  img.failAt = 2 * MiB;
  FakeStick stick(4 * MiB, 512);
  Outcome r = write(stick, 512, img, 3 * MiB);
  ASSERT_FALSE(r.st);
  EXPECT_EQ(r.st.error().Text(), "reading the image: bad sector in the cache");
  EXPECT_TRUE(stick.calls.empty());
  // An image shorter than the size given fails at its end.
  MemImage shorter(pattern(MiB, 1));
  // With a size given, the end-of-file error is a real failure: the second block at 1 MiB is
  // missing, and no search for the end takes place.
  r = write(stick, 512, shorter, 2 * MiB);
  ASSERT_FALSE(r.st);
  EXPECT_EQ(r.st.error().Text(), "reading the image: reached the end of the file");
  // The Windows code stays readable behind the added text.
  EXPECT_EQ(base::WindowsCode(r.st.error()), 38u);
}

TEST(Write, NegativeSizeReadsToTheEnd) {
  // Covers an empty image, the smallest one, ends on a block border, where the search settles at 0
  // bytes, and an end inside a block.
  for (int64_t size : {int64_t{0}, int64_t{1}, MiB, 2 * MiB + 12345, 3 * MiB}) {
    SCOPED_TRACE(size);
    MemImage img(pattern(size, 2));
    FakeStick stick(4 * MiB, 512);
    Outcome r = write(stick, 512, img, -1);
    ASSERT_TRUE(r.st) << r.st.error();
    EXPECT_TRUE(std::equal(img.data.begin(), img.data.end(), stick.data.begin()));
    if (size > 0) {
      ASSERT_FALSE(r.events.empty());
      EXPECT_EQ(r.events.back(), (Event{"verify", size, size}));
    } else {
      // An empty image succeeds without a call: nothing to write, nothing to read back, and this
      // stick has no sync.
      EXPECT_TRUE(stick.calls.empty());
    }
  }
}

// The 3.5 MiB image is written at 1, 2 and 3 MiB and then at 0, which makes four write calls.
// Fewer expected calls mean that the write pass stopped early; with four, the failure comes from
// the flush or the read-back. `writes` includes the call that failed.
TEST(Write, DeviceFailures) {
  struct Case {
    const char* name;
    void (*setup)(FakeStick&);
    const char* want;
    int writes;  // write calls made
  } cases[] = {
      {"writes fail after 2 MiB", [](FakeStick& s) { s.failAfterWrites = 2; }, "writing at 3 MB: the stick went away", 3},
      {"zero-byte writes", [](FakeStick& s) { s.writeLimit = 0; }, "writing at 1 MB: short write (0 of 1048576 bytes)", 1},
      {"short writes", [](FakeStick& s) { s.writeLimit = 4096; }, "writing at 1 MB: short write (4096 of 1048576 bytes)", 1},
      {"flush fails", [](FakeStick& s) { s.hasSync = true; s.syncError = true; }, "flushing the stick: cache flush refused", 4},
      {"read back fails", [](FakeStick& s) { s.readError = true; }, "reading back at 0 MB: the stick went away", 4},
      {"stale data in one block", [](FakeStick& s) { s.staleAt = 2 * MiB; }, "the stick did not read back what was written: it may be faulty", 4},
      {"the stick ends early", [](FakeStick& s) { s.shortReads = 1000; }, "the stick did not read back what was written: it may be faulty", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemImage img(pattern(7 * MiB / 2, 3));
    FakeStick stick(8 * MiB, 512);
    c.setup(stick);
    Outcome r = write(stick, 512, img, 7 * MiB / 2);
    ASSERT_FALSE(r.st);
    EXPECT_EQ(r.st.error().Text(), c.want);
    EXPECT_EQ(int(stick.only('w').size()), c.writes);
    if (c.writes < 4) {
      // The first megabyte is never written before the rest succeeded.
      EXPECT_EQ(std::memcmp(stick.data.data(), stick.initial.data(), MiB), 0);
      // A failed write must end the run before the verify pass.
      EXPECT_TRUE(stick.only('r').empty());
    }
  }
}

TEST(Write, ReadBackAcceptsTheEndOfTheStickAfterTheImage) {
  // The last block is read padded; a stick that gives only the image's bytes of it is fine.
  MemImage img(pattern(1000000, 4));
  FakeStick stick(2 * MiB, 512);
  // The one block is asked for as 1,000,448 bytes but comes back 448 short. That passes because
  // the engine needs just the image's own bytes.
  stick.shortReads = 1000000;
  Outcome r = write(stick, 512, img, 1000000);
  EXPECT_TRUE(r.st) << r.st.error();
  ASSERT_EQ(stick.only('r').size(), 1u);
  EXPECT_EQ(stick.only('r')[0].len, 1000448u);
}

TEST(Write, CancelledMidWrite) {
  MemImage img(pattern(5 * MiB, 5));
  FakeStick stick(8 * MiB, 4096);
  base::Context ctx = base::WithCancel(base::Background());
  // Cancels during the second write, at 2 MiB. That block completes and is reported; the check
  // before the block at 3 MiB then stops the run.
  stick.onWrite = [&] {
    if (stick.writes == 2) ctx.Cancel();
  };
  Outcome r = write(stick, 4096, img, 5 * MiB, {}, ctx);
  ASSERT_FALSE(r.st);
  EXPECT_TRUE(base::Is(r.st.error(), base::kCanceled));
  // The context's error arrives without an added prefix, so callers can still tell a cancel from a
  // device failure.
  EXPECT_EQ(r.st.error().Text(), "context canceled");
  EXPECT_EQ(stick.only('w'), (std::vector<FakeStick::Call>{{'w', MiB, size_t(MiB)}, {'w', 2 * MiB, size_t(MiB)}}));
  // The block at 0 was still waiting its turn, so the old first megabyte is intact.
  EXPECT_EQ(std::memcmp(stick.data.data(), stick.initial.data(), MiB), 0);
  EXPECT_EQ(r.events.back(), (Event{"write", 2 * MiB, 5 * MiB}));
}

}  // namespace
}  // namespace usbstick
