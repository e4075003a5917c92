#include "volume/mac/drivecore/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vantrel::drivecore {
namespace {

struct Mount {
  std::atomic<int> calls{0};
};

TEST(MountTable, IssuesHandlesFromOneAndNeverReusesThem) {
  MountTable<Mount> t;
  uint64_t a = t.Reserve();  // a mount that failed to start consumes its handle
  uint64_t b = t.Reserve();
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  t.Put(b, std::make_shared<Mount>());
  EXPECT_FALSE(t.Get(a));
  EXPECT_TRUE(t.Get(b));
  EXPECT_NE(t.Take(b), nullptr);
  EXPECT_FALSE(t.Get(b));
  EXPECT_EQ(t.Take(b), nullptr);  // a second unmount is ignored
  EXPECT_EQ(t.Reserve(), 3u);
  EXPECT_FALSE(t.Get(0));
}

// A call that found the mount keeps it alive, and the unmount waits for it:
// the mount is closed only after its last call has returned.
TEST(MountTable, TakeWaitsForCallsInFlight) {
  MountTable<Mount> t;
  uint64_t h = t.Reserve();
  t.Put(h, std::make_shared<Mount>());

  std::promise<void> leased, release;
  std::thread call([&] {
    auto m = t.Get(h);
    ASSERT_TRUE(m);
    leased.set_value();
    release.get_future().wait();
    m->calls++;  // the mount is still usable while Take waits
  });
  leased.get_future().wait();

  auto taken = std::async(std::launch::async, [&] { return t.Take(h); });
  EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(t.Get(h)) << "a removed handle must not be found by new calls";
  release.set_value();
  std::shared_ptr<Mount> m = taken.get();
  call.join();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->calls.load(), 1);
}

TEST(MountTable, ConcurrentCallsAndUnmountsAreSafe) {
  MountTable<Mount> t;
  std::vector<uint64_t> hs;
  for (int i = 0; i < 8; i++) {
    hs.push_back(t.Reserve());
    t.Put(hs.back(), std::make_shared<Mount>());
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; i++) {
    callers.emplace_back([&] {
      while (!stop) {
        for (uint64_t h : hs) {
          if (auto m = t.Get(h)) m->calls++;
        }
      }
    });
  }
  for (uint64_t h : hs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(t.Take(h), nullptr);
  }
  stop = true;
  for (auto& c : callers) c.join();
}

}  // namespace
}  // namespace vantrel::drivecore
