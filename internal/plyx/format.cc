/*
 * Encodes and decodes the fixed-size headers of the container, checks the bounds of pieces and
 * computes CRC-32C. The decoders check different amounts: DecodeFileHeader refuses a bad header,
 * while DecodeRecordHeader only reads fields and leaves judging them to its caller. Crc32c goes
 * through a function pointer set once during static initialisation, to either the SSE4.2 loop or
 * the table loop. Both loops work on the raw CRC register, and the public functions do the
 * inversions around them.
 */
#include "internal/plyx/format.h"

#include <cpuid.h>
#include <nmmintrin.h>

#include <cstring>

#include <fmt/format.h>

namespace plyx {

base::Status CheckPieceBounds(int64_t off, uint32_t len) {
  if (len < 1 || len > kPieceSize) return base::Fail("piece length {} is not 1 to {}", len, kPieceSize);
  if (off < 0) return base::Fail("negative disk offset {}", off);
  // Must come before the boundary test, which would let some of these pass: 1048576 bytes at 2^63
  // - 1048576 start on a boundary and fill one stretch exactly, yet end one past the largest
  // offset.
  if (!PieceEnd(off, len)) return base::Fail("piece of {} bytes at disk offset {} ends past the largest disk offset", len, off);
  // Ending on the boundary is allowed: 100 + 1048476 = 1048576 passes, 100 + 1048576 does not. The
  // remainder is only meaningful because negative offsets were refused above.
  if (off % kPieceSize + int64_t{len} > kPieceSize) {
    return base::Fail("piece of {} bytes at disk offset {} crosses a 1 MiB boundary", len, off);
  }
  return {};
}

void EncodeRecordHeader(const RecordHeader& h, std::span<std::byte, kRecordHeaderSize> out) {
  // Clears the reserved bytes 1 to 3 and 24 to 31, whatever the caller's buffer held.
  std::memset(out.data(), 0, out.size());
  out[0] = std::byte{h.Type};
  PutU32(&out[4], h.RawLen);
  PutU64(&out[8], uint64_t(h.DiskOff));
  PutU32(&out[16], h.PayloadLen);
  PutU32(&out[20], h.Checksum);
}

RecordHeader DecodeRecordHeader(std::span<const std::byte, kRecordHeaderSize> in, bool* reservedZero) {
  RecordHeader h;
  h.Type = uint8_t(in[0]);
  h.RawLen = GetU32(&in[4]);
  // Can come out negative for a damaged file; CheckPieceBounds refuses that.
  h.DiskOff = int64_t(GetU64(&in[8]));
  h.PayloadLen = GetU32(&in[16]);
  h.Checksum = GetU32(&in[20]);
  if (reservedZero != nullptr) {
    bool zero = in[1] == std::byte{0} && in[2] == std::byte{0} && in[3] == std::byte{0};
    for (size_t i = 24; i < 32; i++) zero = zero && in[i] == std::byte{0};
    *reservedZero = zero;
  }
  return h;
}

std::array<std::byte, kHeaderSize> EncodeFileHeader(uint32_t metaLen) {
  std::array<std::byte, kHeaderSize> h{};
  std::memcpy(h.data(), kMagic.data(), kMagic.size());
  PutU32(&h[8], kVersion);
  PutU32(&h[12], metaLen);
  return h;
}

base::Result<uint32_t> DecodeFileHeader(std::span<const std::byte> in) {
  // The size test comes first and also covers the reads at 8 and 12 below, so short input gets the
  // same error as a wrong magic.
  if (in.size() < kHeaderSize || std::memcmp(in.data(), kMagic.data(), kMagic.size()) != 0) {
    return base::Fail("not a plyx image (bad magic)");
  }
  uint32_t version = GetU32(&in[8]);
  if (version != kVersion) return base::Fail("unsupported plyx format version {}", version);
  uint32_t metaLen = GetU32(&in[12]);
  if (metaLen > kMaxMetadata) return base::Fail("metadata length {} is larger than {}", metaLen, kMaxMetadata);
  return metaLen;
}

namespace {

// Slicing-by-8 tables for processors without SSE4.2.
struct Tables {
  // t[0][i] is the register after byte i, and t[k][i] the same after k more zero bytes.
  uint32_t t[8][256];
  Tables() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      // One step per bit, lowest first. For i = 0x80 seven shifts leave 1, and the eighth gives
      // 0x82F63B78.
      for (int k = 0; k < 8; k++) c = (c >> 1) ^ ((c & 1) ? 0x82F63B78u : 0);
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++) {
      for (int k = 1; k < 8; k++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
  }
};
const Tables kTables;

uint32_t crcTable(uint32_t c, const std::byte* p, size_t n) {
  const auto& t = kTables.t;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    // The register is folded into the first four bytes in memory, which are the low ones on a
    // little-endian processor.
    v ^= c;
    // The first byte has seven more behind it in the block and so uses t[7]; the last uses t[0].
    c = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
        t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ t[0][(c ^ uint32_t(*p++)) & 0xFF];
  return c;
}

// The attribute allows the instruction in this function alone, so it may only be called once
// chooseCrc has found SSE4.2.
__attribute__((target("sse4.2"))) uint32_t crcHardware(uint32_t c, const std::byte* p, size_t n) {
  uint64_t c64 = c;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c64 = _mm_crc32_u64(c64, v);
    p += 8;
    n -= 8;
  }
  c = uint32_t(c64);
  while (n-- > 0) c = _mm_crc32_u8(c, uint8_t(*p++));
  return c;
}

using CrcFn = uint32_t (*)(uint32_t, const std::byte*, size_t);

CrcFn chooseCrc() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_SSE4_2) != 0) return crcHardware;
  return crcTable;
}
const CrcFn kCrc = chooseCrc();

}  // namespace

uint32_t Crc32c(std::span<const std::byte> data, uint32_t crc) {
  // Inverting an earlier result gives back the raw register, which is what lets calls be chained.
  // A `crc` of 0 becomes the all-ones start value, and empty data returns `crc` unchanged.
  return ~kCrc(~crc, data.data(), data.size());
}

}  // namespace plyx

namespace plyx {
uint32_t Crc32cPortable(std::span<const std::byte> data, uint32_t crc) {
  return ~crcTable(~crc, data.data(), data.size());
}
}  // namespace plyx
