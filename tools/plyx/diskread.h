// Random access to the disk an image chain holds, without restoring it: what plyx mount serves.
//
// Opening reads each image's record headers, manifest and digest once (ScanHeaders, no data) and
// holds the chain to the rules restore holds it to (CheckChain). Every piece of the newest
// image's manifest is then found where restore takes it from: a zero piece is zeros, any other
// the record at its disk offset in the nearest image up the chain that has one; what no piece
// covers, up to the disk's size, is zeros as well.
//
// A read decodes the pieces it touches (Zstandard, then the CRC-32C of the header and the hash
// of the manifest) before one byte of them is handed out, and keeps them in a bounded cache of
// recently used pieces. Reads that follow one another start the next pieces on worker threads
// (read-ahead). A piece that fails a check fails every read that touches it, naming its disk
// offset, and is never cached.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "platform/win/files.h"
#include "platform/win/reader.h"
#include "tools/plyx/image.h"

namespace plyxtool {

struct DiskReaderOptions {
  int Threads = 4;                     // read-ahead workers
  // Decoded pieces kept: at least (ReadAhead + 4) pieces' worth. Pieces being decoded for reads in
  // flight count too; only when every piece held is such a one can the cache grow past this,
  // by one piece per concurrent read.
  int64_t CacheBytes = 64 << 20;
  int ReadAhead = 8;                   // pieces started ahead of a sequential reader
};

struct DiskReaderStats {
  int64_t Decoded = 0;        // pieces decoded
  int64_t Hits = 0;           // pieces found in the cache
  int64_t PeakCacheBytes = 0; // the most decoded bytes held at once
};

class DiskReader {
 public:
  // `paths` are the chain, oldest first (the image itself last). Fails naming the first problem
  // of the chain, as restore refuses it.
  static base::Result<std::unique_ptr<DiskReader>> Open(win::Files& files, const std::vector<std::string>& paths,
                                                        const DiskReaderOptions& opts = {});
  ~DiskReader();
  DiskReader(const DiskReader&) = delete;
  DiskReader& operator=(const DiskReader&) = delete;

  int64_t Size() const { return size_; }
  // The newest image of the chain (its metadata and manifest).
  const Image& Top() const { return heads_.back(); }

  // Reads buf.size() bytes of the disk at `off` (a read past the end stops there: the count of
  // bytes read). Fails when a piece it needs is damaged or cannot be read.
  base::Result<size_t> Read(std::span<std::byte> buf, int64_t off);

  DiskReaderStats Stats() const;
  // The cache size in effect (DiskReaderOptions::CacheBytes, raised to its least).
  int64_t CacheBytes() const { return opts_.CacheBytes; }

 private:
  struct slot {  // one non-zero piece of the disk and where its record is
    int64_t off = 0;
    uint32_t len = 0;
    size_t image = 0;
    const DataRecord* rec = nullptr;
    const plyx::Piece* piece = nullptr;
  };
  using bytes = std::shared_ptr<const std::vector<std::byte>>;
  struct entry {
    bool loading = true;
    bytes data;
    std::list<size_t>::iterator lru;
  };

  DiskReader() = default;
  base::Result<bytes> piece(size_t i);
  base::Result<bytes> decode(size_t i);
  void readAhead(size_t after);
  void work();
  void finishLocked(size_t i, base::Result<bytes> r);
  void evictLocked();

  std::vector<Image> heads_;
  std::vector<std::unique_ptr<win::FileReader>> files_;
  std::vector<slot> slots_;     // by disk offset
  int64_t size_ = 0;
  DiskReaderOptions opts_;

  mutable std::mutex mu_;
  std::condition_variable cv_;    // an entry finished loading
  std::condition_variable work_;  // the read-ahead queue has work, or stopping
  std::unordered_map<size_t, entry> cache_;
  std::list<size_t> lru_;  // ready entries, most recent first
  std::deque<size_t> queue_;
  int64_t held_ = 0;       // bytes of the entries in cache_ (loading ones counted at their length)
  int64_t lastEnd_ = -1;   // where the last read ended
  bool stop_ = false;
  DiskReaderStats stats_;
  std::vector<base::Task> workers_;
};

}  // namespace plyxtool
