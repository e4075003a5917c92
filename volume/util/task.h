// Owned, stoppable background tasks. Every task a mount starts belongs to a
// TaskGroup; Stop() asks every task to end (through its stop token, which also
// wakes the waits below) and joins them, so that once it returns nothing of the
// owner still runs or touches its memory. No detached threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "volume/util/thread_annotations.h"

namespace vantrel {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Stop(); }

  // Starts fn on a thread of its own. Returns false (and runs nothing) once
  // Stop has begun. Finished tasks are reaped on later calls.
  bool Go(std::function<void(std::stop_token)> fn);

  // Requests stop of every task, then joins them all. Idempotent; safe to call
  // from several threads, but never from one of the group's own tasks.
  void Stop();

  std::stop_token token() const { return stop_.get_token(); }
  bool stopping() const { return stop_.stop_requested(); }
  size_t running();

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void ReapLocked() REQUIRES(mu_);

  std::stop_source stop_;
  std::mutex stopMu_;  // serialises Stop calls; taken before mu_
  std::mutex mu_;  // leaf: guards tasks_; never held while joining a running task
  std::list<Task> tasks_ GUARDED_BY(mu_);
};

// Sleeps for d or until st asks to stop. Returns false when stopped.
bool SleepFor(std::stop_token st, std::chrono::nanoseconds d);

// A one-slot wake-up signal (a channel of capacity 1): any number of Kick()s
// before a Wait() wake it once.
class Kick {
 public:
  void Notify();
  // Waits for a kick, until the deadline d has passed, or until st stops.
  // Returns true when a kick was taken.
  bool Wait(std::stop_token st, std::chrono::nanoseconds d = std::chrono::hours(24 * 365));

 private:
  std::mutex mu_;  // leaf
  std::condition_variable_any kicked_;
  bool pending_ = false;
};

}  // namespace vantrel
