#include "volume/util/task.h"

namespace vantrel {

bool TaskGroup::Go(std::function<void(std::stop_token)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_.stop_requested()) return false;
  ReapLocked();
  tasks_.emplace_back();
  auto it = std::prev(tasks_.end());
  std::stop_token st = stop_.get_token();
  it->thread = std::thread([this, it, st, fn = std::move(fn)] {
    fn(st);
    std::lock_guard<std::mutex> l(mu_);
    it->done = true;
  });
  return true;
}

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // An entry whose thread was moved out belongs to a Stop in progress.
    if (it->done && it->thread.joinable()) {
      it->thread.join();  // already past its last touch of the group
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Stop() {
  std::lock_guard<std::mutex> serial(stopMu_);
  stop_.request_stop();
  for (;;) {
    std::list<Task>::iterator it;
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tasks_.empty()) return;
      it = tasks_.begin();
      t = std::move(it->thread);
    }
    // The entry stays until the thread has set its done flag and ended.
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.erase(it);
  }
}

size_t TaskGroup::running() {
  std::lock_guard<std::mutex> lock(mu_);
  ReapLocked();
  return tasks_.size();
}

bool SleepFor(std::stop_token st, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  // wait_for answers the predicate, which is false both on time-out and on
  // stop; the stop token itself tells them apart.
  cv.wait_for(lock, st, d, [] { return false; });
  return !st.stop_requested();
}

void Kick::Notify() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = true;
  }
  kicked_.notify_one();
}

bool Kick::Wait(std::stop_token st, std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  kicked_.wait_for(lock, st, d, [this] { return pending_; });
  bool took = pending_;
  pending_ = false;
  return took;
}

}  // namespace vantrel
