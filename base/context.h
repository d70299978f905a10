// Cancellation contexts: a cancel signal with an optional deadline and a parent. Cancelling a
// context cancels every context made from it; a context past its deadline reports
// kDeadlineExceeded. Copies share one state, so any copy may cancel.
//
//   base::Context ctx = base::WithTimeout(parent, std::chrono::seconds(20));
//   if (auto err = ctx.Err()) return base::Fail(*err);
//   base::WaitAny({&ctx.Done(), &someChan}, base::Clock::now() + 5s);
#pragma once

#include <memory>
#include <optional>

#include "base/error.h"
#include "base/sync.h"

namespace base {

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context();

  // Ready once the context is cancelled or past its deadline.
  const Waitable& Done() const;
  // Empty while the context lives; kCanceled or kDeadlineExceeded (the fixed values) after.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const;
  // Cancels this context and its children (no effect on the background context).
  void Cancel() const;

  // Runs f once when the context ends (at once if it has ended). f must not block.
  void OnDone(std::function<void()> f) const;

  struct State;  // shared by the copies of a context; defined in context.cc

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;

  friend Context WithCancel(const Context& parent);
  friend Context WithDeadline(const Context& parent, TimePoint deadline);
};

Context Background();
Context WithCancel(const Context& parent);
Context WithDeadline(const Context& parent, TimePoint deadline);
Context WithTimeout(const Context& parent, Duration d);

// Waits for d or until ctx ends; returns the context's error in the latter case.
Status Sleep(const Context& ctx, Duration d);

}  // namespace base
