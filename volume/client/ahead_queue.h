// The look-ahead queue `aheads`: directories waiting to be fetched ahead.
// Filled by requests under the mount's `mu` without ever blocking (a full
// queue refuses), drained by the single look-ahead task. Its lock is a leaf.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "volume/util/thread_annotations.h"

namespace vantrel::client {

// A directory to fetch ahead and how many levels below it to keep looking.
struct aheadDir {
  uint64_t ino = 0;
  int levels = 0;
};

class AheadQueue {
 public:
  explicit AheadQueue(size_t capacity) : cap_(capacity) {}

  // Offers d without waiting; false when the queue is full.
  bool offer(aheadDir d) EXCLUDES(mu_);
  // Waits for the next directory; nothing when st asks to stop.
  std::optional<aheadDir> take(std::stop_token st) EXCLUDES(mu_);
  // The next directory if one is waiting.
  std::optional<aheadDir> poll() EXCLUDES(mu_);
  size_t size() EXCLUDES(mu_);

 private:
  const size_t cap_;
  std::mutex mu_;  // leaf
  std::condition_variable_any ready_;
  std::deque<aheadDir> q_ GUARDED_BY(mu_);
};

}  // namespace vantrel::client
