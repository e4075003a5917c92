#include "volume/client/fetch_clock.h"

#include <chrono>
#include <vector>

namespace vantrel::client {

void Signal::set() {
  std::lock_guard<std::mutex> l(mu_);
  set_ = true;
  cv_.notify_all();
}

bool Signal::isSet() {
  std::lock_guard<std::mutex> l(mu_);
  return set_;
}

void Signal::wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return set_; });
}

int64_t RealClock::now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool RealClock::waitUntil(Signal& s, int64_t deadline, std::stop_token st) {
  std::unique_lock<std::mutex> l(s.mu_);
  if (deadline == INT64_MAX) return s.cv_.wait(l, st, [&] { return s.set_; });
  auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
  return s.cv_.wait_until(l, st, until, [&] { return s.set_; });
}

bool FakeClock::waitUntil(Signal& s, int64_t deadline, std::stop_token st) {
  // A stop pokes the signal's waiters under its lock, so none misses it.
  std::stop_callback poke(st, [&s] {
    std::lock_guard<std::mutex> l(s.mu_);
    s.cv_.notify_all();
  });
  Waiter w{&s, -1};
  {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.insert(&w);
  }
  bool done = false;
  for (bool judged = false; !judged;) {
    // Noted before the look, so that waitQuiet can tell a waiter that has
    // judged the present time; never under the signal's lock, which advance
    // takes inside mu_.
    int64_t t = now();
    note(&w, t);
    std::unique_lock<std::mutex> l(s.mu_);
    if (s.set_ || now() >= deadline || st.stop_requested()) {
      done = s.set_;
      judged = true;
    } else if (now() == t) {
      s.cv_.wait(l);  // advance pokes under this lock, so no move is missed
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  waiters_.erase(&w);
  quiet_.notify_all();
  return done;
}

void FakeClock::note(Waiter* w, int64_t seen) {
  std::lock_guard<std::mutex> l(mu_);
  w->seen = seen;
  quiet_.notify_all();
}

void FakeClock::advance(int64_t ns) {
  now_ += ns;
  // Under mu_, so that no waiter leaves (and no signal dies) meanwhile.
  std::lock_guard<std::mutex> l(mu_);
  for (Waiter* w : waiters_) {
    std::lock_guard<std::mutex> sl(w->s->mu_);
    w->s->cv_.notify_all();
  }
}

bool FakeClock::waitQuiet(size_t n) {
  std::unique_lock<std::mutex> l(mu_);
  return quiet_.wait_for(l, std::chrono::seconds(60), [&] {
    if (waiters_.size() < n) return false;
    for (Waiter* w : waiters_)
      if (w->seen != now()) return false;
    return true;
  });
}

}  // namespace vantrel::client
