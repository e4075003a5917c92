// The slot of the calling thread in a structure that spreads one hot word
// over several (SpreadLock, SpreadCounter, StopFan), so that threads on
// different cores do not take one cache line from each other.
#pragma once

#include <atomic>
#include <cstddef>

namespace vantrel {

// Threads are dealt slots among Slots in the order they first ask, so that
// the threads of one pool (the FUSE workers) spread evenly; a thread keeps
// its slot for its life. Each User deals on its own, so the slot a thread
// has in one structure does not depend on which others it used first.
template <typename User, size_t Slots>
size_t ThreadSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % Slots;
  return mine;
}

}  // namespace vantrel
