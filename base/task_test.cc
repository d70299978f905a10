#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "base/task.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Task, JoinedByItsOwner) {
  std::atomic<bool> ran{false};
  auto release = std::make_shared<Event>();
  {
    Task t([&, release] {
      release->Wait();
      ran = true;
    });
    EXPECT_FALSE(t.Done());
    release->Fire();
  }  // the destructor waits
  EXPECT_TRUE(ran);

  // A move-assignment ends the task it replaces first; Join is safe to repeat.
  std::atomic<int> ends{0};
  auto second = std::make_shared<Event>();
  Task t([&] { ++ends; });
  t = Task([&, second] {
    second->Wait();
    ++ends;
  });
  EXPECT_EQ(ends, 1);  // the first one, joined by the assignment
  second->Fire();
  t.Join();
  t.Join();
  EXPECT_EQ(ends, 2);
  EXPECT_TRUE(t.Done());
  EXPECT_TRUE(Task().Done());
  EXPECT_TRUE(Task().JoinFor(0s));
}

TEST(Task, TheBodyIsGoneBeforeTheEndFires) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  Task t([held = std::move(held)] { (void)*held; });
  ASSERT_TRUE(t.Ended());
  t.Ended()->Wait();
  EXPECT_TRUE(watch.expired());  // the capture was destroyed before the event fired
}

TEST(Task, TimeLimitedJoin) {
  // Ends within the limit: joined.
  Task quick([] {});
  EXPECT_TRUE(quick.JoinFor(30s));
  EXPECT_TRUE(quick.Done());

  // Still running at the deadline: left running, and its end is still seen.
  auto release = std::make_shared<Event>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Task slow([release, finished] {
    release->Wait();
    *finished = true;
  });
  EXPECT_FALSE(slow.JoinUntil(Clock::now()));
  EXPECT_FALSE(slow.Done());
  std::shared_ptr<Event> ended = slow.Ended();
  release->Fire();
  ASSERT_TRUE(ended->WaitFor(30s));
  EXPECT_TRUE(*finished);
  slow.Join();  // nothing left to join: returns at once
}

TEST(Task, LeftTaskOwnsWhatItUses) {
  auto release = std::make_shared<Event>();
  auto done = std::make_shared<Event>();
  Task::Leave([release, done] {
    release->Wait();
    done->Fire();
  });
  EXPECT_FALSE(done->Ready());  // runs on, waited for by nobody
  release->Fire();
  EXPECT_TRUE(done->WaitFor(30s));
}

}  // namespace
}  // namespace base
