/*
 * Turns a stored record back into its piece and hashes pieces. Decoding checks both buffer lengths
 * first, fills the output by record type, and compares the checksum last. A decoder reuses one
 * Zstandard context, so calls on the same decoder must not overlap.
 */
#include "tools/plyx/piece.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <cstring>

namespace plyxtool {

PieceDecoder::PieceDecoder() : dctx_(ZSTD_createDCtx()) {}
PieceDecoder::~PieceDecoder() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_)); }

base::Status PieceDecoder::Decode(const plyx::RecordHeader& h, std::span<const std::byte> payload,
                                  std::span<std::byte> out) {
  if (out.size() != h.RawLen) return base::Fail("a buffer of {} bytes for a piece of {}", out.size(), h.RawLen);
  if (payload.size() != h.PayloadLen) return base::Fail("payload of {} bytes, the header says {}", payload.size(), h.PayloadLen);
  switch (h.Type) {
    case plyx::recZero:
      // A zero record stores 0 instead of the CRC of its zeros, so it returns before the checksum
      // comparison.
      if (h.PayloadLen != 0 || h.Checksum != 0) return base::Fail("zero record with a payload or a checksum");
      std::memset(out.data(), 0, out.size());
      return {};
    case plyx::recRaw:
      if (h.PayloadLen != h.RawLen) return base::Fail("raw record of {} bytes for a piece of {}", h.PayloadLen, h.RawLen);
      std::memcpy(out.data(), payload.data(), out.size());
      break;
    case plyx::recCompressed: {
      // Decompression alone would accept several frames in a row; a 900-byte frame in a 910-byte
      // payload is refused here.
      size_t frame = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
      if (ZSTD_isError(frame) || frame != payload.size()) return base::Fail("payload is not one Zstandard frame");
      size_t n = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(dctx_), out.data(), out.size(), payload.data(), payload.size());
      if (ZSTD_isError(n)) return base::Fail("damaged frame: {}", ZSTD_getErrorName(n));
      // A longer frame already failed above for lack of room; this catches a shorter one, which
      // would leave the end of out unwritten.
      if (n != h.RawLen) return base::Fail("frame decodes to {} bytes, not {}", n, h.RawLen);
      break;
    }
    default:
      return base::Fail("record type {} is not a data record", h.Type);
  }
  // On a mismatch out already holds the bad bytes, so callers must drop it on error.
  if (uint32_t crc = plyx::Crc32c(out); crc != h.Checksum) {
    return base::Fail("checksum mismatch (stored {:08x}, computed {:08x})", h.Checksum, crc);
  }
  return {};
}

std::array<std::byte, plyx::kHashSize> PieceHash(std::span<const std::byte> p) {
  unsigned char md[32];
  EVP_Digest(p.data(), p.size(), md, nullptr, EVP_sha256(), nullptr);
  std::array<std::byte, plyx::kHashSize> h{};
  // Keeps the leading bytes of the digest; kHashSize must stay within md's 32.
  std::memcpy(h.data(), md, h.size());
  return h;
}

}  // namespace plyxtool
