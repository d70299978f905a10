// Reading ".plyx" files for the plyx tool: one sequential pass over a file that checks its
// framing, checksums, frames, manifest, trailer and digest, and optionally hands the raw bytes
// of chosen pieces to a callback (restore).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/plyx/manifest.h"
#include "internal/plyx/writer.h"
#include "platform/win/files.h"
#include "tools/plyx/piece.h"

namespace plyxtool {

// A data record as found in the file.
struct DataRecord {
  int64_t fileOff = 0;  // of the record header
  uint8_t type = 0;
  int64_t diskOff = 0;
  uint32_t rawLen = 0;
  uint32_t payloadLen = 0;
  std::array<std::byte, plyx::kHashSize> hash{};  // of the decoded piece (zero for type 3)
  bool decoded = false;  // the payload decoded to rawLen bytes with the right checksum
};

struct Image {
  std::string path;
  uint64_t fileSize = 0;
  std::string metadata;
  std::optional<base::Json> meta;  // the metadata parsed as JSON, when it is JSON
  std::vector<DataRecord> records;  // in file order
  plyx::Manifest manifest;
  int64_t manifestRecords = 0;
  std::optional<plyx::Trailer> trailer;
  std::string trailerText;
  std::array<std::byte, plyx::kDigestSize> digest{};  // the last 32 bytes of the file
  bool digestOK = false;
  bool framingOK = false;  // every record was read up to the digest
  std::vector<std::string> problems;

  // The data record at disk offset `off`, or nullptr.
  const DataRecord* RecordAt(int64_t off) const;
  // The "parent" of the metadata, when there is one.
  std::optional<plyx::Parent> ParentOf() const;
  std::string DigestHex() const;

  void add(const DataRecord& d);
  std::unordered_map<int64_t, size_t> byOff;  // disk offset -> index in records (the first one)
};

struct ScanOptions {
  // Decode every data record and check checksums, frames and hashes (verify, restore).
  bool decode = true;
  // Called with the raw bytes of each data record that decoded well; a failure stops the scan.
  std::function<base::Status(const DataRecord&, std::span<const std::byte>)> piece;
  // Which data records `piece` wants; all when unset (undecoded records are still checked).
  std::function<bool(int64_t diskOff)> want;
  // Called with the bytes of the file read so far.
  std::function<void(uint64_t)> progress;
  // With more than one, the data records are decoded and checked on this many tasks while the
  // file is read (restore_pass.h): `piece` then runs on those tasks, several at a time, and must
  // be safe for that. Problems, records and `placed` still come in file order.
  int workers = 1;
  // Called on the scanning task, in file order, once `piece` succeeded for a record.
  std::function<void(const DataRecord&)> placed;
};

// Checks one data record (header `h`, its payload) as Scan does, adding what is wrong to
// `problems` and setting d.decoded and d.hash; decodes into `raw` (1 MiB) when it must. The
// piece's raw bytes when they decoded well and were needed (`decode`, or `wanted`), else empty.
std::span<const std::byte> CheckData(const plyx::RecordHeader& h, std::span<const std::byte> payload, bool decode,
                                     bool wanted, PieceDecoder& decoder, std::span<std::byte> raw, DataRecord& d,
                                     std::vector<std::string>& problems);

// Reads the image at `path` in one pass. Problems of the content land in Image::problems; the
// error is for a file that cannot be opened or read, or a failing `piece` callback.
base::Result<Image> Scan(win::Files& files, const std::string& path, const ScanOptions& opts);

// Reads only the record headers (seeking over payloads), the manifest records and the digest:
// enough to take an image as the previous one of a capture.
base::Result<Image> ScanHeaders(win::Files& files, const std::string& path);

// Adds the checks that need the whole file: piece bounds and overlaps, manifest completeness
// against the records (pieces without a record are allowed when `incremental`), trailer totals.
void CheckConsistency(Image& img, bool incremental);

// The checks of a whole chain (oldest first), each image's problems added to its own list:
// CheckConsistency of every image, then the chain itself: each image names its parent's digest,
// and every piece an incremental image leaves out is found unchanged up the chain until an image
// holds it. verify reports these; restore refuses to finish a disk on any of them.
void CheckChain(std::vector<Image>& chain);

// The whole-disk size an image chain restores to: the metadata's "disk" "size", or the end of the
// last piece when that is further (or there is no size).
int64_t DiskSize(const Image& img);

}  // namespace plyxtool
