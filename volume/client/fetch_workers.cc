#include "volume/client/fetch_workers.h"

#include <algorithm>

namespace vantrel::client {

Workers::Workers(TaskGroup& tasks, int keep, std::chrono::nanoseconds linger)
    : tasks_(tasks), keep_(std::max(keep, 0)), linger_(linger) {}

bool Workers::Go(Task fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // A waiting thread takes it unless the group is stopping, when the
    // waiting threads may already have looked for the last time.
    if (waiting_ > static_cast<int>(queued_.size()) && !tasks_.stopping()) {
      queued_.push_back(std::move(fn));
      handed_.notify_one();
      return true;
    }
  }
  return tasks_.Go([this, fn = std::move(fn)](std::stop_token st) mutable {
    loop(st, std::move(fn));
  });
}

void Workers::Warm(int n) {
  n = std::min(n, keep_);
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (waiting_ >= n) return;
      ++waiting_;  // counted now, so that the next round does not start another
    }
    bool started = tasks_.Go([this](std::stop_token st) {
      {
        std::lock_guard<std::mutex> l(mu_);
        --waiting_;
      }
      loop(st, nullptr);
    });
    if (!started) {
      // The group stops: tasks handed over for this thread run here, with
      // the stop asked, as the group would have run them.
      std::unique_lock<std::mutex> l(mu_);
      --waiting_;
      while (static_cast<int>(queued_.size()) > waiting_) {
        Task fn = std::move(queued_.back());
        queued_.pop_back();
        l.unlock();
        std::stop_source stopped;
        stopped.request_stop();
        fn(stopped.get_token());
        l.lock();
      }
      return;
    }
  }
}

int Workers::waiting() {
  std::lock_guard<std::mutex> l(mu_);
  return waiting_ - static_cast<int>(queued_.size());
}

void Workers::loop(std::stop_token st, Task first) {
  if (first) first(st);
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (st.stop_requested() && queued_.empty()) return;
    const bool kept = waiting_ < keep_;
    ++waiting_;
    auto handed = [this] { return !queued_.empty(); };
    if (kept) {
      handed_.wait(l, st, handed);
    } else {
      handed_.wait_for(l, st, linger_, handed);
    }
    --waiting_;
    if (queued_.empty()) return;  // lingered long enough, or the group stops
    Task fn = std::move(queued_.front());
    queued_.pop_front();
    l.unlock();
    fn(st);
    fn = nullptr;  // what it holds goes before the next wait
    l.lock();
  }
}

}  // namespace vantrel::client
