// win::Processes on the real Win32 calls. The child is this test program itself, running the
// Helper.Child test in the mode QM_WIN32_HELPER names.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/context.h"
#include "platform/win/files.h"
#include "platform/win/host.h"
#include "platform/win/pipes.h"
#include "platform/win/processes.h"
#include "platform/win32/testdir.h"
#include "testing/wait/wait.h"

namespace win32 {
namespace {

using namespace std::chrono_literals;

TEST(Helper, Child) {
  win::System& s = win::Default().system();
  auto mode = s.Getenv("QM_WIN32_HELPER");
  if (!mode) GTEST_SKIP() << "the child of the process tests; runs only when started by them";
  if (*mode == "echo") {
    std::string in;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) in.append(buf, n);
    std::printf("stdin=[%s]\nenv=[%s]\n", in.c_str(), s.Getenv("QX_NAME").value_or("").c_str());
    for (const auto& a : CommandLineArgs()) std::printf("arg=[%s]\n", a.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "to stderr\n");
    std::fflush(stderr);
    std::_Exit(7);
  }
  if (*mode == "sleep") {
    std::printf("pid=%u\n", s.ProcessId());
    std::fflush(stdout);
    std::this_thread::sleep_for(60s);
    std::_Exit(0);
  }
  if (*mode == "pipe-client") {
    // The other end of Pipes.ExchangeBetweenTwoProcesses: checks who serves the pipe, sends one
    // request and prints the reply.
    win::Files& f = win::Default().files();
    std::string name = s.Getenv("QM_PIPE").value_or("");
    auto h = f.CreateFile(name, win::GENERIC_READ | win::FILE_WRITE_DATA, 0, win::OPEN_EXISTING,
                          win::SECURITY_SQOS_PRESENT | win::SECURITY_IDENTIFICATION);
    if (!h) {
      std::printf("open failed: %s\n", h.error().Text().c_str());
      std::_Exit(4);
    }
    auto pid = win::Default().pipes().GetNamedPipeServerProcessId(*h);
    bool ok = pid && std::to_string(*pid) == s.Getenv("QM_SERVER_PID").value_or("");
    std::printf("server %s\n", ok ? "checked" : "is someone else");
    if (!ok) std::_Exit(5);
    std::string req = "{\"command\":\"status\"}";
    base::Ignore(f.WriteAt(*h, std::as_bytes(std::span(req)), 0));
    std::vector<std::byte> buf(4096);
    auto n = f.ReadAt(*h, buf, 0);
    if (n) std::printf("reply=[%.*s]\n", static_cast<int>(*n), reinterpret_cast<const char*>(buf.data()));
    std::fflush(stdout);
    std::_Exit(n ? 0 : 6);
  }
  std::_Exit(3);
}

win::ProcessSpec HelperSpec(std::string mode) {
  win::System& s = win::Default().system();
  win::ProcessSpec spec;
  spec.program = *s.ExecutablePath();
  spec.args = {"--gtest_filter=Helper.Child"};
  spec.env = std::vector<std::string>{"QM_WIN32_HELPER=" + mode, "SystemRoot=" + *s.SystemWindowsDirectory()};
  spec.creation_flags = win::CREATE_NO_WINDOW;
  spec.hide_window = true;
  return spec;
}

TEST(Processes, HiddenChildWithEnvironmentInputAndArguments) {
  win::ProcessSpec spec = HelperSpec("echo");
  spec.env->push_back("QX_NAME=Drucker ü 2");
  spec.stdin_data = "hello\nworld";
  const std::vector<std::string> args = {"two words", "quote\"inside", "trailing\\", "C:\\Program Files\\x\\", ""};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  win::ProcessOutput out;
  auto st = win::Default().processes().Run(base::Background(), spec, out);
  ASSERT_TRUE(st) << st.error();
  std::erase(out.out, '\r');  // the child's C runtime writes text mode
  std::erase(out.err, '\r');
  EXPECT_EQ(out.exit_code, 7u);
  EXPECT_NE(out.out.find("stdin=[hello\nworld]"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("env=[Drucker ü 2]"), std::string::npos) << out.out;
  for (const auto& a : args) EXPECT_NE(out.out.find("arg=[" + a + "]\n"), std::string::npos) << a << "\n" << out.out;
  EXPECT_EQ(out.err, "to stderr\n");
  EXPECT_EQ(out.out.find("to stderr"), std::string::npos);

  spec.merge_stderr = true;
  st = win::Default().processes().Run(base::Background(), spec, out);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(out.exit_code, 7u);
  EXPECT_NE(out.out.find("to stderr"), std::string::npos) << out.out;
  EXPECT_TRUE(out.err.empty());
}

// A command line given whole reaches the child as it is, not re-quoted.
TEST(Processes, ExactCommandLine) {
  win::ProcessSpec spec = HelperSpec("echo");
  spec.args = {"ignored"};
  spec.command_line = "\"" + spec.program + "\" --gtest_filter=Helper.Child \"a  b\" c\\\"d";
  win::ProcessOutput out;
  auto st = win::Default().processes().Run(base::Background(), spec, out);
  ASSERT_TRUE(st) << st.error();
  std::erase(out.out, '\r');
  EXPECT_NE(out.out.find("arg=[a  b]\n"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("arg=[c\"d]\n"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("arg=[ignored]"), std::string::npos) << out.out;
}

TEST(Processes, TimeOutKillsTheChild) {
  win::ProcessSpec spec = HelperSpec("sleep");
  base::Context ctx = base::WithTimeout(base::Background(), 1500ms);
  win::ProcessOutput out;
  auto t0 = std::chrono::steady_clock::now();
  auto st = win::Default().processes().Run(ctx, spec, out);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kDeadlineExceeded)) << st.error();
  EXPECT_LT(took, 20s);
  auto at = out.out.find("pid=");
  ASSERT_NE(at, std::string::npos) << "the child wrote before it was killed: " << out.out;
  uint32_t pid = static_cast<uint32_t>(std::stoul(out.out.substr(at + 4)));
  EXPECT_TRUE(ProcessEnded(pid));
}

// A message-mode pipe between this process and a child: the child checks that this process is
// the server, the server checks the child's identity while impersonating it.
TEST(Pipes, ExchangeBetweenTwoProcesses) {
  win::Host& h = win::Default();
  const std::string name = "\\\\.\\pipe\\qm-win32-2p-" + std::to_string(h.system().ProcessId());
  auto p = h.pipes().CreateNamedPipe(name, win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE | win::PIPE_WAIT |
                                         win::PIPE_REJECT_REMOTE_CLIENTS,
                                     1, 4096, 4096, 0, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;AU)");
  ASSERT_TRUE(p) << p.error();
  win::FileHandle server(&h.files(), *p);
  std::string request, client_sid;
  std::jthread srv([&] {
    auto c = h.pipes().ConnectNamedPipe(base::Background(), server.get());
    if (!c && base::WindowsCode(c.error()) != win::ERROR_PIPE_CONNECTED) return;
    std::vector<std::byte> buf(4096);
    auto n = h.files().ReadAt(server.get(), buf, 0);
    if (!n) return;
    request.assign(reinterpret_cast<const char*>(buf.data()), *n);
    if (h.pipes().ImpersonateNamedPipeClient(server.get())) {
      if (auto t = h.pipes().OpenThreadToken()) {
        client_sid = h.pipes().GetTokenUserSid(*t).value_or("");
        base::Ignore(h.pipes().CloseToken(*t));
      }
      base::Ignore(h.pipes().RevertToSelf());
    }
    std::string reply = "{\"state\":\"idle\"}";
    base::Ignore(h.files().WriteAt(server.get(), std::as_bytes(std::span(reply)), 0));
    base::Ignore(h.files().FlushFileBuffers(server.get()));
    base::Ignore(h.pipes().DisconnectNamedPipe(server.get()));
  });
  win::ProcessSpec spec = HelperSpec("pipe-client");
  spec.env->push_back("QM_PIPE=" + name);
  spec.env->push_back("QM_SERVER_PID=" + std::to_string(h.system().ProcessId()));
  win::ProcessOutput out;
  base::Context ctx = base::WithTimeout(base::Background(), 30s);
  auto st = h.processes().Run(ctx, spec, out);
  ASSERT_TRUE(st) << st.error();
  srv.join();
  EXPECT_EQ(out.exit_code, 0u) << out.out;
  EXPECT_NE(out.out.find("server checked"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("reply=[{\"state\":\"idle\"}]"), std::string::npos) << out.out;
  EXPECT_EQ(request, "{\"command\":\"status\"}");
  EXPECT_TRUE(client_sid.starts_with("S-1-5-")) << client_sid;
}

TEST(Processes, CancelledContextStartsNothing) {
  base::Context ctx = base::WithCancel(base::Background());
  ctx.Cancel();
  win::ProcessOutput out;
  auto st = win::Default().processes().Run(ctx, HelperSpec("echo"), out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled));
}

TEST(Processes, MissingProgram) {
  win::ProcessSpec spec = HelperSpec("echo");
  spec.program = win::PathJoin(*win::Default().system().SystemWindowsDirectory(), "qm-missing.exe");
  win::ProcessOutput out;
  auto st = win::Default().processes().Run(base::Background(), spec, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(base::WindowsCode(st.error()), win::ERROR_FILE_NOT_FOUND) << st.error();
  EXPECT_TRUE(st.error().Text().starts_with("start " + spec.program + ": ")) << st.error();
  auto started = win::Default().processes().Start(spec);
  ASSERT_FALSE(started);
  EXPECT_EQ(base::WindowsCode(started.error()), win::ERROR_FILE_NOT_FOUND);
}

TEST(Processes, ShellExecuteOfMissingFile) {
  auto st = win::Default().processes().ShellExecute(
      "open", win::PathJoin(*win::Default().system().SystemWindowsDirectory(), "qm-missing.txt"), "", "", win::SW_HIDE);
  ASSERT_FALSE(st);
  EXPECT_EQ(base::WindowsCode(st.error()), win::ERROR_FILE_NOT_FOUND) << st.error();
}

TEST(Processes, DetachedStart) {
  win::ProcessSpec spec = HelperSpec("exit");
  auto pid = win::Default().processes().Start(spec);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_GT(*pid, 0u);
  EXPECT_TRUE(testwait::Until([&] { return ProcessEnded(*pid); }, 10s, "the detached child to end"));
}

}  // namespace
}  // namespace win32
