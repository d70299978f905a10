/*
 * Runs a body on its own thread and tells its end through an event the thread co-owns, so the
 * event outlives a Task that detached it.
 */
#include "base/task.h"

namespace base {

namespace {

std::jthread start(std::function<void()> body, std::shared_ptr<Event> ended) {
  return std::jthread([body = std::move(body), ended = std::move(ended)]() mutable {
    body();
    body = nullptr;  // what the body holds goes before the end is told
    if (ended) ended->Fire();
  });
}

}  // namespace

Task::Task(std::function<void()> body) : ended_(std::make_shared<Event>()), thread_(start(std::move(body), ended_)) {}

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    Join();
    ended_ = std::move(o.ended_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

void Task::Join() {
  if (thread_.joinable()) thread_.join();
}

bool Task::JoinUntil(TimePoint deadline) {
  if (!thread_.joinable()) return true;
  if (!ended_->WaitUntil(deadline)) {
    // Once detached, the thread is no longer joinable, so the destructor's Join does not block on
    // it.
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

// A temporary std::jthread would join in its destructor, so it is detached first.
void Task::Leave(std::function<void()> body) { start(std::move(body), nullptr).detach(); }

}  // namespace base
