#include "internal/cloud/sink.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <mutex>
#include <random>

#include "internal/plyx/format.h"
#include "internal/plyx/writer.h"
#include "platform/standin/standin.h"
#include "testing/fakeportal/fakeportal.h"
#include "testing/wait/wait.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;
constexpr int64_t MiB = 1 << 20;

std::string sha256(std::string_view d) {
  unsigned char s[32];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), s, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(s), 32);
}

// Passes bytes on to the portal sink and keeps a copy of what went through.
class Tee : public plyx::Sink {
 public:
  explicit Tee(std::shared_ptr<cloud::Sink> s) : s_(std::move(s)) {}
  base::Result<size_t> Write(std::span<const std::byte> d) override {
    copy.append(reinterpret_cast<const char*>(d.data()), d.size());
    return s_->Write(d);
  }
  base::Status Commit() override { return s_->Commit(); }
  void Abort() override { s_->Abort(); }
  std::string copy;

 private:
  std::shared_ptr<cloud::Sink> s_;
};

// The events in the order they came.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard l(mu);
    seen.push_back(std::move(s));
  }
  Events events() {
    return Events{
        .WaitingForClaim = [this](bool w) { add(w ? "waiting" : "claimed"); },
        .Retry = [this](int64_t part, const base::Error&) { add("retry " + std::to_string(part)); },
        .Offline = [this](bool o, const std::optional<base::Error>& e) {
          add(o ? (e ? "offline" : "offline without error") : (e ? "online with error" : "online"));
        },
    };
  }
  // The events of one kind, in order.
  std::vector<std::string> only(std::initializer_list<const char*> kinds) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& s : seen)
      for (const char* k : kinds)
        if (s == k) out.push_back(s);
    return out;
  }
  int retries() {
    std::lock_guard l(mu);
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), [](const std::string& s) { return s.starts_with("retry"); }));
  }
};

// a, b, a, b, …, b: at least one pair, in this order.
bool alternates(const std::vector<std::string>& v, const char* a, const char* b) {
  if (v.empty() || v.size() % 2 != 0) return false;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] != (i % 2 == 0 ? a : b)) return false;
  return true;
}

// The sink's time as the test runs it: the test moves it by hand, and every wait of the sink
// moves it on by the wait and returns at once, so hours of backoff and claim waits pass in no
// time. The portal's claim hold runs on it too (portalNow).
class FakeClock {
 public:
  base::TimePoint now() {
    std::lock_guard l(mu_);
    return t_;
  }
  void advance(base::Duration d) {
    std::lock_guard l(mu_);
    t_ += d;
  }
  // With waitsMove false the waits return at once without moving the clock: the test alone
  // says how much time each step takes.
  Sink::Clock clock(bool waitsMove = true) {
    return {.Now = [this] { return now(); },
            .Sleep = [this, waitsMove](const base::Context& ctx, base::Duration d) -> base::Status {
              if (auto e = ctx.Err()) return base::Fail(*e);
              if (waitsMove) advance(d);
              std::this_thread::yield();  // the other part tasks and the portal go on meanwhile
              return {};
            }};
  }
  std::function<std::chrono::steady_clock::time_point()> portalNow() {
    return [this] { return now(); };
  }

 private:
  std::mutex mu_;
  base::TimePoint t_ = base::Clock::now();
};

class SinkTest : public ::testing::Test {
 protected:
  void start(fakeportal::Options o) {
    auto p = fakeportal::Portal::Start(o);
    ASSERT_TRUE(p) << p.error();
    portal = std::move(*p);
    auto c = Client::New(portal->URL(), {portal->Pin()}, seam->security());
    ASSERT_TRUE(c) << c.error();
    client = *c;
    client.Timings = {.ClaimWait = 1s, .CheckWait = 50ms, .FirstBackoff = 10ms, .MaxBackoff = 40ms, .AbortTimeout = 5s};
    auto u = client.Create(base::Background(), uploadapi::CreateRequest{.Computer = "PC1", .ClientVersion = "0.16.2"});
    ASSERT_TRUE(u) << u.error();
    upload = *u;
  }
  std::shared_ptr<Sink> begin(int64_t planned = 0) {
    auto b = client.Begin(base::Background(), upload, planned, rec.events());
    EXPECT_TRUE(b) << b.error();
    return b ? b->Sink : nullptr;
  }
  static std::string randomBytes(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    std::mt19937_64 g(seed);
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t v = g();
      std::memcpy(s.data() + i, &v, 8);
    }
    return s;
  }

  std::unique_ptr<standin::Host> seam = standin::Host::Empty();
  FakeClock clock;
  std::unique_ptr<fakeportal::Portal> portal;
  Client client;
  uploadapi::CreateResponse upload;
  Recorder rec;
};

// A 300 MiB stream through every fault the network and the portal have in store.
TEST_F(SinkTest, LargeStreamThroughFaults) {
  start({.PartSize = 8 * MiB, .AnonymousLimit = 100 * MiB, .VerifyImages = false, .Now = clock.portalNow()});
  portal->FailNext(2, 503, "", "/parts");
  portal->DropNext(1);
  portal->ExpireNext(1);
  portal->HoldClaim(25s);  // 25 s of the test's clock, which the sink's claim waits move on
  auto sink = begin(300 * MiB);
  ASSERT_TRUE(sink);
  sink->SetClock(clock.clock());
  std::string piece = randomBytes(MiB, 1);
  std::string sent;
  sent.reserve(300 * MiB);
  for (int64_t off = 0; off < 300 * MiB; off += MiB) {
    piece[0] = static_cast<char>(off >> 20);  // every piece differs
    sent += piece;
    auto n = sink->Write(std::as_bytes(std::span(piece)));
    ASSERT_TRUE(n) << n.error();
    ASSERT_EQ(*n, piece.size());
  }
  EXPECT_EQ(sink->Size(), 300 * MiB);
  ASSERT_TRUE(sink->Commit());

  auto got = portal->GetUpload(upload.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "ready");  // Commit returned only after the check
  EXPECT_TRUE(got->Data() == sent);  // byte for byte
  ASSERT_TRUE(got->Completion);
  EXPECT_EQ(got->Completion->Size, 300 * MiB);
  EXPECT_EQ(got->Completion->Parts, 38);  // 37 full parts and one of 4 MiB

  // Retries may overlap or not: each stretch of retrying is one offline, online pair.
  EXPECT_TRUE(alternates(rec.only({"offline", "online"}), "offline", "online"));
  EXPECT_EQ(rec.only({"waiting", "claimed"}), (std::vector<std::string>{"waiting", "claimed"}));
  EXPECT_EQ(rec.only({"offline without error", "online with error"}).size(), 0u);
  EXPECT_EQ(rec.retries(), 4);  // two 503s, one dropped connection, one expired address
  EXPECT_LE(sink->PeakBuffers(), kPartBuffers);
  EXPECT_LE(portal->GetStats().PeakStorage, kPartBuffers);
  EXPECT_GT(portal->GetStats().ClaimRefusals, 0);
  EXPECT_LT(portal->GetStats().Connections * 4, portal->GetStats().Requests);  // connections are reused
}

// A real container through the writer: the portal checks its digest and trailer.
TEST_F(SinkTest, ContainerFromTheWriter) {
  start({.PartSize = 5 * MiB});
  auto sink = begin();
  ASSERT_TRUE(sink);
  auto tee = std::make_shared<Tee>(sink);
  auto w = plyx::NewWriter(tee, R"({"test":true})");
  ASSERT_TRUE(w) << w.error();
  std::string piece = randomBytes(MiB, 1);
  for (int64_t off = 0; off < 12 * MiB; off += MiB) {
    piece[0] = static_cast<char>(off >> 20);
    auto b = std::as_bytes(std::span(piece));
    ASSERT_TRUE((*w)->writeRecord(plyx::recRaw, off, MiB, plyx::Crc32c(b), b));
  }
  auto fin = (*w)->Finish();
  ASSERT_TRUE(fin) << fin.error();
  auto got = portal->GetUpload(upload.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "ready");
  EXPECT_TRUE(got->Data() == tee->copy);
  EXPECT_EQ(static_cast<int64_t>(tee->copy.size()), fin->bytes);
  auto st = client.Status(base::Background(), upload);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->Records, 12);
  EXPECT_EQ(st->CapturedBytes, 12 * MiB);
}

TEST_F(SinkTest, ExactMultipleOfThePartSize) {
  start({.PartSize = 5 * MiB, .VerifyImages = false});
  auto sink = begin();
  ASSERT_TRUE(sink);
  std::string data = randomBytes(10 * MiB, 2);
  auto n = sink->Write(std::as_bytes(std::span(data)));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(portal->GetStats().PartRequests + 0, portal->GetStats().PartRequests);
  ASSERT_TRUE(sink->Commit());
  auto got = portal->GetUpload(upload.ID);
  ASSERT_TRUE(got && got->Completion);
  EXPECT_EQ(got->Completion->Parts, 2);
  EXPECT_EQ(got->Completion->Size, 10 * MiB);
  EXPECT_EQ(portal->GetStats().PartRequests, 2);
  EXPECT_EQ(sha256(got->Data()), sha256(data));
}

TEST_F(SinkTest, EmptyImage) {
  start({.PartSize = 5 * MiB, .VerifyImages = false});
  auto sink = begin();
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->Commit());
  auto got = portal->GetUpload(upload.ID);
  ASSERT_TRUE(got && got->Completion);
  EXPECT_EQ(got->Completion->Parts, 0);
  EXPECT_EQ(got->Completion->Size, 0);
  EXPECT_EQ(portal->GetStats().PartRequests, 0);
  EXPECT_EQ(got->Status, "ready");
}

TEST_F(SinkTest, StorageAnswering201FailsTheUpload) {
  start({.PartSize = 5 * MiB, .VerifyImages = false});
  portal->FailStorageNext(1, 201);
  auto sink = begin();
  ASSERT_TRUE(sink);
  std::string data = randomBytes(5 * MiB, 3);
  base::Ignore(sink->Write(std::as_bytes(std::span(data))));
  auto st = sink->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("uploading part 1: storage replied 201 Created: ", 0), 0u) << st.error();
  sink->Abort();  // what the writer does after a failed Commit: nothing more is sent
  auto got = portal->GetUpload(upload.ID);
  EXPECT_EQ(got->Status, "aborted");
  EXPECT_EQ(got->AbortCalls, 1);
  EXPECT_EQ(rec.retries(), 0);
}

TEST_F(SinkTest, RejectedImage) {
  start({.PartSize = 5 * MiB, .VerifyImages = false});
  portal->RejectImages("the trailer does not match");
  auto sink = begin();
  std::string data = randomBytes(MiB, 4);
  ASSERT_TRUE(sink->Write(std::as_bytes(std::span(data))));
  auto st = sink->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the server rejected the image: the trailer does not match");
  sink->Abort();
  EXPECT_EQ(portal->GetUpload(upload.ID)->AbortCalls, 0);
}

TEST_F(SinkTest, VerifiedImageMustBeAContainer) {
  start({.PartSize = 5 * MiB});
  auto sink = begin();
  std::string data = randomBytes(MiB, 5);
  ASSERT_TRUE(sink->Write(std::as_bytes(std::span(data))));
  auto st = sink->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("the server rejected the image: ", 0), 0u) << st.error();
}

TEST_F(SinkTest, GivesUpAfterTheOfflineLimit) {
  start({.PartSize = 5 * MiB, .VerifyImages = false});
  client.MaxOffline = 200ms;
  portal->FailNext(1000, 502, "", "/parts");
  auto sink = begin();
  ASSERT_TRUE(sink);
  sink->SetClock(clock.clock());  // the backoff waits make up the 200 ms
  std::string data = randomBytes(5 * MiB, 6);
  base::Ignore(sink->Write(std::as_bytes(std::span(data))));
  auto st = sink->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("no connection to ferrowick for 0s; giving up: server replied 502 Bad Gateway", 0), 0u)
      << st.error();
  EXPECT_EQ(rec.only({"offline", "online"}), (std::vector<std::string>{"offline", "online"}));
  EXPECT_EQ(portal->GetUpload(upload.ID)->AbortCalls, 1);
}

// How the storage refuses every part.
struct StorageRefusal {
  const char* name;
  int status;  // 0: the connection drops halfway through the part
  const char* cause;
};
constexpr StorageRefusal kStorageRefusals[] = {
    {"Status403", 403,
     "uploading part 1: storage replied 403 Forbidden: <Error><Message>injected storage failure</Message></Error>"},
    {"Status500", 500,
     "uploading part 1: storage replied 500 Internal Server Error: <Error><Message>injected storage failure</Message></Error>"},
    {"Dropped", 0, "uploading part 1: "},
};

void PrintTo(const StorageRefusal& r, std::ostream* os) { *os << r.name; }

class StorageRefusalTest : public SinkTest, public ::testing::WithParamInterface<StorageRefusal> {};

// The portal answers every part request but storage takes no part: the window runs from the
// last part storage took (here the start), so the upload ends once the 24 hours have passed —
// with nothing completed and the upload aborted.
TEST_P(StorageRefusalTest, EndsTheUploadAfterTheWindow) {
  const StorageRefusal& c = GetParam();
  start({.PartSize = 5 * MiB, .VerifyImages = false});
  client.Timings.MaxBackoff = client.Timings.FirstBackoff;
  if (c.status == 0) {
    portal->DropNext(1000);
  } else {
    portal->FailStorageNext(1000, c.status);
  }
  std::atomic<int> retries{0};
  std::atomic<int> offline{0};
  base::Context ctx = base::WithCancel(base::Background());
  Events ev{
      .Retry = [&](int64_t, const base::Error&) {
        // Every retry finds an hour gone. A sink that never gives up is stopped long after the
        // window, so that the test fails rather than hangs.
        clock.advance(1h);
        if (++retries == 200) ctx.Cancel();
      },
      .Offline = [&](bool o, const std::optional<base::Error>&) { offline += o ? 1 : 0; },
  };
  auto b = client.Begin(ctx, upload, 0, ev);
  ASSERT_TRUE(b) << b.error();
  auto sink = b->Sink;
  sink->SetClock(clock.clock(/*waitsMove=*/false));  // each retry is one hour, backoff included
  std::string data = randomBytes(5 * MiB, 9);
  ASSERT_TRUE(sink->Write(std::as_bytes(std::span(data))));
  auto st = sink->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind(std::string("no connection to ferrowick for 25h0m0s; giving up: ") + c.cause, 0), 0u)
      << st.error();
  EXPECT_EQ(retries.load(), 25);  // the 25th retry is the first to find more than 24 hours gone
  EXPECT_EQ(offline.load(), 1);   // "waiting for the network" until it gave up
  sink->Abort();                  // as the writer does after a failed Commit: nothing more is sent

  fakeportal::Stats stats = portal->GetStats();
  EXPECT_EQ(stats.PartRequests, 25);  // the portal answered each announcement
  EXPECT_EQ(stats.StoragePuts, 25);
  EXPECT_EQ(stats.StorageOK, 0);
  EXPECT_EQ(stats.Completions, 0);
  auto got = portal->GetUpload(upload.ID);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Parts.empty());
  EXPECT_FALSE(got->Completion);
  EXPECT_EQ(got->Status, "aborted");
  EXPECT_EQ(got->AbortCalls, 1);
}

INSTANTIATE_TEST_SUITE_P(Storage, StorageRefusalTest, ::testing::ValuesIn(kStorageRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Waiting for a claim is not an outage: the refusals keep the window open however long the
// wait, and a storage refusal after the claim is retried, not the end of the upload.
TEST_F(SinkTest, ClaimWaitKeepsTheWindowOpen) {
  start({.PartSize = 5 * MiB, .AnonymousLimit = MiB, .VerifyImages = false});
  portal->HoldClaim(0ms);  // claimed only by the test
  portal->FailStorageNext(1, 503);
  Events ev{.WaitingForClaim = [&](bool waiting) {
    if (waiting) clock.advance(48h);  // two days between the first refusal and the next
  }};
  auto b = client.Begin(base::Background(), upload, 0, ev);
  ASSERT_TRUE(b) << b.error();
  auto sink = b->Sink;
  sink->SetClock(clock.clock());
  std::string data = randomBytes(5 * MiB, 10);
  ASSERT_TRUE(sink->Write(std::as_bytes(std::span(data))));
  // Claimed once a refusal has come after the two days.
  ASSERT_TRUE(testwait::Until([&] { return portal->GetStats().ClaimRefusals >= 2; }, 20s, "a second claim refusal"));
  portal->Claim(upload.ID);
  auto st = sink->Commit();
  ASSERT_TRUE(st) << st.error();
  auto got = portal->GetUpload(upload.ID);
  ASSERT_TRUE(got && got->Completion);
  EXPECT_EQ(got->Completion->Parts, 1);
  EXPECT_TRUE(got->Data() == data);
  EXPECT_EQ(portal->GetStats().StoragePuts, 2);  // the refused one and its retry
}

TEST_F(SinkTest, FinalRefusalOfAPartIsNotRetried) {
  start({.PartSize = 5 * MiB, .VerifyImages = false});
  portal->FailNext(1, 400, "bad_request", "/parts");
  auto sink = begin();
  std::string data = randomBytes(5 * MiB, 7);
  base::Ignore(sink->Write(std::as_bytes(std::span(data))));
  auto st = sink->Commit();
  ASSERT_FALSE(st);
  const APIError* api = base::As<APIError>(st.error());
  ASSERT_NE(api, nullptr) << st.error();
  EXPECT_EQ(api->Status, 400);
  EXPECT_EQ(rec.retries(), 0);
}

TEST_F(SinkTest, CancellingStopsWritesAtOnce) {
  start({.PartSize = 5 * MiB, .VerifyImages = false});
  portal->SlowStorage(1500ms);
  base::Context ctx = base::WithCancel(base::Background());
  auto b = client.Begin(ctx, upload, 0, {});
  ASSERT_TRUE(b);
  std::string data = randomBytes(5 * MiB, 8);
  auto span = std::as_bytes(std::span(data));
  std::atomic<base::TimePoint> cancelledAt{base::TimePoint::max()};
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelledAt = base::Clock::now();
    ctx.Cancel();
  });
  // Writes go on until the buffers are taken (the sixth waits for one); the cancel then ends the
  // waiting write, or at the latest the next one.
  base::Result<size_t> w = 0;
  for (int i = 0; i < 200 && w; ++i) w = b->Sink->Write(span);
  auto returned = base::Clock::now();
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::kCanceled)) << w.error();
  EXPECT_LT(returned - cancelledAt.load(), 1s);
  b->Sink->Abort();
}

}  // namespace
}  // namespace cloud
