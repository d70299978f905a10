// Waitable signals and the small synchronisation kit every module shares: `Event` (fires once),
// `WaitAny` over several waitables with an optional time limit, `WaitGroup`, `Once`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

namespace base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// Woken by the waitables it is subscribed to.
class Waker {
 public:
  void Wake();
  // Waits until woken or `until`; returns false on time-out. Clears the woken flag.
  bool WaitUntil(std::optional<TimePoint> until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Something WaitAny can wait on. Ready() may be called with any lock held by the caller released.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool Ready() const = 0;
  // When the waitable turns ready by itself at a time (a deadline), that time.
  virtual std::optional<TimePoint> ReadyAt() const { return std::nullopt; }
  virtual void Subscribe(Waker* w) const = 0;
  virtual void Unsubscribe(Waker* w) const = 0;
};

// Waits until one of `items` is ready or `until` passes. Returns the index of the first ready
// item, or -1 on time-out. Null items are skipped.
int WaitAny(std::initializer_list<const Waitable*> items, std::optional<TimePoint> until = std::nullopt);

// Fires once and stays fired.
class Event : public Waitable {
 public:
  void Fire();
  bool Ready() const override;
  void Wait() const { WaitUntil(std::nullopt); }
  // False on time-out.
  bool WaitUntil(std::optional<TimePoint> until) const;
  bool WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }
  void Subscribe(Waker* w) const override;
  void Unsubscribe(Waker* w) const override;
  // Runs f when the event fires (at once if it has); f must not block.
  void OnFire(std::function<void()> f) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  mutable std::vector<Waker*> wakers_;
  mutable std::vector<std::function<void()>> callbacks_;
};

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class Once {
 public:
  // Runs f the first time only; later calls return at once (after the first has finished).
  template <class F>
  void Do(F&& f) {
    std::call_once(flag_, std::forward<F>(f));
  }

 private:
  std::once_flag flag_;
};

}  // namespace base
