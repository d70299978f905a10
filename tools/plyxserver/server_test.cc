/*
 * Checks the image server from three sides: the name rules by direct calls, the protocol by
 * starting a real Server on a loopback port and sending it requests over TLS, and the program by
 * running its binary. The fixture starts a server before each test body and turns its URL into the
 * target that uploads go through; a test that restarts the server stops and resets the old one
 * first, then calls start again. Refusals are judged by the reply and also by what the folder
 * holds afterwards. Stalled clients are played with raw sockets, because an ordinary client would
 * finish its handshake and head.
 */
#include "tools/plyxserver/server.h"

#include <gtest/gtest.h>

#include <future>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/scope.h"
#include "base/task.h"
#include "internal/plyx/capture.h"
#include "internal/plyx/testutil.h"
#include "internal/remote/remote.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"
#include "tools/plyxserver/identity.h"
#include "tools/plyxserver/names.h"

namespace plyxserver {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// CheckName returns the reason for a refusal, so an empty string means the name is good.
TEST(Names, OnlyPlainFileNamesInsideTheFolder) {
  for (std::string ok : {"pc-2026-01-02.plyx", "Front Desk (2).plyx", "r\xc3\xa9seau.log", "a", "x.partial.plyx"}) {
    EXPECT_EQ(CheckName(ok), "") << ok;
  }
  // The explicit length 3 keeps the NUL inside the name; as a plain literal it would end after
  // "x", which is a good name. An entry ending in a single dot or space is refused even though the
  // rest of it is plain.
  const std::string bad[] = {"",           ".",         "..",           "../x.plyx",  "..\\x.plyx", "a/b",
                             "a\\b",       "/etc/passwd", ".plyxserver", ".hidden",    "x.plyx.partial",
                             "C:x",        "x\n",       std::string("x\0y", 3), "name.", "name ",
                             "a*b",        "a?b",       std::string(201, 'n')};
  for (const std::string& b : bad) EXPECT_NE(CheckName(b), "") << b;
}

TEST(Names, WindowsDevicesBrokenTextAndDirectionMarksAreRefused) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The good cases mark the edges of the device rule. Only the part before the first dot counts,
  // so "nul.tar.gz" is refused while "x.nul.plyx" passes, and spaces before that dot do not hide a
  // device. Exactly one digit makes a port: "COM1" is refused, "COM10" and "LPT" pass. When adding
  // names, mind that a \x escape swallows every hex digit that follows it, so a letter from a to f
  // needs a split literal.
  const Case cases[] = {
      {"CON", false},
      {"con", false},
      {"Con.plyx", false},
      {"NUL.plyx", false},
      {"nul.tar.gz", false},
      {"PRN", false},
      {"aux.log", false},
      {"COM0", false},
      {"COM1", false},
      {"com9.plyx", false},
      {"LPT1", false},
      {"lpt0.log", false},
      {"COM\xc2\xb9", false},       // COM and superscript one
      {"lpt\xc2\xb2.plyx", false},  // lpt and superscript two
      {"LPT\xc2\xb3", false},
      {"CON .plyx", false},
      {"NUL  .log", false},
      {"pc\xff.plyx", false},            // not UTF-8
      {"pc\xc3.plyx", false},            // a sequence cut short
      {"pc\xc0\xae.plyx", false},       // an overlong "."
      {"pc\xed\xa0\x80.plyx", false},  // a surrogate
      {"pc\xf4\x90\x80\x80.plyx", false},  // above U+10FFFF
      {"pc\x7f.plyx", false},
      {"pc\xc2\x85.plyx", false},        // NEL, a C1 control
      {"pc\xe2\x80\xaeyxlp.exe", false},  // U+202E right-to-left override
      {"pc\xe2\x80\xaa.plyx", false},      // U+202A
      {"pc\xe2\x81\xa6.plyx", false},      // U+2066 isolate
      {"pc\xe2\x81\xa9.plyx", false},      // U+2069
      {"pc\xe2\x80\x8e.plyx", false},      // U+200E left-to-right mark
      {"pc\xe2\x80\x8f.plyx", false},      // U+200F
      {"CONSOLE.plyx", true},
      {"con-desk.plyx", true},
      {"COM10.plyx", true},
      {"LPT", true},
      {"comma.log", true},
      {"pc.con", true},
      {"x.nul.plyx", true},
      {"COM\xc2\xb9x.plyx", true},
      {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d.plyx", true},  // Hebrew, right to left on its own
      {"\xe6\x9d\xb1\xe4\xba\xac-pc.plyx", true},
      {"\xf0\x9f\x92\xbe.plyx", true},  // four bytes
      {"logs", true},                     // a log name; images get a number instead
  };
  for (const Case& c : cases) {
    std::string why = CheckName(c.name);
    if (c.ok) {
      EXPECT_EQ(why, "") << c.name;
    } else {
      EXPECT_NE(why, "") << c.name;
    }
  }
  // These compare the whole text, so rewording a reason means changing it here too.
  EXPECT_EQ(CheckName("COM1.plyx"),
            "the name may not be a Windows device name (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9), with or "
            "without an extension");
  EXPECT_EQ(CheckName("pc\xff"), "the name is not valid UTF-8");
  EXPECT_EQ(CheckName("pc\xe2\x80\xae"), "the name may not contain marks or overrides of the text direction");
}

TEST(Names, TakenNamesGetANumber) {
  // Number 1 is the name itself. Higher numbers go before the last extension, so "a.b.log" with 3
  // becomes "a.b-3.log", and at the end when there is no extension.
  EXPECT_EQ(Numbered("pc-2026-01-02.plyx", 1), "pc-2026-01-02.plyx");
  EXPECT_EQ(Numbered("pc-2026-01-02.plyx", 2), "pc-2026-01-02-2.plyx");
  EXPECT_EQ(Numbered("a.b.log", 3), "a.b-3.log");
  EXPECT_EQ(Numbered("noext", 10), "noext-10");
}

// Gives each test its own folder, a running server and a client target for it. The server picks a
// new port at each start, so srv and target belong together and are both replaced by start.
class ServerTest : public ::testing::Test {
 protected:
  // Overrides the folder, address, name and files but keeps the caller's other options, such as
  // short deadlines. A failed ASSERT here leaves only this function; after a failure within SetUp,
  // gtest skips the test body.
  void start(Options o = {}) {
    o.Dir = dir;
    o.Listen = "127.0.0.1:0";
    o.Name = "shelf";
    o.Files = &host.host().files();
    auto s = Server::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error();
    srv = std::move(*s);
    auto t = remote::ParseTarget(srv->URL());
    ASSERT_TRUE(t.has_value()) << t.error();
    target = *t;
  }
  void SetUp() override {
    dir = host.Path("srv");
    start();
  }

  std::vector<std::string> entries(const std::string& d) const {
    std::vector<std::string> out;
    // The order of a directory listing is unspecified, so it is sorted. The order is by byte,
    // which puts upper case before lower: "LOGS-3" comes before "logs".
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // What the server keeps in its folder, once the request in flight has ended.
  std::vector<std::string> kept() const {
    std::vector<std::string> out;
    // A client can learn of its failure before the server has removed the unfinished file, so the
    // folder is listed again until no ".partial" name is left. Each round replaces out, so the
    // list returned is the one that passed, or the last one seen if the time ran out.
    EXPECT_TRUE(testwait::Until(
        [&] {
          out = entries(dir);
          return std::none_of(out.begin(), out.end(), [](const std::string& n) { return n.ends_with(".partial"); });
        },
        10s, "the request in flight to end"));
    return out;
  }

  // Sends a request without remote::Target, so a test can choose any path and key. Every method
  // other than "GET" is sent as a PUT with the body.
  httplib::Result raw(const std::string& method, const std::string& path, const std::string& key,
                      const std::string& body = "x") {
    httplib::SSLClient c("127.0.0.1", srv->Port());
    // The server's certificate is self-signed, so ordinary verification would fail before any
    // request was sent.
    c.enable_server_certificate_verification(false);
    httplib::Headers h = {{"Authorization", "Bearer " + key}};
    if (method == "GET") return c.Get(path, h);
    return c.Put(path, h, body, "application/octet-stream");
  }

  // Members are destroyed in reverse order, so the server goes before the host whose files it was
  // given a pointer to. Keep host declared above srv.
  testhost::TempHost host;
  std::string dir;
  std::unique_ptr<Server> srv;
  remote::Target target;
};

TEST_F(ServerTest, IdentityIsMadeOnceAndKeptOwnerOnly) {
  EXPECT_TRUE(srv->Created());
  std::string url = srv->URL();
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(url.rfind("https://127.0.0.1:" + std::to_string(srv->Port()) + "/?key=", 0), 0u) << url;
  for (const char* f : {"access.key", "key.pem", "cert.pem"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/.plyxserver/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // Loosened by someone: tightened again at the next start, and the same key and certificate.
  ::chmod((dir + "/.plyxserver/access.key").c_str(), 0644);
  // What a killed server left unfinished goes at the next start.
  host.Write("srv/old.plyx.partial", "PLYX");
  host.Write("srv/logs/old.log.partial", "log");
  // Only the query, which holds the key and the pin, must survive the restart; the port in front
  // of it is picked anew each time.
  std::string query = url.substr(url.find('?'));
  srv->Stop();
  srv.reset();
  start();
  EXPECT_FALSE(srv->Created());
  EXPECT_EQ(srv->URL().substr(srv->URL().find('?')), query);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/.plyxserver/access.key").c_str(), &st), 0);
  // The mask covers every group and other bit; the 0644 set above would leave 044 here.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_TRUE(target.Ping(base::Background()).has_value());
  // The logs folder is here only because the test wrote a file into it; a new server folder holds
  // just ".plyxserver".
  EXPECT_EQ(entries(dir), (std::vector<std::string>{".plyxserver", "logs"}));
  EXPECT_EQ(entries(dir + "/logs"), std::vector<std::string>{});
}

TEST_F(ServerTest, NoRequestWritesOutsideTheFolder) {
  std::string key = target.Key;
  std::string accessBefore = host.Read("srv/.plyxserver/access.key");
  struct Case {
    std::string path;
    int status;
  };
  // %2F, %5C and %2E stand for slash, backslash and dot, so these cases show that a name is judged
  // after decoding. The last path names neither images nor logs and gets 404 instead of 400.
  const Case cases[] = {
      {"/v1/images/..%2F..%2Fescape.plyx", 400},
      {"/v1/images/%2E%2E%2Fescape.plyx", 400},
      {"/v1/images/.plyxserver%2Faccess.key", 400},
      {"/v1/images/%2Ftmp%2Fescape.plyx", 400},
      {"/v1/images/..%5Cescape.plyx", 400},
      {"/v1/logs/..%2Fescape.log", 400},
      {"/v1/logs/..", 400},
      {"/v1/logs/.plyxserver", 400},
      {"/v1/images/x.plyx.partial", 400},
      {"/v1/images/NUL.plyx", 400},
      {"/v1/images/com1", 400},
      {"/v1/logs/Con.log", 400},
      {"/v1/images/pc%FF.plyx", 400},
      {"/v1/images/pc%E2%80%AEyxlp.exe", 400},
      {"/v1/logs/pc%C2%85.log", 400},
      {"/v1/other/x", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = raw("PUT", c.path, key, "PLYX");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status);
    auto e = remote::DecodeErrorReply(r->body);
    ASSERT_TRUE(e.has_value()) << r->body;
    EXPECT_FALSE(e->Error.empty());
  }
  // The server's folder is "srv" inside the host's folder, so an image written one level up would
  // appear here. A log that climbed out of "logs" would land in "srv" itself, which the listing
  // below would show.
  EXPECT_FALSE(fs::exists(host.Path("escape.plyx")));
  EXPECT_FALSE(fs::exists(host.Path("escape.log")));
  EXPECT_EQ(host.Read("srv/.plyxserver/access.key"), accessBefore);
  // Even the logs folder is absent: a refused log does not create it.
  EXPECT_EQ(entries(dir), std::vector<std::string>{".plyxserver"});
}

TEST_F(ServerTest, EveryRequestNeedsTheKey) {
  for (auto [method, path] : {std::pair{"GET", "/v1/ping"}, {"PUT", "/v1/images/a.plyx"}, {"PUT", "/v1/logs/a.log"}}) {
    SCOPED_TRACE(path);
    // Besides an empty and an unrelated key, this tries the right key with one character too many
    // and with its first one missing, which a comparison of only the beginning or the end could
    // let through.
    for (std::string key : {std::string(""), std::string("wrong"), target.Key + "x", target.Key.substr(1)}) {
      auto r = raw(method, path, key);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401);
      EXPECT_EQ(r->body, R"({"error":"wrong access key"})");
    }
  }
  auto ok = raw("GET", "/v1/ping", target.Key);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto p = remote::DecodePingInfo(ok->body);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Server, "shelf");
  EXPECT_EQ(entries(dir), std::vector<std::string>{".plyxserver"});
}

// Builds a sound image in memory from a 4 MiB disk: 3 MiB of text, then 1 MiB of zero bytes added
// by resize. The bytes are complete only after Finish. Checks use EXPECT because a fatal ASSERT
// cannot be used in a function that returns a value.
std::vector<std::byte> goodImage() {
  auto disk = plyx::testing::TextBytes(3 << 20, 5);
  disk.resize(4 << 20);
  plyx::Extent e;
  e.Src = std::make_shared<plyx::testing::MemReader>(disk);
  e.Length = int64_t(disk.size());
  e.Label = "disk";
  auto sink = std::make_shared<plyx::testing::MemSink>();
  auto w = plyx::NewWriter(sink, std::string_view("{}"));
  EXPECT_TRUE(w.has_value());
  plyx::CaptureOptions opts;
  opts.Workers = 2;
  EXPECT_TRUE(plyx::Capture(base::Background(), **w, {e}, opts).has_value());
  EXPECT_TRUE((*w)->Finish().has_value());
  return sink->data;
}

TEST_F(ServerTest, DamagedImagesAreRefusedAndNothingIsKept) {
  const std::vector<std::byte> good = goodImage();
  struct Case {
    const char* name;
    std::function<void(std::vector<std::byte>&)> damage;
    std::string want;
  };
  // Each want is the beginning of the expected error. The flipped byte lists only the common part,
  // since which check notices it depends on what lies in the middle of the image.
  const Case cases[] = {
      {"truncated", [](auto& f) { f.resize(f.size() - 1); },
       "server: the image is damaged: the file ends early, after " + std::to_string(good.size() - 1) + " bytes"},
      {"a flipped byte", [](auto& f) { f[f.size() / 2] ^= std::byte{4}; }, "server: the image is damaged: "},
      {"bytes after the digest", [](auto& f) { f.push_back(std::byte{1}); }, "server: the image is damaged: bytes follow the file digest"},
      {"not an image", [](auto& f) { f.assign(100, std::byte{'A'}); }, "server: the image is damaged: not a plyx image (bad magic)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::byte> f = good;
    c.damage(f);
    auto sink = target.NewImageSink(base::Background(), "pc.plyx", int64_t(f.size()));
    ASSERT_TRUE(sink.has_value());
    // The server checks the image while it arrives, so the refusal may surface in Write or only in
    // Commit; st keeps whichever comes first.
    base::Status st = {};
    if (auto n = (*sink)->Write(f); !n) st = base::Fail(n.error());
    if (st) st = (*sink)->Commit();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text().substr(0, c.want.size()), c.want) << st.error();
    (*sink)->Abort();
    EXPECT_EQ(kept(), std::vector<std::string>{".plyxserver"});
  }
  // The same bytes undamaged are kept.
  auto sink = target.NewImageSink(base::Background(), "pc.plyx", int64_t(good.size()));
  ASSERT_TRUE(sink.has_value());
  ASSERT_TRUE((*sink)->Write(good).has_value());
  ASSERT_TRUE((*sink)->Commit().has_value());
  // The plain name also shows that the refused uploads did not use it up; otherwise this would be
  // "pc-2.plyx".
  EXPECT_EQ(kept(), (std::vector<std::string>{".plyxserver", "pc.plyx"}));
  EXPECT_EQ(fs::file_size(dir + "/pc.plyx"), good.size());
}

// Images and logs share the folder: an image never takes the logs folder's name, and one that an
// older server stored there moves aside at the next start.
TEST_F(ServerTest, AnImageNamedLogsLeavesRoomForTheLogs) {
  const std::vector<std::byte> good = goodImage();
  // "LOGS" is "logs" on Windows, and "logs-2" is taken by the first.
  for (auto [name, stored] : {std::pair{"logs", "logs-2"}, {"LOGS", "LOGS-3"}}) {
    SCOPED_TRACE(name);
    auto sink = target.NewImageSink(base::Background(), name, int64_t(good.size()));
    ASSERT_TRUE(sink.has_value());
    ASSERT_TRUE((*sink)->Write(good).has_value());
    ASSERT_TRUE((*sink)->Commit().has_value());
    EXPECT_EQ((*sink)->Result()->Name, stored);
    // A log sent after each image shows that the logs folder can still be made and used beside it.
    auto st = target.UploadLog(base::Background(), std::string("run-") + stored + ".log",
                               std::as_bytes(std::span(std::string_view("log"))));
    ASSERT_TRUE(st.has_value()) << st.error();
  }
  EXPECT_EQ(kept(), (std::vector<std::string>{".plyxserver", "LOGS-3", "logs", "logs-2"}));
  EXPECT_EQ(entries(dir + "/logs"), (std::vector<std::string>{"run-LOGS-3.log", "run-logs-2.log"}));
  EXPECT_EQ(host.Read("srv/logs/run-logs-2.log"), "log");

  // An image named "logs" kept by an older server, before any log came.
  srv->Stop();
  srv.reset();
  // This removes the identity as well, so the next start makes a new key; start also parses the
  // new URL, which keeps target valid.
  testhost::RemoveAll(dir);
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is whole before the
  // server starts.
  std::ofstream(dir + "/logs", std::ios::binary).write(reinterpret_cast<const char*>(good.data()), std::streamsize(good.size()));
  std::ofstream(dir + "/logs-2", std::ios::binary) << "another image";
  start();
  // "logs-2" is already taken, so the old image moves on to "logs-3" and the other file stays as
  // it was.
  ASSERT_TRUE(fs::is_regular_file(dir + "/logs-3"));
  EXPECT_EQ(fs::file_size(dir + "/logs-3"), good.size());
  EXPECT_EQ(host.Read("srv/logs-2"), "another image");
  auto st = target.UploadLog(base::Background(), "run.log", std::as_bytes(std::span(std::string_view("log"))));
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(host.Read("srv/logs/run.log"), "log");
}

// A TCP connection to the server that sends nothing; -1 when it cannot be made.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes a TCP connection while it waits in the listen queue, so success does not
  // mean that the server has accepted it yet. The caller owns the returned descriptor.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closes `fd` within `limit` (what it sends before is ignored).
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The limit covers the whole call: data from the server does not extend it, because the time
    // left is worked out again in each round.
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // A timeout or an interrupted poll goes back to the top, where the clock decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Zero is an orderly end and a negative result an error such as a reset; both count as closed.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

// A TLS client that has made its handshake and sends its request head one byte every 200 ms,
// until the server closes the connection or it is told to stop.
class trickler {
 public:
  // The handshake runs on the caller's thread, so Handshake is settled once the constructor
  // returns. If it fails, no task starts and Dropped simply waits out its limit.
  explicit trickler(int port) {
    // An OpenSSL client context does not verify the server's certificate by default, so the
    // self-signed one is accepted.
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = dial(port);
    // A server that never answers the handshake fails it rather than the test hanging.
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    handshake_ = SSL_connect(ssl_) == 1;
    if (handshake_) task_ = base::Task([this] { run(); });
  }
  // The task must have ended before the TLS objects are freed, since run writes through ssl_.
  ~trickler() {
    stop_.Fire();
    task_.Join();
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool Handshake() const { return handshake_; }
  // Waits until the server has closed the connection; false when it has not after `limit`.
  bool Dropped(std::chrono::milliseconds limit) { return dropped_.WaitFor(limit); }
  int Sent() const { return sent_; }

 private:
  void run() {
    // The head has no closing blank line, so it never becomes whole. Over 4000 bytes at five a
    // second last more than 13 minutes, far longer than the tests need.
    const std::string head = "PUT /v1/images/slow.plyx HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(4000, 'p');
    // The wait is both the pause between bytes and the check for the stop signal.
    for (size_t i = 0; !stop_.WaitFor(200ms); i++) {
      char c = head[i % head.size()];
      // A failed write is how the close is noticed. The first write after it can still succeed, so
      // the drop may be seen a byte or so late.
      if (SSL_write(ssl_, &c, 1) != 1) break;
      sent_++;
    }
    // This fires on a requested stop too, so Dropped means a server close only while the trickler
    // has not been told to stop.
    dropped_.Fire();
  }
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool handshake_ = false;
  // Atomic because the test reads the count while the task is still raising it.
  std::atomic<int> sent_{0};
  base::Event stop_, dropped_;
  base::Task task_;
};

// Connections that never handshake or never finish their head take no worker: a real upload
// goes through at once, long before their deadlines.
TEST_F(ServerTest, IdleAndTricklingClientsDoNotKeepAnUploadOut) {
  std::vector<int> idle;
  // The guard also closes the sockets when an ASSERT leaves the test early. It is declared after
  // idle, so it runs while the vector still exists.
  base::ScopeExit closeIdle([&idle] {
    for (int fd : idle) ::close(fd);
  });
  // 64 silent connections are eight times the default of 8 workers, so they would block the upload
  // if each held one.
  for (int i = 0; i < 64; i++) {
    int fd = dial(srv->Port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  trickler slow(srv->Port());
  EXPECT_TRUE(slow.Handshake());
  std::this_thread::sleep_for(500ms);  // the server has taken them all

  const std::vector<std::byte> good = goodImage();
  auto start = std::chrono::steady_clock::now();
  // The limit is longer than the 15 s deadlines, so an upload held up by them would still end and
  // fail on the measured time, not on a cancelled context.
  base::Context ctx = base::WithTimeout(base::Background(), 60s);
  auto p = target.Ping(ctx);
  ASSERT_TRUE(p.has_value()) << p.error();
  auto sink = target.NewImageSink(ctx, "pc.plyx", int64_t(good.size()));
  ASSERT_TRUE(sink.has_value());
  base::Status st = {};
  if (auto n = (*sink)->Write(good); !n) st = base::Fail(n.error());
  if (st) st = (*sink)->Commit();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st.has_value()) << st.error();
  // Well below the 15 s deadlines of the handshake and the head: nobody waited for them.
  EXPECT_LT(took, 10s);
  EXPECT_EQ(kept(), (std::vector<std::string>{".plyxserver", "pc.plyx"}));
  EXPECT_GT(slow.Sent(), 0);
}

TEST_F(ServerTest, HandshakeAndHeadHaveDeadlines) {
  srv->Stop();
  srv.reset();
  Options o;
  o.HandshakeTimeout = 1s;
  o.HeadTimeout = 2s;
  start(o);
  auto t0 = std::chrono::steady_clock::now();
  int quiet = dial(srv->Port());
  ASSERT_GE(quiet, 0);
  trickler slow(srv->Port());
  ASSERT_TRUE(slow.Handshake());
  EXPECT_TRUE(closedWithin(quiet, 20s)) << "a connection that never handshakes stays open";
  // The lower bound shows that the server waited for its 1 s deadline and did not drop the
  // connection at once; 100 ms are left as slack.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  ::close(quiet);
  // It sends a byte every 200 ms, but its head is not whole within 2 s.
  EXPECT_TRUE(slow.Dropped(20s)) << "a trickling head is not cut off";
  // Two seconds at one byte per 200 ms make about ten bytes; asking for five allows for a slow
  // machine.
  EXPECT_GE(slow.Sent(), 5);
  // A connection cut off before its head is whole does not count as a request. This must come
  // before the ping, which does.
  EXPECT_EQ(srv->Requests(), 0);
  // The server goes on serving.
  EXPECT_TRUE(target.Ping(base::Background()).has_value());
}

// A stop that comes while the front is taking a new connection must still wake it: stop right
// after each of many connections, and each stop ends promptly.
TEST_F(ServerTest, StopRightAfterAConnectionEndsPromptly) {
  // The stop has to hit a brief moment, so it is tried 200 times. SetUp has started the server for
  // the first round.
  for (int i = 0; i < 200; i++) {
    if (i > 0) start();
    int fd = dial(srv->Port());
    ASSERT_GE(fd, 0);
    // Shared with the detached thread, which may outlive the test body and must still have a
    // promise to set.
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread([s = srv.get(), done] {
      s->Stop();
      done->set_value();
    }).detach();
    // A stop that hangs leaves its thread behind: the test fails rather than waiting for ever.
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "stop " << i << " did not end";
    ::close(fd);
    srv.reset();
  }
}

TEST_F(ServerTest, StoppingEndsUploadsInFlightAndKeepsNothing) {
  // Declares 1 GiB so that the upload is still unfinished when the stop comes.
  auto sink = target.NewImageSink(base::Background(), "pc.plyx", 1 << 30);
  ASSERT_TRUE(sink.has_value());
  ASSERT_TRUE((*sink)->Write(plyx::EncodeFileHeader(0)).has_value());
  std::vector<std::byte> zero(plyx::kRecordHeaderSize);
  zero[0] = std::byte{plyx::recZero};
  zero[5] = std::byte{0x10};  // a zero piece of 1 MiB
  for (int i = 0; i < 1000; i++) ASSERT_TRUE((*sink)->Write(zero).has_value());
  auto start = std::chrono::steady_clock::now();
  // Stop waits for requests in flight, so it gets its own thread while this one keeps writing.
  std::thread stopper([&] { srv->Stop(); });
  base::Result<size_t> w = size_t{0};
  // Writes until one fails; the bound keeps a server that never ends the upload from looping the
  // test for ever.
  for (int i = 0; w && i < 1000000; i++) w = (*sink)->Write(zero);
  auto stopped = std::chrono::steady_clock::now() - start;
  // Joined before the next ASSERT: leaving the function with an unjoined std::thread would end the
  // whole program.
  stopper.join();
  EXPECT_LT(stopped, 5s);
  ASSERT_FALSE(w.has_value());
  // The reason, unless the connection's end overtook it.
  std::string e = w.error().Text();
  EXPECT_TRUE(e == "server: the server is stopping" || e.starts_with("upload to ")) << e;
  (*sink)->Abort();
  EXPECT_EQ(kept(), std::vector<std::string>{".plyxserver"});
}

// The program as an administrator (or an end-to-end test) starts it.
TEST(Program, PrintsTheUploadURLFirstAndStopsOnSIGTERM) {
  // The program is expected in the same folder as the running test binary.
  std::string self = fs::read_symlink("/proc/self/exe").parent_path().string();
  std::string exe = self + "/plyxserver";
  ASSERT_TRUE(fs::exists(exe)) << exe;
  std::string dir = testhost::MakeTempDir();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(exe.c_str(), exe.c_str(), "--dir", (dir + "/images").c_str(), "--listen", "127.0.0.1:0", "--name", "child",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Only the first line is read, one byte at a time. If the child dies before printing it, the
  // read meets the end of the pipe and the parse below fails, so the test does not hang.
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  auto t = remote::ParseTarget(line);
  ASSERT_TRUE(t.has_value()) << line;
  auto p = t->Ping(base::Background());
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->Server, "child");
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A process killed by SIGTERM's default action has not exited in this sense, so this shows that
  // the program handled the signal and ended by itself.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  testhost::RemoveAll(dir);
}

// The program's command line: help and version, and a wrong command line refused with the usage
// and exit code 2 before anything is started.
TEST(CommandLineTest, ConventionsOfTheProgram) {
  const char* bin = std::getenv("QM_BINARY_DIR");
  ASSERT_NE(bin, nullptr) << "run by ctest (QM_BINARY_DIR)";
  std::string dir = testhost::MakeTempDir();
  struct Case {
    std::string args;
    int rc;
    std::string want;
  } cases[] = {
      {"--help", 0, "usage: plyxserver --dir DIR"},
      {"-h", 0, "Exit codes: 0"},
      {"--version", 0, "plyxserver 0."},
      {"--dir '" + dir + "' --verbose", 2, "plyxserver: unknown option --verbose\nusage: plyxserver"},
      {"--listen 127.0.0.1:0", 2, "--dir is required"},
      {"--dir", 2, "option --dir needs a value"},
      {"--dir '" + dir + "' extra", 2, "unexpected argument \"extra\""},
      {"--dir '" + dir + "' --dir '" + dir + "'", 2, "option --dir is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Standard error is merged in, so the text is found on whichever stream it was written. The
    // folder is quoted because the command goes through a shell.
    std::FILE* p = ::popen((std::string(bin) + "/tools/plyxserver/plyxserver " + c.args + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose returns a wait status, not the exit code, so it has to be unpacked first.
    int st = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.rc) << out;
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
  // Several of the refused command lines name this folder; a server that had started would have
  // left its ".plyxserver" here.
  EXPECT_TRUE(fs::is_empty(dir));  // nothing was started
  testhost::RemoveAll(dir);
}

}  // namespace
}  // namespace plyxserver
