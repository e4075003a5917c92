// Threads of the fetcher that stay after their task and wait for the next.
//
// A fetch a reader waits for should start at once. A new thread does not: on
// a busy machine it waits for its first turn on a processor for milliseconds
// (seen at 0.5-3.5 ms with a load of 20-40 on 15 processors), while a thread
// that sleeps on a condition and is woken runs within microseconds. So a task
// goes to a waiting thread when there is one, and to a new thread of the group
// otherwise; the new thread then waits for further tasks itself.
//
// At most `keep` threads wait without end; more than that wait `linger` each
// and then end. The threads are tasks of the group: stopping it wakes and
// ends them, and a task handed over before the stop still runs (with its
// stop token set), as one started by the group itself would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>

#include "volume/util/task.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::client {

class Workers {
 public:
  using Task = std::function<void(std::stop_token)>;

  // tasks must outlive the workers, and be stopped before they are destroyed.
  Workers(TaskGroup& tasks, int keep, std::chrono::nanoseconds linger);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs fn on a waiting thread or a new one; false (and nothing runs) once
  // the group is stopping.
  bool Go(Task fn) EXCLUDES(mu_);

  // Starts threads until n wait (at most keep).
  void Warm(int n) EXCLUDES(mu_);

  // Threads waiting for a task now (for tests).
  int waiting() EXCLUDES(mu_);

 private:
  // A thread's life: its first task, if any, then the ones handed over.
  void loop(std::stop_token st, Task first) EXCLUDES(mu_);

  TaskGroup& tasks_;
  const int keep_;
  const std::chrono::nanoseconds linger_;

  std::mutex mu_;  // a leaf
  std::condition_variable_any handed_;
  std::deque<Task> queued_ GUARDED_BY(mu_);  // each has a waiting thread to take it
  int waiting_ GUARDED_BY(mu_) = 0;          // threads in their wait, queued_ not yet taken
};

}  // namespace vantrel::client
