// Checks a ".plyx" file as its bytes arrive, holding nothing of it but a few headers: the file
// header, the framing of every record, the checksums of the manifest and trailer records, the
// trailer's totals against the data records seen, and the file digest as the very last bytes.
// Data payloads are not decoded (plyx verify does that); this is the check a receiver makes
// before it keeps an image it is streamed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "base/error.h"
#include "internal/plyx/format.h"
#include "internal/plyx/writer.h"

namespace plyx {

class StreamCheck {
 public:
  StreamCheck();
  ~StreamCheck();
  StreamCheck(const StreamCheck&) = delete;
  StreamCheck& operator=(const StreamCheck&) = delete;

  // Takes the next bytes of the file. Fails at the first problem, and with that problem again on
  // every later call.
  base::Status Feed(std::span<const std::byte> data);
  // After the last byte: the file must have ended with its digest. Returns the trailer.
  base::Result<Trailer> Finish();
  // Bytes fed so far.
  int64_t Size() const { return pos_; }

 private:
  enum class Stage { Header, Metadata, RecordHeader, Payload, Digest, Done };
  base::Status fail(std::string text);
  base::Status startRecord();
  base::Status endPayload();

  Stage stage_ = Stage::Header;
  int64_t pos_ = 0;                 // bytes fed
  std::array<std::byte, kRecordHeaderSize> buf_{};  // header, record header or digest being read
  size_t have_ = 0;                 // bytes in buf_
  uint64_t left_ = 0;               // metadata or payload bytes still to come
  int64_t recordAt_ = 0;            // file offset of the current record
  RecordHeader rec_;
  uint32_t crc_ = 0;                // of the current manifest or trailer payload
  std::string trailerText_;
  bool inManifest_ = false;         // a manifest record was seen: no data records may follow
  Trailer counted_;                 // totals of the data records seen
  std::optional<Trailer> trailer_;
  EVP_MD_CTX* h_ = nullptr;         // SHA-256 of everything before the digest
  std::optional<std::string> err_;
};

}  // namespace plyx
