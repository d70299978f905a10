/*
 * Reads image files and judges whether they, and chains of them, are sound. Scan walks a file
 * record by record and gathers format problems in the Image, decoding data on request; ScanHeaders
 * steps over the data and fails at the first problem it finds. Both start with readHead and fill
 * the records, manifest and trailer that CheckConsistency compares with one another. CheckChain
 * runs that check on each image and then follows pieces without a record to older images.
 * framingOK tells the later checks that the walk reached the file digest.
 */
#include "tools/plyx/image.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "internal/plyx/capture.h"
#include "platform/win/reader.h"
#include "tools/plyx/restore_pass.h"

namespace plyxtool {

using plyx::kDigestSize;
using plyx::kRecordHeaderSize;

// The pointer leads into records, so it must not be kept across a later add.
const DataRecord* Image::RecordAt(int64_t off) const {
  auto it = byOff.find(off);
  return it == byOff.end() ? nullptr : &records[it->second];
}

void Image::add(const DataRecord& d) {
  // The index is taken before the push, when size() is still the position the record is about to
  // get.
  byOff.emplace(d.diskOff, records.size());
  records.push_back(d);
}

// Nothing comes back for a full image, but also when the metadata is no JSON object or its lineage
// cannot be read; CheckChain then treats the image as full.
std::optional<plyx::Parent> Image::ParentOf() const {
  if (!meta) return std::nullopt;
  auto l = plyx::LineageFromJson(*meta);
  if (!l) return std::nullopt;
  return l->Parent;
}

std::string Image::DigestHex() const { return base::Hex(digest); }

namespace {

// Sequential reads through a large buffer, hashing what is consumed until told to stop.
class seqReader {
 public:
  // Keeps a reference to the reader, which must outlive it. No byte at or past size is read.
  seqReader(win::FileReader& r, uint64_t size, bool hashing = true)
      : r_(r), size_(size), buf_(16 << 20), hashing_(hashing), h_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(h_, EVP_sha256(), nullptr);
  }
  ~seqReader() { EVP_MD_CTX_free(h_); }

  // The offset of the next byte to hand out, which can be well behind what has been read into the
  // buffer.
  uint64_t pos() const { return pos_; }
  // The next n bytes (valid until the next call); hashed unless `hash` (or hashing) is false.
  base::Result<std::span<const std::byte>> Next(size_t n, bool hash = true) {
    if (n > buf_.size()) buf_.resize(n);
    if (end_ - start_ < n) {
      // Moves the unread rest to the front and fills up behind it. With pos_ at 1000 and 10 bytes
      // left, those 10 now start the buffer and the next read is at file offset 1010.
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      uint64_t fileAt = pos_ + end_;
      // Stopping at size_ turns a request past the end into the error below instead of a read
      // beyond the file.
      size_t want = size_t(std::min<uint64_t>(buf_.size() - end_, size_ - fileAt));
      if (want > 0) {
        if (auto st = r_.ReadAt(std::span(buf_).subspan(end_, want), int64_t(fileAt)); !st) return base::Fail(st.error());
        end_ += want;
      }
      if (end_ < n) return base::Fail("unexpected end of file at offset {}", pos_ + end_);
    }
    std::span<const std::byte> out(buf_.data() + start_, n);
    // Bytes are hashed when handed out, not when buffered, so a digest that was read along with
    // the records stays out of its own sum.
    if (hash && hashing_) EVP_DigestUpdate(h_, out.data(), out.size());
    start_ += n;
    pos_ += n;
    return out;
  }
  // Ends the hash, so only unhashed reads may follow, as Scan does for the stored digest.
  std::array<std::byte, kDigestSize> Sum() {
    std::array<std::byte, kDigestSize> d{};
    EVP_DigestFinal_ex(h_, reinterpret_cast<unsigned char*>(d.data()), nullptr);
    return d;
  }

 private:
  win::FileReader& r_;
  uint64_t size_;
  std::vector<std::byte> buf_;
  size_t start_ = 0, end_ = 0;
  uint64_t pos_ = 0;
  bool hashing_;
  EVP_MD_CTX* h_;
};

bool allZero(std::span<const std::byte> p) {
  // Every byte equals its successor and the first is zero.
  return p.empty() || (p[0] == std::byte{0} && std::memcmp(p.data(), p.data() + 1, p.size() - 1) == 0);
}

// Scan still checksums and keeps a longer trailer but reports it instead of parsing it.
constexpr uint32_t kMaxTrailer = 1 << 20;

std::string entryProblem(const plyx::Piece& p, const base::Error& e) {
  return fmt::format("manifest entry at disk offset {}: {}", p.Off, e);
}

}  // namespace

// Checks one data record and returns its piece, or an empty span when the piece was not asked for
// or failed. The span lies in payload or in raw, so it lasts only as long as those; raw must hold
// a full piece. d.decoded and d.hash are set for the later comparison with the manifest.
std::span<const std::byte> CheckData(const plyx::RecordHeader& h, std::span<const std::byte> payload, bool decode,
                                     bool wanted, PieceDecoder& decoder, std::span<std::byte> raw, DataRecord& d,
                                     std::vector<std::string>& problems) {
  std::string where = fmt::format("record at file offset {} (disk offset {})", d.fileOff, h.DiskOff);
  // Everything below that takes h.RawLen bytes of raw depends on this, as an unchecked length
  // could run past the buffer.
  bool sizeOK = h.RawLen >= 1 && h.RawLen <= plyx::kPieceSize;
  if (!sizeOK) problems.push_back(fmt::format("{}: piece length {} is not 1 to {}", where, h.RawLen, plyx::kPieceSize));
  std::span<const std::byte> piece;
  switch (h.Type) {
    case plyx::recZero:
      if (h.PayloadLen != 0) problems.push_back(fmt::format("{}: zero record with a payload", where));
      if (h.Checksum != 0) problems.push_back(fmt::format("{}: zero record with a checksum", where));
      // A zero record has nothing to decode, so it counts as decoded even when decoding was not
      // asked for; raw is cleared only if the caller wants the bytes.
      d.decoded = h.PayloadLen == 0 && h.Checksum == 0 && sizeOK;
      if (d.decoded && wanted) {
        std::memset(raw.data(), 0, h.RawLen);
        piece = raw.first(h.RawLen);
      }
      break;
    case plyx::recRaw:
      if (h.PayloadLen != h.RawLen) {
        problems.push_back(fmt::format("{}: raw record of {} bytes for a piece of {}", where, h.PayloadLen, h.RawLen));
      } else if (sizeOK && (decode || wanted)) {
        // The payload is the piece itself, so nothing is copied into raw.
        piece = payload;
      }
      break;
    case plyx::recCompressed:
      // Reported without leaving the case, so that damage inside the frame is reported as well.
      if (h.PayloadLen >= h.RawLen) {
        problems.push_back(
            fmt::format("{}: frame of {} bytes is not shorter than its piece of {}", where, h.PayloadLen, h.RawLen));
      }
      if (sizeOK && (decode || wanted)) {
        if (auto st = decoder.DecodeFrame(payload, raw.first(h.RawLen)); !st) {
          problems.push_back(fmt::format("{}: {}", where, st.error()));
        } else {
          piece = raw.first(h.RawLen);
        }
      }
      break;
  }
  // Zero records are left out: their checksum must be 0 and they were marked decoded above.
  if (!piece.empty() && h.Type != plyx::recZero) {
    uint32_t crc = plyx::Crc32c(piece);
    if (crc != h.Checksum) {
      problems.push_back(fmt::format("{}: checksum mismatch (stored {:08x}, computed {:08x})", where, h.Checksum, crc));
      // Cleared so that bytes failing their checksum never reach the caller.
      piece = {};
    } else {
      d.decoded = true;
      // Only a problem of form: the piece still counts as decoded and is returned.
      if (allZero(piece)) problems.push_back(fmt::format("{}: all-zero piece stored as type {}", where, h.Type));
      d.hash = PieceHash(piece);
    }
  }
  return piece;
}

namespace {

// Checks the metadata and the header; leaves the reader after the metadata.
bool readHead(seqReader& in, Image& img) {
  // The least a file can hold is a header, one record header and the digest. Both scans subtract
  // the digest size from the file size, which would wrap for a shorter file.
  if (img.fileSize < plyx::kHeaderSize + kRecordHeaderSize + kDigestSize) {
    img.problems.push_back(fmt::format("file is too short to be an image ({} bytes)", img.fileSize));
    return false;
  }
  auto hdr = in.Next(plyx::kHeaderSize);
  if (!hdr) {
    img.problems.push_back(hdr.error().Text());
    return false;
  }
  auto metaLen = plyx::DecodeFileHeader(*hdr);
  if (!metaLen) {
    img.problems.push_back(fmt::format("file offset 0: {}", metaLen.error()));
    return false;
  }
  // Leaves room for a record header and the digest, so the first record starts before digestAt and
  // the scans' unsigned subtractions cannot wrap.
  if (plyx::kHeaderSize + *metaLen + kRecordHeaderSize + kDigestSize > img.fileSize) {
    img.problems.push_back(fmt::format("file offset 12: metadata of {} bytes runs past the end of the file", *metaLen));
    return false;
  }
  auto meta = in.Next(*metaLen);
  if (!meta) {
    img.problems.push_back(meta.error().Text());
    return false;
  }
  img.metadata.assign(reinterpret_cast<const char*>(meta->data()), meta->size());
  // Metadata that is no JSON object is not reported here: the text is kept and meta stays unset.
  if (auto j = base::ParseJSON(img.metadata); j && j->is_object()) img.meta = std::move(*j);
  return true;
}

}  // namespace

// Format problems go into the returned Image, while a failed open, a read error past the metadata
// or a failing callback fails the call. When the walk cannot go on, the image comes back early
// with framingOK unset.
base::Result<Image> Scan(win::Files& files, const std::string& path, const ScanOptions& opts) {
  auto r = win::FileReader::Open(files, path, win::FILE_FLAG_SEQUENTIAL_SCAN);
  if (!r) return base::Fail("opening {}: {}", path, r.error());
  auto size = (*r)->Size();
  if (!size) return base::Fail("reading {}: {}", path, size.error());
  Image img;
  img.path = path;
  img.fileSize = *size;
  // With workers, the file digest is taken by a task of its own over a second read of the file,
  // and the data records are checked on the workers (restore_pass.h).
  const bool parallel = opts.workers > 1;
  seqReader in(**r, img.fileSize, /*hashing=*/!parallel);
  if (!readHead(in, img)) return img;

  std::optional<FileDigest> digest;
  std::optional<DataPass> pass;
  if (parallel) {
    // The digest covers everything before itself, hence the size without the last kDigestSize
    // bytes.
    digest.emplace(files, path, img.fileSize - kDigestSize);
    pass.emplace(opts);
  }
  // What the workers still hold goes into the image, in file order, before anything after it.
  auto retire = [&]() -> base::Status { return pass ? pass->Drain(img) : base::Status{}; };
  PieceDecoder decoder;
  // Reused for every record, so a piece given to opts.piece must be used or copied before that
  // call returns.
  std::vector<std::byte> raw(size_t(plyx::kPieceSize));
  const uint64_t digestAt = img.fileSize - kDigestSize;
  bool seenManifest = false;
  uint64_t lastProgress = 0;
  for (;;) {
    uint64_t fo = in.pos();
    // Called after at least 64 MiB more of the file has been consumed, and once more with the full
    // size at the end.
    if (opts.progress && fo - lastProgress >= (64u << 20)) {
      opts.progress(fo);
      lastProgress = fo;
    }
    // Ending exactly at the digest gets its own message; the next test covers 1 up to a header's
    // length less one byte. The workers are drained before each message so that problems stay in
    // file order.
    if (fo == digestAt) {
      if (auto st = retire(); !st) return base::Fail(st.error());
      img.problems.push_back(fmt::format("file offset {}: the file ends without a trailer record", fo));
      return img;
    }
    if (digestAt - fo < kRecordHeaderSize) {
      if (auto st = retire(); !st) return base::Fail(st.error());
      img.problems.push_back(fmt::format("file offset {}: the file ends inside a record header (truncated image)", fo));
      return img;
    }
    auto hb = in.Next(kRecordHeaderSize);
    if (!hb) return base::Fail("reading {}: {}", path, hb.error());
    bool reservedZero = true;
    plyx::RecordHeader h = plyx::DecodeRecordHeader(hb->first<kRecordHeaderSize>(), &reservedZero);
    std::string at = fmt::format("record at file offset {}", fo);
    if (h.Type != plyx::recCompressed && h.Type != plyx::recRaw && h.Type != plyx::recZero &&
        h.Type != plyx::recManifest && h.Type != plyx::recTrailer) {
      if (auto st = retire(); !st) return base::Fail(st.error());
      img.problems.push_back(fmt::format("{}: unknown record type {}", at, h.Type));
      return img;
    }
    // The position is already past the record header. Checking before the read also keeps a
    // damaged length from growing the reader's buffer beyond the file's size.
    if (h.PayloadLen > digestAt - in.pos()) {
      if (auto st = retire(); !st) return base::Fail(st.error());
      img.problems.push_back(fmt::format("{}: payload of {} bytes runs past the end of the file", at, h.PayloadLen));
      return img;
    }
    // The record's own problems, added to the image once the record is done.
    std::vector<std::string> mine;
    if (!reservedZero) mine.push_back(fmt::format("{}: reserved header bytes are not zero", at));
    // Relies on the data types being numbered below the manifest and trailer types. Unknown types
    // have been turned away above.
    bool isData = h.Type <= plyx::recZero;
    if (isData) {
      if (seenManifest) mine.push_back(fmt::format("{}: data record after the manifest", at));
      DataRecord d{int64_t(fo), h.Type, h.DiskOff, h.RawLen, h.PayloadLen, {}, false};
      // Without a piece callback nothing is wanted; with one and no filter, every piece is.
      bool wanted = opts.piece && (!opts.want || opts.want(h.DiskOff));
      auto payload = in.Next(h.PayloadLen);
      if (!payload) return base::Fail("reading {}: {}", path, payload.error());
      if (pass) {
        // The pass takes over the record with the problems found so far, so the serial check below
        // is skipped.
        if (auto st = pass->Add(img, d, h, std::move(mine), *payload, wanted); !st) return base::Fail(st.error());
        continue;
      }
      std::span<const std::byte> piece = CheckData(h, *payload, opts.decode, wanted, decoder, raw, d, mine);
      img.problems.insert(img.problems.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
      // Only a piece that decoded and matched its checksum is handed out, and placed follows only
      // when the callback succeeded.
      if (wanted && d.decoded) {
        if (auto st = opts.piece(d, piece); !st) return base::Fail(st.error());
        if (opts.placed) opts.placed(d);
      }
      img.add(d);
      continue;
    }
    // The manifest and trailer come after the data, so results still held by the workers must be
    // in the image first.
    if (auto st = retire(); !st) return base::Fail(st.error());
    img.problems.insert(img.problems.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
    auto payload = in.Next(h.PayloadLen);
    if (!payload) return base::Fail("reading {}: {}", path, payload.error());
    uint32_t crc = plyx::Crc32c(*payload);
    if (crc != h.Checksum) {
      // Reported, but the contents are still parsed, so one scan can show further problems.
      img.problems.push_back(fmt::format("{}: checksum mismatch (stored {:08x}, computed {:08x})", at, h.Checksum, crc));
    }
    if (h.DiskOff != 0) img.problems.push_back(fmt::format("{}: disk offset {} is not 0", at, h.DiskOff));
    if (h.Type == plyx::recManifest) {
      seenManifest = true;
      img.manifestRecords++;
      if (h.RawLen != h.PayloadLen) img.problems.push_back(fmt::format("{}: raw length is not the payload length", at));
      if (h.PayloadLen % plyx::kEntrySize != 0 || h.PayloadLen == 0 ||
          h.PayloadLen > plyx::kManifestBlock * plyx::kEntrySize) {
        img.problems.push_back(fmt::format("{}: manifest block of {} bytes", at, h.PayloadLen));
      }
      // Only the last block may be short. If a block held 4 entries, blocks of 4, 4 and 2 would
      // pass, while 4, 2 and 4 would be reported at the third, because 6 entries are no multiple
      // of 4.
      if (!img.manifest.empty() && img.manifest.size() % plyx::kManifestBlock != 0) {
        img.problems.push_back(fmt::format("{}: manifest block follows a block of fewer than {} entries", at,
                                           plyx::kManifestBlock));
      }
      // Cuts a broken block to whole entries so that the rest can be read. Were an entry 40 bytes,
      // a payload of 100 would give 80 bytes, or two entries.
      auto entries = payload->first(h.PayloadLen - h.PayloadLen % plyx::kEntrySize);
      if (auto st = plyx::CheckEntries(entries); !st) img.problems.push_back(fmt::format("{}: {}", at, st.error()));
      auto block = plyx::decodePieces(entries);
      img.manifest.insert(img.manifest.end(), block.begin(), block.end());
      continue;
    }
    // The trailer.
    if (h.RawLen != 0) img.problems.push_back(fmt::format("{}: trailer with raw length {}", at, h.RawLen));
    img.trailerText.assign(reinterpret_cast<const char*>(payload->data()), payload->size());
    if (h.PayloadLen > kMaxTrailer) {
      img.problems.push_back(fmt::format("{}: trailer of {} bytes", at, h.PayloadLen));
    } else if (auto t = plyx::ParseTrailer(img.trailerText); !t) {
      img.problems.push_back(fmt::format("{}: {}", at, t.error()));
    } else {
      img.trailer = *t;
      // Writing the parsed trailer out again must give the same text, which catches extra spaces,
      // reordered keys and the like.
      if (plyx::TrailerJSON(*t) != img.trailerText) {
        img.problems.push_back(fmt::format("{}: trailer is not the compact JSON with its keys in order", at));
      }
    }
    // The digest must follow the trailer directly. Otherwise the scan ends here without comparing
    // the digest, and framingOK stays unset.
    if (in.pos() != digestAt) {
      img.problems.push_back(fmt::format("file offset {}: {} bytes between the trailer and the digest", in.pos(),
                                         digestAt - in.pos()));
      return img;
    }
    break;
  }
  std::array<std::byte, kDigestSize> computed{};
  if (digest) {
    auto sum = digest->Sum();
    if (!sum) return base::Fail("reading {}: {}", path, sum.error());
    computed = *sum;
  } else {
    computed = in.Sum();
  }
  // Not hashed: the sum is finished, and the digest does not cover itself.
  auto stored = in.Next(kDigestSize, false);
  if (!stored) return base::Fail("reading {}: {}", path, stored.error());
  std::memcpy(img.digest.data(), stored->data(), kDigestSize);
  img.digestOK = computed == img.digest;
  if (!img.digestOK) {
    img.problems.push_back(fmt::format("file offset {}: file digest mismatch (stored {}, computed {})", digestAt,
                                       base::Hex(img.digest), base::Hex(computed)));
  }
  // Says that the records were walked right up to the digest, not that the image is sound: a
  // checksum or digest mismatch still gets here.
  img.framingOK = true;
  if (opts.progress) opts.progress(img.fileSize);
  return img;
}

// Takes the structure without the data, for DiskReader::Open and for the previous image of a
// capture. Data payloads are skipped and the digest is read but not compared, so damage in them
// goes unnoticed here. Unlike Scan, a format problem found here fails the call.
base::Result<Image> ScanHeaders(win::Files& files, const std::string& path) {
  auto r = win::FileReader::Open(files, path);
  if (!r) return base::Fail("opening {}: {}", path, r.error());
  auto size = (*r)->Size();
  if (!size) return base::Fail("reading {}: {}", path, size.error());
  Image img;
  img.path = path;
  img.fileSize = *size;
  auto bad = [&](std::string p) -> base::Result<Image> { return base::Fail("{}: {}", path, p); };
  {
    // The limit keeps the reader from buffering data past the largest possible metadata.
    seqReader in(**r, std::min<uint64_t>(img.fileSize, plyx::kHeaderSize + plyx::kMaxMetadata));
    // readHead adds a problem whenever it returns false, so front() exists.
    if (!readHead(in, img)) return bad(img.problems.front());
  }
  const uint64_t digestAt = img.fileSize - kDigestSize;
  uint64_t fo = plyx::kHeaderSize + img.metadata.size();
  std::array<std::byte, kRecordHeaderSize> hb{};
  std::vector<std::byte> payload;
  for (;;) {
    if (digestAt - fo < kRecordHeaderSize) return bad(fmt::format("file offset {}: no trailer record", fo));
    if (auto st = (*r)->ReadAt(hb, int64_t(fo)); !st) return base::Fail("reading {}: {}", path, st.error());
    plyx::RecordHeader h = plyx::DecodeRecordHeader(hb);
    // The test above guarantees room for the header, so this cannot wrap. It also keeps fo at or
    // below digestAt for the next round.
    if (h.PayloadLen > digestAt - fo - kRecordHeaderSize) {
      return bad(fmt::format("record at file offset {}: payload runs past the end of the file", fo));
    }
    uint64_t po = fo + kRecordHeaderSize;
    if (h.Type == plyx::recManifest || h.Type == plyx::recTrailer) {
      payload.resize(h.PayloadLen);
      if (auto st = (*r)->ReadAt(payload, int64_t(po)); !st) return base::Fail("reading {}: {}", path, st.error());
      if (plyx::Crc32c(payload) != h.Checksum) return bad(fmt::format("record at file offset {}: checksum mismatch", fo));
      if (h.Type == plyx::recManifest) {
        if (h.PayloadLen % plyx::kEntrySize != 0) return bad(fmt::format("record at file offset {}: bad manifest block", fo));
        if (auto st = plyx::CheckEntries(payload); !st) return bad(fmt::format("record at file offset {}: {}", fo, st.error()));
        auto block = plyx::decodePieces(payload);
        img.manifest.insert(img.manifest.end(), block.begin(), block.end());
      } else {
        img.trailerText.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
        // A trailer that does not parse is left unset rather than refused; CheckConsistency then
        // has no totals to compare.
        if (auto t = plyx::ParseTrailer(img.trailerText)) img.trailer = *t;
        if (po + h.PayloadLen != digestAt) return bad(fmt::format("file offset {}: bytes after the trailer", po + h.PayloadLen));
        break;
      }
    } else if (h.Type < plyx::recCompressed || h.Type > plyx::recZero) {
      return bad(fmt::format("record at file offset {}: unknown record type {}", fo, h.Type));
    } else {
      // The empty hash goes with decoded being false, which makes CheckConsistency skip the hash
      // comparison.
      img.add({int64_t(fo), h.Type, h.DiskOff, h.RawLen, h.PayloadLen, {}, false});
    }
    // Jumps over the payload, which for a data record has not been read.
    fo = po + h.PayloadLen;
  }
  if (auto st = (*r)->ReadAt(img.digest, int64_t(digestAt)); !st) return base::Fail("reading {}: {}", path, st.error());
  // Bounds are checked here because later users add offset and length of these entries without
  // checking again.
  for (const plyx::Piece& p : img.manifest) {
    if (auto st = plyx::CheckPieceBounds(p.Off, p.Len); !st) return bad(entryProblem(p, st.error()));
  }
  if (!plyx::sorted(img.manifest)) return bad("manifest is not sorted");
  img.framingOK = true;
  return img;
}

// Compares records, manifest and trailer of one image and adds what disagrees to its problems. It
// works after either scan; hashes are compared only for records that were decoded.
void CheckConsistency(Image& img, bool incremental) {
  if (!img.framingOK) return;
  auto& P = img.problems;
  // Piece bounds and overlaps of the data records.
  std::vector<const DataRecord*> byOff;
  for (const DataRecord& d : img.records) {
    if (auto st = plyx::CheckPieceBounds(d.diskOff, d.rawLen); !st) {
      P.push_back(fmt::format("record at file offset {}: {}", d.fileOff, st.error()));
    }
    byOff.push_back(&d);
  }
  // Records are kept in file order, so they are sorted by disk offset to compare neighbours. A
  // record at 0 of length 100 followed by one at 80 overlaps, one at 100 does not; two records at
  // the same offset are caught here too.
  std::sort(byOff.begin(), byOff.end(), [](auto a, auto b) { return a->diskOff < b->diskOff; });
  for (size_t i = 1; i < byOff.size(); i++) {
    // A record whose end does not fit was reported above; nothing can follow it.
    auto end = plyx::PieceEnd(byOff[i - 1]->diskOff, byOff[i - 1]->rawLen);
    if (!end || byOff[i]->diskOff < *end) {
      P.push_back(fmt::format("record at file offset {} (disk offset {}) overlaps the record at file offset {}",
                              byOff[i]->fileOff, byOff[i]->diskOff, byOff[i - 1]->fileOff));
    }
  }
  // The manifest: order, and agreement with the records.
  if (!plyx::sorted(img.manifest)) P.push_back("manifest is not sorted (or has overlapping pieces)");
  for (const DataRecord* d : byOff) {
    auto e = plyx::Find(img.manifest, d->diskOff);
    if (!e) {
      P.push_back(fmt::format("record at file offset {} (disk offset {}) has no manifest entry", d->fileOff, d->diskOff));
      continue;
    }
    bool zero = d->type == plyx::recZero;
    // Length and kind come first; the hash is compared only when these agree.
    if (e->Len != d->rawLen || e->Zero != zero) {
      P.push_back(fmt::format("manifest entry at disk offset {} (length {}, zero {}) does not match its record "
                              "(length {}, type {})", e->Off, e->Len, e->Zero, d->rawLen, d->type));
    } else if (d->decoded && e->Hash != d->hash) {
      P.push_back(fmt::format("manifest entry at disk offset {}: hash does not match the record's piece", e->Off));
    }
  }
  int64_t missing = 0;
  int64_t firstMissing = -1;
  for (const plyx::Piece& p : img.manifest) {
    if (p.Zero && p.Hash != decltype(p.Hash){}) {
      P.push_back(fmt::format("manifest entry at disk offset {}: zero piece with a hash", p.Off));
    }
    if (auto st = plyx::CheckPieceBounds(p.Off, p.Len); !st) P.push_back(entryProblem(p, st.error()));
    // An incremental image may lack records for unchanged pieces, and CheckChain looks for those
    // in older images. A full image has to hold every piece itself.
    if (!incremental && img.RecordAt(p.Off) == nullptr) {
      // Counted into a single message, so an image that lost many records does not give one line
      // for each.
      if (missing++ == 0) firstMissing = p.Off;
    }
  }
  if (missing > 0) {
    P.push_back(fmt::format("{} manifest entries have no data record in a full image (first at disk offset {})", missing,
                            firstMissing));
  }
  // Trailer totals.
  if (img.trailer) {
    // Counts the totals again from the records. A compressed piece of 100 bytes stored in 40 and a
    // zero piece of 100 give 2 records, 200 captured, 100 zero and 40 stored.
    plyx::Trailer t;
    for (const DataRecord& d : img.records) {
      t.Records++;
      t.CapturedBytes += d.rawLen;
      t.StoredBytes += d.payloadLen;
      if (d.type == plyx::recZero) t.ZeroBytes += d.rawLen;
    }
    auto check = [&](const char* key, int64_t stored, int64_t counted) {
      if (stored != counted) P.push_back(fmt::format("trailer: {} is {}, the records give {}", key, stored, counted));
    };
    check("records", img.trailer->Records, t.Records);
    check("capturedBytes", img.trailer->CapturedBytes, t.CapturedBytes);
    check("zeroBytes", img.trailer->ZeroBytes, t.ZeroBytes);
    check("storedBytes", img.trailer->StoredBytes, t.StoredBytes);
  }
}

// Expects the oldest image first and adds each finding to the image it concerns, so callers must
// look at the problems of all of them afterwards.
void CheckChain(std::vector<Image>& chain) {
  for (size_t i = 0; i < chain.size(); i++) {
    Image& img = chain[i];
    auto parent = img.ParentOf();
    CheckConsistency(img, parent.has_value());
    if (!img.framingOK) continue;
    auto& P = img.problems;
    if (i == 0) {
      // A single incremental image passes, since it can be checked without its parent;
      // DiskReader::Open refuses that case itself.
      if (parent && chain.size() > 1) P.push_back("is incremental, but its own parent was not given");
      continue;
    }
    const Image& up = chain[i - 1];
    if (!parent) {
      P.push_back(fmt::format("is a full image, but {} was given as its parent", up.path));
      continue;
    }
    // Ties the child to one exact parent file rather than to its name. The digest compared is the
    // one stored in the parent.
    if (parent->SHA256 != up.DigestHex()) {
      P.push_back(fmt::format("names the parent digest {}, but {} has the digest {}", parent->SHA256, up.path,
                              up.DigestHex()));
    }
    // Every piece without a record must be unchanged up the chain until an image holds it.
    for (const plyx::Piece& p : img.manifest) {
      if (img.RecordAt(p.Off) != nullptr) continue;
      bool found = false;
      // Goes from the nearest older image to the oldest: for i = 2, j is 1 and then 0.
      for (size_t j = i; j-- > 0;) {
        // Tested before looking for a record, so a record at the same offset is not accepted when
        // that image's manifest disagrees about the piece.
        if (!plyx::Unchanged(chain[j].manifest, p)) {
          P.push_back(fmt::format("disk offset {}: the piece without a record is not unchanged in {}", p.Off,
                                  chain[j].path));
          found = true;  // already reported
          break;
        }
        if (chain[j].RecordAt(p.Off) != nullptr) {
          found = true;
          break;
        }
      }
      if (!found) P.push_back(fmt::format("disk offset {}: no image of the chain holds the piece", p.Off));
    }
  }
}

// The larger of the manifest's end and the size in the metadata. A last piece ending at 900 with
// disk.size 1000 gives 1000, and DiskReader returns zeros for the last 100 bytes; without that
// field the result is 900. The last entry gives the end only because the manifest is sorted.
int64_t DiskSize(const Image& img) {
  int64_t size = 0;
  if (!img.manifest.empty()) {
    auto end = plyx::PieceEnd(img.manifest.back().Off, img.manifest.back().Len);
    if (end) size = *end;
  }
  if (img.meta) {
    if (const base::Json* d = base::Member(*img.meta, "disk"); d != nullptr && d->is_object()) {
      // A size that is missing or no integer is ignored, and the manifest's end stands.
      if (const base::Json* s = base::Member(*d, "size"); s != nullptr && s->is_number_integer()) {
        size = std::max(size, s->get<int64_t>());
      }
    }
  }
  return size;
}

}  // namespace plyxtool
