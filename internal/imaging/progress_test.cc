#include "internal/imaging/progress.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace imaging {
namespace {

TEST(ProgressState, PhasesAndCopy) {
  progressState p;
  auto s = p.snapshot();
  EXPECT_EQ(s.phase, "");
  EXPECT_EQ(s.total, 0);

  p.set("Preparing", true);
  p.add(5);  // counted even before the copy starts
  s = p.snapshot();
  EXPECT_EQ(s.phase, "Preparing");
  EXPECT_TRUE(s.busy);
  EXPECT_EQ(s.done, 5);
  EXPECT_EQ(s.total, 0);

  auto before = base::Clock::now();
  p.startCopy(1000);
  s = p.snapshot();
  EXPECT_EQ(s.phase, "Imaging");
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.total, 1000);
  EXPECT_GE(s.copyStart, before);

  // The total stays once the copy has begun, whatever phase follows.
  p.set("Finishing", true);
  EXPECT_EQ(p.snapshot().total, 1000);
}

TEST(ProgressState, ClaimAndNetwork) {
  progressState p;
  p.setClaim("ABC-123", "https://portal.example/claim");
  p.setWaitingClaim(true);
  auto c = p.claim();
  EXPECT_EQ(c.code, "ABC-123");
  EXPECT_EQ(c.url, "https://portal.example/claim");
  EXPECT_EQ(c.claimedBy, "");
  EXPECT_TRUE(c.waitingClaim);
  p.setClaimedBy("Front Desk");
  p.setWaitingClaim(false);
  c = p.claim();
  EXPECT_EQ(c.claimedBy, "Front Desk");
  EXPECT_FALSE(c.waitingClaim);
  EXPECT_FALSE(p.netWaiting());
  p.setWaitingNet(true);
  EXPECT_TRUE(p.netWaiting());
}

// Readers on other tasks never see the phase of one write with the busy flag of another, and
// the counter adds up without the lock.
TEST(ProgressState, ConsistentSnapshotsUnderConcurrency) {
  progressState p;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::jthread reader([&] {
    while (!stop) {
      auto s = p.snapshot();
      if ((s.phase == "A" && !s.busy) || (s.phase == "B" && s.busy)) ++torn;
    }
  });
  std::jthread adder([&] {
    for (int i = 0; i < 100000; ++i) p.add(1);
  });
  for (int i = 0; i < 20000; ++i) p.set(i % 2 ? "A" : "B", i % 2 == 1);
  adder.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(p.snapshot().done, 100000);
}

}  // namespace
}  // namespace imaging
