// Times the portal upload sink (8 MiB parts, five in flight, over loopback TLS) against one plain
// curl PUT of the same bytes to the same fake portal, alternating the two in one run, and prints
// the medians and their ratio.
//
//   upload_bench [--mib N] [--rounds R] [--curl PATH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "internal/cloud/client.h"
#include "internal/cloud/sink.h"
#include "platform/win/host.h"
#include "testing/fakeportal/fakeportal.h"

namespace {

// Takes the list by value, so sorting leaves the caller's round order alone. An odd count gives
// the middle value; an even one averages the two middle values, so 1, 2, 4, 8 gives (2 + 4) / 2 =
// 3. The list must hold at least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 1024;
  int rounds = 5;
  std::string curl = "curl";
  // Arguments are read as pairs of name and value. An unknown name is skipped together with its
  // value, and a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::atoll(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--curl") curl = argv[i + 1];
  }
  const int64_t size = mib << 20;

  std::string data(static_cast<size_t>(size), '\0');
  // The fixed seed makes the same bytes on every run. Each step fills eight of them, and as the
  // size is a multiple of 1 MiB no tail is left over.
  std::mt19937_64 g(42);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = g();
    std::memcpy(data.data() + i, &v, 8);
  }
  char path[] = "/tmp/upload-bench-XXXXXX";
  // mkstemp rewrites the X characters of path in place, so the array must be writable and holds
  // the real name by the time the curl command is built.
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::fprintf(stderr, "upload_bench: cannot write the test file\n");
    return 1;
  }
  close(fd);

  auto portal = fakeportal::Portal::Start(
      {.PartSize = 8 << 20, .VerifyImages = false, .VerifyTime = std::chrono::milliseconds(0), .KeepParts = false});
  if (!portal) {
    std::fprintf(stderr, "upload_bench: %s\n", portal.error().Text().c_str());
    return 1;
  }
  auto client = cloud::Client::New((*portal)->URL(), {(*portal)->Pin()}, win::Default().security());
  if (!client) return 1;
  client->Timings.CheckWait = std::chrono::milliseconds(20);

  if (std::getenv("UPLOAD_BENCH_RAW")) {
    // The transport alone: sequential 8 MiB PUTs to the plain sink.
    auto t = cloud::Transport::New(
        {.Trust = {.Pins = {*cloud::ParsePin((*portal)->Pin())}}, .Security = &win::Default().security()});
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t off = 0; off < size; off += 8 << 20) {
      auto r = (*t)->Do(base::Background(), cloud::Request{.Method = "PUT", .URL = (*portal)->URL() + "/storage/raw",
                                                           .Body = std::as_bytes(std::span(data)).subspan(off, 8 << 20),
                                                           .HasBody = true});
      if (!r || r->Status != 200) return 1;
    }
    std::printf("transport alone: %.0f MiB/s\n", mib / seconds(std::chrono::steady_clock::now() - t0));
  }
  // -T makes curl PUT the file, and the empty Expect header keeps it from waiting for a 100
  // Continue reply before the body. curl is not given the portal's pin, so -k turns its
  // certificate check off.
  std::string cmd = curl + " -sS -k --http1.1 -H 'Expect:' -o /dev/null -T " + path + " " + (*portal)->URL() + "/storage/raw";
  std::vector<double> sinkTimes, curlTimes;
  int peak = 0;
  for (int r = 0; r < rounds; ++r) {
    // The clock covers Create, Begin, the writes and Commit, so the sink's figure includes its
    // set-up.
    auto t0 = std::chrono::steady_clock::now();
    auto up = client->Create(base::Background(), {.Computer = "bench"});
    // A failed Create is turned into a failed Begin result, so the one check below handles both
    // and up is never dereferenced without a value.
    auto b = up ? client->Begin(base::Background(), *up, size, {}) : base::Result<cloud::Upload>(std::unexpected(up.error()));
    if (!b) {
      std::fprintf(stderr, "upload_bench: %s\n", b.error().Text().c_str());
      return 1;
    }
    auto span = std::as_bytes(std::span(data));
    for (size_t off = 0; off < span.size(); off += 1 << 20) {
      if (auto w = b->Sink->Write(span.subspan(off, std::min<size_t>(1 << 20, span.size() - off))); !w) {
        std::fprintf(stderr, "upload_bench: %s\n", w.error().Text().c_str());
        return 1;
      }
    }
    if (auto st = b->Sink->Commit(); !st) {
      std::fprintf(stderr, "upload_bench: %s\n", st.error().Text().c_str());
      return 1;
    }
    sinkTimes.push_back(seconds(std::chrono::steady_clock::now() - t0));
    peak = std::max(peak, b->Sink->PeakBuffers());

    t0 = std::chrono::steady_clock::now();
    // This figure includes starting the shell and curl and reading the file, while the sink sends
    // from memory.
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "upload_bench: curl failed\n");
      return 1;
    }
    curlTimes.push_back(seconds(std::chrono::steady_clock::now() - t0));
    std::printf("round %d: sink %.3f s, curl %.3f s\n", r + 1, sinkTimes.back(), curlTimes.back());
  }
  unlink(path);
  double ms = median(sinkTimes), mc = median(curlTimes);
  std::printf("%lld MiB, %d rounds: sink median %.3f s (%.0f MiB/s), curl median %.3f s (%.0f MiB/s)\n",
              static_cast<long long>(mib), rounds, ms, mib / ms, mc, mib / mc);
  // Both sides move the same bytes, so throughput goes as the inverse of time: a sink median of
  // 2.0 s against 1.5 s for curl gives 0.75, and above 1 the sink was faster.
  std::printf("sink throughput / curl throughput = %.2f; peak part buffers %d\n", mc / ms, peak);
  return 0;
}
