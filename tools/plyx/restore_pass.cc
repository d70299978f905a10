/*
 * Spreads the decoding of an image's data records over worker tasks and hashes the file on a task
 * of its own. The reading task fills the next slot of a ring and queues its index; a worker checks
 * the record and sets done under mu_, which hands the slot back. Slots are retired oldest first,
 * so results reach the image in file order whichever worker ends first. Drain must follow the last
 * Add, or records still in flight never reach the image.
 */
#include "tools/plyx/restore_pass.h"

#include <openssl/evp.h>

#include <algorithm>

#include "platform/win/reader.h"

namespace plyxtool {

DataPass::DataPass(const ScanOptions& opts)
    : opts_(opts), slots_(InFlight(opts.workers)), jobs_(InFlight(opts.workers)) {
  for (int i = 0; i < opts.workers; i++) workers_.emplace_back([this] { work(); });
}

DataPass::~DataPass() {
  // Cancel comes first: a worker still waiting for a job would keep the join below from ending.
  jobs_.Cancel();
  workers_.clear();  // joins
}

void DataPass::work() {
  PieceDecoder decoder;
  std::vector<std::byte> raw(size_t(plyx::kPieceSize));
  while (auto i = jobs_.Recv(true)) {
    slot& s = slots_[*i];
    base::Status st;
    if (!decoder.ok()) {
      st = base::Fail("plyx: creating the decoder");
    } else {
      auto piece = CheckData(s.h, s.payload, opts_.decode, s.wanted, decoder, raw, s.d, s.problems);
      // Called without mu_, so several workers can be in the callback at once. The next job of
      // this worker reuses raw.
      if (s.wanted && s.d.decoded) st = opts_.piece(s.d, piece);
    }
    std::lock_guard l(mu_);
    if (!st) s.err = st.error();
    // Set after a failure too, or retireOldest would wait forever.
    s.done = true;
    doneCv_.notify_all();
  }
}

base::Status DataPass::retireOldest(Image& img) {
  slot& s = slots_[tail_ % slots_.size()];
  {
    std::unique_lock l(mu_);
    doneCv_.wait(l, [&] { return s.done; });
    s.done = false;
  }
  tail_++;
  img.problems.insert(img.problems.end(), std::make_move_iterator(s.problems.begin()),
                      std::make_move_iterator(s.problems.end()));
  s.problems.clear();
  if (s.err) {
    base::Error e = std::move(*s.err);
    s.err.reset();
    return base::Fail(std::move(e));
  }
  if (s.wanted && s.d.decoded && opts_.placed) opts_.placed(s.d);
  img.add(s.d);
  return {};
}

base::Status DataPass::Add(Image& img, const DataRecord& d, const plyx::RecordHeader& h,
                           std::vector<std::string> problems, std::span<const std::byte> payload, bool wanted) {
  if (head_ - tail_ == slots_.size()) {
    if (auto st = retireOldest(img); !st) return st;
  }
  // With 4 workers there are 10 slots: record 10 reuses slot 0, which the check above freed by
  // retiring record 0.
  size_t i = size_t(head_ % slots_.size());
  slot& s = slots_[i];
  s.d = d;
  s.h = h;
  s.problems = std::move(problems);
  s.payload.assign(payload.begin(), payload.end());
  s.wanted = wanted;
  head_++;
  if (!jobs_.Send(i)) return base::Fail("plyx: the data pass was stopped");  // never full: one slot, one job
  return {};
}

base::Status DataPass::Drain(Image& img) {
  while (tail_ < head_) {
    if (auto st = retireOldest(img); !st) return st;
  }
  return {};
}

FileDigest::FileDigest(win::Files& files, std::string path, uint64_t length)
    : task_([this, &files, path = std::move(path), length] { run(files, path, length); }) {}

FileDigest::~FileDigest() {
  stop_ = true;
  task_.Join();
}

void FileDigest::run(win::Files& files, const std::string& path, uint64_t length) {
  auto r = win::FileReader::Open(files, path, win::FILE_FLAG_SEQUENTIAL_SCAN);
  if (!r) {
    err_ = r.error();
    return;
  }
  EVP_MD_CTX* h = EVP_MD_CTX_new();
  if (h == nullptr || !EVP_DigestInit_ex(h, EVP_sha256(), nullptr)) {
    EVP_MD_CTX_free(h);
    err_ = base::Error("plyx: creating the file digest");
    return;
  }
  // Blocks of a few MiB stay in the processor's caches between the read and the hash.
  std::vector<std::byte> buf(size_t(4) << 20);
  for (uint64_t at = 0; at < length && !stop_;) {
    size_t n = size_t(std::min<uint64_t>(buf.size(), length - at));
    auto part = std::span(buf).first(n);
    if (auto st = (*r)->ReadAt(part, int64_t(at)); !st) {
      err_ = st.error();
      break;
    }
    EVP_DigestUpdate(h, part.data(), part.size());
    at += n;
  }
  // After a read error or an early stop this covers only a prefix; Sum returns err_ in the first
  // case, and the second comes only from the destructor.
  EVP_DigestFinal_ex(h, reinterpret_cast<unsigned char*>(sum_.data()), nullptr);
  EVP_MD_CTX_free(h);
}

base::Result<std::array<std::byte, plyx::kDigestSize>> FileDigest::Sum() {
  task_.Join();
  if (err_) return base::Fail(*err_);
  return sum_;
}

}  // namespace plyxtool
