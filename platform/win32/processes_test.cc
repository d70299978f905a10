// win::Processes on the real Win32 calls. The child is this test program itself, running the
// Helper.Child test in the mode QM_WIN32_HELPER names.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "platform/win/host.h"
#include "platform/win/processes.h"
#include "platform/win32/testdir.h"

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
  ASSERT_TRUE(win::Default().processes().Run(base::Background(), spec, out));
  EXPECT_EQ(out.exit_code, 7u);
  EXPECT_NE(out.out.find("to stderr"), std::string::npos) << out.out;
  EXPECT_TRUE(out.err.empty());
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

TEST(Processes, DetachedStart) {
  win::ProcessSpec spec = HelperSpec("exit");
  auto pid = win::Default().processes().Start(spec);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_GT(*pid, 0u);
  for (int i = 0; i < 200 && !ProcessEnded(*pid); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ProcessEnded(*pid));
}

}  // namespace
}  // namespace win32
