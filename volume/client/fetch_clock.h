// The time seam of the fetch machinery: a one-shot completion signal and a
// clock whose timed waits a test can drive, so that hedge delays and ranged
// fetch timeouts are shown on a clock the test advances instead of by sleeps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>

#include "volume/util/thread_annotations.h"

namespace vantrel::client {

// A one-shot broadcast: set once, after which every wait returns at once.
// Whatever the setter wrote before set() is visible to a waiter after its
// wait has seen the signal.
class Signal {
 public:
  void set();
  bool isSet();
  void wait();

 private:
  friend class RealClock;
  friend class FakeClock;
  std::mutex mu_;                   // leaf
  std::condition_variable_any cv_;  // set, stop asked, or (fake clock) time moved
  bool set_ GUARDED_BY(mu_) = false;
};

class FetchClock {
 public:
  virtual ~FetchClock() = default;
  // Monotonic nanoseconds.
  virtual int64_t now() = 0;
  // Waits until s is set, now() reaches deadline (INT64_MAX: never) or st
  // asks to stop; true when s was set.
  virtual bool waitUntil(Signal& s, int64_t deadline, std::stop_token st = {}) = 0;
};

// The steady clock.
class RealClock : public FetchClock {
 public:
  int64_t now() override;
  bool waitUntil(Signal& s, int64_t deadline, std::stop_token st = {}) override;
};

// A clock that moves only when the test advances it. Starts at 1 s, so that 0
// can keep meaning "never".
class FakeClock : public FetchClock {
 public:
  int64_t now() override { return now_.load(); }
  bool waitUntil(Signal& s, int64_t deadline, std::stop_token st = {}) override;

  void advance(int64_t ns);
  // Waits (real time, at most 60 s) until n timed waits are blocked, each
  // having looked at the clock since it last moved. A test calls it before it
  // checks that nothing happened, or before it moves the clock on.
  bool waitQuiet(size_t n);

 private:
  struct Waiter {
    Signal* s;
    int64_t seen;  // the clock value the waiter last judged
  };
  void note(Waiter* w, int64_t seen);

  std::atomic<int64_t> now_{int64_t{1'000'000'000}};
  std::mutex mu_;                  // taken before a Signal's lock (advance pokes the waiters)
  std::condition_variable quiet_;  // a waiter judged the clock or left
  std::set<Waiter*> waiters_ GUARDED_BY(mu_);
};

}  // namespace vantrel::client
