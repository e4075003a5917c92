/*
 * Exclusive holds lock the slots in one fixed order, so two writers cannot each hold a slot the
 * other needs.
 */
#include "volume/util/spread_lock.h"

#include "volume/util/thread_slot.h"

namespace vantrel {

size_t SpreadLock::ThreadSlot() { return vantrel::ThreadSlot<SpreadLock, kSlots>(); }

void SpreadLock::lock() {
  for (Slot& s : slots_) s.m.lock();
}

bool SpreadLock::try_lock() {
  for (size_t i = 0; i < kSlots; ++i) {
    // With slot 3 busy, slots 2, 1 and 0 are given back.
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
