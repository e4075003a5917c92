#include "volume/util/spread_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

// Readers on every slot keep a pair of numbers equal under a shared hold
// while writers change both under the exclusive hold: a reader that ever saw
// them differ would have overlapped a writer.
TEST(SpreadLock, WritersExcludeReadersOfEverySlot) {
  SpreadLock mu;
  int64_t a = 0, b = 0;
  std::atomic<bool> torn{false};
  // Readers make a bounded number of holds: readers that never stop would
  // starve the writers of the reader-preferring slots on a small machine.
  std::vector<std::thread> readers;
  for (size_t i = 0; i < 2 * SpreadLock::kSlots; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < 20000; ++n) {
        std::shared_lock<SpreadLock> lk(mu);
        if (a != b) torn = true;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock<SpreadLock> lk(mu);
        ++a;
        std::this_thread::yield();
        ++b;
      }
    });
  }
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 4000);
  EXPECT_EQ(b, 4000);
}

TEST(SpreadLock, TryLockFailsWhileAnyReaderHoldsAndLeavesNothingTaken) {
  SpreadLock mu;
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread reader([&] {
    std::shared_lock<SpreadLock> lk(mu);
    std::unique_lock<std::mutex> g(m);
    held = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return held; });
  }
  EXPECT_FALSE(mu.try_lock());
  EXPECT_TRUE(mu.try_lock_shared());  // readers still get in
  mu.unlock_shared();
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  reader.join();
  ASSERT_TRUE(mu.try_lock());  // a failed try gave back every slot it took
  mu.unlock();
}

}  // namespace
}  // namespace vantrel
