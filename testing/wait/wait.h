// Waiting in a test for what another task or process brings about, when there is nothing to wait
// on directly: poll a condition with a bound, and fail with a message naming what did not happen.
//
//   ASSERT_TRUE(testwait::Until([&] { return portal->GetStats().ClaimRefusals >= 2; }, 20s,
//                               "a second claim refusal"));
//
// The bound is what a slow machine still meets; a condition that holds ends the wait at once.
// Where the code under test takes a clock, give it a fake one instead of waiting.
#pragma once

#include <chrono>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace testwait {

inline constexpr std::chrono::milliseconds kPoll{5};

// Polls `cond` every `poll` until it holds (success) or `bound` has passed with it false (a
// failure: "waited 20000 ms for <what>"). `cond` is always asked once more when the bound has
// passed. Use it inside ASSERT_TRUE or EXPECT_TRUE.
template <class Cond>
[[nodiscard]] ::testing::AssertionResult Until(Cond&& cond, std::chrono::steady_clock::duration bound,
                                               std::string_view what,
                                               std::chrono::steady_clock::duration poll = kPoll) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const bool past = std::chrono::steady_clock::now() >= until;
    if (cond()) return ::testing::AssertionSuccess();
    if (past) {
      return ::testing::AssertionFailure()
             << "waited " << std::chrono::duration_cast<std::chrono::milliseconds>(bound).count() << " ms for "
             << what;
    }
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace testwait
