#include "volume/util/spread_lock.h"

#include <atomic>

namespace vantrel {

size_t SpreadLock::ThreadSlot() {
  // Threads are dealt slots in the order they first take a shared hold, so
  // that the threads of one pool (the FUSE workers) spread evenly.
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return mine;
}

void SpreadLock::lock() {
  for (Slot& s : slots_) s.m.lock();
}

bool SpreadLock::try_lock() {
  for (size_t i = 0; i < kSlots; ++i) {
    if (!slots_[i].m.try_lock()) {
      while (i > 0) slots_[--i].m.unlock();
      return false;
    }
  }
  return true;
}

void SpreadLock::unlock() {
  for (size_t i = kSlots; i > 0; --i) slots_[i - 1].m.unlock();
}

}  // namespace vantrel
