// One data record's payload turned back into its piece, with every check the format gives: the
// Zstandard frame (one frame, decoding to exactly the piece's length), the raw length, and the
// CRC-32C of the decoded bytes. The hash of a piece is the first 16 bytes of its SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "base/error.h"
#include "internal/plyx/format.h"

namespace plyxtool {

class PieceDecoder {
 public:
  PieceDecoder();
  ~PieceDecoder();
  PieceDecoder(const PieceDecoder&) = delete;
  PieceDecoder& operator=(const PieceDecoder&) = delete;

  // Decodes the payload of a data record with header `h` into `out` (exactly h.RawLen bytes).
  // The error says what is wrong ("checksum mismatch (stored …, computed …)", "damaged frame: …").
  base::Status Decode(const plyx::RecordHeader& h, std::span<const std::byte> payload, std::span<std::byte> out);

 private:
  void* dctx_;  // ZSTD_DCtx
};

std::array<std::byte, plyx::kHashSize> PieceHash(std::span<const std::byte> piece);

}  // namespace plyxtool
