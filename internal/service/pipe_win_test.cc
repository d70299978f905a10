// The pipe server on the platform's own seam (the real Win32 calls in the Windows build, run
// under Wine), where closing a handle does not end a wait for a client.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/service/pipe.h"
#include "platform/win/host.h"
#include "testing/wait/wait.h"

namespace service {

// The platform's host, handed down by this test program's main as a program's main hands it to
// the components.
win::Host* platform = nullptr;

namespace {

using namespace std::chrono_literals;

TEST(PipeOnTheSeam, ServerWithNoClientEndsWithinASecondOfItsContext) {
#ifndef _WIN32
  GTEST_SKIP() << "the stand-in's pipes are tested in pipe_test.cc on a host of their own";
#else
  win::Host& h = *platform;
  pipeAgent fake{[] { return agent::LocalStatus{}; }, [](const std::string&) -> base::Status { return {}; },
                 [](const base::Context&, const std::string&, const std::string&, const std::string&) -> base::Status {
                   return {};
                 }};
  base::Context ctx = base::WithCancel(base::Background());
  base::Event served;
  std::thread server([&] {
    servePipe(ctx, fake, [](const std::string&) {}, h);
    served.Fire();
  });
  // Up and waiting: the name is served.
  EXPECT_TRUE(testwait::Until(
      [&] {
        auto c = h.files().CreateFile(kPipeName, win::GENERIC_READ | win::FILE_WRITE_DATA, 0, win::OPEN_EXISTING, 0);
        if (c) base::Ignore(h.files().CloseHandle(*c));  // a probe: only that it reached the pipe matters
        return c || base::WindowsCode(c.error()) == win::ERROR_PIPE_BUSY;
      },
      10s, "the pipe to be served"));
  // Closing probe clients leaves the server waiting for the next; give it a moment to be there.
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  ctx.Cancel();
  bool ended = served.WaitFor(1s);
  if (!ended) {
    // A client ends a wait that did not end with the context, so the test can finish.
    for (int i = 0; i < 50 && !served.Ready(); ++i) {
      auto c = h.files().CreateFile(kPipeName, win::GENERIC_READ | win::FILE_WRITE_DATA, 0, win::OPEN_EXISTING, 0);
      if (c) base::Ignore(h.files().CloseHandle(*c));
      served.WaitFor(100ms);
    }
  }
  server.join();
  ASSERT_TRUE(ended) << "the pipe server went on waiting for a client after its context ended";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
#endif
}

}  // namespace
}  // namespace service

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  service::platform = &win::Default();
  return RUN_ALL_TESTS();
}
