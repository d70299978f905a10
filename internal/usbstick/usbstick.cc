/*
 * Judges whether a disk can become a restore stick, identifies and describes it, finds a digest in
 * a checksum list, and copies an image to a stick. The copy reads the image in three passes:
 * digestImage hashes it and settles its length, the write pass sends it out block by block, and
 * the verify pass compares it with what the device returns. The length found by the first pass
 * bounds the other two, and a digest mismatch ends the work before the device is touched. The
 * passes share one image buffer, so each block is read again before use.
 */
#include "internal/usbstick/usbstick.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/record.h"
#include "base/scope.h"
#include "base/text.h"

namespace usbstick {

constexpr base::Field<Volume> kVolume[] = {
    base::F<&Volume::Label>("label", base::kOmitEmpty),
    base::F<&Volume::FileSystem>("fs", base::kOmitEmpty),
    base::F<&Volume::Paths>("paths", base::kOmitEmpty)};
QM_JSON_RECORD(Volume, kVolume)

constexpr base::Field<Disk> kDisk[] = {
    base::F<&Disk::ID>("id"),
    base::F<&Disk::Number>("number"),
    base::F<&Disk::Model>("model"),
    base::F<&Disk::Serial>("serial", base::kOmitEmpty),
    base::F<&Disk::Bus>("bus"),
    base::F<&Disk::Size>("size"),
    base::F<&Disk::Sector>("sector"),
    base::F<&Disk::Removable>("removable", base::kOmitEmpty),
    base::F<&Disk::Volumes>("volumes", base::kOmitEmpty),
    base::F<&Disk::System>("system", base::kOmitEmpty),
    base::F<&Disk::Refused>("refused", base::kOmitEmpty)};
// The keys without kOmitEmpty are written even when zero or empty, so a disk with no medium still
// carries "size":0.
QM_JSON_RECORD(Disk, kDisk)

base::Status Check(const Disk& d, int64_t needed) {
  if (d.System) return base::Fail("Windows runs from this disk");
  if (d.Bus != "USB") return base::Fail("not a USB disk ({})", d.Bus.empty() ? "unknown connection" : d.Bus);
  // Tested before the sector size, so an empty drive that also reports an odd sector size is
  // refused for the missing medium.
  if (d.Size < 1) return base::Fail("no medium in the drive");
  // Exactly 256 GiB passes. The shift turns the limit into the 256 shown in the message.
  if (d.Size > kMaxDiskSize) return base::Fail("larger than {} GB: probably not a USB stick", kMaxDiskSize >> 30);
  if (needed > 0 && d.Size < needed) return base::Fail("too small: {} is needed", Human(needed));
  if (d.Sector != 512 && d.Sector != 4096) return base::Fail("unusual sector size {}", d.Sector);
  return {};
}

std::string Fingerprint(const Disk& d) {
  std::string text = d.Bus;
  // The NUL separators keep field borders in the hash: model "AB" with serial "C" must not give
  // the same text as "A" with "BC".
  text += '\0';
  text += d.Model;
  text += '\0';
  text += d.Serial;
  text += '\0';
  text += std::to_string(d.Size);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  // The first 8 of the 32 digest bytes become the 16 digits.
  return base::Hex(std::string_view(reinterpret_cast<const char*>(md), 8));
}

namespace {

std::string describeVolume(const Volume& v) {
  std::string out = fmt::format("{}", fmt::join(v.Paths, " "));
  // Trimming drops the joining blank when there are no paths and blanks around the label. A label
  // of blanks alone leaves the text empty, so the file system name steps in.
  if (!v.Label.empty()) out = std::string(base::TrimSpace(out + " " + v.Label));
  if (out.empty()) out = v.FileSystem;
  if (out.empty()) out = "a volume";
  return out;
}

}  // namespace

std::string Describe(const Disk& d) {
  std::string out = fmt::format("{}, {}", d.Model.empty() ? "USB disk" : d.Model, Human(d.Size));
  if (!d.Volumes.empty()) {
    std::vector<std::string> parts;
    for (const auto& v : d.Volumes) parts.push_back(describeVolume(v));
    out += " (" + fmt::format("{}", fmt::join(parts, ", ")) + ")";
  }
  return out;
}

std::string Human(int64_t bytes) {
  constexpr int64_t kMiB = int64_t{1} << 20, kGiB = int64_t{1} << 30;
  if (bytes >= kGiB) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  // Division rounds down, so 1 to 1023 bytes give "0 KB". Zero is kept out of this branch and
  // gives "0 MB".
  if (bytes >= 1 && bytes < kMiB) return fmt::format("{} KB", bytes / 1024);
  return fmt::format("{} MB", bytes / kMiB);
}

base::Result<std::array<std::byte, 32>> ChecksumFor(std::string_view contents, std::string_view name) {
  constexpr size_t kMaxLine = 65536;
  while (!contents.empty()) {
    size_t end = contents.find('\n');
    std::string_view line = contents.substr(0, end);
    // Moved on before the line is judged, so each continue below starts at the next line. Without
    // a line feed the rest becomes empty and the loop ends.
    contents = end == std::string_view::npos ? std::string_view{} : contents.substr(end + 1);
    // The CR goes before the length test, so 65,536 characters plus CR LF are still within the
    // limit.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine) break;
    // The third slot exists to detect a line with too many fields; its text is not used.
    std::string_view fields[3];
    size_t n = 0;
    for (size_t i = 0; n < 3;) {
      i = line.find_first_not_of(base::kWhiteSpace, i);
      if (i == std::string_view::npos) break;
      size_t j = std::min(line.find_first_of(base::kWhiteSpace, i), line.size());
      fields[n++] = line.substr(i, j - i);
      i = j;
    }
    if (n != 2) continue;
    std::string_view file = fields[1];
    if (file.starts_with('*')) file.remove_prefix(1);
    if (file != name) continue;
    auto digest = base::ParseHex(fields[0]);
    // A bad digest on the first matching line ends the search, even if a later line names the file
    // again. 66 digits would parse to 33 bytes and fail here.
    if (!digest || digest->size() != 32) return base::Fail("bad checksum line for {}", name);
    std::array<std::byte, 32> out;
    std::memcpy(out.data(), digest->data(), out.size());
    return out;
  }
  return base::Fail("no checksum for {}", name);
}

namespace {

// The Windows error number a reader gives for a read past the end of a file (ERROR_HANDLE_EOF).
constexpr uint32_t kEndOfFile = 38;

// One block buffer: kBlockSize bytes that start at the first kBufferAlign boundary of an
// allocation kBufferAlign bytes larger.
class Block {
 public:
  Block() : mem_(new std::byte[kBlockSize + kBufferAlign]) {
    auto at = reinterpret_cast<uintptr_t>(mem_.get());
    // For an address 16 bytes past a boundary this skips 4080 bytes. The outer remainder turns a
    // skip of 4096 into 0 when the address is already aligned.
    data_ = mem_.get() + (kBufferAlign - at % kBufferAlign) % kBufferAlign;
  }
  std::span<std::byte> first(size_t n) { return {data_, n}; }

 private:
  std::unique_ptr<std::byte[]> mem_;
  std::byte* data_;
};

// Needs n >= 0 and to >= 1: 1,000,000 rounded to 512 gives 1,000,448, and 0 stays 0.
int64_t roundUp(int64_t n, int64_t to) { return (n + to - 1) / to * to; }

base::Status readImage(base::ReaderAt& image, std::span<std::byte> buf, int64_t off) {
  if (buf.empty()) return {};
  if (auto st = image.ReadAt(buf, off); !st) return base::Fail("reading the image: {}", st.error());
  return {};
}

// Hashes the image and settles its size: for a negative size, the end is where the reader
// reports the end of the file, found within the last block by halving.
base::Result<int64_t> digestImage(const base::Context& ctx, base::ReaderAt& image, int64_t size, Block& buf,
                                  std::array<unsigned char, 32>& md) {
  EVP_MD_CTX* h = EVP_MD_CTX_new();
  base::ScopeExit freeHash([&] { EVP_MD_CTX_free(h); });
  if (h == nullptr || EVP_DigestInit_ex(h, EVP_sha256(), nullptr) != 1) return base::Fail("reading the image: no SHA-256");
  int64_t off = 0;
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    int64_t n = size < 0 ? kBlockSize : std::min(kBlockSize, size - off);
    if (n <= 0) break;
    auto st = image.ReadAt(buf.first(static_cast<size_t>(n)), off);
    // A read that crosses the end fails as a whole, so a failed full block tells that the end lies
    // within it but not where.
    if (!st && size < 0 && base::WindowsCode(st.error()) == kEndOfFile) {
      int64_t lo = 0, hi = n;  // lo bytes can be read at off, hi cannot
      // Each probe halves the gap, so a 1 MiB block takes 20. With 12,345 bytes left it stops at
      // lo = 12,345 and hi = 12,346.
      while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        auto probe = image.ReadAt(buf.first(static_cast<size_t>(mid)), off);
        if (probe) {
          lo = mid;
        } else if (base::WindowsCode(probe.error()) == kEndOfFile) {
          hi = mid;
        } else {
          return base::Fail("reading the image: {}", probe.error());
        }
      }
      // Read again because the last probe may have failed, leaving the buffer unfit to hash. An
      // image ending on a block border gives lo = 0, which readImage accepts without a read.
      if (auto last = readImage(image, buf.first(static_cast<size_t>(lo)), off); !last) return base::Fail(last.error());
      EVP_DigestUpdate(h, buf.first(static_cast<size_t>(lo)).data(), static_cast<size_t>(lo));
      off += lo;
      break;
    }
    if (!st) return base::Fail("reading the image: {}", st.error());
    EVP_DigestUpdate(h, buf.first(static_cast<size_t>(n)).data(), static_cast<size_t>(n));
    off += n;
    if (size < 0 && n < kBlockSize) break;
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(h, md.data(), &len);
  return off;
}

}  // namespace

base::Status Write(const base::Context& ctx, Device& device, int sectorSize, base::ReaderAt& image, int64_t size,
                   const Progress& progress, std::span<const std::byte> expected) {
  // Sector sizes must divide 1 MiB, so block offsets are sector borders and a padded last block
  // still fits the buffer. Testing for less than 1 first avoids a division by zero.
  if (sectorSize < 1 || kBlockSize % sectorSize != 0) return base::Fail("sector size {}", sectorSize);
  auto report = [&](std::string_view step, int64_t done, int64_t total) {
    if (progress) progress(step, done, total);
  };

  Block wbuf;
  std::array<unsigned char, 32> md{};
  auto total = digestImage(ctx, image, size, wbuf, md);
  if (!total) return base::Fail(total.error());
  size = *total;
  // Lengths are compared first, so memcmp cannot run past a shorter `expected`.
  if (expected.size() != md.size() || std::memcmp(expected.data(), md.data(), md.size()) != 0)
    return base::Fail("the restore system download is damaged; try again");

  // The first megabyte, with the partition table, goes last: a stick whose write stops early
  // does not look like a restore stick.
  std::vector<int64_t> order;
  // For 2.5 MiB the order is 1 MiB, 2 MiB, 0; an image of up to 1 MiB has just the block at 0.
  for (int64_t off = kBlockSize; off < size; off += kBlockSize) order.push_back(off);
  order.push_back(0);
  int64_t written = 0;
  for (int64_t off : order) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    int64_t n = std::min(kBlockSize, size - off);
    if (auto st = readImage(image, wbuf.first(static_cast<size_t>(n)), off); !st) return st;
    int64_t rounded = roundUp(n, sectorSize);
    if (rounded == 0) continue;  // an empty image: nothing to write
    auto block = wbuf.first(static_cast<size_t>(rounded));
    // The buffer still holds bytes of earlier reads behind the image's last ones; these must not
    // reach the stick.
    std::memset(block.data() + n, 0, static_cast<size_t>(rounded - n));
    auto w = device.WriteAt(block, off);
    if (!w) return base::Fail("writing at {}: {}", Human(off), w.error());
    if (*w != block.size())
      return base::Fail("writing at {}: short write ({} of {} bytes)", Human(off), *w, block.size());
    // Counts image bytes without the padding, so progress ends exactly at `size`.
    written += n;
    report("write", written, size);
  }
  if (device.CanSync()) {
    if (auto st = device.Sync(); !st) return base::Fail("flushing the stick: {}", st.error());
  }

  Block rbuf;
  for (int64_t off = 0; off < size; off += kBlockSize) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    int64_t n = std::min(kBlockSize, size - off);
    // Asks for whole sectors, as the device requires, but only the first n bytes are compared: the
    // padding is not checked.
    auto got = device.ReadAt(rbuf.first(static_cast<size_t>(roundUp(n, sectorSize))), off);
    if (!got) return base::Fail("reading back at {}: {}", Human(off), got.error());
    if (auto st = readImage(image, wbuf.first(static_cast<size_t>(n)), off); !st) return st;
    // A stick that ends before the image does has not kept what was written there.
    if (static_cast<int64_t>(*got) < n ||
        std::memcmp(rbuf.first(static_cast<size_t>(n)).data(), wbuf.first(static_cast<size_t>(n)).data(),
                    static_cast<size_t>(n)) != 0)
      return base::Fail("the stick did not read back what was written: it may be faulty");
    report("verify", off + n, size);
  }
  return {};
}

}  // namespace usbstick
