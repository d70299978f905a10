// A bounded queue between the capture's tasks that wakes one waiting task per item, where
// base::Chan wakes every waiter: with W workers idle on the chunk queue, waking them all for
// each piece costs the reader (the one sequential task) its processor.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace plyx {

template <class T>
class workQueue {
 public:
  // With newestFirst, Recv takes the item put last: a pool of buffers then hands out the one
  // returned most recently, whose bytes are still in the processor caches.
  explicit workQueue(size_t capacity, bool newestFirst = false) : cap_(capacity), newestFirst_(newestFirst) {}

  // Waits for room; false once the queue is closed or cancelled (the item is not taken).
  bool Send(const T& v) {
    std::unique_lock l(mu_);
    notFull_.wait(l, [&] { return q_.size() < cap_ || closed_ || cancelled_; });
    if (closed_ || cancelled_) return false;
    q_.push_back(v);
    notEmpty_.notify_one();
    return true;
  }
  // Never waits; false when full, closed or cancelled.
  bool TrySend(const T& v) {
    std::lock_guard l(mu_);
    if (q_.size() >= cap_ || closed_ || cancelled_) return false;
    q_.push_back(v);
    notEmpty_.notify_one();
    return true;
  }
  // Adds an item that is known to fit (returning a buffer to its pool), even after a cancel.
  void Put(const T& v) {
    std::lock_guard l(mu_);
    q_.push_back(v);
    notEmpty_.notify_one();
  }
  // The next item; nullopt once closed and drained, or (with stopOnCancel) once cancelled.
  std::optional<T> Recv(bool stopOnCancel) {
    std::unique_lock l(mu_);
    notEmpty_.wait(l, [&] { return !q_.empty() || closed_ || (stopOnCancel && cancelled_); });
    if (stopOnCancel && cancelled_) return std::nullopt;
    if (q_.empty()) return std::nullopt;
    T v = take();
    notFull_.notify_one();
    return v;
  }
  std::optional<T> TryRecv() {
    std::lock_guard l(mu_);
    if (q_.empty()) return std::nullopt;
    return take();
  }
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  // Wakes every waiter; Send and Recv(true) fail from now on.
  void Cancel() {
    std::lock_guard l(mu_);
    cancelled_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  size_t Size() const {
    std::lock_guard l(mu_);
    return q_.size();
  }

 private:
  T take() {
    T v = newestFirst_ ? q_.back() : q_.front();
    if (newestFirst_) {
      q_.pop_back();
    } else {
      q_.pop_front();
    }
    return v;
  }

  const size_t cap_;
  const bool newestFirst_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
  bool cancelled_ = false;
};

}  // namespace plyx
