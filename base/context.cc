#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <vector>

#include "base/task.h"

namespace base {

struct Context::State : Waitable {
  bool cancellable = true;
  std::optional<TimePoint> deadline;
  Event done;
  mutable std::mutex mu;
  std::optional<Error> err;
  std::vector<std::weak_ptr<State>> children;

  bool Ready() const override {
    if (done.Ready()) return true;
    return deadline && Clock::now() >= *deadline;
  }
  std::optional<TimePoint> ReadyAt() const override { return deadline; }
  void Subscribe(Waker* w) const override { done.Subscribe(w); }
  void Unsubscribe(Waker* w) const override { done.Unsubscribe(w); }

  void CancelWith(const Error& e) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard l(mu);
      if (err || !cancellable) return;
      err = e;
      kids.swap(children);
    }
    done.Fire();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->CancelWith(e);
    }
  }

  std::optional<Error> Err() {
    {
      std::lock_guard l(mu);
      if (err) return err;
    }
    if (deadline && Clock::now() >= *deadline) {
      CancelWith(kDeadlineExceeded);
      std::lock_guard l(mu);
      return err;
    }
    return std::nullopt;
  }
};

namespace {

// One task for the whole process fires the deadlines of contexts, so that Done() turns ready and
// OnDone callbacks run at the deadline even when nobody polls Err().
//
// The timer and its task live as long as the process: they are never destroyed nor joined. A join
// from a static destructor hangs the exit on Windows, where exit() holds the C runtime's lock of
// exit functions while it runs the destructors, and the task may be about to take that lock (the
// first use of a function-local static registers an exit function).
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* t = new DeadlineTimer;
    return *t;
  }
  void Add(TimePoint at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard l(mu_);
      q_.push({at, std::move(s)});
      if (!started_) {
        started_ = true;
        Task::Leave([this] { Loop(); });  // the timer is never destroyed
      }
    }
    cv_.notify_all();
  }

 private:
  struct Item {
    TimePoint at;
    std::weak_ptr<Context::State> s;
    bool operator>(const Item& o) const { return at > o.at; }
  };
  [[noreturn]] void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(l, [&] { return !q_.empty(); });
        continue;
      }
      TimePoint at = q_.top().at;
      if (Clock::now() < at) {
        cv_.wait_until(l, at, [&] { return !q_.empty() && q_.top().at < at; });
        continue;
      }
      auto s = q_.top().s.lock();
      q_.pop();
      l.unlock();
      if (s) s->Err();  // past its deadline: cancels it with kDeadlineExceeded
      s.reset();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q_;
  bool started_ = false;
};

std::shared_ptr<Context::State> BackgroundState() {
  static const auto s = [] {
    auto st = std::make_shared<Context::State>();
    st->cancellable = false;
    return st;
  }();
  return s;
}
}  // namespace

Context::Context() : s_(BackgroundState()) {}

const Waitable& Context::Done() const { return *s_; }
std::optional<Error> Context::Err() const { return s_->Err(); }
std::optional<TimePoint> Context::Deadline() const { return s_->deadline; }
void Context::Cancel() const { s_->CancelWith(kCanceled); }
void Context::OnDone(std::function<void()> f) const { s_->done.OnFire(std::move(f)); }

Context Background() { return Context(); }

Context WithDeadline(const Context& parent, TimePoint deadline) {
  auto s = std::make_shared<Context::State>();
  s->deadline = parent.s_->deadline ? std::min(*parent.s_->deadline, deadline) : deadline;
  auto& p = *parent.s_;
  std::optional<Error> perr;
  {
    std::lock_guard l(p.mu);
    if (p.err) {
      perr = p.err;
    } else if (p.cancellable) {
      std::erase_if(p.children, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      p.children.push_back(s);
    }
  }
  if (perr) {
    s->CancelWith(*perr);
  } else if (deadline != TimePoint::max() && (!parent.s_->deadline || deadline < *parent.s_->deadline)) {
    DeadlineTimer::Get().Add(deadline, s);
  }
  return Context(s);
}

Context WithCancel(const Context& parent) {
  Context c = WithDeadline(parent, TimePoint::max());
  c.s_->deadline = parent.s_->deadline;
  return c;
}

Context WithTimeout(const Context& parent, Duration d) { return WithDeadline(parent, Clock::now() + d); }

Status Sleep(const Context& ctx, Duration d) {
  if (auto e = ctx.Err()) return Fail(*e);
  if (WaitAny({&ctx.Done()}, Clock::now() + d) == 0) {
    if (auto e = ctx.Err()) return Fail(*e);
  }
  return {};
}

}  // namespace base
