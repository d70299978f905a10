#include "internal/service/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/task.h"
#include "platform/win/pipes.h"
#include "platform/win/services.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace service {
namespace {

using namespace std::chrono_literals;

// The test host with some of its interfaces replaced by wrappers.
class WrappedHost : public win::Host {
 public:
  explicit WrappedHost(win::Host& h) : h_(h) {}
  win::Files* files_ = nullptr;
  win::Pipes* pipes_ = nullptr;
  win::Files& files() override { return files_ != nullptr ? *files_ : h_.files(); }
  win::Volumes& volumes() override { return h_.volumes(); }
  win::Registry& registry() override { return h_.registry(); }
  win::Services& services() override { return h_.services(); }
  win::Pipes& pipes() override { return pipes_ != nullptr ? *pipes_ : h_.pipes(); }
  win::Security& security() override { return h_.security(); }
  win::Processes& processes() override { return h_.processes(); }
  win::System& system() override { return h_.system(); }
  win::Desktop& desktop() override { return h_.desktop(); }

 private:
  win::Host& h_;
};

// Counts the reads that are waiting in the host.
struct InFlight {
  std::atomic<int> n{0};
  struct Scope {
    InFlight& f;
    explicit Scope(InFlight& f) : f(f) { ++f.n; }
    ~Scope() { --f.n; }
  };
};
class CountingFiles : public win::ForwardingFiles {
 public:
  CountingFiles(win::Files& f, InFlight& c) : ForwardingFiles(f), c_(c) {}
  base::Result<size_t> ReadAt(win::Handle h, std::span<std::byte> b, uint64_t o) override {
    InFlight::Scope s(c_);
    return ForwardingFiles::ReadAt(h, b, o);
  }

 private:
  InFlight& c_;
};
class CountingPipes : public win::ForwardingPipes {
 public:
  CountingPipes(win::Pipes& p, InFlight& c) : ForwardingPipes(p), c_(c) {}
  base::Result<size_t> ReadFile(const base::Context& ctx, win::Handle h, std::span<std::byte> b) override {
    InFlight::Scope s(c_);
    return ForwardingPipes::ReadFile(ctx, h, b);
  }

 private:
  InFlight& c_;
};

// Makes every instance after the first slowly, which opens any gap between instances wide.
class SlowPipes : public win::ForwardingPipes {
 public:
  using ForwardingPipes::ForwardingPipes;
  base::Result<win::Handle> CreateNamedPipe(std::string_view n, uint32_t om, uint32_t pm, uint32_t mi, uint32_t ob,
                                            uint32_t ib, uint32_t t, std::string_view sddl) override {
    if (made_++ > 0) std::this_thread::sleep_for(100ms);
    return ForwardingPipes::CreateNamedPipe(n, om, pm, mi, ob, ib, t, sddl);
  }

 private:
  std::atomic<int> made_{0};
};

// A host whose service "Quillmoor" is this test process, serving the pipe with a fake agent.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Status = [this] {
      agent::LocalStatus s;
      s.Registered = true;
      s.DeviceID = "dev-1";
      s.Status.State = backups_ > 0 ? "imaging" : "idle";
      return s;
    };
    fake_.StartBackup = [this](const std::string& origin) -> base::Status {
      origin_ = origin;
      if (backups_++ > 0) return base::Fail("a backup is already running");
      return {};
    };
    fake_.RequestDriver = [this](const base::Context&, const std::string& i, const std::string& p,
                                 const std::string& u) -> base::Status {
      driver_ = i + "|" + p + "|" + u;
      return {};
    };
  }
  void TearDown() override {
    ctx_.Cancel();
    if (server_.Started()) {
      // A server whose wait does not end with its context gets a client, so the test can end.
      if (!served_.WaitFor(3s)) {
        auto c = th_.host().files().CreateFile(kPipeName, win::GENERIC_READ | win::FILE_WRITE_DATA, 0,
                                               win::OPEN_EXISTING, 0);
        if (c) base::Ignore(th_.host().files().CloseHandle(*c));
      }
      server_.Join();
    }
    if (service_.Started()) {
      // The dispatcher ends when its service body returns.
      stop_.Fire();
      service_.Join();
    }
    ::unsetenv("QUILLMOOR_SERVICE_NAME");
  }

  // Registers this process as the running service, as the service manager would see it.
  void BecomeTheService() {
    auto& s = th_.host().services();
    auto scm = s.OpenSCManager(win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm);
    win::ServiceHandle m(&s, *scm);
    win::ServiceConfig cfg;
    cfg.binary_path_name = "\"C:\\Program Files\\Quillmoor\\Quillmoor.exe\" service";
    auto svc = s.CreateService(*scm, kServiceName, cfg);
    ASSERT_TRUE(svc);
    base::Ignore(s.CloseServiceHandle(*svc));
    ::setenv("QUILLMOOR_SERVICE_NAME", kServiceName, 1);
    base::Event running;
    service_ = base::Task([&, this] {
      base::Ignore(s.RunServiceDispatcher(kServiceName, [&](auto&, auto&, auto& report) {
        report(win::ServiceStatus{.current_state = win::SERVICE_RUNNING});
        running.Fire();
        stop_.Wait();
        return std::pair<bool, uint32_t>(false, 0);
      }));
    });
    ASSERT_TRUE(running.WaitFor(5s));
  }
  void Serve(win::Host* host = nullptr) {
    win::Host& h = host != nullptr ? *host : th_.host();
    server_ = base::Task([this, &h] {
      servePipe(ctx_, fake_, [this](const std::string& l) { log_ += l + "\n"; }, h);
      served_.Fire();
    });
    EXPECT_TRUE(testwait::Until([&] { return th_.Exists("pipes/ferrowick-quillmoor"); }, 10s, "the pipe to be served"));
  }
  base::Result<pipeResponse> Ask(const std::string& op, base::Duration t = 5s) {
    return askServiceReq(op, "PCI\\VEN_1", "pkg-9", "", t, th_.host());
  }
  // Asks again while every instance is busy (a client just took the waiting one and the server
  // is making the next), for up to `patience`.
  base::Result<pipeResponse> AskWhenFree(const std::string& op, base::Duration patience = 2s) {
    auto until = base::Clock::now() + patience;
    for (;;) {
      auto r = Ask(op);
      if (r || base::WindowsCode(r.error()) != win::ERROR_PIPE_BUSY || base::Clock::now() > until) return r;
      std::this_thread::sleep_for(5ms);
    }
  }

  testhost::TempHost th_;
  pipeAgent fake_;
  int backups_ = 0;
  std::string origin_, driver_, log_;
  base::Context ctx_ = base::WithCancel(base::Background());
  base::Event stop_, served_;
  base::Task service_;
  base::Task server_;
};

TEST_F(PipeTest, OperationsAnswerWithTheStatusAfterTheOperation) {
  BecomeTheService();
  Serve();
  auto r = Ask("status");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Version, "0.16.2");
  EXPECT_TRUE(r->Status.Registered);
  EXPECT_EQ(r->Status.DeviceID, "dev-1");
  EXPECT_EQ(r->Error, "");

  r = Ask("backup");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(origin_, "local");
  EXPECT_EQ(r->Error, "");
  EXPECT_EQ(r->Status.Status.State, "imaging");  // read after the backup started
  EXPECT_NE(log_.find("backup requested by the PC's user"), std::string::npos);
  r = Ask("backup");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, "a backup is already running");
  EXPECT_EQ(r->Status.Status.State, "imaging");

  r = Ask("frobnicate");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, "unknown request");
  EXPECT_EQ(r->Status.DeviceID, "dev-1");  // the full status comes with the refusal

  r = Ask("install-driver");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, "");
  if (::getuid() == 0) {
    EXPECT_EQ(driver_, "PCI\\VEN_1|pkg-9|TESTPC\\root");
  }

  r = Ask("usb-list");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, "");
  r = Ask("usb-write");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Error.empty());  // refused: no restore-USB job, or not an administrator
}

TEST_F(PipeTest, OversizeRequestGetsNoReply) {
  BecomeTheService();
  Serve();
  auto& f = th_.host().files();
  auto h = f.CreateFile(kPipeName, win::GENERIC_READ | win::FILE_WRITE_DATA, 0, win::OPEN_EXISTING, 0);
  ASSERT_TRUE(h) << h.error();
  win::FileHandle pipe(&f, *h);
  std::string big = "{\"op\":\"status\",\"pad\":\"" + std::string(4097, 'x') + "\"}";
  ASSERT_TRUE(f.WriteAt(*h, std::as_bytes(std::span(big)), 0));
  std::string buf(65536, '\0');
  auto n = f.ReadAt(*h, std::as_writable_bytes(std::span(buf)), 0);
  EXPECT_FALSE(n && *n > 0);
  // The server goes on serving.
  EXPECT_TRUE(Ask("status"));
}

TEST_F(PipeTest, ClientRefusesAPipeNotServedByTheService) {
  Serve();  // served by this process, which is not the service
  auto r = Ask("status");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the Quillmoor pipe is not served by the Quillmoor service");
}

TEST_F(PipeTest, StoppedServiceFailsAtTheOpen) {
  auto r = Ask("status");
  ASSERT_FALSE(r);
  EXPECT_EQ(base::WindowsCode(r.error()), win::ERROR_FILE_NOT_FOUND);
  EXPECT_NE(r.error().Text(), "the Quillmoor service did not answer");
}

TEST_F(PipeTest, SilentServerTimesOut) {
  BecomeTheService();
  auto& p = th_.host().pipes();
  auto inst = p.CreateNamedPipe(kPipeName, win::PIPE_ACCESS_DUPLEX, 14, 255, 65536, 4096, 0, kPipeSDDL);
  ASSERT_TRUE(inst);
  std::jthread silent([&] { base::Ignore(p.ConnectNamedPipe(base::Background(), *inst)); });  // connects, never answers
  // Nothing of the exchange may still be waiting in the host once the caller has its answer: the
  // host is the caller's, and may be gone next.
  InFlight waiting;
  CountingFiles files(th_.host().files(), waiting);
  CountingPipes pipes(th_.host().pipes(), waiting);
  WrappedHost counted(th_.host());
  counted.files_ = &files;
  counted.pipes_ = &pipes;
  auto start = base::Clock::now();
  auto r = askServiceReq("status", "", "", "", 300ms, counted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the Quillmoor service did not answer");
  EXPECT_LT(base::Clock::now() - start, 3s);
  EXPECT_EQ(waiting.n.load(), 0) << "the exchange goes on in the host after the time-out";
  silent.join();
  base::Ignore(th_.host().files().CloseHandle(*inst));
}

// The wait for a client ends with the service's context, with nobody connected.
TEST_F(PipeTest, ServerWithNoClientEndsPromptlyWhenItsContextEnds) {
  Serve();
  std::this_thread::sleep_for(100ms);  // the server waits for a client
  auto start = base::Clock::now();
  ctx_.Cancel();
  ASSERT_TRUE(served_.WaitFor(2s)) << "the server went on waiting for a client";
  EXPECT_LT(base::Clock::now() - start, 2s);
  auto c = th_.host().files().CreateFile(kPipeName, win::GENERIC_READ | win::FILE_WRITE_DATA, 0, win::OPEN_EXISTING, 0);
  ASSERT_FALSE(c);  // and the name is free again
  EXPECT_EQ(base::WindowsCode(c.error()), win::ERROR_FILE_NOT_FOUND);
}

// A client that connects and says nothing is dropped after about 5 s; others are served meanwhile.
TEST_F(PipeTest, SilentClientIsDroppedWhileOthersAreServed) {
  BecomeTheService();
  Serve();
  auto& f = th_.host().files();
  auto idle = f.CreateFile(kPipeName, win::GENERIC_READ | win::FILE_WRITE_DATA, 0, win::OPEN_EXISTING,
                           win::FILE_FLAG_OVERLAPPED);
  ASSERT_TRUE(idle) << idle.error();
  win::FileHandle held(&f, *idle);
  auto start = base::Clock::now();
  auto r = AskWhenFree("status");
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(base::Clock::now() - start, 3s);
  std::string buf(16, '\0');
  auto n = th_.host().pipes().ReadFile(base::WithTimeout(base::Background(), 15s), *idle,
                                       std::as_writable_bytes(std::span(buf)));
  auto took = base::Clock::now() - start;
  ASSERT_FALSE(n && *n > 0);
  if (!n) {
    EXPECT_NE(base::WindowsCode(n.error()), win::ERROR_OPERATION_ABORTED) << "still connected after 15 s";
  }
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 12s);
}

// A reply longer than the client's buffer fails; it is not cut to what fits.
TEST_F(PipeTest, ReplyLongerThanTheBufferFails) {
  BecomeTheService();
  auto& p = th_.host().pipes();
  auto& f = th_.host().files();
  auto inst = p.CreateNamedPipe(kPipeName, win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_OVERLAPPED, 14, 255, 65536, 4096, 0,
                                kPipeSDDL);
  ASSERT_TRUE(inst);
  win::FileHandle server(&f, *inst);
  // A whole JSON reply of 65,536 bytes with blanks after it: cut to the buffer it would parse.
  std::string reply = R"({"version":"0.16.2","pad":")";
  reply += std::string(65536 - reply.size() - 2, 'x') + "\"}";
  reply += std::string(100, ' ');
  std::jthread talk([&] {
    auto c = p.ConnectNamedPipe(ctx_, *inst);
    if (!c && base::WindowsCode(c.error()) != win::ERROR_PIPE_CONNECTED) return;
    std::string req(4096, '\0');
    if (!p.ReadFile(ctx_, *inst, std::as_writable_bytes(std::span(req)))) return;
    base::Ignore(f.WriteAt(*inst, std::as_bytes(std::span(reply)), 0));
    base::Ignore(f.FlushFileBuffers(*inst));
  });
  auto r = Ask("status");
  ASSERT_FALSE(r) << "a reply cut to the buffer was taken";
  EXPECT_EQ(base::WindowsCode(r.error()), win::ERROR_MORE_DATA) << r.error();
}

// At most kPipeInstancesMax instances are open: with that many silent clients the next one finds
// the pipe busy, until the silent ones are dropped.
TEST_F(PipeTest, InstancesAreCapped) {
  BecomeTheService();
  Serve();
  auto& f = th_.host().files();
  auto open = [&] {
    return f.CreateFile(kPipeName, win::GENERIC_READ | win::FILE_WRITE_DATA, 0, win::OPEN_EXISTING, 0);
  };
  std::vector<win::FileHandle> silent;
  for (int i = 0; i < kPipeInstancesMax; ++i) {
    auto until = base::Clock::now() + 3s;
    auto c = open();
    while (!c && base::WindowsCode(c.error()) == win::ERROR_PIPE_BUSY && base::Clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      c = open();
    }
    ASSERT_TRUE(c) << "client " << i << ": " << c.error();
    silent.emplace_back(&f, *c);
  }
  auto until = base::Clock::now() + 1s;
  while (base::Clock::now() < until) {
    auto c = open();
    if (c) {
      win::FileHandle extra(&f, *c);
      FAIL() << "more than " << kPipeInstancesMax << " instances";
    }
    EXPECT_EQ(base::WindowsCode(c.error()), win::ERROR_PIPE_BUSY);
    std::this_thread::sleep_for(20ms);
  }
  // Served again once the silent clients have had their 5 seconds.
  base::Result<pipeResponse> r = base::Fail("not asked");
  EXPECT_TRUE(testwait::Until(
      [&] {
        r = Ask("status");
        return r || base::WindowsCode(r.error()) != win::ERROR_PIPE_BUSY;
      },
      15s, "an instance free again", 50ms));
  EXPECT_TRUE(r) << r.error();
}

// A client that finds every instance busy waits for a free one within its time-out, as a Windows
// pipe client does (WaitNamedPipe), instead of failing at once.
TEST_F(PipeTest, ABusyPipeIsWaitedForWithinTheTimeOut) {
  BecomeTheService();
  Serve();
  auto& f = th_.host().files();
  std::vector<win::FileHandle> silent;
  for (int i = 0; i < kPipeInstancesMax; ++i) {
    auto until = base::Clock::now() + 3s;
    auto c = f.CreateFile(kPipeName, win::GENERIC_READ | win::FILE_WRITE_DATA, 0, win::OPEN_EXISTING, 0);
    while (!c && base::WindowsCode(c.error()) == win::ERROR_PIPE_BUSY && base::Clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      c = f.CreateFile(kPipeName, win::GENERIC_READ | win::FILE_WRITE_DATA, 0, win::OPEN_EXISTING, 0);
    }
    ASSERT_TRUE(c) << "client " << i << ": " << c.error();
    silent.emplace_back(&f, *c);
  }
  // Every instance is taken: a short ask fails busy; a longer one waits until the server drops
  // the silent clients (5 s) and is served.
  auto busy = Ask("status", 50ms);
  ASSERT_FALSE(busy);
  EXPECT_EQ(base::WindowsCode(busy.error()), win::ERROR_PIPE_BUSY) << busy.error();
  auto r = Ask("status", 15s);
  EXPECT_TRUE(r) << r.error();
}

// Another server asking for the first instance of the name never gets it while the service
// serves, even when making an instance is slow.
TEST_F(PipeTest, NameIsNeverFreeBetweenInstances) {
  BecomeTheService();
  SlowPipes slow(th_.host().pipes());
  WrappedHost host(th_.host());
  host.pipes_ = &slow;
  Serve(&host);
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  std::jthread squatter([&] {
    auto& p = th_.host().pipes();
    while (!stop) {
      auto h = p.CreateNamedPipe(kPipeName, win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_FIRST_PIPE_INSTANCE, 14, 255,
                                 65536, 4096, 0, kPipeSDDL);
      if (h) {
        ++taken;
        base::Ignore(th_.host().files().CloseHandle(*h));
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 5; ++i) {
    auto r = AskWhenFree("status");
    EXPECT_TRUE(r) << r.error();
    std::this_thread::sleep_for(150ms);  // past the slow creation of the next instance
  }
  stop = true;
  squatter.join();
  EXPECT_EQ(taken.load(), 0) << "another server took the name between two instances";
}

TEST(PipeRecords, RequestKeysAndReplyRoundTrip) {
  EXPECT_EQ(base::DumpJSON(ToJson(pipeRequest{"status", "", "", ""})), R"({"op":"status"})");
  EXPECT_EQ(base::DumpJSON(ToJson(pipeRequest{"usb-write", "", "", "disk-1"})), R"({"op":"usb-write","disk":"disk-1"})");
  auto r = parsePipeRequest(R"({"OP":"install-driver","instanceid":"X","packageId":"P","extra":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Op, "install-driver");
  EXPECT_EQ(r->InstanceID, "X");
  EXPECT_EQ(r->PackageID, "P");
  EXPECT_FALSE(parsePipeRequest("[1]"));
  EXPECT_FALSE(parsePipeRequest("{"));

  pipeResponse resp;
  resp.Status.Registered = true;
  resp.Version = "0.16.2";
  resp.Error = "unknown request";
  base::Json j = ToJson(resp);
  EXPECT_EQ(j.begin().key(), "registered");  // the status comes first, at the top level
  EXPECT_EQ(j["opError"], "unknown request");
  auto back = parsePipeResponse(base::DumpJSON(j));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->Status.Registered);
  EXPECT_EQ(back->Error, "unknown request");
}

TEST(PipeRecords, DeepRequestsAndRepliesAreRefused) {
  // As deep as fits in the largest request and reply that are read.
  std::string request = R"({"op":"status","pad":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
  ASSERT_LE(request.size(), 4096u);
  auto r = parsePipeRequest(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid JSON: nested deeper than 512 levels");
  std::string reply;
  for (int i = 0; i < 10000; i++) reply += R"({"a":)";
  reply += "1" + std::string(10000, '}');
  ASSERT_LE(reply.size(), 65536u);
  auto back = parsePipeResponse(reply);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Text(), "invalid JSON: nested deeper than 512 levels");
}

}  // namespace
}  // namespace service

namespace service {
namespace {

TEST_F(PipeTest, RestoreUSBOperations) {
  usbstick::Disk stick{.ID = "aaaaaaaaaaaaaaaa", .Number = 2, .Model = "Stick", .Bus = "USB", .Size = 8 << 30,
                       .Sector = 512, .Removable = true};
  usbstick::Disk fixed{.ID = "bbbbbbbbbbbbbbbb", .Number = 3, .Model = "Drive", .Bus = "USB", .Size = 100LL << 30,
                       .Sector = 512};
  std::optional<usbjob::usbJobState> job;
  std::string started;
  int cancels = 0;
  fake_.USBState = [&] { return job; };
  fake_.USBDisks = [&]() -> base::Result<std::vector<usbstick::Disk>> { return std::vector{stick, fixed}; };
  fake_.StartUSB = [&](const std::string& disk, const std::string& user, const logFunc&) -> base::Status {
    if (job && job->State == "writing") return base::Fail(usbjob::kBusy);
    started = disk + "|" + user;
    job = usbjob::usbJobState{.State = "writing", .Disk = "Stick, 8.0 GB", .Total = 100, .At = base::Time::NowUTC()};
    return {};
  };
  fake_.CancelUSB = [&] { ++cancels; };
  BecomeTheService();
  Serve();

  // No job yet: no "usb" member; disks only for "usb-list".
  auto r = Ask("usb-status");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->USB);
  EXPECT_TRUE(r->USBDisks.empty());
  r = Ask("usb-list");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->USBDisks.size(), 2u);
  EXPECT_EQ(r->USBDisks[0], stick);
  EXPECT_EQ(r->USBDisks[1], fixed);

  // An administrator (this test runs as root) may write a fixed disk too; the write carries the
  // caller's account.
  r = askServiceReq("usb-write", "", "", fixed.ID, 5s, th_.host());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Error, "");
  EXPECT_TRUE(started.starts_with(fixed.ID + "|")) << started;
  ASSERT_TRUE(r->USB);  // read after the operation
  EXPECT_EQ(r->USB->State, "writing");
  EXPECT_TRUE(r->USBDisks.empty());

  r = askServiceReq("usb-write", "", "", stick.ID, 5s, th_.host());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, "a USB stick is being written already");

  r = Ask("usb-cancel");
  ASSERT_TRUE(r);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(r->USB->Disk, "Stick, 8.0 GB");

  std::string text = base::DumpJSON(ToJson(*r));
  EXPECT_NE(text.find(R"("usb":{"state":"writing","disk":"Stick, 8.0 GB","done":0,"total":100,"at":")"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace service
