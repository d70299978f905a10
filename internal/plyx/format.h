// The ".plyx" container's byte layout: the file header, the 32-byte record header, the record
// types, the 32-byte manifest entry and the CRC-32C every record carries. All integers are
// little-endian; the parts of a file follow one another without gaps.
//
//   header (16) | metadata | data records (1, 2, 3) | manifest records (4) | trailer (255) | digest (32)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"

namespace plyx {

// "PLYX\r\n\032\n"
inline constexpr std::array<std::byte, 8> kMagic = {std::byte{0x50}, std::byte{0x4C}, std::byte{0x59},
                                                    std::byte{0x58}, std::byte{0x0D}, std::byte{0x0A},
                                                    std::byte{0x1A}, std::byte{0x0A}};
inline constexpr uint32_t kVersion = 2;
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kRecordHeaderSize = 32;
inline constexpr size_t kEntrySize = 32;       // one manifest entry
inline constexpr size_t kDigestSize = 32;      // SHA-256 of everything before it
inline constexpr size_t kHashSize = 16;        // a piece's hash: the first 16 bytes of its SHA-256
inline constexpr size_t kMaxMetadata = 16777216;      // 16 MiB, inclusive
inline constexpr int64_t kPieceSize = 1048576;        // pieces never cross a multiple of this
inline constexpr size_t kManifestBlock = 131072;      // entries per manifest record

// Record types.
inline constexpr uint8_t recCompressed = 1;  // one Zstandard frame that decodes to the piece
inline constexpr uint8_t recRaw = 2;         // the piece's raw bytes
inline constexpr uint8_t recZero = 3;        // an all-zero piece, no payload
inline constexpr uint8_t recManifest = 4;    // a block of manifest entries
inline constexpr uint8_t recTrailer = 255;   // the trailer JSON

// The 32-byte header in front of every record's payload.
struct RecordHeader {
  uint8_t Type = 0;
  uint32_t RawLen = 0;      // disk bytes for data records, payload length for manifests, 0 for the trailer
  int64_t DiskOff = 0;      // 0 for manifest and trailer records
  uint32_t PayloadLen = 0;
  uint32_t Checksum = 0;    // CRC-32C of the raw bytes (data records) or of the payload
  bool operator==(const RecordHeader&) const = default;
};

void EncodeRecordHeader(const RecordHeader& h, std::span<std::byte, kRecordHeaderSize> out);
// Reads a record header; `reservedZero` reports whether the reserved bytes were all zero.
RecordHeader DecodeRecordHeader(std::span<const std::byte, kRecordHeaderSize> in, bool* reservedZero = nullptr);

// The 16-byte file header for a metadata block of `metaLen` bytes.
std::array<std::byte, kHeaderSize> EncodeFileHeader(uint32_t metaLen);
// Checks the magic and the version and returns the metadata length.
base::Result<uint32_t> DecodeFileHeader(std::span<const std::byte> in);

// The end (off + len) of a piece, or nothing when it does not fit in a signed 64-bit offset. Offsets
// and lengths read from a file are untrusted: every sum of them goes through here.
inline std::optional<int64_t> PieceEnd(int64_t off, uint32_t len) {
  int64_t end = 0;
  if (__builtin_add_overflow(off, int64_t{len}, &end)) return std::nullopt;
  return end;
}

// The bounds every piece keeps, whether a data record or a manifest entry names it: 1 to
// kPieceSize bytes at a disk offset of 0 or more, within one multiple of kPieceSize, ending at a
// representable offset. The error says which bound is broken.
base::Status CheckPieceBounds(int64_t off, uint32_t len);

// CRC-32C (Castagnoli, reflected 0x82F63B78, initial value and final XOR all ones), continued
// from `crc` (the value of an earlier call; 0 to start). Uses the SSE4.2 crc32 instruction where
// the processor has it, a table otherwise; the choice is made once at start-up.
uint32_t Crc32c(std::span<const std::byte> data, uint32_t crc = 0);
// The table implementation alone, whatever the processor has (for tests).
uint32_t Crc32cPortable(std::span<const std::byte> data, uint32_t crc = 0);

// Little-endian helpers shared by the writer, the manifest file and the tools.
inline void PutU32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = std::byte(v >> (8 * i));
}
inline void PutU64(std::byte* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = std::byte(v >> (8 * i));
}
inline uint32_t GetU32(const std::byte* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | uint32_t(p[i]);
  return v;
}
inline uint64_t GetU64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | uint64_t(p[i]);
  return v;
}

}  // namespace plyx
