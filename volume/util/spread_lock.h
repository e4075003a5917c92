// A reader/writer lock for state that is read on many cores at once and
// written far less often: the mount's node table, which every cached lookup
// and attribute request reads.
//
// A single reader/writer lock makes every shared hold write the lock's one
// word, so readers on different cores take its cache line from each other
// and cached requests stop scaling past one thread. Here a reader takes one
// of kSlots shared locks, the slot fixed per thread, so readers on different
// threads mostly touch different cache lines; a writer takes every slot, in
// index order, and so excludes every reader and every other writer.
//
// Meets the SharedMutex requirements (std::unique_lock, std::shared_lock and
// std::condition_variable_any work with it). Not recursive, like
// std::shared_mutex: a thread that holds it shared must not take it again.
// Which side is preferred is the slots' own rule (std::shared_mutex).
#pragma once

#include <array>
#include <cstddef>
#include <shared_mutex>

#include "volume/util/thread_annotations.h"

namespace vantrel {

class VANTREL_TSA(capability("mutex")) SpreadLock {
 public:
  static constexpr size_t kSlots = 8;

  void lock() VANTREL_TSA(acquire_capability());
  bool try_lock() VANTREL_TSA(try_acquire_capability(true));
  void unlock() VANTREL_TSA(release_capability());
  void lock_shared() VANTREL_TSA(acquire_shared_capability()) { slot().lock_shared(); }
  bool try_lock_shared() VANTREL_TSA(try_acquire_shared_capability(true)) {
    return slot().try_lock_shared();
  }
  void unlock_shared() VANTREL_TSA(release_shared_capability()) { slot().unlock_shared(); }

 private:
  // The slot of the calling thread: the same for all its holds.
  std::shared_mutex& slot() { return slots_[ThreadSlot()].m; }
  static size_t ThreadSlot();

  struct alignas(64) Slot {
    std::shared_mutex m;
  };
  std::array<Slot, kSlots> slots_;
};

}  // namespace vantrel
