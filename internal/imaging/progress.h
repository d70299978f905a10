// progressState: the one place where an imaging run publishes what it is doing. The run, the
// portal sink's events, the claim watcher and the capture engine write it; the imaging window,
// the service's job progress and the capture-file reporter read consistent snapshots from other
// tasks. Every field but `done` is guarded by the lock; `done` is an atomic counter the capture
// engine adds to without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/sync.h"

namespace imaging {

// What snapshot() returns: one consistent set of the run's fields.
struct progressSnapshot {
  std::string phase;
  bool busy = false;
  int64_t done = 0;
  int64_t total = 0;
  base::TimePoint copyStart{};
};

// What claim() returns.
struct claimSnapshot {
  std::string code;
  std::string url;
  std::string claimedBy;
  bool waitingClaim = false;
};

class progressState {
 public:
  // Stores a phase and whether it has no measurable progress.
  void set(std::string phase, bool busy);
  // Phase "Imaging", not busy, the total and now as the copy start.
  void startCopy(int64_t total);
  // Bytes captured; safe from any task without the lock.
  void add(int64_t n) { done.fetch_add(n, std::memory_order_relaxed); }
  progressSnapshot snapshot() const;

  void setClaim(std::string code, std::string url);
  void setClaimedBy(std::string name);
  void setWaitingClaim(bool waiting);
  void setWaitingNet(bool waiting);
  claimSnapshot claim() const;
  bool netWaiting() const;

  std::atomic<int64_t> done{0};

 private:
  mutable std::mutex mu_;
  std::string phase_;
  bool busy_ = false;
  int64_t total_ = 0;
  base::TimePoint copyStart_{};
  std::string code_;
  std::string claimURL_;
  std::string claimedBy_;
  bool waitingClaim_ = false;
  bool waitingNet_ = false;
};

}  // namespace imaging
