#include "tools/plyxserver/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/context.h"
#include "internal/plyx/capture.h"
#include "internal/plyx/testutil.h"
#include "internal/remote/remote.h"
#include "testing/testhost/testhost.h"
#include "tools/plyxserver/identity.h"
#include "tools/plyxserver/names.h"

namespace plyxserver {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Names, OnlyPlainFileNamesInsideTheFolder) {
  for (std::string ok : {"pc-2026-01-02.plyx", "Front Desk (2).plyx", "r\xc3\xa9seau.log", "a", "x.partial.plyx"}) {
    EXPECT_EQ(CheckName(ok), "") << ok;
  }
  const std::string bad[] = {"",           ".",         "..",           "../x.plyx",  "..\\x.plyx", "a/b",
                             "a\\b",       "/etc/passwd", ".plyxserver", ".hidden",    "x.plyx.partial",
                             "C:x",        "x\n",       std::string("x\0y", 3), "name.", "name ",
                             "a*b",        "a?b",       std::string(201, 'n')};
  for (const std::string& b : bad) EXPECT_NE(CheckName(b), "") << b;
}

TEST(Names, TakenNamesGetANumber) {
  EXPECT_EQ(Numbered("pc-2026-01-02.plyx", 1), "pc-2026-01-02.plyx");
  EXPECT_EQ(Numbered("pc-2026-01-02.plyx", 2), "pc-2026-01-02-2.plyx");
  EXPECT_EQ(Numbered("a.b.log", 3), "a.b-3.log");
  EXPECT_EQ(Numbered("noext", 10), "noext-10");
}

class ServerTest : public ::testing::Test {
 protected:
  void start() {
    Options o;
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
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // What the server keeps in its folder, once the request in flight has ended.
  std::vector<std::string> kept() const {
    std::vector<std::string> out;
    for (int i = 0; i < 300; i++) {
      out = entries(dir);
      if (std::none_of(out.begin(), out.end(), [](const std::string& n) { return n.ends_with(".partial"); })) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }

  httplib::Result raw(const std::string& method, const std::string& path, const std::string& key,
                      const std::string& body = "x") {
    httplib::SSLClient c("127.0.0.1", srv->Port());
    c.enable_server_certificate_verification(false);
    httplib::Headers h = {{"Authorization", "Bearer " + key}};
    if (method == "GET") return c.Get(path, h);
    return c.Put(path, h, body, "application/octet-stream");
  }

  testhost::TempHost host;
  std::string dir;
  std::unique_ptr<Server> srv;
  remote::Target target;
};

TEST_F(ServerTest, IdentityIsMadeOnceAndKeptOwnerOnly) {
  EXPECT_TRUE(srv->Created());
  std::string url = srv->URL();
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
  std::string query = url.substr(url.find('?'));
  srv->Stop();
  srv.reset();
  start();
  EXPECT_FALSE(srv->Created());
  EXPECT_EQ(srv->URL().substr(srv->URL().find('?')), query);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/.plyxserver/access.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_TRUE(target.Ping(base::Background()).has_value());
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
  EXPECT_FALSE(fs::exists(host.Path("escape.plyx")));
  EXPECT_FALSE(fs::exists(host.Path("escape.log")));
  EXPECT_EQ(host.Read("srv/.plyxserver/access.key"), accessBefore);
  EXPECT_EQ(entries(dir), std::vector<std::string>{".plyxserver"});
}

TEST_F(ServerTest, EveryRequestNeedsTheKey) {
  for (auto [method, path] : {std::pair{"GET", "/v1/ping"}, {"PUT", "/v1/images/a.plyx"}, {"PUT", "/v1/logs/a.log"}}) {
    SCOPED_TRACE(path);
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
  EXPECT_EQ(kept(), (std::vector<std::string>{".plyxserver", "pc.plyx"}));
  EXPECT_EQ(fs::file_size(dir + "/pc.plyx"), good.size());
}

TEST_F(ServerTest, StoppingEndsUploadsInFlightAndKeepsNothing) {
  auto sink = target.NewImageSink(base::Background(), "pc.plyx", 1 << 30);
  ASSERT_TRUE(sink.has_value());
  ASSERT_TRUE((*sink)->Write(plyx::EncodeFileHeader(0)).has_value());
  std::vector<std::byte> zero(plyx::kRecordHeaderSize);
  zero[0] = std::byte{plyx::recZero};
  zero[5] = std::byte{0x10};  // a zero piece of 1 MiB
  for (int i = 0; i < 1000; i++) ASSERT_TRUE((*sink)->Write(zero).has_value());
  auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] { srv->Stop(); });
  base::Result<size_t> w = size_t{0};
  for (int i = 0; w && i < 1000000; i++) w = (*sink)->Write(zero);
  auto stopped = std::chrono::steady_clock::now() - start;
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
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  testhost::RemoveAll(dir);
}

}  // namespace
}  // namespace plyxserver
