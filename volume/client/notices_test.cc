#include "volume/client/notices.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vantrel::client {
namespace {

// Notices queued while the delivery task is inside Notify are all delivered,
// in order, after it returns; a stop still delivers what was queued.
TEST(Notices, DeliversInOrderAcrossBatchesAndOnStop) {
  Notices q;
  std::mutex mu;
  std::condition_variable cv;
  bool inFirst = false, release = false;
  std::vector<inval> got;
  NotifyFn notify = [&](uint64_t parent, const std::string& name, uint64_t ino) {
    std::unique_lock<std::mutex> l(mu);
    got.push_back(inval{parent, name, ino});
    if (got.size() == 1) {
      inFirst = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }
  };
  std::stop_source stop;
  std::thread task([&] { q.invalidate(stop.get_token(), notify); });
  q.entry(1, "first");
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return inFirst; });
  }
  for (uint64_t i = 0; i < 20; ++i) {
    if (i % 2) q.item(100 + i);
    else q.entry(1, "n" + std::to_string(i));
  }
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  stop.request_stop();
  task.join();
  ASSERT_EQ(got.size(), 21u);
  EXPECT_EQ(got[0], (inval{1, "first", 0}));
  for (uint64_t i = 0; i < 20; ++i) {
    inval want = i % 2 ? inval{0, "", 100 + i} : inval{1, "n" + std::to_string(i), 0};
    EXPECT_EQ(got[i + 1], want) << i;
  }
}

}  // namespace
}  // namespace vantrel::client
