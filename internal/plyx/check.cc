/*
 * Checks an image as a stream, in chunks of any size, without keeping the file in memory. Feed
 * steps through the file header, the metadata, then record headers and payloads by turns up to the
 * trailer, and last the file digest. startRecord judges each record header and endPayload closes
 * the record and adds to the totals the trailer must match. Finish hands out the trailer once the
 * digest has matched. The first error is kept and returned by later calls.
 */
#include "internal/plyx/check.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include <openssl/crypto.h>

namespace plyx {

namespace {
// The trailer is a few short members; anything much longer is not one.
constexpr uint32_t kMaxTrailer = 65536;
// Limits a single manifest record; a longer manifest is spread over several in a row.
constexpr uint32_t kMaxManifestPayload = kManifestBlock * kEntrySize;
}  // namespace

StreamCheck::StreamCheck() : h_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(h_, EVP_sha256(), nullptr); }

StreamCheck::~StreamCheck() { EVP_MD_CTX_free(h_); }

base::Status StreamCheck::fail(std::string text) {
  err_ = std::move(text);
  return base::Fail(base::Error(*err_));
}

base::Status StreamCheck::Feed(std::span<const std::byte> data) {
  if (err_) return base::Fail(base::Error(*err_));
  while (!data.empty()) {
    size_t n = 0;
    switch (stage_) {
      case Stage::Header:
      case Stage::RecordHeader:
      case Stage::Digest: {
        size_t want = stage_ == Stage::Header ? kHeaderSize : stage_ == Stage::Digest ? kDigestSize : kRecordHeaderSize;
        // A header may arrive over several Feed calls: buf_ gathers the bytes and have_ counts
        // them.
        n = std::min(want - have_, data.size());
        std::memcpy(buf_.data() + have_, data.data(), n);
        have_ += n;
        // The stored digest covers the bytes before it, so it is not hashed itself.
        if (stage_ != Stage::Digest) EVP_DigestUpdate(h_, data.data(), n);
        pos_ += static_cast<int64_t>(n);
        data = data.subspan(n);
        // Leaves the switch, not the loop; the loop then ends because data is used up.
        if (have_ < want) break;
        // Reset before the next stage, which again fills buf_ from its front.
        have_ = 0;
        if (stage_ == Stage::Header) {
          auto meta = DecodeFileHeader(std::span<const std::byte>(buf_.data(), kHeaderSize));
          if (!meta) return fail(meta.error().Text());
          left_ = *meta;
          stage_ = Stage::Metadata;
        } else if (stage_ == Stage::RecordHeader) {
          if (auto st = startRecord(); !st) return st;
        } else {
          std::array<std::byte, kDigestSize> sum{};
          unsigned int len = 0;
          EVP_DigestFinal_ex(h_, reinterpret_cast<unsigned char*>(sum.data()), &len);
          if (CRYPTO_memcmp(sum.data(), buf_.data(), kDigestSize) != 0) return fail("the file digest does not match");
          stage_ = Stage::Done;
        }
        break;
      }
      case Stage::Metadata:
      case Stage::Payload: {
        // The minimum is taken in 64 bits and is at most data.size(), so the cast loses nothing.
        n = static_cast<size_t>(std::min<uint64_t>(left_, data.size()));
        auto part = data.first(n);
        EVP_DigestUpdate(h_, part.data(), n);
        if (stage_ == Stage::Payload) {
          // Data payloads are not summed here: a compressed record's checksum is over its plain
          // bytes, and nothing is decompressed. Their stored bytes are covered by the file digest.
          // crc_ carries over when a payload comes in parts.
          if (rec_.Type == recManifest || rec_.Type == recTrailer) crc_ = Crc32c(part, crc_);
          if (rec_.Type == recTrailer) trailerText_.append(reinterpret_cast<const char*>(part.data()), n);
        }
        left_ -= n;
        pos_ += static_cast<int64_t>(n);
        data = data.subspan(n);
        if (left_ > 0) break;
        if (stage_ == Stage::Metadata) {
          stage_ = Stage::RecordHeader;
          recordAt_ = pos_;
        } else if (auto st = endPayload(); !st) {
          return st;
        }
        break;
      }
      case Stage::Done:
        return fail(fmt::format("bytes follow the file digest at byte {}", pos_));
    }
  }
  return {};
}

// Checks a record header just read and sets up the reading of its payload.
base::Status StreamCheck::startRecord() {
  bool reservedZero = true;
  rec_ = DecodeRecordHeader(std::span<const std::byte, kRecordHeaderSize>(buf_), &reservedZero);
  auto bad = [&](std::string_view why) { return fail(fmt::format("record at byte {}: {}", recordAt_, why)); };
  if (!reservedZero) return bad("reserved bytes are not zero");
  switch (rec_.Type) {
    case recCompressed:
    case recRaw:
    case recZero: {
      // inManifest_ is never cleared, so after the first manifest record only further ones or the
      // trailer may follow.
      if (inManifest_) return bad("a data record follows the manifest");
      if (auto st = CheckPieceBounds(rec_.DiskOff, rec_.RawLen); !st) {
        return bad(fmt::format("the piece is out of bounds: {}", st.error()));
      }
      bool fits = rec_.Type == recZero ? rec_.PayloadLen == 0 && rec_.Checksum == 0
                : rec_.Type == recRaw  ? rec_.PayloadLen == rec_.RawLen
                                       : rec_.PayloadLen > 0 && rec_.PayloadLen < rec_.RawLen;
      if (!fits) return bad("the payload length does not fit the record type");
      break;
    }
    case recManifest:
      // A manifest is stored as it is, in whole entries and at least one, hence equal lengths.
      if (rec_.DiskOff != 0 || rec_.RawLen != rec_.PayloadLen || rec_.PayloadLen == 0 ||
          rec_.PayloadLen % kEntrySize != 0 || rec_.PayloadLen > kMaxManifestPayload) {
        return bad("bad manifest record");
      }
      inManifest_ = true;
      break;
    case recTrailer:
      if (rec_.DiskOff != 0 || rec_.RawLen != 0 || rec_.PayloadLen > kMaxTrailer) return bad("bad trailer record");
      break;
    default:
      return bad(fmt::format("unknown record type {}", rec_.Type));
  }
  crc_ = 0;
  trailerText_.clear();
  left_ = rec_.PayloadLen;
  stage_ = Stage::Payload;
  // An empty payload has no bytes to trigger the Payload stage, so a zero record is closed at
  // once.
  if (left_ == 0) return endPayload();
  return {};
}

base::Status StreamCheck::endPayload() {
  auto bad = [&](std::string_view why) { return fail(fmt::format("record at byte {}: {}", recordAt_, why)); };
  switch (rec_.Type) {
    case recManifest:
      if (crc_ != rec_.Checksum) return bad("the manifest checksum does not match");
      break;
    case recTrailer: {
      if (crc_ != rec_.Checksum) return bad("the trailer checksum does not match");
      auto t = ParseTrailer(trailerText_);
      if (!t) return bad(t.error().Text());
      if (t->Records != counted_.Records || t->CapturedBytes != counted_.CapturedBytes ||
          t->ZeroBytes != counted_.ZeroBytes || t->StoredBytes != counted_.StoredBytes) {
        return bad(fmt::format("the trailer counts {} records of {} bytes ({} zero, {} stored), the file holds {} of {} "
                               "({} zero, {} stored)",
                               t->Records, t->CapturedBytes, t->ZeroBytes, t->StoredBytes, counted_.Records,
                               counted_.CapturedBytes, counted_.ZeroBytes, counted_.StoredBytes));
      }
      trailer_ = *t;
      // Returns here because the code after the switch would expect another record.
      stage_ = Stage::Digest;
      return {};
    }
    default:
      // Taken from the headers alone: a raw and a zero piece of 1 MiB each give 2 records,
      // 2,097,152 captured, 1,048,576 zero and 1,048,576 stored bytes.
      counted_.Records++;
      counted_.CapturedBytes += rec_.RawLen;
      counted_.StoredBytes += rec_.PayloadLen;
      if (rec_.Type == recZero) counted_.ZeroBytes += rec_.RawLen;
      break;
  }
  stage_ = Stage::RecordHeader;
  recordAt_ = pos_;
  return {};
}

base::Result<Trailer> StreamCheck::Finish() {
  if (err_) return base::Fail(base::Error(*err_));
  if (stage_ != Stage::Done) {
    // Kept as the error, so feeding cannot go on after a Finish that came too early.
    err_ = fmt::format("the file ends early, after {} bytes", pos_);
    return base::Fail(base::Error(*err_));
  }
  return *trailer_;
}

}  // namespace plyx
