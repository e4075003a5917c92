#include "volume/util/stop_fan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

// Callbacks of every slot run once at stop; one dropped before it never runs;
// one registered after it runs at once.
TEST(StopFan, RunsEveryLiveCallbackOnceAndLateOnesAtOnce) {
  StopFan fan;
  std::atomic<int> ran{0};
  std::atomic<bool> droppedRan{false};
  std::vector<std::unique_ptr<StopFan::Callback>> kept;
  std::mutex keptMu;
  std::vector<std::thread> ts;
  for (size_t i = 0; i < 3 * StopFan::kSlots; ++i) {
    ts.emplace_back([&] {
      { StopFan::Callback gone(fan, [&] { droppedRan = true; }); }
      auto c = std::make_unique<StopFan::Callback>(fan, [&] { ++ran; });
      std::lock_guard<std::mutex> l(keptMu);
      kept.push_back(std::move(c));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ran.load(), 0);
  fan.stop();
  fan.stop();
  EXPECT_EQ(ran.load(), static_cast<int>(3 * StopFan::kSlots));
  EXPECT_FALSE(droppedRan.load());
  bool late = false;
  StopFan::Callback after(fan, [&] { late = true; });
  EXPECT_TRUE(late);
  kept.clear();  // unlinked by stop: dropping them touches no list
}

// Registrations racing with stop: a callback runs at most once, and one
// registered once the stop has been seen runs before its registration
// returns.
TEST(StopFan, RegistrationsRacingTheStopRunAtMostOnce) {
  for (int round = 0; round < 50; ++round) {
    StopFan fan;
    std::atomic<bool> go{false};
    std::atomic<int> twice{0}, lateMissed{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int n = 0; n < 200; ++n) {
          std::atomic<int> mine{0};
          bool seen = fan.stopped();
          {
            StopFan::Callback c(fan, [&] { ++mine; });
            if (seen && mine.load() != 1) ++lateMissed;
          }
          if (mine.load() > 1) ++twice;
        }
      });
    }
    go = true;
    fan.stop();
    for (auto& t : ts) t.join();
    EXPECT_EQ(twice.load(), 0);
    EXPECT_EQ(lateMissed.load(), 0);
  }
}

}  // namespace
}  // namespace vantrel
