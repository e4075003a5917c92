#include "volume/client/ino_reserve.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vantrel::client {
namespace {

// A service's grants as a test scripts them: each call takes the next
// answer (the last one repeats); calls are counted.
struct Grants {
  struct Answer {
    uint64_t start = 0, n = 0;
    Status status;
  };
  std::vector<Answer> answers;
  std::mutex mu;
  int calls = 0;

  InoReserve::Grant fn() {
    return [this](uint64_t* start, uint64_t* n) {
      std::lock_guard<std::mutex> lk(mu);
      const Answer& a = answers[std::min<size_t>(calls, answers.size() - 1)];
      calls++;
      *start = a.start;
      *n = a.n;
      return a.status;
    };
  }
  int count() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
};

TEST(InoReserve, TakesEachGrantInOrderAndAsksAgainWhenItIsUsedUp) {
  Grants g;
  g.answers = {{1000, 2, {}}, {5000, 1, {}}};
  InoReserve r(g.fn(), 16);
  uint64_t ino = 0;
  std::vector<uint64_t> got;
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(r.take(&ino).ok());
    got.push_back(ino);
  }
  EXPECT_EQ(got, (std::vector<uint64_t>{1000, 1001, 5000}));
  EXPECT_EQ(g.count(), 2);
  EXPECT_EQ(r.available(), 0u);
}

TEST(InoReserve, AGrantNoItemMayUseFailsTheTakeAndKeepsNothing) {
  struct Case {
    const char* what;
    Grants::Answer answer;
    const char* message;
  } cases[] = {
      {"no numbers", {1000, 0, {}}, "the service granted 0 numbers from 1000"},
      {"number 0", {0, 10, {}}, "the service granted 10 numbers from 0"},
      {"the root's number", {1, 10, {}}, "the service granted 10 numbers from 1"},
      {"a range that wraps", {~uint64_t{0} - 4, 10, {}}, "the service granted 10 numbers from"},
      {"a refusal", {0, 0, Status::Error("Alloc: 404 Not Found: the drive is gone", 404)},
       "Alloc: 404 Not Found: the drive is gone"},
  };
  for (const Case& c : cases) {
    Grants g;
    g.answers = {c.answer};
    InoReserve r(g.fn(), 16);
    uint64_t ino = 0;
    Status s = r.take(&ino);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.message().rfind(c.message, 0), 0u) << c.what << ": " << s.message();
    EXPECT_EQ(r.available(), 0u) << c.what;
  }
}

// The service grants 1024 numbers a call: a reserve of 4096 takes four, and
// after takes bring it down to half, two more, with no number given twice.
TEST(InoReserve, TheFillerKeepsTheReserveBetweenHalfAndTheTarget) {
  Grants g;
  for (uint64_t i = 0; i < 8; i++) g.answers.push_back({10'000 + i * 100'000, 1024, {}});
  InoReserve r(g.fn(), 4096);
  std::jthread filler([&](std::stop_token st) { r.fill(st); });
  std::stop_source never;
  ASSERT_TRUE(r.waitFull(never.get_token()));
  EXPECT_EQ(g.count(), 4);
  EXPECT_EQ(r.available(), 4096u);

  std::set<uint64_t> seen;
  uint64_t ino = 0;
  for (int i = 0; i < 2047; i++) {
    ASSERT_TRUE(r.take(&ino).ok());
    seen.insert(ino);
  }
  EXPECT_EQ(g.count(), 4) << "above half: no grant yet";
  ASSERT_TRUE(r.take(&ino).ok());  // 2048 left: half
  seen.insert(ino);
  ASSERT_TRUE(r.waitFull(never.get_token()));
  EXPECT_EQ(g.count(), 6);
  EXPECT_GE(r.available(), 4096u);
  const uint64_t left = r.available();
  for (uint64_t i = 0; i < left; i++) {
    ASSERT_TRUE(r.take(&ino).ok());
    seen.insert(ino);
  }
  EXPECT_EQ(seen.size(), 2048u + 4096u) << "a number was given twice";
}

// The filler waits for a service that is away (its grant does not return);
// a take that finds the reserve empty meanwhile is not held up by it.
TEST(InoReserve, ATakeOnAnEmptyReserveDoesNotWaitForTheFillersGrant) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool release = false;
  InoReserve r(
      [&](uint64_t* start, uint64_t* n) {
        std::unique_lock<std::mutex> lk(mu);
        int call = ++calls;
        cv.notify_all();
        if (call == 1) cv.wait(lk, [&] { return release; });  // the filler's
        *start = call * 1000;
        *n = 1;
        return Status();
      },
      8);
  std::jthread filler([&](std::stop_token st) { r.fill(st); });
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return calls == 1; });
  }
  uint64_t ino = 0;
  ASSERT_TRUE(r.take(&ino).ok());
  EXPECT_EQ(ino, 2000u);
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  std::stop_source never;
  ASSERT_TRUE(r.waitFull(never.get_token()));
}

}  // namespace
}  // namespace vantrel::client
