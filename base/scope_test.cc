/*
 * Counts the runs of a ScopeExit over an early return, a normal end and a dismissed guard, in one
 * counter that keeps adding up.
 */
#include <gtest/gtest.h>

#include "base/scope.h"

namespace base {
namespace {

TEST(ScopeExit, RunsAtEveryWayOutUnlessDismissed) {
  int runs = 0;
  auto leave = [&](bool early, bool dismiss) {
    ScopeExit count([&] { ++runs; });
    if (early) return;
    if (dismiss) count.Dismiss();
  };
  leave(true, false);
  EXPECT_EQ(runs, 1);
  leave(false, false);
  EXPECT_EQ(runs, 2);
  leave(false, true);
  EXPECT_EQ(runs, 2);  // dismissed: not run
}

}  // namespace
}  // namespace base
