#include "extension/platform/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vantrel::fskit {
namespace {

// A latch the tests open by hand.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void arrive() {
    std::lock_guard<std::mutex> l(mu);
    count++;
    cv.notify_all();
  }
  void waitFor(int n) {
    std::unique_lock<std::mutex> l(mu);
    while (count < n) cv.wait(l);
  }
};

TEST(DispatchQueue, SerialRunsInOrderOnOneThread) {
  DispatchQueue q("t.serial", DispatchQueue::Kind::serial);
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::mutex mu;
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(q.async([&, i] {
      std::lock_guard<std::mutex> l(mu);
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
    }));
  }
  q.stop();  // runs what was queued, then joins
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; i++) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
}

TEST(DispatchQueue, ConcurrentTasksDoNotWaitForABlockedOne) {
  DispatchQueue q("t.work", DispatchQueue::Kind::concurrent);
  Gate release, started;
  // Eight tasks that block until the ninth has run: a pool that did not grow
  // while its threads are busy would never run the ninth.
  for (int i = 0; i < 8; i++) {
    q.async([&] {
      started.arrive();
      release.waitFor(1);
    });
  }
  started.waitFor(8);
  q.async([&] { release.arrive(); });
  q.stop();
  EXPECT_EQ(release.count, 1);
}

TEST(DispatchQueue, StopFromItsOwnTaskDoesNotDeadlock) {
  auto q = std::make_shared<DispatchQueue>("t.self", DispatchQueue::Kind::serial);
  Gate done;
  std::atomic<int> after{0};
  q->async([&, q] {
    q->async([&] { after++; });  // queued behind this task
    q->stop();                   // runs it here, hands this thread to the reaper
    done.arrive();
  });
  done.waitFor(1);
  EXPECT_EQ(after.load(), 1);
  // Usable again after a stop; its threads start anew.
  Gate again;
  ASSERT_TRUE(q->async([&] { again.arrive(); }));
  again.waitFor(1);
  q->stop();
}

TEST(DispatchQueue, DestroyedByItsOwnTask) {
  // The last reference to the queue goes away inside one of its tasks, as a
  // volume's does when its last task ends: the destructor runs on the
  // queue's own thread, which it cannot join.
  Gate done;
  std::weak_ptr<DispatchQueue> watch;
  {
    auto q = std::make_shared<DispatchQueue>("t.drop", DispatchQueue::Kind::concurrent);
    watch = q;
    DispatchQueue* raw = q.get();
    ASSERT_TRUE(raw->async([holder = std::move(q), &done]() mutable {
      holder.reset();
      done.arrive();
    }));
  }
  done.waitFor(1);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vantrel::fskit
