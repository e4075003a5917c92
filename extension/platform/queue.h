// Dispatch queues of our own, in the two kinds a volume uses: a concurrent
// queue (a pool of threads that grows while every thread is busy, so that a
// task blocked in the core never holds up the others) and a serial queue (one
// thread, tasks in submission order).
//
// A queue owns its threads. stop() lets the tasks already submitted run,
// refuses later ones, and joins every thread; a queue can be used again after
// it has stopped (its threads start anew). stop() may be called from a task
// of the same queue: that thread cannot join itself, so it is handed to a
// process-wide reaper thread that joins it once the task has returned; no
// thread is ever detached.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vantrel::fskit {

class DispatchQueue {
 public:
  enum class Kind { serial, concurrent };

  // A concurrent queue starts at most maxThreads threads.
  DispatchQueue(std::string label, Kind kind, size_t maxThreads = 64);
  ~DispatchQueue();  // stop()
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const { return label_; }
  Kind kind() const { return kind_; }

  // Queues the task; returns at once. False (and the task is dropped) while
  // the queue is stopping.
  bool async(std::function<void()> task);

  // Runs what was submitted, then joins every thread. Blocks. A stop() while
  // another one runs returns at once.
  void stop();

  // True on a thread of this queue.
  bool onQueue() const;

 private:
  struct State;
  const std::string label_;
  const Kind kind_;
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::fskit
