// The process-wide deadline timer never holds up the end of the process: on Windows exit() runs
// the static destructors while holding the C runtime's lock of exit functions, so a destructor
// that waited for the timer's task could wait for ever. The check runs in a fresh copy of this
// test program, so that a hang is caught with a time limit.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/context.h"

extern char** environ;

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr char kChildVar[] = "QM_CONTEXT_EXIT_CHILD";

// The child: the timer's task fires a deadline whose callback never returns, then the process
// ends through exit(), static destructors and all.
TEST(ContextExitHelper, Child) {
  if (!std::getenv(kChildVar)) GTEST_SKIP() << "runs only when started by ContextExit";
  Context ctx = WithTimeout(Background(), 1ms);
  Event entered, never;
  ctx.OnDone([&] {
    entered.Fire();
    never.Wait();
  });
  if (!entered.WaitFor(10s)) _exit(3);
  std::exit(0);
}

TEST(ContextExit, TheDeadlineTimerDoesNotHoldUpExit) {
  std::string self = "/proc/self/exe", filter = "--gtest_filter=ContextExitHelper.Child";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env{std::string(kChildVar) + "=1"};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  pid_t got = 0;
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if ((got = waitpid(child, &status, WNOHANG)) != 0) break;
  }
  if (got == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the process did not end: its exit waited for the deadline timer's task";
  }
  ASSERT_EQ(got, child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace base
