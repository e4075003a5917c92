#include "volume/util/rwlock.h"

namespace vantrel {

// A writer announces itself in state_ first, which turns new readers away,
// then waits under mu_ for the readers that hold it to leave and for any
// other writer to finish. The last reader to leave while a writer is
// announced takes mu_ to wake it, so the wake cannot fall between the
// writer's check and its wait.

void RWLock::lock() {
  state_.fetch_add(kWriter, std::memory_order_acquire);
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !writer_ && (state_.load(std::memory_order_acquire) & kReaders) == 0; });
  writer_ = true;
}

bool RWLock::try_lock() {
  std::lock_guard<std::mutex> l(mu_);
  if (writer_) return false;
  int64_t idle = 0;
  if (!state_.compare_exchange_strong(idle, kWriter, std::memory_order_acquire)) return false;
  writer_ = true;
  return true;
}

void RWLock::unlock() {
  {
    std::lock_guard<std::mutex> l(mu_);
    writer_ = false;
    state_.fetch_sub(kWriter, std::memory_order_release);
  }
  cv_.notify_all();
}

bool RWLock::try_lock_shared() {
  int64_t s = state_.load(std::memory_order_relaxed);
  while (s < kWriter) {
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return true;
  }
  return false;
}

void RWLock::lock_shared() {
  while (!try_lock_shared()) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return state_.load(std::memory_order_relaxed) < kWriter; });
  }
}

void RWLock::unlock_shared() {
  int64_t s = state_.fetch_sub(1, std::memory_order_release) - 1;
  if (s >= kWriter && (s & kReaders) == 0) {
    { std::lock_guard<std::mutex> l(mu_); }
    cv_.notify_all();
  }
}

}  // namespace vantrel
