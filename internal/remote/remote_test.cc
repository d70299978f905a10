/*
 * Tests the own-server target from the client's side. The URL tests need no server, and
 * Unreachable dials a port where nothing answers. The Server fixture starts a plyxserver in a
 * temporary folder and takes its target from the URL that server gives out, so parsing, pinning,
 * upload and storage are tested together. The OddServer fixture puts a bare HTTPS server in its
 * place, whose status and body each case sets, to show how the client judges replies outside the
 * contract.
 */
#include "internal/remote/remote.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/task.h"
#include "internal/plyx/capture.h"
#include "internal/plyx/testutil.h"
#include "platform/win/types.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"
#include "tools/plyx/image.h"
#include "tools/plyxserver/identity.h"
#include "tools/plyxserver/server.h"

namespace remote {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 43 characters, the unpadded base64url length of 32 bytes: 42 characters carry 252 bits and the
// last one the remaining 4.
constexpr char kPin[] = "KWzLVnd1MvBaK2imLcPkm44HBkUdTwxF9rh3ZD1UH5s";

// ---- upload URLs ---------------------------------------------------------------------------

TEST(ParseTarget, AcceptsWhatTheServerPrintsAndIgnoresTheRest) {
  struct Case {
    std::string url;
    std::string base;
    std::string key;
  };
  // The second case joins several rules: outer white space goes, the scheme may be in any case,
  // the host keeps its case, and path, x and fragment are dropped. The first key wins, and
  // "k%2B1+2" reads as "k+1 2" because %2B is a plus sign while a bare plus is a space. In the
  // last case the user name before the @ is left out of Base.
  const Case cases[] = {
      {std::string("https://backup.example:8443/?key=abc&pin=") + kPin, "https://backup.example:8443", "abc"},
      {std::string("  HTTPS://Box.Lan:9000/some/path?x=1&key=k%2B1+2&pin=") + kPin + "&key=second#frag\n",
       "https://Box.Lan:9000", "k+1 2"},
      {std::string("https://10.0.0.7/?pin=") + kPin + "&key=z", "https://10.0.0.7", "z"},
      {std::string("https://[fd00::7]:8443/?key=z&pin=") + kPin, "https://[fd00::7]:8443", "z"},
      {std::string("https://admin@box:1/?key=z&pin=") + kPin, "https://box:1", "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_TRUE(IsURL(c.url));
    auto t = ParseTarget(c.url);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->Base, c.base);
    EXPECT_EQ(t->Key, c.key);
    EXPECT_EQ(cloud::PinText(t->Pin), kPin);
    EXPECT_EQ(t->Host(), c.base.substr(8));
  }
}

TEST(ParseTarget, RefusesWithItsReason) {
  const std::string pin = kPin;
  const std::string notHTTPS = "invalid upload URL: it must start with https:// and name a server";
  const std::string missing = "invalid upload URL: the key or pin is missing. Copy the whole URL printed by plyxserver";
  const std::string badPin = "invalid upload URL: bad certificate pin";
  struct Case {
    std::string url;
    std::string want;
  };
  // An empty key or pin counts as missing; a pin that is there but does not decode gets its own
  // message. The "+" and "/" cases keep the length at 43, so only the alphabet is wrong, and 40
  // characters decode to just 30 bytes.
  const Case cases[] = {
      {"http://box:8443/?key=k&pin=" + pin, notHTTPS},
      {"ftp://box/?key=k&pin=" + pin, notHTTPS},
      {"box:8443/?key=k&pin=" + pin, notHTTPS},
      {"https:///?key=k&pin=" + pin, notHTTPS},
      {"https://:8443/?key=k&pin=" + pin, notHTTPS},
      {"C:\\Images\\pc.plyx", notHTTPS},
      {"https://box/?pin=" + pin, missing},
      {"https://box/?key=&pin=" + pin, missing},
      {"https://box/?key=k", missing},
      {"https://box/?key=k&pin=", missing},
      {"https://box/?key=k&pin=" + pin + "=", badPin},           // padded
      {"https://box/?key=k&pin=" + pin.substr(0, 42) + "+", badPin},  // standard alphabet
      {"https://box/?key=k&pin=" + pin.substr(0, 42) + "/", badPin},
      {"https://box/?key=k&pin=" + pin.substr(0, 40), badPin},  // not 32 bytes
      {"https://box:80x/?key=k&pin=" + pin, "invalid upload URL: invalid port \":80x\" after host"},
      {"https://bo x/?key=k&pin=" + pin, "invalid upload URL: invalid character in host name"},
      {"https://box/\x01?key=k&pin=" + pin, "invalid upload URL: invalid control character in URL"},
      {"://box/?key=k&pin=" + pin, "invalid upload URL: missing protocol scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = ParseTarget(c.url);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Text(), c.want);
    // The URL carries the key: it never shows in the error.
    EXPECT_EQ(t.error().Text().find("key=k"), std::string::npos);
  }
}

TEST(IsURL, LooksOnlyAtTheTrimmedStart) {
  EXPECT_TRUE(IsURL(" \tHttPs://x"));
  EXPECT_FALSE(IsURL("http://x"));
  EXPECT_FALSE(IsURL("C:\\https\\x.plyx"));
  EXPECT_FALSE(IsURL("https:/x"));
  EXPECT_FALSE(IsURL(""));
}

TEST(Unreachable, EveryOperationSaysWhere) {
  // Nothing listens on port 1.
  auto t = ParseTarget(std::string("https://127.0.0.1:1/?key=k&pin=") + kPin);
  ASSERT_TRUE(t.has_value());
  auto p = t->Ping(base::Background());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text().rfind("cannot reach 127.0.0.1:1: ", 0), 0u) << p.error();
  // This succeeds even with no server there: the request runs in its own task, so a failed
  // connection shows only in a later Write or Commit.
  auto sink = t->NewImageSink(base::Background(), "pc.plyx", 1);
  ASSERT_TRUE(sink.has_value());
  // The explicit length leaves out the literal's closing zero byte.
  auto w = (*sink)->Write(std::as_bytes(std::span("P", 1)));
  // Whether the failure shows in Write or in Commit depends on timing, so the test takes whichever
  // reports it. The prefix checked below must be the same for both.
  base::Status st = w ? (*sink)->Commit() : base::Status(base::Fail(w.error()));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("upload to 127.0.0.1:1 failed: ", 0), 0u) << st.error();
  EXPECT_FALSE(t->UploadLog(base::Background(), "pc.log", std::as_bytes(std::span("x", 1))).has_value());
}

// ---- against a real plyxserver ------------------------------------------------------------

// Forwards to the stand-in's files; writes of images fail with "disk full" past a limit.
class FullingFiles : public win::ForwardingFiles {
 public:
  explicit FullingFiles(win::Files& f) : ForwardingFiles(f) {}
  // Atomic so that a test can change it while the server is running.
  std::atomic<int64_t> limit{-1};  // bytes an image file may hold; -1 for no limit

  base::Result<size_t> WriteAt(win::Handle h, std::span<const std::byte> b, uint64_t o) override {
    int64_t l = limit.load();
    // Compares the end of the write with the limit: a write that ends exactly at it passes, and
    // one that would cross it is refused whole, with nothing written. The handle is not looked at,
    // so the limit applies to each file separately.
    if (l >= 0 && int64_t(o + b.size()) > l) {
      return base::Fail(base::Error::Windows(win::ERROR_DISK_FULL, "There is not enough space on the disk."));
    }
    return ForwardingFiles::WriteAt(h, b, o);
  }
};

// Keeps a copy of every byte on its way to the real sink.
class TeeSink : public plyx::Sink {
 public:
  explicit TeeSink(std::shared_ptr<plyx::Sink> s) : s_(std::move(s)) {}
  base::Result<size_t> Write(std::span<const std::byte> d) override {
    auto n = s_->Write(d);
    // Only bytes the real sink has accepted are copied, so after a failed Write the copy still
    // matches what was sent.
    if (n) copy.insert(copy.end(), d.begin(), d.end());
    return n;
  }
  base::Status Commit() override { return s_->Commit(); }
  void Abort() override { s_->Abort(); }
  std::vector<std::byte> copy;

 private:
  std::shared_ptr<plyx::Sink> s_;
};

// A disk of text, random and zero stretches, captured into `sink`.
base::Result<plyx::Finished> captureInto(std::shared_ptr<plyx::Sink> sink, size_t mib) {
  // Half the disk is text, a quarter is random, and the resize below fills the rest with zeros:
  // for 24 MiB that is 12, 6 and 6. Fixed seeds make each run use the same content.
  std::vector<std::byte> disk = plyx::testing::TextBytes(mib << 19, 1);
  auto rnd = plyx::testing::RandomBytes(mib << 18, 2);
  disk.insert(disk.end(), rnd.begin(), rnd.end());
  disk.resize(mib << 20);
  plyx::Extent e;
  e.Src = std::make_shared<plyx::testing::MemReader>(disk);
  e.Length = int64_t(disk.size());
  e.Label = "disk";
  auto w = plyx::NewWriter(std::move(sink), std::string_view(R"({"kind":"full"})"));
  if (!w) return base::Fail(w.error());
  plyx::CaptureOptions opts;
  opts.Workers = 2;
  // A failed capture must abort the writer before returning, so that the upload behind the sink is
  // ended too. The error is passed on unchanged, which lets the tests compare the server's reason
  // word for word.
  if (auto st = plyx::Capture(base::Background(), **w, {e}, opts); !st) {
    (*w)->Abort();
    return base::Fail(st.error());
  }
  return (*w)->Finish();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Leaves out folders, so the "logs" folder beside the images does not count as a kept file.
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  // directory_iterator promises no order, and the tests compare with fixed lists.
  std::sort(out.begin(), out.end());
  return out;
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    plyxserver::Options o;
    o.Dir = host.Path("images");
    // Port 0 lets the system pick a free port; the real one comes back through srv->URL().
    o.Listen = "127.0.0.1:0";
    o.Name = "test box";
    // The server's file access goes through the wrapper, which is how a test can make its disk
    // seem full.
    o.Files = &files;
    auto s = plyxserver::Server::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error();
    srv = std::move(*s);
    auto t = ParseTarget(srv->URL());
    ASSERT_TRUE(t.has_value()) << t.error();
    target = *t;
    dir = o.Dir;
  }

  // The upload's end on the server side is a little after the client's.
  void expectNothingKept() {
    EXPECT_TRUE(testwait::Until([&] { return filesIn(dir).empty(); }, 10s, "the server to drop what it received"));
    // Repeats the check after the wait so that a failure prints the names left behind.
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{});
  }

  testhost::TempHost host;
  // Members are built in this order and destroyed in reverse: files needs host when it is built,
  // and srv, which holds a pointer to files, goes before both.
  FullingFiles files{host.host().files()};
  std::unique_ptr<plyxserver::Server> srv;
  Target target;
  std::string dir;
};

TEST_F(Server, PingByAddressWithThePin) {
  auto p = target.Ping(base::Background());
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->Server, "test box");
  EXPECT_EQ(p->Version, "0.16.2");
  EXPECT_GT(p->FreeBytes, 0);
  EXPECT_EQ(srv->Requests(), 1);
}

TEST_F(Server, WrongPinIsRefusedBeforeAnyRequest) {
  Target t = target;
  // One flipped bit in the 32 bytes is enough for a mismatch.
  t.Pin[7] ^= std::byte{1};
  const std::string mismatch = "the server's certificate does not match the pin in the upload URL";
  auto p = t.Ping(base::Background());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text().rfind("cannot reach " + t.Host() + ": ", 0), 0u) << p.error();
  EXPECT_NE(p.error().Text().find(mismatch), std::string::npos) << p.error();

  auto log = t.UploadLog(base::Background(), "run.log", std::as_bytes(std::span("x", 1)));
  ASSERT_FALSE(log.has_value());
  EXPECT_NE(log.error().Text().find(mismatch), std::string::npos) << log.error();

  auto sink = t.NewImageSink(base::Background(), "pc.plyx", 100);
  ASSERT_TRUE(sink.has_value());
  auto w = (*sink)->Write(std::as_bytes(std::span("PLYX", 4)));
  // The refused connection can surface in either call, as the request runs apart from the sink.
  auto c = w ? (*sink)->Commit() : base::Status(base::Fail(w.error()));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text().rfind("upload to " + t.Host() + " failed: ", 0), 0u) << c.error();
  EXPECT_NE(c.error().Text().find(mismatch), std::string::npos) << c.error();
  // The pin is checked while the connection is being set up, so the bearer key never goes out to a
  // server with another certificate.
  EXPECT_EQ(srv->Requests(), 0);
  expectNothingKept();
}

TEST_F(Server, WrongKeyGetsTheServersReason) {
  Target t = target;
  t.Key = "not-the-key";
  auto p = t.Ping(base::Background());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "server: wrong access key");
  auto log = t.UploadLog(base::Background(), "run.log", std::as_bytes(std::span("x", 1)));
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().Text(), "server: wrong access key");
  auto sink = t.NewImageSink(base::Background(), "pc.plyx", 100);
  ASSERT_TRUE(sink.has_value());
  // Goes through the whole writer and not just one Write, to show that the server's reason comes
  // out of a capture without extra words around it.
  auto fin = captureInto(*sink, 2);
  ASSERT_FALSE(fin.has_value());
  EXPECT_EQ(fin.error().Text(), "server: wrong access key");
  expectNothingKept();
}

TEST_F(Server, StreamedImageArrivesWholeAndVerified) {
  // Both rounds ask for the same name; in the second the server puts "-2" before the extension.
  for (std::string want : {"pc-2026-01-02.plyx", "pc-2026-01-02-2.plyx"}) {
    auto sink = target.NewImageSink(base::Background(), "pc-2026-01-02.plyx", 24 << 20);
    ASSERT_TRUE(sink.has_value()) << sink.error();
    // The tee keeps the sent bytes for the comparison below, while the test holds on to the inner
    // sink, the one that has Result().
    auto tee = std::make_shared<TeeSink>(*sink);
    auto fin = captureInto(tee, 24);
    ASSERT_TRUE(fin.has_value()) << fin.error();
    auto r = (*sink)->Result();
    ASSERT_TRUE(r.has_value());
    // A second image of the same name does not replace the first.
    EXPECT_EQ(r->Name, want);
    EXPECT_EQ(r->Size, fin->bytes);
    EXPECT_EQ(r->Records, fin->trailer.Records);
    EXPECT_EQ(r->CapturedBytes, fin->trailer.CapturedBytes);
    EXPECT_EQ((*sink)->Written(), fin->bytes);
    std::string stored = readFile(dir + "/" + want);
    // Must stop the test on a mismatch, because memcmp below reads stored.size() bytes from both
    // sides.
    ASSERT_EQ(stored.size(), tee->copy.size());
    EXPECT_TRUE(std::memcmp(stored.data(), tee->copy.data(), stored.size()) == 0);

    auto img = plyxtool::Scan(host.host().files(), dir + "/" + want, {});
    ASSERT_TRUE(img.has_value()) << img.error();
    plyxtool::CheckConsistency(*img, false);
    // front() is evaluated only when the check fails, that is, when the list has an entry.
    EXPECT_TRUE(img->problems.empty()) << img->problems.front();
    EXPECT_TRUE(img->digestOK);
  }
  EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"pc-2026-01-02-2.plyx", "pc-2026-01-02.plyx"}));
}

// The body of a damaged image: a good header, then a record of no known type, then whatever.
TEST_F(Server, RefusalMidUploadReachesTheNextWrite) {
  auto sink = target.NewImageSink(base::Background(), "pc.plyx", 1 << 30);
  ASSERT_TRUE(sink.has_value());
  auto hdr = plyx::EncodeFileHeader(0);
  ASSERT_TRUE((*sink)->Write(hdr).has_value());
  // A record header of unknown type 9, sent straight after the file header. The file header is 16
  // bytes long, which is why the error names byte 16.
  std::vector<std::byte> bad(plyx::kRecordHeaderSize);
  bad[0] = std::byte{9};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::byte> filler(1 << 20);
  base::Result<size_t> w = (*sink)->Write(bad);
  // The refusal comes back while data is still flowing, so the Write that carries the bad record
  // may itself succeed. Sending goes on until a Write fails, for at most 4096 pieces of 1 MiB, so
  // the loop ends even if no refusal arrives.
  for (int i = 0; w && i < 4096; i++) w = (*sink)->Write(filler);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "server: the image is damaged: record at byte 16: unknown record type 9");
  // The limit that ImageSink::Write promises for passing on a refusal.
  EXPECT_LT(took, 5s);
  (*sink)->Abort();
  expectNothingKept();
}

TEST_F(Server, DiskFullMidUploadKeepsNothing) {
  // Room for 6 MiB. The 32 MiB disk holds 8 MiB of random data, which does not compress, so the
  // image passes the limit however small the text becomes.
  files.limit = 6 << 20;
  auto sink = target.NewImageSink(base::Background(), "pc.plyx", 32 << 20);
  ASSERT_TRUE(sink.has_value());
  auto start = std::chrono::steady_clock::now();
  auto fin = captureInto(*sink, 32);
  ASSERT_FALSE(fin.has_value());
  EXPECT_EQ(fin.error().Text(), "server: the server's disk is full");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  expectNothingKept();
}

TEST_F(Server, AbortLeavesNothingBehind) {
  auto sink = target.NewImageSink(base::Background(), "pc.plyx", 32 << 20);
  ASSERT_TRUE(sink.has_value());
  auto hdr = plyx::EncodeFileHeader(0);
  ASSERT_TRUE((*sink)->Write(hdr).has_value());
  std::vector<std::byte> zero(plyx::kRecordHeaderSize);
  zero[0] = std::byte{plyx::recZero};
  zero[4] = std::byte{0x10};  // a zero piece of 4,096 bytes
  // Each record is a header alone with no data behind it. Repeating it keeps a well-formed image
  // flowing without an end, so the server has no reason to refuse it before the abort.
  for (int i = 0; i < 20000; i++) ASSERT_TRUE((*sink)->Write(zero).has_value());
  // The partial file exists while the upload runs.
  EXPECT_TRUE(testwait::Until([&] { return !filesIn(dir).empty(); }, 10s, "the partial file"));
  // The final name is not there yet: an upload in progress is stored with ".partial" added.
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{"pc.plyx.partial"});
  (*sink)->Abort();
  (*sink)->Abort();  // once only
  // Only a successful Commit leaves a result.
  EXPECT_FALSE((*sink)->Result().has_value());
  expectNothingKept();
}

TEST_F(Server, CancelledContextEndsTheUpload) {
  base::Context ctx = base::WithCancel(base::Background());
  auto sink = target.NewImageSink(ctx, "pc.plyx", 32 << 20);
  ASSERT_TRUE(sink.has_value());
  ASSERT_TRUE((*sink)->Write(plyx::EncodeFileHeader(0)).has_value());
  ctx.Cancel();
  std::vector<std::byte> filler(1 << 20);
  base::Result<size_t> w = (*sink)->Write(filler);
  // The cancellation may take a moment to reach the request, so a few writes can still pass; the
  // count bounds the wait.
  for (int i = 0; w && i < 100; i++) w = (*sink)->Write(filler);
  ASSERT_FALSE(w.has_value());
  // Checks the kind of error and not its wording, since callers need to tell a cancelled upload
  // from a failed one.
  EXPECT_TRUE(base::Is(w.error(), base::kCanceled)) << w.error();
  (*sink)->Abort();
  expectNothingKept();
}

TEST_F(Server, LogsAreStoredUnderTheirNames) {
  std::string text = "2026-01-02 10:00:00.000 Imaging\r\n";
  auto data = std::as_bytes(std::span(text));
  ASSERT_TRUE(target.UploadLog(base::Background(), "pc-2026-01-02.log", data).has_value());
  // The same name again, which must get "-2" and leave the first log as it was.
  ASSERT_TRUE(target.UploadLog(base::Background(), "pc-2026-01-02.log", data).has_value());
  EXPECT_EQ(readFile(dir + "/logs/pc-2026-01-02.log"), text);
  EXPECT_EQ(readFile(dir + "/logs/pc-2026-01-02-2.log"), text);
  // The "server: " prefix shows that the name is refused by the server and not by a check in the
  // client.
  auto bad = target.UploadLog(base::Background(), "../escape.log", data);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("server: bad log name: ", 0), 0u) << bad.error();
  EXPECT_FALSE(fs::exists(host.Path("escape.log")));
}

// Not part of the regular run: the upload's throughput against writing the same image to a local
// file, alternated, medians of five.
//   remote_test --gtest_also_run_disabled_tests --gtest_filter='*Throughput*'
TEST_F(Server, DISABLED_Throughput) {
  // The image is made once in memory, so both timed paths send the same bytes and neither time
  // includes the capture.
  auto mem = std::make_shared<plyx::testing::MemSink>();
  auto fin = captureInto(mem, 256);
  ASSERT_TRUE(fin.has_value());
  const std::vector<std::byte>& image = mem->data;
  // Takes any Sink, so the upload and the local file run through the same loop. An ASSERT in here
  // leaves only the lambda; the test is marked as failed but goes on.
  auto send = [&](plyx::Sink& sink) {
    // Pieces of 8 MiB, the last one shorter when the image is not a multiple of that.
    for (size_t off = 0; off < image.size(); off += 8 << 20) {
      auto n = sink.Write(std::span(image).subspan(off, std::min<size_t>(8 << 20, image.size() - off)));
      ASSERT_TRUE(n.has_value()) << n.error();
    }
    auto st = sink.Commit();
    ASSERT_TRUE(st.has_value()) << st.error();
  };
  std::vector<double> up, local;
  for (int i = 0; i < 5; i++) {
    auto t0 = std::chrono::steady_clock::now();
    auto s = target.NewImageSink(base::Background(), "bench.plyx", int64_t(image.size()));
    ASSERT_TRUE(s.has_value());
    // Commit is part of the time, so the upload figure includes the wait for the server's verdict.
    send(**s);
    auto t1 = std::chrono::steady_clock::now();
    auto f = plyx::NewFileSink(host.Path("local.plyx"), host.host().files());
    ASSERT_TRUE(f.has_value());
    send(**f);
    auto t2 = std::chrono::steady_clock::now();
    up.push_back(std::chrono::duration<double>(t1 - t0).count());
    local.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  // Once sorted, index 2 is the median of the five runs.
  std::sort(up.begin(), up.end());
  std::sort(local.begin(), local.end());
  double mib = double(image.size()) / (1 << 20);
  std::printf("image %.0f MiB: upload median %.3f s (%.0f MiB/s), local file median %.3f s (%.0f MiB/s), ratio %.2f\n",
              mib, up[2], mib / up[2], local[2], mib / local[2], up[2] / local[2]);
}

// ---- replies of a server that keeps the contract loosely ----------------------------------

class OddServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = plyxserver::LoadOrCreateIdentity(host.folder(), "odd", {"127.0.0.1"});
    ASSERT_TRUE(id.has_value()) << id.error();
    ident = std::move(*id);
    srv = std::make_unique<httplib::SSLServer>(ident.Cert.get(), ident.Key.get());
    // Reads status and body when a request arrives, so each case can change them without
    // restarting the server.
    auto answer = [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
    srv->Get("/v1/ping", answer);
    srv->Put("/v1/logs/(.+)", answer);
    // The image comes as a streamed body, so it is read to its end and dropped before the reply;
    // returning true asks for the next piece.
    srv->Put("/v1/images/(.+)", [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& r) {
      r([](const char*, size_t) { return true; });
      res.status = status;
      res.set_content(body, "application/json");
    });
    // Binding here and not in the task makes the port known before the target is built.
    int port = srv->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    loop = base::Task([this] { srv->listen_after_bind(); });
    // Without this wait the first request, or the stop() in TearDown, could come before the
    // server's loop is running.
    ASSERT_TRUE(testwait::Until([&] { return srv->is_running(); }, 10s, "the server to listen"));
    // The pin comes from the identity the server was started with, so the connection succeeds and
    // the tests reach the replies themselves.
    target = Target{.Base = "https://127.0.0.1:" + std::to_string(port), .Key = "k", .Pin = ident.Pin};
  }
  void TearDown() override {
    // stop() must come first: it ends the loop that Join waits for.
    srv->stop();
    loop.Join();
  }

  // Sends three bytes through a whole upload and returns the first error from any step. The
  // "size":3 in the good reply matches this count.
  base::Status upload() {
    auto sink = target.NewImageSink(base::Background(), "pc.plyx", 3);
    if (!sink) return base::Fail(sink.error());
    if (auto w = (*sink)->Write(std::as_bytes(std::span("abc", 3))); !w) return base::Fail(w.error());
    auto st = (*sink)->Commit();
    if (!st) (*sink)->Abort();
    return st;
  }

  testhost::TempHost host;
  plyxserver::Identity ident;
  std::unique_ptr<httplib::SSLServer> srv;
  base::Task loop;
  Target target;
  // Atomic because the server's thread reads it while the test's thread sets it.
  std::atomic<int> status{200};
  std::string body;
};

TEST_F(OddServer, RepliesOutsideTheContractAreRefusals) {
  const std::string good = R"({"name":"pc.plyx","size":3,"records":0,"capturedBytes":0})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string image, log, ping;  // the errors; "" for success
  };
  // Uploads count as stored only with 201, and a ping only with 200. A stored image's reply is
  // also parsed and its size compared with the 3 bytes sent, whereas a log needs just the status,
  // so "<html>" with 201 still passes for it. An empty "error" is treated like no reason, and the
  // status line is shown.
  const Case cases[] = {
      {"200 for uploads", 200, good, "server replied 200 OK", "server replied 200 OK", ""},
      {"200 with no JSON", 200, "ok", "server replied 200 OK", "server replied 200 OK", "bad ping reply: "},
      {"201 everywhere", 201, good, "", "", "server replied 201 Created"},
      {"stored size differs", 201, R"({"name":"pc.plyx","size":5})", "server stored 5 bytes, but 3 were sent", "", "server replied 201 Created"},
      {"reply not JSON", 201, "<html>", "bad upload reply: ", "", "server replied 201 Created"},
      {"refusal with reason", 507, R"({"error":"no room"})", "server: no room", "server: no room", "server: no room"},
      {"refusal without reason", 503, "busy", "server replied 503 Service Unavailable",
       "server replied 503 Service Unavailable", "server replied 503 Service Unavailable"},
      {"empty error member", 500, R"({"error":""})", "server replied 500 Internal Server Error",
       "server replied 500 Internal Server Error", "server replied 500 Internal Server Error"},
  };
  auto check = [](const char* what, const base::Status& st, const std::string& want) {
    SCOPED_TRACE(what);
    if (want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error();
    } else {
      ASSERT_FALSE(st.has_value());
      // Compares only the first want.size() characters, so wants such as "bad ping reply: " need
      // not spell out the parser's own text.
      EXPECT_EQ(st.error().Text().substr(0, want.size()), want) << st.error();
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    body = c.body;
    check("image", upload(), c.image);
    check("log", target.UploadLog(base::Background(), "pc.log", std::as_bytes(std::span("x", 1))), c.log);
    auto p = target.Ping(base::Background());
    // Drops the ping's value and keeps only success or error, so one check serves all three
    // operations.
    check("ping", p ? base::Status{} : base::Status(base::Fail(p.error())), c.ping);
  }
}

}  // namespace
}  // namespace remote
