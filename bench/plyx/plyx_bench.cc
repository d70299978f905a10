// The work per piece of a capture, one 1 MiB piece at a time: the zero test, SHA-256, CRC-32C
// and one Zstandard frame at level 1, then whole captures of an in-memory disk through the
// engine (reader, workers, writer) to show what the pipeline adds.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal/plyx/capture.h"

namespace {

// Has to stay a multiple of 65536, the step of BM_ZeroTest, whose last comparison would otherwise
// run past the end of the piece.
constexpr size_t kPiece = 1048576;

// Any kind other than 1 and 2 leaves the piece all zero. The fixed seed gives the same bytes on
// every run, so timings can be compared.
std::vector<std::byte> piece(int kind) {
  std::vector<std::byte> p(kPiece);
  std::mt19937_64 r(42);
  if (kind == 1) {  // incompressible
    for (auto& b : p) b = std::byte(r());
  } else if (kind == 2) {  // text
    std::string s;
    // Multiplying by 7919 modulo the prime 10007 scatters the numbers, which repeat only after
    // 10007 lines. The text overshoots the piece a little, and the copy below cuts it to size.
    for (int i = 0; s.size() < kPiece; i++) s += "event " + std::to_string(i * 7919 % 10007) + " service started\r\n";
    std::memcpy(p.data(), s.data(), kPiece);
  }
  return p;
}

void BM_ZeroTest(benchmark::State& st) {
  auto p = piece(0);
  static const std::vector<std::byte> zeros(65536);
  for (auto _ : st) {
    bool zero = true;
    // The loop ends at the first block that isn't zero; an all-zero piece therefore costs the full
    // 16 comparisons, the slowest case.
    for (size_t i = 0; i < kPiece && zero; i += 65536) zero = std::memcmp(p.data() + i, zeros.data(), 65536) == 0;
    benchmark::DoNotOptimize(zero);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * kPiece));
}
BENCHMARK(BM_ZeroTest);

void BM_SHA256(benchmark::State& st) {
  auto p = piece(1);
  EVP_MD_CTX* h = EVP_MD_CTX_new();
  // Fetched once outside the loop so that the algorithm lookup isn't timed; the init call in the
  // loop resets the context for each digest.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char out[32];
  for (auto _ : st) {
    EVP_DigestInit_ex2(h, md, nullptr);
    EVP_DigestUpdate(h, p.data(), p.size());
    EVP_DigestFinal_ex(h, out, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  EVP_MD_CTX_free(h);
  st.SetBytesProcessed(int64_t(st.iterations() * kPiece));
}
BENCHMARK(BM_SHA256);

void BM_CRC32C(benchmark::State& st) {
  auto p = piece(1);
  for (auto _ : st) benchmark::DoNotOptimize(plyx::Crc32c(p));
  st.SetBytesProcessed(int64_t(st.iterations() * kPiece));
}
BENCHMARK(BM_CRC32C);

void BM_CRC32CTable(benchmark::State& st) {
  auto p = piece(1);
  // Same input as BM_CRC32C, so the two rates compare directly.
  for (auto _ : st) benchmark::DoNotOptimize(plyx::Crc32cPortable(p));
  st.SetBytesProcessed(int64_t(st.iterations() * kPiece));
}
BENCHMARK(BM_CRC32CTable);

void BM_ZstdLevel1(benchmark::State& st) {
  auto p = piece(int(st.range(0)));
  ZSTD_CCtx* z = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, 1);
  // With room for the worst case, incompressible input can't fail for lack of space.
  std::vector<std::byte> out(ZSTD_compressBound(kPiece));
  size_t n = 0;
  for (auto _ : st) benchmark::DoNotOptimize(n = ZSTD_compress2(z, out.data(), out.size(), p.data(), p.size()));
  ZSTD_freeCCtx(z);
  st.SetBytesProcessed(int64_t(st.iterations() * kPiece));
  // Compressed size over original size, so lower is better; random input ends slightly above 1.
  st.counters["ratio"] = double(n) / double(kPiece);
}
BENCHMARK(BM_ZstdLevel1)->Arg(1)->Arg(2);

// Each read is a single copy out of d_, so off plus the buffer's length must stay within it.
class memDisk : public base::ReaderAt {
 public:
  explicit memDisk(std::vector<std::byte> d) : d_(std::move(d)) {}
  base::Status ReadAt(std::span<std::byte> buf, int64_t off) override {
    std::memcpy(buf.data(), d_.data() + off, buf.size());
    return {};
  }

 private:
  std::vector<std::byte> d_;
};

// Reports every byte as written and discards it, which keeps output cost out of the capture
// timing.
class nullSink : public plyx::Sink {
 public:
  base::Result<size_t> Write(std::span<const std::byte> d) override { return d.size(); }
  base::Status Commit() override { return {}; }
  void Abort() override {}
};

// A 256 MiB disk: 40 % zero pieces, 35 % text, 25 % incompressible; arg: workers.
void BM_Capture(benchmark::State& st) {
  std::vector<std::byte> disk;
  std::mt19937 r(1);
  auto pz = piece(0), pr = piece(1), pt = piece(2);
  for (int i = 0; i < 256; i++) {
    int x = int(r() % 100);
    auto& src = x < 40 ? pz : x < 75 ? pt : pr;
    disk.insert(disk.end(), src.begin(), src.end());
    // Stamps the piece's index into its first bytes, since the copies of one source piece would
    // otherwise be identical. Zero pieces are left untouched so that they stay zero.
    if (x >= 40) std::memcpy(disk.data() + disk.size() - kPiece, &i, sizeof i);
  }
  // Taken before the move below, after which disk no longer holds the data.
  int64_t size = int64_t(disk.size());
  auto src = std::make_shared<memDisk>(std::move(disk));
  for (auto _ : st) {
    // Each iteration gets a new writer and sink and finishes them, so creation and Finish are part
    // of the measured time; the disk is built once and shared.
    auto w = *plyx::NewWriter(std::make_shared<nullSink>(), std::string_view("{}"));
    plyx::CaptureOptions o;
    o.Workers = int(st.range(0));
    auto res = plyx::Capture(base::Background(), *w, {{src, 0, 0, size, nullptr, 0, "disk"}}, o);
    if (!res) st.SkipWithError(res.error().Text().c_str());
    benchmark::DoNotOptimize(w->Finish());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * size);
}
// Wall-clock time is used because the work is spread over worker threads, which the main thread's
// CPU time wouldn't show.
BENCHMARK(BM_Capture)->Arg(1)->Arg(4)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
