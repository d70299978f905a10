/*
 * Serves reads at any offset of the disk held by an image chain, decoding pieces on demand. Open
 * checks the chain, resolves each non-zero piece to the record that holds it and then starts the
 * workers; after that the slots, images and files are only read, so they need no lock. Read splits
 * a request over the slots and gets each through piece(), which shares a cache with the read-ahead
 * workers. The cache, its order, the queue and the counters are guarded by mu_, which is released
 * while a piece is decoded.
 */
#include "tools/plyx/diskread.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "tools/plyx/piece.h"

namespace plyxtool {

base::Result<std::unique_ptr<DiskReader>> DiskReader::Open(win::Files& files, const std::vector<std::string>& paths,
                                                           const DiskReaderOptions& opts) {
  if (paths.empty()) return base::Fail("no image given");
  std::unique_ptr<DiskReader> d(new DiskReader());
  d->opts_ = opts;
  // At least one worker must exist: readAhead puts loading entries in the cache, and a reader that
  // meets one waits until a worker finishes it.
  d->opts_.Threads = std::max(1, opts.Threads);
  d->opts_.ReadAhead = std::max(0, opts.ReadAhead);
  // Room for what is being read and read ahead, whatever was asked for.
  d->opts_.CacheBytes = std::max<int64_t>(opts.CacheBytes, (d->opts_.ReadAhead + 4) * plyx::kPieceSize);
  for (const std::string& p : paths) {
    auto img = ScanHeaders(files, p);
    if (!img) return base::Fail(img.error());
    d->heads_.push_back(std::move(*img));
  }
  // Tested separately because CheckChain accepts a single incremental image without its parent.
  if (d->heads_.front().ParentOf()) {
    return base::Fail("{} is incremental; give its parents too, oldest first", d->heads_.front().path);
  }
  CheckChain(d->heads_);
  size_t problems = 0;
  std::string first;
  for (const Image& img : d->heads_) {
    for (const std::string& p : img.problems) {
      if (problems++ == 0) first = fmt::format("{}: {}", img.path, p);
    }
  }
  if (problems == 1) return base::Fail("{}", first);
  if (problems > 1) return base::Fail("{} (and {} more problems; plyx verify lists them)", first, problems - 1);

  const Image& top = d->heads_.back();
  for (const plyx::Piece& p : top.manifest) {
    if (p.Zero) continue;
    // Searches from the newest image down. With three images, j takes 2, 1, 0 and stops at the
    // first that has the record; if none has, the last decrement wraps j to size_t(-1), which is
    // tested below.
    size_t j = d->heads_.size();
    while (j-- > 0 && d->heads_[j].RecordAt(p.Off) == nullptr) {
    }
    if (j == size_t(-1)) return base::Fail("no image of the chain holds the piece at disk offset {}", p.Off);
    // The slot keeps pointers into heads_, so the images must not change from here on. Slots come
    // out in disk order because the manifest has been checked to be sorted.
    d->slots_.push_back({p.Off, p.Len, j, d->heads_[j].RecordAt(p.Off), &p});
  }
  d->size_ = DiskSize(top);
  for (const std::string& p : paths) {
    auto r = win::FileReader::Open(files, p);
    if (!r) return base::Fail("opening {}: {}", p, r.error());
    d->files_.push_back(std::move(*r));
  }
  // Started last, since the workers use slots_, files_ and opts_ without the lock. The raw pointer
  // stays good when the unique_ptr is returned, as the object itself does not move.
  for (int i = 0; i < d->opts_.Threads; i++) d->workers_.emplace_back([r = d.get()] { r->work(); });
  return d;
}

// The flag is set under the lock so that a worker about to wait cannot miss it. Joining here,
// before any member is destroyed, lets a worker finish the piece it is decoding.
DiskReader::~DiskReader() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  work_.notify_all();
  workers_.clear();  // joins
}

DiskReaderStats DiskReader::Stats() const {
  std::lock_guard l(mu_);
  return stats_;
}

base::Result<size_t> DiskReader::Read(std::span<std::byte> buf, int64_t off) {
  if (off < 0) return base::Fail("reading the disk at offset {}: a negative offset", off);
  if (off >= size_) return 0;
  const size_t n = size_t(std::min<int64_t>(int64_t(buf.size()), size_ - off));
  const int64_t end = off + int64_t(n);
  // Zeroing first means zero pieces and gaps need no further work; only slots are copied over it.
  // After a failure the buffer may be partly filled.
  std::memset(buf.data(), 0, n);
  // The first piece that ends after `off`.
  auto it = std::upper_bound(slots_.begin(), slots_.end(), off, [](int64_t o, const slot& s) { return o < s.off; });
  // With pieces at 0 and 200, each 100 long, offset 50 finds the one at 200 and steps back to the
  // one at 0; offset 150 lies in the gap and stays at 200.
  if (it != slots_.begin() && std::prev(it)->off + int64_t(std::prev(it)->len) > off) --it;
  size_t first = size_t(it - slots_.begin()), last = first;
  while (last < slots_.size() && slots_[last].off < end) last++;
  if (last > first) {
    bool sequential;
    {
      std::lock_guard l(mu_);
      // Two pieces of slack either way let slightly reordered or skipping reads still count as
      // sequential. The first read never does, as lastEnd_ starts at -1.
      sequential = lastEnd_ >= 0 && off >= lastEnd_ - 2 * plyx::kPieceSize && off <= lastEnd_ + 2 * plyx::kPieceSize;
      lastEnd_ = end;
    }
    if (sequential) readAhead(last - 1);
  }
  for (size_t i = first; i < last; i++) {
    const slot& s = slots_[i];
    auto p = piece(i);
    if (!p) return base::Fail(p.error());
    // For a read of 100 bytes at 150 and a piece at 200, from is 200 and to is 250: the first 50
    // bytes of the piece go to buf + 50.
    int64_t from = std::max(off, s.off), to = std::min(end, s.off + int64_t(s.len));
    std::memcpy(buf.data() + (from - off), (*p)->data() + (from - s.off), size_t(to - from));
  }
  return n;
}

base::Result<DiskReader::bytes> DiskReader::piece(size_t i) {
  std::unique_lock l(mu_);
  // Looks the entry up afresh after every wait, because it may have failed and been erased, or
  // been evicted, in the meantime; this thread then decodes the piece itself.
  for (;;) {
    auto it = cache_.find(i);
    if (it == cache_.end()) break;
    if (it->second.loading) {
      cv_.wait(l);
      continue;
    }
    stats_.Hits++;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second.data;
  }
  // The loading entry makes other readers wait instead of decoding the same piece. It is not in
  // lru_ yet, so evictLocked cannot remove it.
  cache_.emplace(i, entry{});
  held_ += slots_[i].len;
  evictLocked();
  l.unlock();
  auto r = decode(i);
  l.lock();
  finishLocked(i, r);
  // The result shares ownership of the bytes, so the caller can use them even after the entry is
  // evicted.
  return r;
}

void DiskReader::readAhead(size_t after) {
  std::lock_guard l(mu_);
  if (stop_) return;
  size_t started = 0;
  for (size_t i = after + 1; i < slots_.size() && i <= after + size_t(opts_.ReadAhead); i++) {
    if (cache_.contains(i)) continue;
    if (held_ + slots_[i].len > opts_.CacheBytes && lru_.empty()) break;  // all of it in use
    cache_.emplace(i, entry{});
    held_ += slots_[i].len;
    queue_.push_back(i);
    started++;
    evictLocked();
  }
  if (started > 0) work_.notify_all();
}

void DiskReader::work() {
  std::unique_lock l(mu_);
  for (;;) {
    work_.wait(l, [&] { return stop_ || !queue_.empty(); });
    if (stop_) {
      // What was queued and not started is dropped, so that no reader waits for it.
      for (size_t i : queue_) {
        held_ -= slots_[i].len;
        cache_.erase(i);
      }
      queue_.clear();
      cv_.notify_all();
      return;
    }
    size_t i = queue_.front();
    queue_.pop_front();
    l.unlock();
    auto r = decode(i);
    l.lock();
    finishLocked(i, r);
  }
}

// Needs mu_ held and a loading entry for i. Its length was added to held_ when the entry was made,
// so success adds nothing and failure takes it off. Waiters are woken either way.
void DiskReader::finishLocked(size_t i, base::Result<bytes> r) {
  auto it = cache_.find(i);
  if (r) {
    it->second.loading = false;
    it->second.data = *r;
    lru_.push_front(i);
    it->second.lru = lru_.begin();
    stats_.Decoded++;
    evictLocked();
  } else {
    // A damaged piece is not kept: every read that needs it tries it again and fails again.
    held_ -= slots_[i].len;
    cache_.erase(it);
  }
  cv_.notify_all();
}

void DiskReader::evictLocked() {
  while (held_ > opts_.CacheBytes && !lru_.empty()) {
    size_t i = lru_.back();
    lru_.pop_back();
    held_ -= slots_[i].len;
    cache_.erase(i);
  }
  stats_.PeakCacheBytes = std::max(stats_.PeakCacheBytes, held_);
}

// Called without mu_. The buffer and decoder are per thread, so concurrent decodes do not share
// them.
base::Result<DiskReader::bytes> DiskReader::decode(size_t i) {
  const slot& s = slots_[i];
  const DataRecord& rec = *s.rec;
  const std::string& path = heads_[s.image].path;
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Errorf("{}: record at file offset {} (disk offset {}): {}", path, rec.fileOff, s.off, e));
  };
  thread_local std::vector<std::byte> buf;
  thread_local PieceDecoder decoder;
  buf.resize(plyx::kRecordHeaderSize + rec.payloadLen);
  if (auto st = files_[s.image]->ReadAt(buf, rec.fileOff); !st) return fail(st.error());
  plyx::RecordHeader h = plyx::DecodeRecordHeader(std::span(buf).first<plyx::kRecordHeaderSize>());
  if (h.Type != rec.type || h.DiskOff != rec.diskOff || h.RawLen != rec.rawLen || h.PayloadLen != rec.payloadLen) {
    return fail(base::Error("the record header changed since the image was opened"));
  }
  auto out = std::make_shared<std::vector<std::byte>>(s.len);
  if (auto st = decoder.Decode(h, std::span(buf).subspan(plyx::kRecordHeaderSize), *out); !st) return fail(st.error());
  // The hash comes from the newest image's manifest even when the record is in an older one, so an
  // older record with other contents is refused.
  if (PieceHash(*out) != s.piece->Hash) return fail(base::Error("the piece does not match its hash in the manifest"));
  return bytes(std::move(out));
}

}  // namespace plyxtool
