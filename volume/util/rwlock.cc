#include "volume/util/rwlock.h"

namespace vantrel {

// A writer announces itself in state_ first, which turns new readers away,
// then waits for the readers that hold it to leave and for any other writer
// to finish, and takes kHeld in the same step that finds both gone. Whoever
// changes the word in a way a sleeper waits for (the last reader leaving
// while a writer is announced, a writer leaving) wakes the sleepers; a
// sleeper that saw an older value does not sleep at all, so no wake is lost.

void RWLock::lock() {
  uint64_t s = state_.fetch_add(kWriter, std::memory_order_acquire) + kWriter;
  for (;;) {
    if ((s & (kReaders | kHeld)) == 0) {
      if (state_.compare_exchange_weak(s, s | kHeld, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return;
      continue;
    }
    state_.wait(s, std::memory_order_relaxed);
    s = state_.load(std::memory_order_relaxed);
  }
}

bool RWLock::try_lock() {
  uint64_t idle = 0;
  return state_.compare_exchange_strong(idle, kWriter | kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

void RWLock::unlock() {
  state_.fetch_sub(kWriter | kHeld, std::memory_order_release);
  state_.notify_all();
}

bool RWLock::try_lock_shared() {
  uint64_t s = state_.load(std::memory_order_relaxed);
  while (s < kWriter) {
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed))
      return true;
  }
  return false;
}

void RWLock::lock_shared() {
  for (;;) {
    uint64_t s = state_.load(std::memory_order_relaxed);
    if (s < kWriter) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return;
      continue;
    }
    state_.wait(s, std::memory_order_relaxed);
  }
}

void RWLock::unlock_shared() {
  uint64_t s = state_.fetch_sub(1, std::memory_order_release) - 1;
  if (s >= kWriter && (s & kReaders) == 0) state_.notify_all();
}

}  // namespace vantrel
