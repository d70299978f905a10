/*
 * Holds the progress of one run for other threads to read. Setters change the phase, the copy's
 * total and the claim and network states under one mutex; snapshot() and claim() return copies
 * taken under it, so a reader never sees a half-changed set.
 */
#include "internal/imaging/progress.h"

#include <utility>

namespace imaging {

void progressState::set(std::string phase, bool busy) {
  std::lock_guard l(mu_);
  phase_ = std::move(phase);
  busy_ = busy;
}

// Leaves `done` as it is.
void progressState::startCopy(int64_t total) {
  std::lock_guard l(mu_);
  phase_ = "Imaging";
  busy_ = false;
  total_ = total;
  copyStart_ = base::Clock::now();
}

progressSnapshot progressState::snapshot() const {
  std::lock_guard l(mu_);
  // `done` is an atomic that can move without the lock, so it may run slightly ahead of the other
  // fields.
  return {phase_, busy_, done.load(std::memory_order_relaxed), total_, copyStart_};
}

void progressState::setClaim(std::string code, std::string url) {
  std::lock_guard l(mu_);
  code_ = std::move(code);
  claimURL_ = std::move(url);
}

void progressState::setClaimedBy(std::string name) {
  std::lock_guard l(mu_);
  claimedBy_ = std::move(name);
}

void progressState::setWaitingClaim(bool waiting) {
  std::lock_guard l(mu_);
  waitingClaim_ = waiting;
}

void progressState::setWaitingNet(bool waiting) {
  std::lock_guard l(mu_);
  waitingNet_ = waiting;
}

claimSnapshot progressState::claim() const {
  std::lock_guard l(mu_);
  return {code_, claimURL_, claimedBy_, waitingClaim_};
}

bool progressState::netWaiting() const {
  std::lock_guard l(mu_);
  return waitingNet_;
}

}  // namespace imaging
