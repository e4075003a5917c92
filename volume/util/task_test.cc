/*
 * Runs task groups, sleeps and kicks on real threads and clocks, checking that a stop ends a wait
 * early and that callers can tell why a wait ended.
 */
#include "volume/util/task.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vantrel {
namespace {

TEST(TaskGroup, StopWakesSleepersAndJoinsThem) {
  std::atomic<int> ended{0};
  TaskGroup g;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(g.Go([&](std::stop_token st) {
      SleepFor(st, std::chrono::hours(1));
      ended++;
    }));
  }
  auto t0 = std::chrono::steady_clock::now();
  g.Stop();
  EXPECT_EQ(ended.load(), 8);
  // Far below the one-hour sleeps, so the stop must have woken them.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(g.Go([](std::stop_token) {})) << "a stopped group starts nothing";
  EXPECT_EQ(g.running(), 0u);
}

TEST(SleepFor, TellsATimeOutFromAStop) {
  std::stop_source src;
  EXPECT_TRUE(SleepFor(src.get_token(), std::chrono::milliseconds(1)));
  src.request_stop();
  // The stop is already requested, so the hour is not waited out.
  EXPECT_FALSE(SleepFor(src.get_token(), std::chrono::hours(1)));
}

TEST(TaskGroup, ReapsFinishedTasks) {
  TaskGroup g;
  std::atomic<int> n{0};
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(g.Go([&](std::stop_token) { n++; }));
  while (n.load() < 50) std::this_thread::yield();
  // All 50 ended; the group keeps no more than the one reaping is racing with.
  for (int i = 0; i < 100 && g.running() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(g.running(), 0u);
}

TEST(Kick, CoalescesAndTimesOut) {
  Kick k;
  std::stop_source src;
  k.Notify();
  k.Notify();
  EXPECT_TRUE(k.Wait(src.get_token(), std::chrono::seconds(1)));
  // The first Wait cleared pending_ for both kicks, so this one times out.
  EXPECT_FALSE(k.Wait(src.get_token(), std::chrono::milliseconds(10)));
  src.request_stop();
  // No kick is pending: the stop alone ends this wait.
  EXPECT_FALSE(k.Wait(src.get_token()));
}

}  // namespace
}  // namespace vantrel
