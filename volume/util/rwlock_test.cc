#include "volume/util/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

TEST(RWLock, ReadersShareWritersExclude) {
  RWLock l;
  l.lock_shared();
  EXPECT_TRUE(l.try_lock_shared());
  EXPECT_FALSE(l.try_lock());
  l.unlock_shared();
  l.unlock_shared();
  EXPECT_TRUE(l.try_lock());
  EXPECT_FALSE(l.try_lock_shared());
  l.unlock();
}

// A waiting writer stops new readers from coming in, so a stream of readers
// that always overlap cannot starve it.
TEST(RWLock, WaitingWriterHoldsBackNewReaders) {
  RWLock l;
  l.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock<RWLock> w(l);
    wrote = true;
  });
  // Wait until the writer is queued: from then on a new reader is refused.
  // The lock has no way to announce a queued writer, so poll, with a deadline
  // generous enough for a loaded machine.
  bool refused = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    if (l.try_lock_shared()) {
      l.unlock_shared();
      std::this_thread::yield();
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(wrote);
  l.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote);
}

TEST(RWLock, ManyThreadsKeepACounterRight) {
  RWLock l;
  int64_t value = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 4 == 0) {
          std::unique_lock<RWLock> w(l);
          ++value;
        } else {
          std::shared_lock<RWLock> r(l);
          (void)value;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(value, 8 * 500);
}

// Under contention a writer is alone inside and readers only share with
// readers; every waiter is woken in the end (the run finishes).
TEST(RWLock, WritersAreAloneInsideUnderContention) {
  RWLock l;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        if ((i + t) % 3 == 0) {
          std::unique_lock<RWLock> w(l);
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++overlaps;
          std::this_thread::yield();
          writers.fetch_sub(1);
        } else {
          std::shared_lock<RWLock> r(l);
          readers.fetch_add(1);
          if (writers.load() != 0) ++overlaps;
          readers.fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace vantrel
