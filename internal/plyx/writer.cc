#include "internal/plyx/writer.h"

#include <algorithm>
#include <cstring>

#include "base/json.h"
#include "base/record.h"

namespace plyx {

namespace {
// The file digest is the one serial step of a capture, so the hash must never wait: small
// buffers let it start on the first 2 MiB, and 64 MiB of them let the capture run ahead while
// the hash works through incompressible data, to be caught up on where little comes out.
constexpr size_t kWriteBuffer = 2097152;
constexpr size_t kBuffers = 32;
}  // namespace

// Every member of a trailer must be there.
constexpr base::Field<Trailer> kTrailer[] = {
    base::F<&Trailer::Records>("records", base::kRequired),
    base::F<&Trailer::CapturedBytes>("capturedBytes", base::kRequired),
    base::F<&Trailer::ZeroBytes>("zeroBytes", base::kRequired),
    base::F<&Trailer::StoredBytes>("storedBytes", base::kRequired),
    base::F<&Trailer::FinishedUTC>("finishedUtc", base::kRequired | base::kUTCSeconds)};
QM_JSON_RECORD(Trailer, kTrailer)

std::string TrailerJSON(const Trailer& t) { return base::DumpJSON(ToJson(t)); }

base::Result<Trailer> ParseTrailer(std::string_view json) {
  auto j = base::ParseJSON(json);
  if (!j) return base::Fail("trailer: {}", j.error());
  if (!j->is_object()) return base::Fail("trailer is not a JSON object");
  Trailer t;
  if (auto st = FromJson(*j, t); !st) return base::Fail("trailer: {}", st.error());
  return t;
}

Writer::Writer(std::shared_ptr<Sink> sink)
    : sink_(std::move(sink)), free_(kBuffers), toHash_(kBuffers), toSink_(kBuffers), h_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(h_, EVP_sha256(), nullptr);
  for (size_t i = 0; i < kBuffers; i++) {
    bufs_.push_back(std::make_unique_for_overwrite<std::byte[]>(kWriteBuffer));  // not cleared
    if (i > 0) (void)free_.TrySend(i);
  }
  lens_.assign(kBuffers, 0);
  hasher_ = base::Task([this] { hashTask(); });
  writer_ = base::Task([this] { sinkTask(); });
}

Writer::~Writer() {
  stopTasks();
  EVP_MD_CTX_free(h_);
}

void Writer::hashTask() {
  while (auto i = toHash_.Recv()) {
    EVP_DigestUpdate(h_, bufs_[*i].get(), lens_[*i]);
    base::Ignore(toSink_.Send(*i));  // fails only once the queue is closed, when nobody takes from it
  }
  toSink_.Close();
}

void Writer::sinkTask() {
  while (auto i = toSink_.Recv()) {
    if (!discard_ && sinkError()) {
      // The countWriter: every byte the sink reports as taken counts, whether or not it failed.
      std::span<const std::byte> rest(bufs_[*i].get(), lens_[*i]);
      while (!rest.empty()) {
        auto n = sink_->Write(rest);
        size_t took = n ? std::min(*n, rest.size()) : 0;
        n_ += int64_t(took);
        rest = rest.subspan(took);
        if (!n || took == 0) {
          std::lock_guard l(mu_);
          if (!err_) err_ = n ? base::Error("short write") : n.error();
          break;
        }
      }
    }
    lens_[*i] = 0;
    (void)free_.TrySend(*i);
    std::lock_guard l(mu_);
    if (--inflight_ == 0) idle_.notify_all();
  }
}

base::Status Writer::sinkError() {
  std::lock_guard l(mu_);
  if (err_) return base::Fail(*err_);
  return {};
}

void Writer::submit() {
  {
    std::lock_guard l(mu_);
    inflight_++;
  }
  base::Ignore(toHash_.Send(cur_));  // fails only once the queue is closed, when nobody takes from it
  cur_ = *free_.Recv();
}

base::Status Writer::settle() {
  std::unique_lock l(mu_);
  idle_.wait(l, [this] { return inflight_ == 0; });
  if (err_) return base::Fail(*err_);
  return {};
}

void Writer::stopTasks() {
  if (stopped_) return;
  stopped_ = true;
  toHash_.Close();
  hasher_.Join();
  writer_.Join();
}

base::Result<std::unique_ptr<Writer>> NewWriter(std::shared_ptr<Sink> sink, std::span<const std::byte> metadata) {
  if (metadata.size() > kMaxMetadata) {
    sink->Abort();
    return base::Fail("plyx: metadata too large");
  }
  std::unique_ptr<Writer> w(new Writer(std::move(sink)));
  auto hdr = EncodeFileHeader(uint32_t(metadata.size()));
  base::Status st = w->write(hdr);
  if (st) st = w->write(metadata);
  // What already went to the sink (a metadata block larger than the buffer) must have arrived.
  if (st) st = w->settle();
  if (!st) {
    w->abortSink();
    return base::Fail(st.error());
  }
  return w;
}

base::Result<std::unique_ptr<Writer>> NewWriter(std::shared_ptr<Sink> sink, std::string_view metadata) {
  return NewWriter(std::move(sink), std::as_bytes(std::span(metadata)));
}

base::Status Writer::write(std::span<const std::byte> data) {
  if (stopped_) return base::Fail("plyx: writer closed");
  if (auto st = sinkError(); !st) return st;
  while (!data.empty()) {
    size_t& len = lens_[cur_];
    size_t k = std::min(data.size(), kWriteBuffer - len);
    std::memcpy(bufs_[cur_].get() + len, data.data(), k);
    len += k;
    data = data.subspan(k);
    if (len == kWriteBuffer) submit();
  }
  return {};
}

base::Status Writer::writeRecord(uint8_t type, int64_t diskOff, uint32_t rawLen, uint32_t crc,
                                 std::span<const std::byte> payload) {
  EncodeRecordHeader({type, rawLen, diskOff, uint32_t(payload.size()), crc}, hdr_);
  if (auto st = write(hdr_); !st) return st;
  if (auto st = write(payload); !st) return st;
  if (type != recManifest && type != recTrailer) {
    t_.Records++;
    t_.CapturedBytes += rawLen;
    t_.StoredBytes += int64_t(payload.size());
    if (type == recZero) t_.ZeroBytes += rawLen;
  }
  return {};
}

const Manifest& Writer::Manifest() {
  std::stable_sort(man_.begin(), man_.end(), [](const Piece& a, const Piece& b) { return a.Off < b.Off; });
  return man_;
}

void Writer::abortSink() {
  done_ = true;
  discard_ = true;  // what is still queued is dropped, not sent
  stopTasks();      // the sink is not written to while it is aborted
  sink_->Abort();
}

void Writer::Abort() {
  if (!done_) abortSink();
}

base::Result<Finished> Writer::Finish() {
  if (done_) return base::Fail("plyx: writer closed");
  auto fail = [this](base::Error e) -> base::Result<Finished> {
    if (!done_) abortSink();
    return base::Fail(std::move(e));
  };

  const plyx::Manifest& m = Manifest();
  std::vector<std::byte> block;
  for (size_t i = 0; i < m.size(); i += kManifestBlock) {
    size_t k = std::min(kManifestBlock, m.size() - i);
    block.resize(k * kEntrySize);
    encodePieces(std::span(m).subspan(i, k), block);
    if (auto st = writeRecord(recManifest, 0, uint32_t(block.size()), Crc32c(block), block); !st) {
      return fail(st.error());
    }
  }

  auto now = base::Time::NowUTC();
  now.utc = std::chrono::floor<std::chrono::seconds>(now.utc);
  t_.FinishedUTC = now;
  std::string js = TrailerJSON(t_);
  auto jb = std::as_bytes(std::span(js));
  if (auto st = writeRecord(recTrailer, 0, 0, Crc32c(jb), jb); !st) return fail(st.error());

  // Everything before the digest is hashed once the tasks are idle; the digest itself goes to
  // the sink directly.
  if (lens_[cur_] > 0) submit();
  if (auto st = settle(); !st) return fail(st.error());
  std::vector<std::byte> sum(kDigestSize);
  EVP_DigestFinal_ex(h_, reinterpret_cast<unsigned char*>(sum.data()), nullptr);
  for (std::span<const std::byte> rest(sum); !rest.empty();) {
    auto n = sink_->Write(rest);
    size_t took = n ? std::min(*n, rest.size()) : 0;
    n_ += int64_t(took);
    rest = rest.subspan(took);
    if (!n) return fail(n.error());
    if (took == 0) return fail(base::Error("short write"));
  }
  if (auto st = sink_->Commit(); !st) return fail(st.error());
  done_ = true;
  sum_ = std::move(sum);
  stopTasks();
  return Finished{t_, n_.load()};
}

std::span<const std::byte> Writer::SHA256() const { return sum_; }

}  // namespace plyx
