#include "volume/client/fetch_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace vantrel::client {
namespace {

// Waits (generously) for cond.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// Tasks go to the threads that wait, one after the other on the same thread
// when one task ends before the next; more at once get threads of their own.
TEST(Workers, TasksRunOnWaitingThreads) {
  TaskGroup group;
  Workers w(group, 2, std::chrono::hours(1));
  w.Warm(2);
  ASSERT_TRUE(Eventually([&] { return w.waiting() == 2; }));
  std::mutex mu;
  std::set<std::thread::id> ran;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(w.Go([&](std::stop_token) {
      std::lock_guard<std::mutex> l(mu);
      ran.insert(std::this_thread::get_id());
      ++done;
    }));
    ASSERT_TRUE(Eventually([&] { return done.load() == i + 1 && w.waiting() == 2; }));
  }
  EXPECT_LE(ran.size(), 2u) << "each task ran on a thread that waited";

  // Ten at once, each holding its thread until all have started.
  std::atomic<int> started{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(w.Go([&](std::stop_token) {
      ++started;
      while (started.load() < 10) std::this_thread::yield();
    }));
  }
  EXPECT_TRUE(Eventually([&] { return started.load() == 10; }));
  group.Stop();
}

// Threads past the ones kept end after lingering; the kept ones stay.
TEST(Workers, ThreadsPastTheKeptOnesEndAfterALinger) {
  TaskGroup group;
  Workers w(group, 1, std::chrono::milliseconds(20));
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(w.Go([&](std::stop_token) {
      ++started;
      while (started.load() < 4) std::this_thread::yield();
    }));
  }
  EXPECT_TRUE(Eventually([&] { return group.running() == 1; }));
  EXPECT_EQ(w.waiting(), 1);
  group.Stop();
  EXPECT_EQ(group.running(), 0u);
}

// Stopping the group wakes and ends the waiting threads; a task handed over
// runs, with its stop token set if the stop came first; none starts after.
TEST(Workers, StopEndsTheWaitingThreads) {
  TaskGroup group;
  Workers w(group, 4, std::chrono::hours(1));
  w.Warm(4);
  ASSERT_TRUE(Eventually([&] { return w.waiting() == 4; }));
  std::atomic<int> ran{0};
  ASSERT_TRUE(w.Go([&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::yield();
    ++ran;
  }));
  group.Stop();  // joins every thread: the waiting ones and the busy one
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(w.Go([&](std::stop_token) { ++ran; }));
  w.Warm(2);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(group.running(), 0u);
}

}  // namespace
}  // namespace vantrel::client
