// The capture pipeline: reader -> chunk queue (W) -> W workers -> record queue (2W) -> the calling
// task, which alone touches the Writer. Read buffers circulate through a free queue of 2W + 2,
// which bounds the pieces in flight; compression output buffers come from a free list.
#include "internal/plyx/capture.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/sync.h"
#include "internal/plyx/capture_internal.h"
#include "internal/plyx/queue.h"

namespace plyx {

using detail::kReadsInFlight;

namespace {

constexpr size_t kReadBufferSize = 4194304;  // 4 MiB; a piece uses at most the first 1 MiB
constexpr size_t kZeroBlock = 65536;
alignas(64) const std::byte kZeros[kZeroBlock] = {};

bool isZero(std::span<const std::byte> p) {
  while (!p.empty()) {
    size_t k = std::min(p.size(), kZeroBlock);
    if (std::memcmp(p.data(), kZeros, k) != 0) return false;
    p = p.subspan(k);
  }
  return true;
}

// Buffers travel between the tasks by index (read buffers) or by address (output buffers), so a
// send that fails on cancellation still knows what to hand back.
constexpr size_t kNoBuf = ~size_t{0};

struct chunk {
  int64_t diskOff = 0;
  std::span<std::byte> data;  // a prefix of the read buffer
  size_t buf = kNoBuf;        // the read buffer's index; none for a piece of a source of zeros
  size_t zeroLen = 0;         // the piece's length when it comes from a source of zeros
};

struct record {
  Piece piece;
  bool skip = false;
  uint8_t typ = 0;
  int64_t diskOff = 0;
  uint32_t length = 0;
  uint32_t crc = 0;
  std::span<const std::byte> payload;
  size_t srcBuf = kNoBuf;    // set when the payload is the raw piece
  Buffer* dstBuf = nullptr;  // set when the payload is a frame
};

// Compression output buffers, reused across pieces; safe for concurrent use.
class outputFreeList {
 public:
  Buffer* Get() {
    std::lock_guard l(mu_);
    if (free_.empty()) {
      all_.push_back(AlignedBuffer(ZSTD_compressBound(size_t(kPieceSize))));
      return &all_.back();
    }
    Buffer* b = free_.back();
    free_.pop_back();
    return b;
  }
  void Put(Buffer* b) {
    if (b == nullptr) return;
    std::lock_guard l(mu_);
    free_.push_back(b);
  }

 private:
  std::mutex mu_;
  std::deque<Buffer> all_;  // stable addresses
  std::vector<Buffer*> free_;
};

// What one worker keeps for the whole capture: its Zstandard context and its SHA-256 context.
struct workerState {
  ZSTD_CCtx* z = nullptr;
  EVP_MD_CTX* h = nullptr;
  workerState() = default;
  workerState(const workerState&) = delete;
  workerState& operator=(const workerState&) = delete;
  ~workerState() {
    ZSTD_freeCCtx(z);
    EVP_MD_CTX_free(h);
  }
};

const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

base::Status validate(const std::vector<Extent>& extents) {
  for (const Extent& e : extents) {
    if (e.Length < 1 || e.DiskOff < 0 || e.SrcOff < 0 || e.Src == nullptr) {
      return base::Fail("plyx: invalid extent {} (disk offset {}, length {})", base::Quote(e.Label), e.DiskOff,
                        e.Length);
    }
  }
  return {};
}

}  // namespace

int WorkerCount(int workers, int processors) {
  if (workers > 0) return workers;
  return std::clamp(processors, 2, 16);
}

Buffer AlignedBuffer(size_t size) {
  auto mem = std::make_unique_for_overwrite<std::byte[]>(size + 4096);
  auto addr = reinterpret_cast<uintptr_t>(mem.get());
  size_t skip = (4096 - addr % 4096) % 4096;
  std::span<std::byte> data(mem.get() + skip, size);
  return Buffer(std::move(mem), data);
}

std::optional<Piece> Find(const Manifest& m, int64_t off) {
  auto it = std::lower_bound(m.begin(), m.end(), off, [](const Piece& p, int64_t o) { return p.Off < o; });
  if (it == m.end() || it->Off != off) return std::nullopt;
  return *it;
}

bool Unchanged(const Manifest& m, const Piece& p) {
  auto prev = Find(m, p.Off);
  return prev && prev->Len == p.Len && prev->Zero == p.Zero && prev->Hash == p.Hash;
}

namespace detail {

base::Status capture(const base::Context& parent, Writer& w, const std::vector<Extent>& extents,
                     const CaptureOptions& opts, CaptureStats* stats) {
  if (auto st = validate(extents); !st) return st;

  const int W = WorkerCount(opts.Workers, int(std::thread::hardware_concurrency()));
  std::vector<workerState> states(static_cast<size_t>(W));
  for (workerState& s : states) {
    s.z = ZSTD_createCCtx();
    s.h = EVP_MD_CTX_new();
    if (s.z == nullptr || s.h == nullptr || sha256() == nullptr) return base::Fail("plyx: creating the encoder");
    size_t r = ZSTD_CCtx_setParameter(s.z, ZSTD_c_compressionLevel, 1);
    if (ZSTD_isError(r)) return base::Fail("plyx: creating the encoder: {}", ZSTD_getErrorName(r));
  }

  base::Context ctx = base::WithCancel(parent);
  base::Once firstOnce;
  std::optional<base::Error> firstErr;
  auto setErr = [&](base::Error e) {
    firstOnce.Do([&] {
      firstErr = std::move(e);
      ctx.Cancel();
    });
  };

  const size_t nbuf = size_t(2 * W + 2);
  std::vector<Buffer> readBufs;
  workQueue<size_t> freeBufs(nbuf, /*newestFirst=*/true);
  for (size_t i = 0; i < nbuf; i++) {
    readBufs.push_back(opts.AllocBuffer ? opts.AllocBuffer(kReadBufferSize) : AlignedBuffer(kReadBufferSize));
    if (readBufs.back().size() < size_t(kPieceSize)) {
      return base::Fail("plyx: read buffer of {} bytes is too small", readBufs.back().size());
    }
    freeBufs.Put(i);
  }
  // The first write to a fresh buffer page-faults it in; doing that here on W tasks, before the
  // reader starts, costs the sequential reader nothing.
  {
    std::vector<std::jthread> touch;
    for (size_t k = 0; k < size_t(W); k++) {
      touch.emplace_back([&, k] {
        for (size_t i = k; i < nbuf; i += size_t(W)) {
          for (size_t at = 0; at < size_t(kPieceSize); at += 4096) readBufs[i].data()[at] = std::byte{0};
        }
      });
    }
  }
  outputFreeList outBufs;
  workQueue<chunk> chunks(static_cast<size_t>(W));
  workQueue<record> records(size_t(2 * W));
  // Cancelling (the caller, or the first error) wakes every task that waits. The context is
  // cancelled again on the way out, so this runs before the queues are gone.
  ctx.OnDone([&] {
    freeBufs.Cancel();
    chunks.Cancel();
    records.Cancel();
  });

  // Pieces never cross a multiple of 1 MiB in disk offset.
  auto pieceLen = [](const Extent& e, int64_t done) {
    return std::min(e.Length - done, kPieceSize - (e.DiskOff + done) % kPieceSize);
  };
  // The reader task decides the pieces in disk order and keeps up to kReadsInFlight of them being
  // read by read tasks at once (as a real NVMe disk wants, and as copying out of the page cache
  // wants the processors for); it takes each read back in disk order, so that messages, the
  // first failing read and the order of the pieces are those of one sequential reader.
  struct readSlot {
    const Extent* e = nullptr;
    int64_t done = 0;  // offset of the piece in the extent
    size_t buf = kNoBuf;
    std::span<std::byte> data;
    // Set by the read task:
    std::optional<std::string> log;  // a failed read that the fallback source made good
    std::optional<base::Error> err;
    bool finished = false;  // guarded by readMu
  };
  std::array<readSlot, kReadsInFlight> slots;
  std::mutex readMu;
  std::condition_variable readDone;
  workQueue<size_t> reads{size_t(kReadsInFlight)};
  ctx.OnDone([&] { reads.Cancel(); });
  auto readPiece = [&](readSlot& j) {
    const Extent& e = *j.e;
    int64_t diskOff = e.DiskOff + j.done;
    if (auto st = e.Src->ReadAt(j.data, e.SrcOff + j.done); !st) {
      if (e.Alt == nullptr) {
        j.err = base::Errorf("reading {} at disk offset {}: {}", e.Label, diskOff, st.error());
      } else if (auto st2 = e.Alt->ReadAt(j.data, e.AltOff + j.done); !st2) {
        j.err = base::Errorf("reading {} at disk offset {}: {} (fallback: {})", e.Label, diskOff, st.error(),
                             st2.error().Text());
      } else {
        j.log = fmt::format("read of {} at disk offset {} failed ({}); reading from fallback source", e.Label, diskOff,
                            st.error());
      }
    }
  };
  auto readTask = [&] {
    // Not stopped by a cancel: the reader waits for every read it handed out.
    while (auto i = reads.Recv(false)) {
      readPiece(slots[*i]);
      std::lock_guard l(readMu);
      slots[*i].finished = true;
      readDone.notify_all();
    }
  };
  auto reader = [&] {
    uint64_t posted = 0, taken = 0;  // reads handed out and taken back, in disk order
    auto waitFor = [&](readSlot& j) {
      std::unique_lock l(readMu);
      readDone.wait(l, [&] { return j.finished; });
    };
    // The oldest read, back in disk order: on to the workers, or the end of the capture.
    auto takeBack = [&]() -> bool {
      readSlot& j = slots[taken++ % kReadsInFlight];
      waitFor(j);
      if (j.log && opts.Logf) opts.Logf(*j.log);
      if (j.err) {
        setErr(std::move(*j.err));
        freeBufs.Put(j.buf);
        return false;
      }
      if (!chunks.Send(chunk{j.e->DiskOff + j.done, j.data, j.buf})) {
        freeBufs.Put(j.buf);
        return false;
      }
      return true;
    };
    std::vector<std::jthread> readTasks;
    for (size_t i = 0; i < kReadsInFlight; i++) readTasks.emplace_back(readTask);
    for (const Extent& e : extents) {
      // A source of zeros is neither read nor tested: its pieces need no buffer.
      const bool zeros = e.Src->AllZeros();
      for (int64_t done = 0; zeros && done < e.Length;) {
        while (taken < posted) {
          if (!takeBack()) goto out;
        }
        int64_t len = pieceLen(e, done);
        if (!chunks.Send(chunk{e.DiskOff + done, {}, kNoBuf, size_t(len)})) goto out;
        done += len;
      }
      for (int64_t done = 0; !zeros && done < e.Length;) {
        if (posted - taken == kReadsInFlight && !takeBack()) goto out;
        auto got = freeBufs.Recv(true);
        if (!got) goto out;
        int64_t len = pieceLen(e, done);
        size_t i = size_t(posted % kReadsInFlight);
        slots[i] = readSlot{};
        slots[i].e = &e;
        slots[i].done = done;
        slots[i].buf = *got;
        slots[i].data = readBufs[*got].span().first(size_t(len));
        if (!reads.Send(i)) {
          freeBufs.Put(*got);
          goto out;
        }
        posted++;
        done += len;
      }
    }
    while (taken < posted) {
      if (!takeBack()) break;
    }
  out:
    // Reads still out after a failure or a cancel: their buffers come back once they are done.
    while (taken < posted) {
      readSlot& j = slots[taken++ % kReadsInFlight];
      waitFor(j);
      freeBufs.Put(j.buf);
    }
    reads.Close();
    readTasks.clear();  // joins
    chunks.Close();
  };

  auto putBuf = [&](size_t buf) {
    if (buf != kNoBuf) freeBufs.Put(buf);
  };
  auto giveBack = [&](const record& r) {
    putBuf(r.srcBuf);
    outBufs.Put(r.dstBuf);
  };

  auto worker = [&](workerState& s) {
    unsigned char md[32];
    for (;;) {
      auto got = chunks.Recv(true);
      if (!got) return;
      chunk c = *got;
      record r;
      r.piece.Off = c.diskOff;
      r.piece.Len = uint32_t(c.buf == kNoBuf ? c.zeroLen : c.data.size());
      r.diskOff = c.diskOff;
      r.length = r.piece.Len;
      r.piece.Zero = c.buf == kNoBuf || isZero(c.data);
      if (!r.piece.Zero) {
        EVP_DigestInit_ex2(s.h, sha256(), nullptr);
        EVP_DigestUpdate(s.h, c.data.data(), c.data.size());
        EVP_DigestFinal_ex(s.h, md, nullptr);
        std::memcpy(r.piece.Hash.data(), md, kHashSize);
      }
      if (opts.Prev != nullptr && Unchanged(*opts.Prev, r.piece)) {
        r.skip = true;
        putBuf(c.buf);
      } else if (r.piece.Zero) {
        r.typ = recZero;
        putBuf(c.buf);
      } else {
        r.crc = Crc32c(c.data);
        Buffer* out = outBufs.Get();
        size_t n = ZSTD_compress2(s.z, out->data(), out->size(), c.data.data(), c.data.size());
        if (ZSTD_isError(n)) {
          setErr(base::Errorf("plyx: compressing the piece at disk offset {}: {}", c.diskOff, ZSTD_getErrorName(n)));
          outBufs.Put(out);
          freeBufs.Put(c.buf);
          return;
        }
        if (n < c.data.size()) {
          r.typ = recCompressed;
          r.payload = std::span<const std::byte>(out->data(), n);
          r.dstBuf = out;
          freeBufs.Put(c.buf);
        } else {
          outBufs.Put(out);
          r.typ = recRaw;
          r.payload = c.data;
          r.srcBuf = c.buf;
        }
      }
      if (!records.Send(r)) {
        giveBack(r);
        return;
      }
    }
  };

  {
    std::vector<std::jthread> workers;
    std::jthread readerTask(reader);
    workers.reserve(size_t(W));
    for (workerState& s : states) workers.emplace_back(worker, std::ref(s));
    std::jthread closer([&] {
      for (auto& t : workers) t.join();
      records.Close();
    });

    // Drained to the end even after a cancel, so that every buffer comes back.
    while (auto r = records.Recv(false)) {
      if (!ctx.Err()) {
        base::Status st;
        if (!r->skip) st = w.writeRecord(r->typ, r->diskOff, r->length, r->crc, r->payload);
        if (!st) {
          setErr(base::Errorf("writing image: {}", st.error()));
        } else {
          w.addPiece(r->piece);
          if (opts.Progress) opts.Progress(int64_t(r->length));
        }
      }
      giveBack(*r);
    }
    closer.join();
    readerTask.join();
  }
  // Chunks the workers never took once the capture was cancelled.
  while (auto c = chunks.TryRecv()) putBuf(c->buf);
  if (stats != nullptr) {
    stats->buffers = nbuf;
    stats->buffersBack = freeBufs.Size();
  }

  base::Status result;
  if (firstErr) {
    result = base::Fail(*firstErr);
  } else if (auto e = ctx.Err()) {
    result = base::Fail(*e);
  }
  ctx.Cancel();
  return result;
}

}  // namespace detail

base::Status Capture(const base::Context& ctx, Writer& w, const std::vector<Extent>& extents,
                     const CaptureOptions& opts) {
  return detail::capture(ctx, w, extents, opts, nullptr);
}

}  // namespace plyx
