// ScopeExit: runs a function when the scope it is declared in ends, whichever way it ends
// (return, an early return of a failed step, a test assertion), unless dismissed first. For the
// one-off clean-up of a function; a resource that is passed around gets a handle type instead.
#pragma once

#include <utility>

namespace base {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The function is not run at the scope's end.
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace base
