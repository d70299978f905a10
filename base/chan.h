// Chan<T>: a bounded queue between tasks with close, and waits that also watch a context.
//
//   base::Chan<int> ch(4);
//   ch.Send(ctx, 1);                // waits for room; fails with the context's error or when closed
//   auto v = ch.Recv(ctx);          // value, std::nullopt once closed and drained, or an error
//   ch.TrySend(0);                  // "room for one notice": never waits, false when full
//
// A Chan is also a Waitable (ready when a value or the close can be received), so WaitAny can
// watch it together with a context and a time limit.
#pragma once

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace base {

// The error of a send on a closed channel.
extern const Error kChanClosed;  // "send on closed channel"

template <class T>
class Chan : public Waitable {
 public:
  // capacity >= 1
  explicit Chan(size_t capacity = 1) : cap_(std::max<size_t>(capacity, 1)) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  Status Send(const Context& ctx, T v) {
    std::unique_lock l(mu_);
    for (;;) {
      if (closed_) return Fail(kChanClosed);
      if (q_.size() < cap_) break;
      if (auto e = ctx.Err()) return Fail(*e);
      l.unlock();
      WaitAny({&ctx.Done(), &room_});
      l.lock();
    }
    q_.push_back(std::move(v));
    NotifyLocked();
    return {};
  }
  // Sends without a context (waits as long as it takes).
  Status Send(T v) { return Send(Background(), std::move(v)); }

  bool TrySend(T v) {
    std::lock_guard l(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    NotifyLocked();
    return true;
  }

  // A value, std::nullopt once closed and empty, or the context's error.
  Result<std::optional<T>> Recv(const Context& ctx) {
    std::unique_lock l(mu_);
    for (;;) {
      if (!q_.empty()) return std::optional<T>(PopLocked());
      if (closed_) return std::optional<T>();
      if (auto e = ctx.Err()) return Fail(*e);
      l.unlock();
      WaitAny({&ctx.Done(), this});
      l.lock();
    }
  }
  // Waits as long as it takes; std::nullopt once closed and empty.
  std::optional<T> Recv() { return *Recv(Background()); }

  std::optional<T> TryRecv() {
    std::lock_guard l(mu_);
    if (q_.empty()) return std::nullopt;
    return PopLocked();
  }

  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    NotifyLocked();
    room_.Notify();
  }

  size_t Size() const {
    std::lock_guard l(mu_);
    return q_.size();
  }

  bool Ready() const override {
    std::lock_guard l(mu_);
    return !q_.empty() || closed_;
  }
  void Subscribe(Waker* w) const override {
    std::lock_guard l(mu_);
    wakers_.push_back(w);
  }
  void Unsubscribe(Waker* w) const override {
    std::lock_guard l(mu_);
    std::erase(wakers_, w);
  }

 private:
  // Ready when there is room to send (or the channel is closed).
  class Room : public Waitable {
   public:
    explicit Room(Chan* c) : c_(c) {}
    bool Ready() const override {
      std::lock_guard l(c_->mu_);
      return c_->closed_ || c_->q_.size() < c_->cap_;
    }
    void Subscribe(Waker* w) const override {
      std::lock_guard l(c_->mu_);
      wakers_.push_back(w);
    }
    void Unsubscribe(Waker* w) const override {
      std::lock_guard l(c_->mu_);
      std::erase(wakers_, w);
    }
    // REQUIRES: c_->mu_ held.
    void Notify() const {
      for (Waker* w : wakers_) w->Wake();
    }

   private:
    Chan* c_;
    mutable std::vector<Waker*> wakers_;
  };

  T PopLocked() {
    T v = std::move(q_.front());
    q_.pop_front();
    room_.Notify();
    return v;
  }
  void NotifyLocked() {
    for (Waker* w : wakers_) w->Wake();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> q_;
  bool closed_ = false;
  mutable std::vector<Waker*> wakers_;
  Room room_{this};
};

}  // namespace base
