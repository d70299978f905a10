/*
 * Builds a zip archive with the deflating done in parallel and the writing done in order. Adding
 * an entry gives libzip a source (entryCallback) and queues the entry's pieces, which worker
 * threads deflate into memory. Close lets libzip pull the finished pieces and push archive bytes
 * into fileCallback, which buffers and writes them. One mutex and one condition variable carry the
 * hand-over both ways: workers announce finished pieces, and the reader announces consumed ones,
 * as workers pause when too far ahead. The calls are Create, then the adds (ZipDir adds a folder),
 * then one Close; later adds or closes fail.
 */
#include "internal/winsys/zipdir.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace winsys {

namespace {

// ERROR_WRITE_FAULT: a write that took no byte.
constexpr uint32_t kErrorWriteFault = 29;

base::Error zipError(zip_error_t* e) { return base::Errorf("{}", zip_error_strerror(e)); }

constexpr size_t kPiece = 1 << 20;       // input bytes deflated as one piece
constexpr size_t kDictionary = 32 * 1024;  // Deflate's window, primed from the bytes before a piece
constexpr size_t kWriteBuffer = 4096;

// One entry and the pieces it is deflated in.
struct entry {
  std::string name;
  std::string path;   // read from this file, or
  std::string data;   // this content
  bool fromFile = false;
  // For a file this is the size the caller gave, and it fixes the pieces: a file that has become
  // shorter fails in readPiece, and bytes beyond this size are not read.
  uint64_t size = 0;
  size_t firstPiece = 0;
  size_t pieces = 0;
};

// The unit of work handed from a worker to the reader. Until done is set under impl::mu, the
// worker that took it fills out, crc and err; after that entryCallback alone uses them, so it can
// copy the bytes without the lock.
struct piece {
  entry* e = nullptr;
  uint64_t off = 0;  // in the entry's content
  size_t len = 0;
  bool last = false;
  bool done = false;
  std::string out;  // raw Deflate bytes
  uint32_t crc = 0;
  base::Status err;
};

}  // namespace

struct ZipWriter::impl {
  win::Files* files = nullptr;
  win::Handle h = win::kInvalidHandle;
  zip_t* z = nullptr;
  bool closed = false;

  // The archive file: a write-behind buffer of 4,096 bytes at wpos.
  zip_error_t fileError;
  std::vector<std::byte> wbuf;
  uint64_t wbufStart = 0;
  uint64_t wpos = 0;
  // The highest offset reached by a write. libzip seeks back to patch headers, and the file's end
  // set at commit must not follow wpos back.
  uint64_t wsize = 0;
  std::optional<base::Error> writeErr;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<entry> entries;  // stable addresses
  // A deque, because workers keep a pointer to their piece while more are appended, and push_back
  // leaves existing elements in place.
  std::deque<piece> pieces;
  size_t next = 0;      // the next piece a worker takes
  size_t consumed = 0;  // pieces the writer has taken
  // Create sets this to four pieces per thread. With 2 threads it is 8: pieces 0 to 7 may be taken
  // at once, and piece 8 has to wait until the reader has consumed piece 0.
  size_t window = 0;    // how far the workers may run ahead of the writer
  bool stop = false;
  std::optional<base::Error> firstErr;  // of a piece: the archive's failure
  std::vector<std::jthread> workers;

  impl() { zip_error_init(&fileError); }
  // The order matters. Workers use files, entries and pieces, so they are stopped and joined
  // first; zip_discard then frees the sources, whose callbacks still point at this object; the
  // file handle goes after that. Once Close has run, z and h are empty and both steps are skipped.
  ~impl() {
    {
      std::lock_guard l(mu);
      stop = true;
    }
    cv.notify_all();
    workers.clear();  // joins
    if (z != nullptr) zip_discard(z);
    if (h != win::kInvalidHandle) base::Ignore(files->CloseHandle(h));  // a failed close leaves nothing to do
    zip_error_fini(&fileError);
  }

  // --- writing the file ---
  bool writeAll(std::span<const std::byte> b, uint64_t at) {
    size_t done = 0;
    // A write may take fewer bytes than it was offered, so the rest is offered again at the
    // advanced offset. Zero bytes counts as a failure, since the loop would otherwise not end.
    while (done < b.size()) {
      auto n = files->WriteAt(h, b.subspan(done), at + done);
      if (!n || *n == 0) {
        writeErr = n ? win::Errno(kErrorWriteFault) : n.error();
        zip_error_set(&fileError, ZIP_ER_WRITE, static_cast<int>(base::WindowsCode(*writeErr)));
        return false;
      }
      done += *n;
    }
    return true;
  }
  bool flush() {
    if (wbuf.empty()) return true;
    bool ok = writeAll(wbuf, wbufStart);
    wbuf.clear();
    return ok;
  }
  // Returns n, or -1 on failure, as libzip expects. With 4,000 bytes buffered, a write of 200 puts
  // 96 into the buffer, which is then full and flushed, and the other 104 start a new buffer at
  // the advanced wpos.
  zip_int64_t write(const std::byte* p, size_t n) {
    // The buffer holds one unbroken run of the file, so bytes for a different offset cannot be
    // appended to it.
    if (!wbuf.empty() && wpos != wbufStart + wbuf.size() && !flush()) return -1;
    size_t left = n;
    while (left > 0) {
      if (wbuf.empty() && left >= kWriteBuffer) {  // as a buffered writer does, big writes go straight
        if (!writeAll(std::span(p, left), wpos)) return -1;
        wpos += left;
        break;
      }
      if (wbuf.empty()) wbufStart = wpos;
      size_t k = std::min(left, kWriteBuffer - wbuf.size());
      wbuf.insert(wbuf.end(), p, p + k);
      p += k;
      left -= k;
      wpos += k;
      if (wbuf.size() == kWriteBuffer && !flush()) return -1;
    }
    wsize = std::max(wsize, wpos);
    return static_cast<zip_int64_t>(n);
  }

  // --- deflating ---
  void work() {
    z_stream zs{};
    // Negative window bits give raw Deflate, without zlib's header and trailer, which is the form
    // a zip entry holds. The state is set up once per worker and reset for each piece.
    bool ready = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    std::vector<std::byte> in;
    for (;;) {
      piece* p = nullptr;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return stop || (next < pieces.size() && next < consumed + window); });
        if (stop) break;
        p = &pieces[next++];
      }
      // A worker that could not set up its state still takes pieces and marks them failed;
      // otherwise the reader would wait for them forever.
      base::Status st = ready ? deflatePiece(zs, *p, in) : base::Status(base::Fail("deflate: cannot start"));
      {
        std::lock_guard l(mu);
        p->err = std::move(st);
        // Set under the lock after the results are stored, so whoever sees done also sees the
        // piece's bytes and CRC.
        p->done = true;
      }
      cv.notify_all();
    }
    if (ready) deflateEnd(&zs);
  }

  // The piece's input with the bytes before it that prime the dictionary: [off - dict, off + len).
  base::Status readPiece(const piece& p, size_t dict, std::vector<std::byte>& in) {
    in.resize(dict + p.len);
    const entry& e = *p.e;
    if (!e.fromFile) {
      std::memcpy(in.data(), e.data.data() + (p.off - dict), dict + p.len);
      return {};
    }
    // Opened anew for each piece, so several workers can read the same file at different offsets
    // without sharing a handle, and queued files hold none open.
    auto h = files->CreateFile(e.path, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING,
                               win::FILE_ATTRIBUTE_NORMAL);
    if (!h) return base::Fail(h.error());
    win::FileHandle fh(files, *h);
    size_t got = 0;
    while (got < in.size()) {
      auto n = files->ReadAt(*h, std::span(in).subspan(got), p.off - dict + got);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail("reading {}: the file is shorter than when it was listed", e.path);
      got += *n;
    }
    return {};
  }

  // Deflates a piece without needing the output of the one before. The preceding bytes are loaded
  // as the dictionary, so matches may reach back over the boundary; a decoder has already produced
  // those bytes by then. The CRC and the input start at raw + dict, leaving the dictionary out.
  base::Status deflatePiece(z_stream& zs, piece& p, std::vector<std::byte>& in) {
    size_t dict = p.off == 0 ? 0 : static_cast<size_t>(std::min<uint64_t>(p.off, kDictionary));
    if (auto st = readPiece(p, dict, in); !st) return st;
    auto* raw = reinterpret_cast<Bytef*>(in.data());
    p.crc = static_cast<uint32_t>(crc32(0, raw + dict, static_cast<uInt>(p.len)));
    if (deflateReset(&zs) != Z_OK) return base::Fail("deflate: {}", zs.msg ? zs.msg : "reset failed");
    if (dict > 0 && deflateSetDictionary(&zs, raw, static_cast<uInt>(dict)) != Z_OK) {
      return base::Fail("deflate: {}", zs.msg ? zs.msg : "cannot set the dictionary");
    }
    // A piece that is not the entry's last ends on a byte boundary without ending the stream
    // (a sync flush), so that the next piece's bytes continue it.
    p.out.resize(deflateBound(&zs, static_cast<uLong>(p.len)) + 16);
    zs.next_in = raw + dict;
    zs.avail_in = static_cast<uInt>(p.len);
    zs.next_out = reinterpret_cast<Bytef*>(p.out.data());
    zs.avail_out = static_cast<uInt>(p.out.size());
    int flush = p.last ? Z_FINISH : Z_SYNC_FLUSH;
    int rc = deflate(&zs, flush);
    if ((p.last && rc != Z_STREAM_END) || (!p.last && rc != Z_OK) || zs.avail_in != 0) {
      return base::Fail("deflate: {}", zs.msg ? zs.msg : "the output did not fit");
    }
    p.out.resize(p.out.size() - zs.avail_out);
    return {};
  }

  // Cuts the entry up and wakes the workers; e must already sit in entries, since the pieces keep
  // its address. A 2.5 MiB entry gives pieces of 1, 1 and 0.5 MiB, the third marked last. The loop
  // runs at least once, so an empty entry gets one last piece of length 0 and its stream is still
  // ended.
  void addPieces(entry& e) {
    std::lock_guard l(mu);
    e.firstPiece = pieces.size();
    uint64_t off = 0;
    do {
      piece p;
      p.e = &e;
      p.off = off;
      p.len = static_cast<size_t>(std::min<uint64_t>(kPiece, e.size - off));
      off += p.len;
      p.last = off >= e.size;
      pieces.push_back(std::move(p));
      ++e.pieces;
    } while (off < e.size);
    cv.notify_all();
  }
};

namespace {

// The archive file as libzip sees it: empty to read, and written at wpos through the impl's
// buffer. After a -1, libzip asks for the reason with ZIP_SOURCE_ERROR, which answers from
// fileError.
zip_int64_t fileCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* w = static_cast<ZipWriter::impl*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      return 0;
    case ZIP_SOURCE_READ: return 0;  // a new archive: nothing to read
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = 0;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL: return 0;
    case ZIP_SOURCE_BEGIN_WRITE:
      w->wpos = 0;
      w->wsize = 0;
      w->wbuf.clear();
      return 0;
    case ZIP_SOURCE_WRITE: return w->write(static_cast<const std::byte*>(data), static_cast<size_t>(len));
    case ZIP_SOURCE_SEEK_WRITE: {
      // The buffered bytes belong to the old position, so they go out before it moves.
      if (!w->flush()) return -1;
      zip_int64_t off = zip_source_seek_compute_offset(w->wpos, w->wsize, data, len, &w->fileError);
      if (off < 0) return -1;
      w->wpos = static_cast<uint64_t>(off);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: return static_cast<zip_int64_t>(w->wpos);
    case ZIP_SOURCE_COMMIT_WRITE: {
      if (!w->flush()) return -1;
      auto st = w->files->SetEndOfFile(w->h, w->wsize);
      if (!st) {
        w->writeErr = st.error();
        zip_error_set(&w->fileError, ZIP_ER_WRITE, static_cast<int>(base::WindowsCode(st.error())));
        return -1;
      }
      return 0;
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&w->fileError, data, len);
    case ZIP_SOURCE_FREE: return 0;  // the writer owns its state
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                                            ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                            ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&w->fileError, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// One entry's data as libzip copies it into the archive: the deflated pieces in order, each
// released once read. Its CRC is known once the last piece has gone through, which is when
// libzip asks for it (its stat after the copy).
struct entrySource {
  ZipWriter::impl* w;
  entry* e;
  size_t at = 0;   // pieces of the entry read so far
  size_t pos = 0;  // in the current piece
  uint32_t crc = 0;
  uint64_t compSize = 0;
  bool complete = false;
  zip_error_t error;
  entrySource(ZipWriter::impl* ww, entry* ee) : w(ww), e(ee) { zip_error_init(&error); }
  ~entrySource() { zip_error_fini(&error); }
};

// Feeds libzip from the workers' output, waiting for a piece that is not done yet. The stat leaves
// out the CRC and the compressed size until the last piece has been read, because they are summed
// up along the way.
zip_int64_t entryCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<entrySource*>(state);
  ZipWriter::impl* w = s->w;
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      if (s->at != 0) {  // the pieces are released as they are read: one pass only
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      size_t given = 0;
      auto* outp = static_cast<char*>(data);
      while (given < len && s->at < s->e->pieces) {
        size_t idx = s->e->firstPiece + s->at;
        std::unique_lock l(w->mu);
        w->cv.wait(l, [&] { return w->stop || w->pieces[idx].done; });
        if (w->stop) {
          zip_error_set(&s->error, ZIP_ER_CANCELLED, 0);
          return -1;
        }
        piece& p = w->pieces[idx];
        if (!p.err) {
          // The zip error set below holds just a code, so the first real error is kept here for
          // Close to return.
          if (!w->firstErr) w->firstErr = p.err.error();
          zip_error_set(&s->error, ZIP_ER_READ, 0);
          return -1;
        }
        l.unlock();
        size_t k = std::min<size_t>(len - given, p.out.size() - s->pos);
        std::memcpy(outp + given, p.out.data() + s->pos, k);
        given += k;
        s->pos += k;
        if (s->pos == p.out.size()) {
          s->crc = static_cast<uint32_t>(crc32_combine(s->crc, p.crc, static_cast<z_off_t>(p.len)));
          s->compSize += p.out.size();
          std::string().swap(p.out);
          s->pos = 0;
          ++s->at;
          l.lock();
          // Moves the window on by one piece, which may let a waiting worker take another.
          ++w->consumed;
          l.unlock();
          w->cv.notify_all();
        }
      }
      if (s->at == s->e->pieces) s->complete = true;
      return static_cast<zip_int64_t>(given);
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->e->size;
      st->comp_method = ZIP_CM_DEFLATE;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD;  // no modification time
      if (s->complete) {
        st->crc = s->crc;
        st->comp_size = s->compSize;
        st->valid |= ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE: delete s; return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Registers the entry with libzip first and queues its pieces last, so a rejected entry gives the
// workers nothing to do. Ownership moves in steps: the state is deleted here if no source could be
// made, freeing the source frees it after that, and once zip_file_add succeeds the archive owns
// the source.
base::Status addEntry(ZipWriter::impl& w, entry e) {
  entry* ep;
  {
    std::lock_guard l(w.mu);
    w.entries.push_back(std::move(e));
    ep = &w.entries.back();
  }
  auto* state = new entrySource(&w, ep);
  zip_source_t* src = zip_source_function(w.z, entryCallback, state);
  if (src == nullptr) {
    delete state;
    return base::Fail("zip: {}", zip_strerror(w.z));
  }
  zip_int64_t idx = zip_file_add(w.z, ep->name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return base::Fail("zip: adding {}: {}", ep->name, zip_strerror(w.z));
  }
  auto i = static_cast<zip_uint64_t>(idx);
  // The method is the one the source's stat reports, so libzip copies the deflated bytes instead
  // of compressing them again. Each entry gets the same fixed time and date.
  if (zip_set_file_compression(w.z, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(w.z, i, 0x0000, 0x0021, 0) != 0) {
    return base::Fail("zip: adding {}: {}", ep->name, zip_strerror(w.z));
  }
  w.addPieces(*ep);
  return {};
}

}  // namespace

ZipWriter::ZipWriter(std::unique_ptr<impl> p, std::string path) : p_(std::move(p)), path_(std::move(path)) {}
ZipWriter::~ZipWriter() = default;

base::Result<std::unique_ptr<ZipWriter>> ZipWriter::Create(win::Files& files, std::string path, int threads) {
  auto w = std::make_unique<impl>();
  w->files = &files;
  auto h = files.CreateFile(path, win::GENERIC_READ | win::GENERIC_WRITE, 0, win::CREATE_ALWAYS,
                            win::FILE_ATTRIBUTE_NORMAL);
  if (!h) return base::Fail(h.error());
  w->h = *h;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(fileCallback, w.get(), &err);
  if (src != nullptr) {
    w->z = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (w->z == nullptr) zip_source_free(src);
  }
  if (w->z == nullptr) {
    base::Error e = zipError(&err);
    zip_error_fini(&err);
    return base::Fail(e);
  }
  zip_error_fini(&err);
  if (threads <= 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  w->window = static_cast<size_t>(threads) * 4;
  // Started last, so the failures above return without any thread running. The raw pointer stays
  // good when w is moved below, because the impl itself does not move.
  for (int i = 0; i < threads; ++i) w->workers.emplace_back([p = w.get()] { p->work(); });
  return std::unique_ptr<ZipWriter>(new ZipWriter(std::move(w), std::move(path)));
}

base::Status ZipWriter::AddFile(std::string_view path, uint64_t size, std::string_view name) {
  if (p_->closed) return base::Fail("zip: the archive is closed");
  entry e;
  e.name = std::string(name);
  e.path = std::string(path);
  e.fromFile = true;
  e.size = size;
  return addEntry(*p_, std::move(e));
}

base::Status ZipWriter::AddBytes(std::string_view name, std::string data) {
  if (p_->closed) return base::Fail("zip: the archive is closed");
  entry e;
  e.name = std::string(name);
  e.size = data.size();
  e.data = std::move(data);
  return addEntry(*p_, std::move(e));
}

// zip_close does the real writing: it reads the sources, and so waits for the workers. On success
// it frees z; on failure z is still ours, so its message is taken before zip_discard. A piece's
// error ranks before a write error, and that before libzip's own text. The handle is closed either
// way, and its result counts if nothing failed earlier.
base::Status ZipWriter::Close() {
  impl& w = *p_;
  if (w.closed) return base::Fail("zip: the archive is closed");
  w.closed = true;
  zip_t* z = std::exchange(w.z, nullptr);
  int rc = zip_close(z);
  std::optional<base::Error> failure;
  if (rc != 0) {
    std::lock_guard l(w.mu);
    if (w.firstErr) {
      failure = *w.firstErr;
    } else if (w.writeErr) {
      failure = *w.writeErr;
    } else {
      failure = base::Errorf("zip: {}", zip_strerror(z));
    }
    zip_discard(z);
  }
  win::Handle h = std::exchange(w.h, win::kInvalidHandle);
  auto st = w.files->CloseHandle(h);
  if (failure) return base::Fail(*failure);
  if (!st) return st;
  return {};
}

// Recurses with the name built so far as the new prefix: "docs" holding a/b.txt calls itself with
// "docs/a" and adds "docs/a/b.txt". Sorting makes the order of entries independent of the order in
// which the listing comes.
base::Status ZipDir(ZipWriter& z, std::string_view folder, std::string_view prefix, win::Files& files) {
  auto list = files.ListDirectory(folder);
  if (!list) return base::Fail(list.error());
  std::sort(list->begin(), list->end(), [](const win::FileInfo& a, const win::FileInfo& b) { return a.name < b.name; });
  for (const auto& e : *list) {
    std::string path = win::PathJoin(folder, e.name);
    std::string name = std::string(prefix) + "/" + e.name;
    if (e.IsDirectory()) {
      if (auto st = ZipDir(z, path, name, files); !st) return st;
      continue;
    }
    // Opened here so that a file that cannot be read stops the walk, not the archive's close.
    auto h = files.CreateFile(path, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
    if (!h) return base::Fail(h.error());
    base::Ignore(files.CloseHandle(*h));  // a failed close leaves nothing to do
    if (auto st = z.AddFile(path, e.size, name); !st) return st;
  }
  return {};
}

}  // namespace winsys
