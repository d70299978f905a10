#include "testing/wait/wait.h"

#include <atomic>

namespace testwait {
namespace {

using namespace std::chrono_literals;

TEST(Until, HoldsAtOnce) {
  int asked = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Until([&] { return ++asked > 0; }, 10s, "nothing"));
  EXPECT_EQ(asked, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Until, SeesAnotherTasksChange) {
  std::atomic<bool> set{false};
  std::jthread t([&] { set = true; });
  EXPECT_TRUE(Until([&] { return set.load(); }, 10s, "the flag"));
}

TEST(Until, FailsAfterTheBoundNamingWhat) {
  int asked = 0;
  auto start = std::chrono::steady_clock::now();
  ::testing::AssertionResult r = Until([&] { return ++asked < 0; }, 50ms, "the impossible", 10ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r);
  EXPECT_STREQ(r.message(), "waited 50 ms for the impossible");
  EXPECT_GE(took, 50ms);
  EXPECT_GE(asked, 2);  // asked at the start and again once the bound had passed
}

TEST(Until, AsksOnceMoreAtTheBound) {
  // The condition turns true only after the bound: the last ask still sees it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Until([&] { return std::chrono::steady_clock::now() - start >= 30ms; }, 30ms, "the time", 100ms));
}

}  // namespace
}  // namespace testwait
