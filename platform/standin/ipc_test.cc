// Named pipes and the service manager of the stand-in.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "internal/base/text.h"
#include "platform/standin/standin.h"
#include "platform/win/pipes.h"
#include "platform/win/services.h"
#include "testing/testhost/testhost.h"

namespace standin {
namespace {

using namespace std::chrono_literals;

constexpr char kName[] = "\\\\.\\pipe\\ferrowick-quillmoor";
constexpr char kSDDL[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012018b;;;IU)";
constexpr uint32_t kMode = win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE | win::PIPE_REJECT_REMOTE_CLIENTS;

uint32_t Code(const base::Error& e) { return base::WindowsCode(e); }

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
    ASSERT_TRUE(h.pipes().ConnectNamedPipe(*inst));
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
    ASSERT_TRUE(h.pipes().ConnectNamedPipe(*inst));
    std::string buf(8192, '\0');
    auto n = h.files().ReadAt(*inst, std::as_writable_bytes(std::span(buf)), 0);
    read_code = n ? 0 : Code(n.error());
    (void)h.pipes().DisconnectNamedPipe(*inst);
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

TEST(Pipes, ClosingTheInstanceEndsAWaitForAClient) {
  testhost::TempHost th;
  Host& h = th.host();
  auto inst = Serve(h);
  ASSERT_TRUE(inst);
  std::optional<base::Status> st;
  std::jthread server([&] { st = h.pipes().ConnectNamedPipe(*inst); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(h.files().CloseHandle(*inst));
  server.join();
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(*st);
}

TEST(Pipes, StandardUserIsNotAnAdministrator) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client as another account";
  testhost::TempHost th;
  Host& h = th.host();
  auto inst = Serve(h);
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
  std::jthread server([&] {
    if (!h.pipes().ConnectNamedPipe(*inst)) return;
    char buf[16];
    if (!h.files().ReadAt(*inst, std::as_writable_bytes(std::span(buf)), 0)) return;
    if (!h.pipes().ImpersonateNamedPipeClient(*inst)) return;
    auto tok = h.pipes().OpenThreadToken();
    if (tok) {
      admin = h.pipes().CheckTokenMembership(*tok, win::WinBuiltinAdministratorsSid).value_or(true);
      if (auto sid = h.pipes().GetTokenUserSid(*tok)) {
        if (auto acct = h.pipes().LookupAccountSid(*sid)) name = acct->name;
      }
      (void)h.pipes().CloseToken(*tok);
    }
    (void)h.pipes().RevertToSelf();
    (void)h.files().WriteAt(*inst, B("ok"), 0);
    (void)h.files().FlushFileBuffers(*inst);
  });
  int status = 0;
  ::waitpid(child, &status, 0);
  (void)h.files().CloseHandle(*inst);  // ends the server's wait if the client never came
  server.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(admin, std::optional<bool>(false));
  EXPECT_EQ(name, "nobody");
}

win::ServiceStatus WaitState(win::Services& s, win::Handle svc, uint32_t state) {
  win::ServiceStatus st;
  for (int i = 0; i < 500; ++i) {
    auto q = s.QueryServiceStatus(svc);
    if (q) st = *q;
    if (q && q->current_state == state) break;
    std::this_thread::sleep_for(20ms);
  }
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
