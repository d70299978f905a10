// Named pipes and the service manager of the stand-in.
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/standin/standin.h"
#include "platform/win/pipes.h"
#include "platform/win/registry.h"
#include "platform/win/services.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace standin {
namespace {

using namespace std::chrono_literals;

constexpr char kName[] = "\\\\.\\pipe\\ferrowick-quillmoor";
constexpr char kSDDL[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012018b;;;IU)";
constexpr uint32_t kMode = win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE | win::PIPE_REJECT_REMOTE_CLIENTS;

uint32_t Code(const base::Error& e) { return base::WindowsCode(e); }

// A client that came before the wait is connected as well (ERROR_PIPE_CONNECTED).
bool Connected(const base::Status& st) { return st || Code(st.error()) == win::ERROR_PIPE_CONNECTED; }

std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s)); }

base::Result<win::Handle> Serve(Host& h, uint32_t flags = win::FILE_FLAG_FIRST_PIPE_INSTANCE) {
  return h.pipes().CreateNamedPipe(kName, win::PIPE_ACCESS_DUPLEX | flags, kMode, 255, 65536, 4096, 0, kSDDL);
}

TEST(Pipes, OneRequestOneReplyWithTheClientsIdentity) {
  testhost::TempHost th;
  Host& h = th.host();
  auto inst = Serve(h);
  ASSERT_TRUE(inst) << inst.error();
  // The descriptor stands as owner and group all access, interactive users read and write.
  EXPECT_TRUE(th.Exists("pipes/ferrowick-quillmoor"));

  std::string got, user;
  bool admin = false;
  std::jthread server([&] {
    ASSERT_TRUE(Connected(h.pipes().ConnectNamedPipe(base::Background(), *inst)));
    std::string buf(4096, '\0');
    auto n = h.files().ReadAt(*inst, std::as_writable_bytes(std::span(buf)), 0);
    ASSERT_TRUE(n) << n.error();
    got = buf.substr(0, *n);
    ASSERT_TRUE(h.pipes().ImpersonateNamedPipeClient(*inst));
    auto tok = h.pipes().OpenThreadToken();
    ASSERT_TRUE(tok);
    auto sid = h.pipes().GetTokenUserSid(*tok);
    ASSERT_TRUE(sid);
    auto acct = h.pipes().LookupAccountSid(*sid);
    if (acct) user = acct->domain + "\\" + acct->name;
    admin = h.pipes().CheckTokenMembership(*tok, win::WinBuiltinAdministratorsSid).value_or(false);
    ASSERT_TRUE(h.pipes().CloseToken(*tok));
    ASSERT_TRUE(h.pipes().RevertToSelf());
    EXPECT_FALSE(h.pipes().OpenThreadToken());  // reverted
    ASSERT_TRUE(h.files().WriteAt(*inst, B("{\"state\":\"idle\"}"), 0));
    EXPECT_TRUE(h.files().FlushFileBuffers(*inst));
    EXPECT_TRUE(h.pipes().DisconnectNamedPipe(*inst));
    EXPECT_TRUE(h.files().CloseHandle(*inst));
  });

  auto c = h.files().CreateFile(kName, win::GENERIC_READ | win::FILE_WRITE_DATA, 0, win::OPEN_EXISTING,
                                win::SECURITY_SQOS_PRESENT | win::SECURITY_IDENTIFICATION);
  ASSERT_TRUE(c) << c.error();
  win::FileHandle client(&h.files(), *c);
  auto pid = h.pipes().GetNamedPipeServerProcessId(*c);
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(h.files().WriteAt(*c, B("{\"op\":\"status\"}"), 0));
  std::string reply(65536, '\0');
  auto n = h.files().ReadAt(*c, std::as_writable_bytes(std::span(reply)), 0);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(reply.substr(0, *n), "{\"state\":\"idle\"}");
  server.join();
  EXPECT_EQ(got, "{\"op\":\"status\"}");
  if (::getuid() == 0) {
    EXPECT_TRUE(admin);
    EXPECT_EQ(user, "TESTPC\\root");
  }
}

TEST(Pipes, OversizeMessageFailsAndNamesAreGuarded) {
  testhost::TempHost th;
  Host& h = th.host();
  // No server: the open fails at once, with "file not found".
  auto none = h.files().CreateFile(kName, win::GENERIC_READ | win::FILE_WRITE_DATA, 0, win::OPEN_EXISTING, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(Code(none.error()), win::ERROR_FILE_NOT_FOUND);

  auto inst = Serve(h);
  ASSERT_TRUE(inst);
  // The first-instance flag refuses a name that is already served.
  auto again = Serve(h);
  ASSERT_FALSE(again);
  EXPECT_EQ(Code(again.error()), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Code(h.pipes().CreateNamedPipe(kName, 3, kMode, 255, 65536, 4096, 0, "garbage").error()),
            win::ERROR_INVALID_PARAMETER);

  uint32_t read_code = 0;
  std::jthread server([&] {
    ASSERT_TRUE(Connected(h.pipes().ConnectNamedPipe(base::Background(), *inst)));
    std::string buf(8192, '\0');
    auto n = h.files().ReadAt(*inst, std::as_writable_bytes(std::span(buf)), 0);
    read_code = n ? 0 : Code(n.error());
    base::Ignore(h.pipes().DisconnectNamedPipe(*inst));
  });
  auto c = h.files().CreateFile(kName, win::GENERIC_READ | win::FILE_WRITE_DATA, 0, win::OPEN_EXISTING, 0);
  ASSERT_TRUE(c);
  win::FileHandle client(&h.files(), *c);
  ASSERT_TRUE(h.files().WriteAt(*c, B(std::string(4097, 'x')), 0));
  server.join();
  EXPECT_EQ(read_code, win::ERROR_MORE_DATA);
  std::string reply(100, '\0');
  EXPECT_FALSE(h.files().ReadAt(*c, std::as_writable_bytes(std::span(reply)), 0));  // no reply, the end
  EXPECT_TRUE(h.files().CloseHandle(*inst));
}

base::Result<win::Handle> Open(Host& h, uint32_t access = win::GENERIC_READ | win::FILE_WRITE_DATA) {
  return h.files().CreateFile(kName, access, 0, win::OPEN_EXISTING, win::FILE_FLAG_OVERLAPPED);
}

// As on Windows, closing the handle does not end a wait for a client (the wait keeps the instance
// and the name); only cancelling an overlapped wait does, and the call returns once it is over.
TEST(Pipes, ClosingDoesNotEndAWaitForAClientButTheContextDoes) {
  testhost::TempHost th;
  Host& h = th.host();
  auto inst = Serve(h);
  ASSERT_TRUE(inst);
  std::optional<base::Status> st;
  base::Event returned;
  std::jthread server([&] {
    st = h.pipes().ConnectNamedPipe(base::Background(), *inst);
    returned.Fire();
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(h.files().CloseHandle(*inst));
  EXPECT_FALSE(returned.WaitFor(300ms)) << "closing the handle ended the wait";
  // The name is still served: a client reaches the closed instance and ends the wait.
  EXPECT_FALSE(Serve(h));
  auto c = Open(h);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(returned.WaitFor(5s));
  EXPECT_TRUE(Connected(*st));
  server.join();
  EXPECT_TRUE(h.files().CloseHandle(*c));

  auto ov = Serve(h, win::FILE_FLAG_FIRST_PIPE_INSTANCE | win::FILE_FLAG_OVERLAPPED);
  ASSERT_TRUE(ov) << ov.error();
  base::Context ctx = base::WithCancel(base::Background());
  base::Event cancelled;
  std::jthread waiter([&] {
    st = h.pipes().ConnectNamedPipe(ctx, *ov);
    cancelled.Fire();
  });
  std::this_thread::sleep_for(50ms);
  ctx.Cancel();
  ASSERT_TRUE(cancelled.WaitFor(1s));
  ASSERT_FALSE(*st);
  EXPECT_EQ(Code(st->error()), win::ERROR_OPERATION_ABORTED);
  waiter.join();
  EXPECT_TRUE(h.files().CloseHandle(*ov));
}

// A client opens an instance that waits for a client, or fails at once: busy while the name is
// served, not found when it is not; the server's instance count is capped at its maximum.
TEST(Pipes, OpenFindsAFreeInstanceOrFailsAtOnce) {
  testhost::TempHost th;
  Host& h = th.host();
  auto a = h.pipes().CreateNamedPipe(kName, win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_FIRST_PIPE_INSTANCE, kMode, 2,
                                     65536, 4096, 0, kSDDL);
  ASSERT_TRUE(a) << a.error();
  auto c1 = Open(h);
  ASSERT_TRUE(c1) << c1.error();  // before the server waits: ERROR_PIPE_CONNECTED for it
  EXPECT_EQ(Code(h.pipes().ConnectNamedPipe(base::Background(), *a).error()), win::ERROR_PIPE_CONNECTED);
  auto busy = Open(h);
  ASSERT_FALSE(busy);
  EXPECT_EQ(Code(busy.error()), win::ERROR_PIPE_BUSY);
  auto b = h.pipes().CreateNamedPipe(kName, win::PIPE_ACCESS_DUPLEX, kMode, 2, 65536, 4096, 0, kSDDL);
  ASSERT_TRUE(b) << b.error();
  auto third = h.pipes().CreateNamedPipe(kName, win::PIPE_ACCESS_DUPLEX, kMode, 2, 65536, 4096, 0, kSDDL);
  ASSERT_FALSE(third);
  EXPECT_EQ(Code(third.error()), win::ERROR_PIPE_BUSY);
  auto c2 = Open(h);
  ASSERT_TRUE(c2) << c2.error();
  auto busy2 = Open(h);
  ASSERT_FALSE(busy2);
  EXPECT_EQ(Code(busy2.error()), win::ERROR_PIPE_BUSY);
  for (auto x : {*a, *b, *c1, *c2}) EXPECT_TRUE(h.files().CloseHandle(x));
  auto gone = Open(h);
  ASSERT_FALSE(gone);
  EXPECT_EQ(Code(gone.error()), win::ERROR_FILE_NOT_FOUND);
}

// A client reads in byte mode (a long message is cut, the rest comes next) until it sets message
// mode (a long message fails with ERROR_MORE_DATA, the rest stays); setting the mode needs
// FILE_WRITE_ATTRIBUTES. A read with a context ends when it does.
TEST(Pipes, ReadModesAndReadsThatEndWithTheirContext) {
  testhost::TempHost th;
  Host& h = th.host();
  auto inst = Serve(h, win::FILE_FLAG_FIRST_PIPE_INSTANCE | win::FILE_FLAG_OVERLAPPED);
  ASSERT_TRUE(inst);
  auto c = Open(h, win::GENERIC_READ | win::FILE_WRITE_DATA | win::FILE_WRITE_ATTRIBUTES);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(Connected(h.pipes().ConnectNamedPipe(base::Background(), *inst)));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(h.files().WriteAt(*inst, B("0123456789"), 0));
  std::string buf(4, '\0');
  auto bytes = std::as_writable_bytes(std::span(buf));
  auto n = h.files().ReadAt(*c, bytes, 0);
  ASSERT_TRUE(n) << n.error();  // byte mode: cut, no error
  EXPECT_EQ(buf.substr(0, *n), "0123");
  n = h.files().ReadAt(*c, bytes, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf.substr(0, *n), "4567");
  ASSERT_TRUE(h.pipes().SetNamedPipeHandleState(*c, win::PIPE_READMODE_MESSAGE));
  std::string rest(16, '\0');
  n = h.files().ReadAt(*c, std::as_writable_bytes(std::span(rest)), 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(rest.substr(0, *n), "89");
  n = h.files().ReadAt(*c, bytes, 0);  // message mode: the second message does not fit
  ASSERT_FALSE(n);
  EXPECT_EQ(Code(n.error()), win::ERROR_MORE_DATA);
  EXPECT_EQ(buf, "0123");
  n = h.files().ReadAt(*c, std::as_writable_bytes(std::span(rest)), 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(rest.substr(0, *n), "456789");

  auto plain = Open(h);  // no instance is free: busy
  ASSERT_FALSE(plain);
  EXPECT_EQ(Code(plain.error()), win::ERROR_PIPE_BUSY);

  // Nothing sent: the server's read ends with its context.
  auto start = base::Clock::now();
  auto r = h.pipes().ReadFile(base::WithTimeout(base::Background(), 200ms), *inst, bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), win::ERROR_OPERATION_ABORTED);
  EXPECT_GE(base::Clock::now() - start, 150ms);
  EXPECT_LT(base::Clock::now() - start, 5s);
  EXPECT_TRUE(h.files().CloseHandle(*c));
  EXPECT_TRUE(h.files().CloseHandle(*inst));

  // Without FILE_WRITE_ATTRIBUTES (or GENERIC_WRITE) the mode cannot be set.
  auto again = Serve(h);
  ASSERT_TRUE(again);
  auto weak = Open(h);
  ASSERT_TRUE(weak);
  auto denied = h.pipes().SetNamedPipeHandleState(*weak, win::PIPE_READMODE_MESSAGE);
  ASSERT_FALSE(denied);
  EXPECT_EQ(Code(denied.error()), win::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(h.files().CloseHandle(*weak));
  EXPECT_TRUE(h.files().CloseHandle(*again));
}

TEST(Pipes, StandardUserIsNotAnAdministrator) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client as another account";
  testhost::TempHost th;
  Host& h = th.host();
  auto inst = Serve(h, win::FILE_FLAG_FIRST_PIPE_INSTANCE | win::FILE_FLAG_OVERLAPPED);
  ASSERT_TRUE(inst);
  // The client account must reach the host folder, as any user reaches \\.\pipe.
  ASSERT_EQ(::chmod(th.folder().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(th.Path("pipes").c_str(), 0755), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // As "nobody": connect through a fresh host, send one message, wait for the reply.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto h2 = Host::Load(th.folder());
    if (!h2) ::_exit(4);
    auto c = (*h2)->files().CreateFile(kName, win::GENERIC_READ | win::FILE_WRITE_DATA, 0, win::OPEN_EXISTING, 0);
    if (!c) ::_exit(5);
    std::string m = "hi";
    if (!(*h2)->files().WriteAt(*c, std::as_bytes(std::span(m)), 0)) ::_exit(6);
    char buf[16];
    auto n = (*h2)->files().ReadAt(*c, std::as_writable_bytes(std::span(buf)), 0);
    ::_exit(n ? 0 : 7);
  }
  std::optional<bool> admin;
  std::string name;
  base::Context stop = base::WithCancel(base::Background());
  std::jthread server([&] {
    if (!Connected(h.pipes().ConnectNamedPipe(stop, *inst))) return;
    char buf[16];
    if (!h.files().ReadAt(*inst, std::as_writable_bytes(std::span(buf)), 0)) return;
    if (!h.pipes().ImpersonateNamedPipeClient(*inst)) return;
    auto tok = h.pipes().OpenThreadToken();
    if (tok) {
      admin = h.pipes().CheckTokenMembership(*tok, win::WinBuiltinAdministratorsSid).value_or(true);
      if (auto sid = h.pipes().GetTokenUserSid(*tok)) {
        if (auto acct = h.pipes().LookupAccountSid(*sid)) name = acct->name;
      }
      base::Ignore(h.pipes().CloseToken(*tok));
    }
    base::Ignore(h.pipes().RevertToSelf());
    base::Ignore(h.files().WriteAt(*inst, B("ok"), 0));
    base::Ignore(h.files().FlushFileBuffers(*inst));
  });
  int status = 0;
  ::waitpid(child, &status, 0);
  stop.Cancel();  // ends the server's wait if the client never came
  server.join();
  base::Ignore(h.files().CloseHandle(*inst));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(admin, std::optional<bool>(false));
  EXPECT_EQ(name, "nobody");
}

win::ServiceStatus WaitState(win::Services& s, win::Handle svc, uint32_t state) {
  win::ServiceStatus st;
  EXPECT_TRUE(testwait::Until(
      [&] {
        auto q = s.QueryServiceStatus(svc);
        if (q) st = *q;
        return q && q->current_state == state;
      },
      std::chrono::seconds(10), "the service state"))
      << "last state " << st.current_state << ", waiting for " << state;
  return st;
}

TEST(Services, CreateStartStopDelete) {
  testhost::TempHost th;
  Host& h = th.host();
  auto& s = h.services();
  auto scm = s.OpenSCManager(win::SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm);
  win::ServiceHandle m(&s, *scm);
  EXPECT_EQ(Code(s.OpenService(*scm, "TestSvc", win::SERVICE_QUERY_STATUS).error()), win::ERROR_SERVICE_DOES_NOT_EXIST);

  std::string helper = h.Unmap(std::string(std::getenv("QM_BINARY_DIR")) + "/platform/standin/standin_service_helper");
  win::ServiceConfig cfg;
  cfg.start_type = win::SERVICE_AUTO_START;
  cfg.delayed_auto_start = true;
  cfg.binary_path_name = "\"" + helper + "\" service";
  cfg.display_name = "Test service";
  auto created = s.CreateService(*scm, "TestSvc", cfg);
  ASSERT_TRUE(created) << created.error();
  win::ServiceHandle svc(&s, *created);
  EXPECT_EQ(Code(s.CreateService(*scm, "testsvc", cfg).error()), win::ERROR_SERVICE_EXISTS);
  auto back = s.QueryServiceConfig(*created);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->binary_path_name, cfg.binary_path_name);
  EXPECT_TRUE(back->delayed_auto_start);
  EXPECT_EQ(s.QueryServiceStatus(*created)->current_state, win::SERVICE_STOPPED);

  ASSERT_TRUE(s.StartService(*created, {}));
  auto st = WaitState(s, *created, win::SERVICE_RUNNING);
  ASSERT_EQ(st.current_state, win::SERVICE_RUNNING);
  EXPECT_NE(st.process_id, 0u);
  EXPECT_EQ(st.controls_accepted, win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_EQ(Code(s.StartService(*created, {}).error()), win::ERROR_SERVICE_ALREADY_RUNNING);
  auto ir = s.ControlService(*created, win::SERVICE_CONTROL_INTERROGATE);
  ASSERT_TRUE(ir) << ir.error();
  EXPECT_EQ(ir->current_state, win::SERVICE_RUNNING);

  ASSERT_TRUE(s.ControlService(*created, win::SERVICE_CONTROL_STOP));
  st = WaitState(s, *created, win::SERVICE_STOPPED);
  EXPECT_EQ(st.current_state, win::SERVICE_STOPPED);
  EXPECT_EQ(st.win32_exit_code, 7u);
  EXPECT_EQ(Code(s.ControlService(*created, win::SERVICE_CONTROL_STOP).error()), win::ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_TRUE(s.DeleteService(*created));
  svc.Reset();
  EXPECT_EQ(Code(s.OpenService(*scm, "TestSvc", win::SERVICE_QUERY_STATUS).error()), win::ERROR_SERVICE_DOES_NOT_EXIST);
}

// A program copied onto the host (the installer's copy of itself, without execute bits) runs as a
// service; the manager keeps the recovery actions and the pre-shutdown time-out over a change of
// the configuration; a stopped service's process is gone.
TEST(Services, CopiedProgramRecoveryAndPreshutdownKept) {
  testhost::TempHost th;
  Host& h = th.host();
  auto& s = h.services();
  std::string helper = std::string(std::getenv("QM_BINARY_DIR")) + "/platform/standin/standin_service_helper";
  ASSERT_EQ(std::system(("cp '" + helper + "' '" + th.Path("drives/c/helper.exe") + "' && chmod 0644 '" +
                         th.Path("drives/c/helper.exe") + "'").c_str()), 0);
  auto scm = s.OpenSCManager(win::SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm);
  win::ServiceHandle m(&s, *scm);
  win::ServiceConfig cfg;
  cfg.binary_path_name = "\"C:\\HELPER.EXE\" service";
  auto created = s.CreateService(*scm, "TestSvc", cfg);
  ASSERT_TRUE(created) << created.error();
  win::ServiceHandle svc(&s, *created);
  ASSERT_TRUE(s.SetFailureActions(*created, {{win::SC_ACTION_RESTART, 10000}, {win::SC_ACTION_RESTART, 30000}}, 86400));
  ASSERT_TRUE(s.SetPreshutdownTimeout(*created, 30000));
  cfg.display_name = "Renamed";
  ASSERT_TRUE(s.ChangeServiceConfig(*created, cfg));
  base::Json e = ServiceEntry(h, "testsvc");
  EXPECT_EQ(e["displayName"], "Renamed");
  EXPECT_EQ(e["failureActions"], base::Json::parse(R"([{"type":1,"delayMs":10000},{"type":1,"delayMs":30000}])"));
  EXPECT_EQ(e["failureResetSeconds"], 86400);
  EXPECT_EQ(e["preshutdownTimeoutMs"], 30000);
  EXPECT_TRUE(ServiceEntry(h, "NoSuchService").is_null());

  ASSERT_TRUE(s.StartService(*created, {}));
  auto st = WaitState(s, *created, win::SERVICE_RUNNING);
  ASSERT_EQ(st.current_state, win::SERVICE_RUNNING);
  pid_t pid = static_cast<pid_t>(st.process_id);
  ASSERT_TRUE(s.ControlService(*created, win::SERVICE_CONTROL_STOP));
  EXPECT_EQ(WaitState(s, *created, win::SERVICE_STOPPED).current_state, win::SERVICE_STOPPED);
  EXPECT_TRUE(testwait::Until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10), "the process ends"));
}

// At a system shutdown a service that accepts pre-shutdown gets it and its own time-out; one
// that accepts only shutdown gets the shutdown control and about 20 s (here the registry's
// WaitToKillServiceTimeout, shortened) before its process is ended, whatever its wait hint.
TEST(Services, SystemShutdown) {
  testhost::TempHost th;
  Host& h = th.host();
  auto& s = h.services();
  {
    auto k = h.registry().CreateKey(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", win::KEY_ALL_ACCESS);
    ASSERT_TRUE(k);
    win::KeyHandle kh(&h.registry(), *k);
    ASSERT_TRUE(h.registry().SetValue(*k, "WaitToKillServiceTimeout", win::REG_SZ, win::RegStringData("1000")));
  }
  auto scm = s.OpenSCManager(win::SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm);
  win::ServiceHandle m(&s, *scm);
  std::string helper = h.Unmap(std::string(std::getenv("QM_BINARY_DIR")) + "/platform/standin/standin_service_helper");
  struct Case {
    const char* name;
    const char* args;
    bool ended;                 // its process had to be ended
    const char* controls;       // what it received, in order
  } cases[] = {
      {"Orderly", "preshutdown", false, "control 15\n"},
      {"ShutdownOnly", "", false, "control 5\n"},
      {"StubbornShutdown", "stubborn", true, "control 5\n"},
      // Its 300 ms pass, then it gets the shutdown control too, and is ended after that.
      {"StubbornPre", "preshutdown stubborn", true, "control 15\ncontrol 5\n"},
  };
  std::vector<win::ServiceHandle> handles;
  for (const auto& c : cases) {
    win::ServiceConfig cfg;
    cfg.binary_path_name = fmt::format("\"{}\" service name={} {}", helper, c.name, c.args);
    auto created = s.CreateService(*scm, c.name, cfg);
    ASSERT_TRUE(created) << created.error();
    handles.emplace_back(&s, *created);
    ASSERT_TRUE(s.SetPreshutdownTimeout(*created, 300));
    ASSERT_TRUE(s.StartService(*created, {}));
    ASSERT_EQ(WaitState(s, *created, win::SERVICE_RUNNING).current_state, win::SERVICE_RUNNING) << c.name;
    // Only the system sends the shutdown controls.
    EXPECT_EQ(Code(s.ControlService(*created, win::SERVICE_CONTROL_PRESHUTDOWN).error()), win::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Code(s.ControlService(*created, win::SERVICE_CONTROL_SHUTDOWN).error()), win::ERROR_INVALID_PARAMETER);
  }
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> ended = standin::ShutDownServices(h);
  // Well under the 10 s default pre-shutdown time-out and the 20 s default for shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    bool wasEnded = std::find(ended.begin(), ended.end(), c.name) != ended.end();
    EXPECT_EQ(wasEnded, c.ended) << c.name;
    auto st = s.QueryServiceStatus(handles[i].get());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->current_state, win::SERVICE_STOPPED) << c.name;
    // A service that stopped by itself reported its exit code; an ended one did not.
    EXPECT_EQ(st->win32_exit_code, c.ended ? 0u : 7u) << c.name;
    std::string out = th.Read(std::string("services/") + c.name + ".out");
    EXPECT_EQ(out, c.controls) << c.name;
  }
}

TEST(Services, RulesOfTheManager) {
  testhost::TempHost th(base::Json{{"elevated", false}});
  auto& s = th.host().services();
  EXPECT_EQ(Code(s.OpenSCManager(win::SC_MANAGER_ALL_ACCESS).error()), win::ERROR_ACCESS_DENIED);
  auto scm = s.OpenSCManager(win::SC_MANAGER_CONNECT);
  ASSERT_TRUE(scm);
  EXPECT_EQ(Code(s.CreateService(*scm, "X", {}).error()), win::ERROR_ACCESS_DENIED);
  // A process the manager did not start cannot be a service.
  auto d = s.RunServiceDispatcher("Quillmoor", [](auto&, auto&, auto&) { return std::pair<bool, uint32_t>(false, 0); });
  ASSERT_FALSE(d);
  EXPECT_EQ(Code(d.error()), win::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_TRUE(s.CloseServiceHandle(*scm));
}

}  // namespace
}  // namespace standin
