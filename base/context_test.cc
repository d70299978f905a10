#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/chan.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelledParentEndsChildrensWaitsAtOnce) {
  Context parent = WithCancel(Background());
  Context child = WithCancel(parent);
  Context grandchild = WithTimeout(child, 1h);
  Chan<int> ch(1);
  auto start = Clock::now();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    parent.Cancel();
  });
  auto r = ch.Recv(grandchild);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(child.Err().has_value());
  EXPECT_TRUE(grandchild.Done().Ready());
  // A child made after the cancel starts cancelled.
  EXPECT_TRUE(WithCancel(parent).Err().has_value());
}

TEST(Context, ChildCancelLeavesParentAlone) {
  Context parent = WithCancel(Background());
  Context child = WithCancel(parent);
  child.Cancel();
  EXPECT_TRUE(child.Err());
  EXPECT_FALSE(parent.Err());
  Background().Cancel();
  EXPECT_FALSE(Background().Err());
}

TEST(Context, DeadlineFiresDoneAndCallbacks) {
  Context ctx = WithTimeout(Background(), 30ms);
  EXPECT_FALSE(ctx.Err());
  Event fired;
  ctx.OnDone([&] { fired.Fire(); });
  EXPECT_TRUE(fired.WaitFor(5s));
  auto err = ctx.Err();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, kDeadlineExceeded));
  EXPECT_EQ(err->Text(), "context deadline exceeded");
  // A child's deadline never outlives the parent's.
  Context p = WithTimeout(Background(), 1s);
  Context c = WithTimeout(p, 1h);
  EXPECT_EQ(c.Deadline(), p.Deadline());
}

TEST(Context, SleepAndWaitAnyWithTimer) {
  Context ctx = WithCancel(Background());
  EXPECT_TRUE(Sleep(ctx, 10ms));
  Chan<int> ch(1);
  EXPECT_EQ(WaitAny({&ctx.Done(), &ch}, Clock::now() + 20ms), -1);
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_EQ(WaitAny({&ctx.Done(), &ch}, Clock::now() + 5s), 1);
  ctx.Cancel();
  auto st = Sleep(ctx, 1h);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kCanceled));
}

TEST(Chan, BoundedSendCloseAndTrySend) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full: room for two notices only
  Context ctx = WithTimeout(Background(), 30ms);
  auto st = ch.Send(ctx, 3);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kDeadlineExceeded));
  EXPECT_EQ(ch.Recv(), 1);
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_TRUE(Is(ch.Send(5).error(), kChanClosed));
  EXPECT_EQ(ch.Recv(), 2);  // drained after close
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, ManyProducersOneConsumer) {
  Chan<int> ch(3);
  WaitGroup wg;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    wg.Add();
    producers.emplace_back([&, p] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.Send(p * 1000 + i));
      wg.Done();
    });
  }
  std::jthread closer([&] {
    wg.Wait();
    ch.Close();
  });
  long sum = 0;
  int n = 0;
  while (auto v = ch.Recv()) {
    sum += *v;
    ++n;
  }
  EXPECT_EQ(n, 4000);
  EXPECT_EQ(sum, 4000L * 3999 / 2);
}

TEST(Once, RunsOnce) {
  Once once;
  int n = 0;
  for (int i = 0; i < 3; ++i) once.Do([&] { ++n; });
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace base
