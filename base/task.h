// Task: a body run on a thread of its own (a std::jthread), with what becomes of the thread said
// where the task ends:
//   - joined: the destructor, a move-assignment over it or Join() waits for the body; the rule
//     for a body that uses anything its owner holds;
//   - joined with a time limit: JoinUntil/JoinFor wait until a deadline; a body that has not
//     ended by then is left running, and its owner must keep alive (or end the process with)
//     what the body uses;
//   - left: Leave() starts a body nobody waits for; only for a body that owns everything it
//     uses (its captures are values and shared ownership, nothing borrowed).
// The body, and everything it captured, is destroyed before the task's end event fires, so a
// task whose event has fired touches nothing any more.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/sync.h"

namespace base {

class Task {
 public:
  // No task: Done() is true and ending it does nothing.
  Task() = default;
  // Starts `body` on a new thread.
  explicit Task(std::function<void()> body);
  Task(Task&&) noexcept = default;
  // Joins the task this one held before taking over the other.
  Task& operator=(Task&& o) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Join(); }

  // Waits for the body to end. Safe to call again, and on a task without a thread.
  void Join();
  // Waits until `deadline` for the body to end: true when it ended and its thread is joined;
  // false when it is still running, in which case it is left running (detached) and Ended()
  // still tells when it ends.
  bool JoinUntil(TimePoint deadline);
  bool JoinFor(Duration limit) { return JoinUntil(Clock::now() + limit); }

  // Whether a body was started (and stays so once it has ended or was joined).
  bool Started() const { return ended_ != nullptr; }
  // Whether the body has ended (true for no task).
  bool Done() const { return !ended_ || ended_->Ready(); }
  // Fires once the body and everything it captured are gone; null for no task.
  const std::shared_ptr<Event>& Ended() const { return ended_; }

  // Starts `body` on a thread that is left running at once.
  // REQUIRES: `body` owns everything it uses.
  static void Leave(std::function<void()> body);

 private:
  std::shared_ptr<Event> ended_;
  std::jthread thread_;  // last: started once the event exists
};

}  // namespace base
