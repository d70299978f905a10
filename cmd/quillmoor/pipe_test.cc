/*
 * Exercises both ends of the pipe inside one process. BecomeTheService registers the test process
 * as the running service, Serve runs servePipe on a thread with a fake agent, and Ask plays the
 * client. Tests leave out one of these steps to produce a particular failure: without the
 * registration the client refuses the server, and without a server the open fails. The record test
 * at the end needs no host.
 */
#include "cmd/quillmoor/pipe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/win/pipes.h"
#include "platform/win/services.h"
#include "testing/testhost/testhost.h"

namespace quillmoor {
namespace {

using namespace std::chrono_literals;

// A host whose service "Quillmoor" is this test process, serving the pipe with a fake agent.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state follows the backup counter, so a reply shows "imaging" only if the status was read
    // after StartBackup had run.
    fake_.Status = [this] {
      agent::LocalStatus s;
      s.Registered = true;
      s.DeviceID = "dev-1";
      s.Status.State = backups_ > 0 ? "imaging" : "idle";
      return s;
    };
    fake_.StartBackup = [this](const std::string& origin) -> base::Status {
      origin_ = origin;
      // The first call finds 0 and succeeds; the second finds 1 and is refused.
      if (backups_++ > 0) return base::Fail("a backup is already running");
      return {};
    };
    fake_.RequestDriver = [this](const base::Context&, const std::string& i, const std::string& p,
                                 const std::string& u) -> base::Status {
      driver_ = i + "|" + p + "|" + u;
      return {};
    };
  }
  // The order matters: cancelling ends the wait in servePipe, so its thread can be joined, and
  // only then is the service body released. Both threads use the fixture's members and must be
  // finished before these are destroyed.
  void TearDown() override {
    ctx_.Cancel();
    if (server_.joinable()) server_.join();
    if (service_.joinable()) {
      // The dispatcher ends when its service body returns.
      stop_.Fire();
      service_.join();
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
    (void)s.CloseServiceHandle(*svc);
    ::setenv("QUILLMOOR_SERVICE_NAME", kServiceName, 1);
    base::Event running;
    // The dispatcher blocks until its body returns, hence the separate thread. The body reports
    // the running state before it fires the event, so once the wait below succeeds, a status query
    // can find this process.
    service_ = std::thread([&, this] {
      (void)s.RunServiceDispatcher(kServiceName, [&](auto&, auto&, auto& report) {
        report(win::ServiceStatus{.current_state = win::SERVICE_RUNNING});
        running.Fire();
        stop_.Wait();
        return std::pair<bool, uint32_t>(false, 0);
      });
    });
    ASSERT_TRUE(running.WaitFor(5s));
  }
  void Serve() {
    server_ = std::jthread([this] { servePipe(ctx_, fake_, [this](const std::string& l) { log_ += l + "\n"; }, th_.host()); });
    // Waits up to 500 * 10 ms = 5 seconds for the pipe to appear. Without it, the first request
    // could arrive before the server has created the pipe and fail at the open.
    for (int i = 0; i < 500 && !th_.Exists("pipes/ferrowick-quillmoor"); ++i) std::this_thread::sleep_for(10ms);
  }
  base::Result<pipeResponse> Ask(const std::string& op, base::Duration t = 5s) {
    return askServiceReq(op, "PCI\\VEN_1", "pkg-9", "", t, th_.host());
  }

  // Declared first and therefore destroyed last, after the threads and the agent that work with
  // its host.
  testhost::TempHost th_;
  pipeAgent fake_;
  int backups_ = 0;
  std::string origin_, driver_, log_;
  base::Context ctx_ = base::WithCancel(base::Background());
  base::Event stop_;
  std::thread service_;
  std::jthread server_;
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
  // The account name depends on who runs the test, so the exact text is compared only for root. It
  // shows the domain\name form that pipeClientUser builds.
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
  // The padding alone, at 4,097 characters, exceeds the limit of 4,096 bytes, whatever the JSON
  // around it adds.
  std::string big = "{\"op\":\"status\",\"pad\":\"" + std::string(4097, 'x') + "\"}";
  ASSERT_TRUE(f.WriteAt(*h, std::as_bytes(std::span(big)), 0));
  std::string buf(65536, '\0');
  auto n = f.ReadAt(*h, std::as_writable_bytes(std::span(buf)), 0);
  // Either a failed read or an empty one will do, as both mean that no reply came.
  EXPECT_FALSE(n && *n > 0);
  // The server goes on serving.
  EXPECT_TRUE(Ask("status"));
}

// No service is registered here, so servicePID yields 0 while the pipe reports a real server
// process. The client gives up before it sends the request.
TEST_F(PipeTest, ClientRefusesAPipeNotServedByTheService) {
  Serve();  // served by this process, which is not the service
  auto r = Ask("status");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the Quillmoor pipe is not served by the Quillmoor service");
}

TEST_F(PipeTest, StoppedServiceFailsAtTheOpen) {
  auto r = Ask("status");
  ASSERT_FALSE(r);
  // The code of the failed open must survive the queue between the threads, so that a caller can
  // tell a stopped service from a silent one.
  EXPECT_EQ(base::WindowsCode(r.error()), win::ERROR_FILE_NOT_FOUND);
  EXPECT_NE(r.error().Text(), "the Quillmoor service did not answer");
}

// The registration is needed here: without it the client would refuse the server at once and never
// reach the timeout.
TEST_F(PipeTest, SilentServerTimesOut) {
  BecomeTheService();
  auto& p = th_.host().pipes();
  // 14 is 4 + 2 + 8: message type, message read mode and the rejection of remote clients, the same
  // mode servePipe uses. 255 stands for unlimited instances.
  auto inst = p.CreateNamedPipe(kPipeName, win::PIPE_ACCESS_DUPLEX, 14, 255, 65536, 4096, 0, kPipeSDDL);
  ASSERT_TRUE(inst);
  std::jthread silent([&] { (void)p.ConnectNamedPipe(*inst); });  // connects, never answers
  auto start = base::Clock::now();
  auto r = Ask("status", 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the Quillmoor service did not answer");
  // The bound is far above the 300 ms limit to allow for a slow machine, yet below the 5 seconds
  // Ask uses by default.
  EXPECT_LT(base::Clock::now() - start, 3s);
  // The thread uses the pipe handle, so it is joined before the handle is closed.
  silent.join();
  (void)th_.host().files().CloseHandle(*inst);
}

TEST(PipeRecords, RequestKeysAndReplyRoundTrip) {
  EXPECT_EQ(base::DumpJSON(ToJson(pipeRequest{"status", "", "", ""})), R"({"op":"status"})");
  EXPECT_EQ(base::DumpJSON(ToJson(pipeRequest{"usb-write", "", "", "disk-1"})), R"({"op":"usb-write","disk":"disk-1"})");
  // Keys match whatever their letter case, and the unknown key "extra" is ignored.
  auto r = parsePipeRequest(R"({"OP":"install-driver","instanceid":"X","packageId":"P","extra":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Op, "install-driver");
  EXPECT_EQ(r->InstanceID, "X");
  EXPECT_EQ(r->PackageID, "P");
  // This is valid JSON but not an object; the next input is not even complete JSON. Both must be
  // rejected.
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

}  // namespace
}  // namespace quillmoor
