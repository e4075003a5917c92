// A counter that many threads add to at once and that is read seldom (the
// object cache's hits and misses, counted on every read). One atomic word
// added to from every core makes each addition take its cache line from the
// other cores; here each thread adds to one of kSlots words on lines of their
// own, and a read sums them.
//
// Additions are relaxed: a read sees every addition that happened before it
// (by the usual happens-before), and is otherwise a snapshot that may miss
// additions made meanwhile, which is all a statistics counter needs.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "volume/util/thread_slot.h"

namespace vantrel {

class SpreadCounter {
 public:
  static constexpr size_t kSlots = 16;

  void add(int64_t n) { slots_[Slot()].v.fetch_add(n, std::memory_order_relaxed); }
  SpreadCounter& operator++() {
    add(1);
    return *this;
  }
  int64_t load() const {
    int64_t sum = 0;
    for (const auto& s : slots_) sum += s.v.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static size_t Slot() { return ThreadSlot<SpreadCounter, kSlots>(); }

  struct alignas(64) Word {
    std::atomic<int64_t> v{0};
  };
  std::array<Word, kSlots> slots_;
};

}  // namespace vantrel
