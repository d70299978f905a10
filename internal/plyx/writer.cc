#include "internal/plyx/writer.h"

#include <algorithm>
#include <cstring>

#include "internal/base/json.h"

namespace plyx {

namespace {
constexpr size_t kWriteBuffer = 8388608;  // 8 MiB in front of the sink
}  // namespace

std::string TrailerJSON(const Trailer& t) {
  base::Json j = base::Json::object();
  j["records"] = t.Records;
  j["capturedBytes"] = t.CapturedBytes;
  j["zeroBytes"] = t.ZeroBytes;
  j["storedBytes"] = t.StoredBytes;
  j["finishedUtc"] = base::FormatRFC3339UTC(t.FinishedUTC);
  return base::DumpJSON(j);
}

base::Result<Trailer> ParseTrailer(std::string_view json) {
  auto j = base::ParseJSON(json);
  if (!j) return base::Fail("trailer: {}", j.error());
  if (!j->is_object()) return base::Fail("trailer is not a JSON object");
  Trailer t;
  struct Field {
    const char* key;
    int64_t* v;
  };
  for (Field f : {Field{"records", &t.Records}, Field{"capturedBytes", &t.CapturedBytes},
                  Field{"zeroBytes", &t.ZeroBytes}, Field{"storedBytes", &t.StoredBytes}}) {
    const base::Json* v = base::Member(*j, f.key);
    if (v == nullptr || !v->is_number_integer()) return base::Fail("trailer: {} is missing or not an integer", f.key);
    *f.v = v->get<int64_t>();
  }
  const base::Json* fin = base::Member(*j, "finishedUtc");
  if (fin == nullptr || !fin->is_string()) return base::Fail("trailer: finishedUtc is missing or not a text");
  auto tm = base::ParseRFC3339(fin->get<std::string>());
  if (!tm) return base::Fail("trailer: finishedUtc: {}", tm.error());
  t.FinishedUTC = *tm;
  return t;
}

Writer::Writer(std::shared_ptr<Sink> sink) : sink_(std::move(sink)), bw_(kWriteBuffer), h_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(h_, EVP_sha256(), nullptr);
}

Writer::~Writer() { EVP_MD_CTX_free(h_); }

base::Result<std::unique_ptr<Writer>> NewWriter(std::shared_ptr<Sink> sink, std::span<const std::byte> metadata) {
  if (metadata.size() > kMaxMetadata) {
    sink->Abort();
    return base::Fail("plyx: metadata too large");
  }
  std::unique_ptr<Writer> w(new Writer(std::move(sink)));
  auto hdr = EncodeFileHeader(uint32_t(metadata.size()));
  base::Status st = w->write(hdr);
  if (st) st = w->write(metadata);
  if (!st) {
    w->abortSink();
    return base::Fail(st.error());
  }
  return w;
}

base::Result<std::unique_ptr<Writer>> NewWriter(std::shared_ptr<Sink> sink, std::string_view metadata) {
  return NewWriter(std::move(sink), std::as_bytes(std::span(metadata)));
}

// The countWriter: every byte the sink reports as taken counts, whether or not it failed.
base::Status Writer::flush() {
  size_t off = 0;
  while (off < bwLen_) {
    auto n = sink_->Write(std::span(bw_).subspan(off, bwLen_ - off));
    size_t took = n ? *n : 0;
    n_ += int64_t(took);
    off += took;
    if (!n) {
      // Keep what was not taken, as a buffered writer does after a failed write.
      std::memmove(bw_.data(), bw_.data() + off, bwLen_ - off);
      bwLen_ -= off;
      return base::Fail(n.error());
    }
    if (took == 0) {
      std::memmove(bw_.data(), bw_.data() + off, bwLen_ - off);
      bwLen_ -= off;
      return base::Fail("short write");
    }
  }
  bwLen_ = 0;
  return {};
}

base::Status Writer::buffered(std::span<const std::byte> data) {
  while (!data.empty()) {
    if (bwLen_ == bw_.size()) {
      if (auto st = flush(); !st) return st;
    }
    size_t k = std::min(data.size(), bw_.size() - bwLen_);
    std::memcpy(bw_.data() + bwLen_, data.data(), k);
    bwLen_ += k;
    data = data.subspan(k);
  }
  return {};
}

base::Status Writer::write(std::span<const std::byte> data) {
  if (data.empty()) return {};
  if (auto st = buffered(data); !st) return st;
  EVP_DigestUpdate(h_, data.data(), data.size());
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

  std::vector<std::byte> sum(kDigestSize);
  unsigned int len = 0;
  EVP_DigestFinal_ex(h_, reinterpret_cast<unsigned char*>(sum.data()), &len);
  if (auto st = buffered(sum); !st) return fail(st.error());
  if (auto st = flush(); !st) return fail(st.error());
  if (auto st = sink_->Commit(); !st) return fail(st.error());
  done_ = true;
  sum_ = std::move(sum);
  return Finished{t_, n_};
}

std::span<const std::byte> Writer::SHA256() const { return sum_; }

}  // namespace plyx
