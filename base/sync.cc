#include "base/sync.h"

#include <algorithm>

namespace base {

void Waker::Wake() {
  std::lock_guard l(mu_);
  woken_ = true;
  cv_.notify_all();
}

bool Waker::WaitUntil(std::optional<TimePoint> until) {
  std::unique_lock l(mu_);
  if (until) {
    if (!cv_.wait_until(l, *until, [&] { return woken_; })) return false;
  } else {
    cv_.wait(l, [&] { return woken_; });
  }
  woken_ = false;
  return true;
}

int WaitAny(std::initializer_list<const Waitable*> items, std::optional<TimePoint> until) {
  Waker waker;
  for (const Waitable* w : items) {
    if (w != nullptr) w->Subscribe(&waker);
    if (w != nullptr) {
      if (auto at = w->ReadyAt()) until = until ? std::min(*until, *at) : *at;
    }
  }
  int found = -1;
  for (;;) {
    int i = 0;
    for (const Waitable* w : items) {
      if (w != nullptr && w->Ready()) {
        found = i;
        break;
      }
      ++i;
    }
    if (found >= 0) break;
    if (!waker.WaitUntil(until)) {
      // Time-out: a deadline waitable may have turned ready exactly now.
      i = 0;
      for (const Waitable* w : items) {
        if (w != nullptr && w->Ready()) {
          found = i;
          break;
        }
        ++i;
      }
      break;
    }
  }
  for (const Waitable* w : items) {
    if (w != nullptr) w->Unsubscribe(&waker);
  }
  return found;
}

void Event::Fire() {
  std::vector<Waker*> wakers;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard l(mu_);
    if (fired_) return;
    fired_ = true;
    wakers = wakers_;
    callbacks.swap(callbacks_);
    // Wake while holding the lock so a waker cannot unsubscribe and die in between, and so a
    // waiter cannot destroy the event before it has been notified.
    for (Waker* w : wakers) w->Wake();
    cv_.notify_all();
  }
  for (auto& f : callbacks) f();
}

bool Event::Ready() const {
  std::lock_guard l(mu_);
  return fired_;
}

bool Event::WaitUntil(std::optional<TimePoint> until) const {
  std::unique_lock l(mu_);
  if (until) return cv_.wait_until(l, *until, [&] { return fired_; });
  cv_.wait(l, [&] { return fired_; });
  return true;
}

void Event::Subscribe(Waker* w) const {
  std::lock_guard l(mu_);
  wakers_.push_back(w);
}

void Event::Unsubscribe(Waker* w) const {
  std::lock_guard l(mu_);
  std::erase(wakers_, w);
}

void Event::OnFire(std::function<void()> f) const {
  {
    std::lock_guard l(mu_);
    if (!fired_) {
      callbacks_.push_back(std::move(f));
      return;
    }
  }
  f();
}

void WaitGroup::Add(int n) {
  std::lock_guard l(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  // Notify under the lock: a waiter may destroy the group as soon as it sees zero.
  std::lock_guard l(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return count_ <= 0; });
}

}  // namespace base
