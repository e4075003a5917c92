/*
 * A bounded first-in, first-out queue under one mutex: offers are refused when it is full, and a
 * consumer can sleep for one entry and then poll up more without waiting.
 */
#include "volume/client/ahead_queue.h"

namespace vantrel::client {

bool AheadQueue::offer(aheadDir d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (q_.size() >= cap_) return false;
    q_.push_back(d);
  }
  ready_.notify_one();
  return true;
}

std::optional<aheadDir> AheadQueue::take(std::stop_token st) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate has the last word: a directory still queued is handed out even after a stop
  // request.
  if (!ready_.wait(lock, st, [this] { return !q_.empty(); })) return std::nullopt;
  aheadDir d = q_.front();
  q_.pop_front();
  return d;
}

std::optional<aheadDir> AheadQueue::poll() {
  std::lock_guard<std::mutex> lock(mu_);
  if (q_.empty()) return std::nullopt;
  aheadDir d = q_.front();
  q_.pop_front();
  return d;
}

size_t AheadQueue::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return q_.size();
}

}  // namespace vantrel::client
