/*
 * Lets threads wait for a drive's change log to move, and keeps track of which mount numbers are
 * live. Publish, Kick and Stop change the feed's state under its mutex and then wake the waiters,
 * which each check their own condition again. Mounts has a separate mutex; Hello or Held starts a
 * holding, and Begin and End bracket each call to keep the number live.
 */
#include "service/feed.h"

namespace vantrel::service {

void ChangeFeed::Publish(int64_t drive, uint64_t seq) {
  {
    std::lock_guard lk(mu_);
    uint64_t& s = seqs_[drive];
    // Publishes may arrive out of order: after 7, a late 6 must not move the log back.
    if (seq > s) s = seq;
  }
  moved_.notify_all();
}

bool ChangeFeed::Wait(int64_t drive, uint64_t seq, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  // The count is noted under the lock, so a Kick ends the waits already begun and not those that
  // start later.
  const uint64_t kicks = kicks_;
  auto past = [&] {
    auto it = seqs_.find(drive);
    return it != seqs_.end() && it->second > seq;
  };
  moved_.wait_until(lk, deadline, [&] { return stopped_ || kicks_ != kicks || past(); });
  // Asked again because the wait also ends on a kick, a stop or the deadline, which alone do not
  // mean news.
  return past();
}

void ChangeFeed::Kick() {
  {
    std::lock_guard lk(mu_);
    kicks_++;
  }
  moved_.notify_all();
}

void ChangeFeed::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  moved_.notify_all();
}

bool ChangeFeed::Stopped() {
  std::lock_guard lk(mu_);
  return stopped_;
}

void ChangeFeed::Restart() {
  std::lock_guard lk(mu_);
  stopped_ = false;
}

uint64_t Mounts::Hello(uint32_t num) {
  std::lock_guard lk(mu_);
  State& s = mounts_[num];
  s.bye = false;
  s.last = Clock::now();
  // One counter serves all numbers and is raised before use, so a holding drawn here is never 0,
  // the answer for no grant.
  s.holding = ++holdings_;
  return s.holding;
}

void Mounts::Held(uint32_t num, uint64_t holding) {
  std::lock_guard lk(mu_);
  State& s = mounts_[num];
  s.bye = false;
  s.last = Clock::now();
  s.holding = holding;
}

std::vector<std::pair<uint32_t, Mounts::Clock::duration>> Mounts::LiveHere() {
  std::lock_guard lk(mu_);
  std::vector<std::pair<uint32_t, Clock::duration>> out;
  auto now = Clock::now();
  for (const auto& [num, s] : mounts_) {
    if (s.bye) continue;
    if (s.calls > 0) {
      out.emplace_back(num, Clock::duration::zero());
    } else if (now - s.last < liveFor_) {
      out.emplace_back(num, now - s.last);
    }
  }
  return out;
}

uint64_t Mounts::Holding(uint32_t num) {
  std::lock_guard lk(mu_);
  auto it = mounts_.find(num);
  return it == mounts_.end() ? 0 : it->second.holding;
}

void Mounts::Bye(uint32_t num) {
  std::lock_guard lk(mu_);
  auto it = mounts_.find(num);
  if (it != mounts_.end()) it->second.bye = true;
}

void Mounts::Begin(uint32_t num) {
  std::lock_guard lk(mu_);
  auto it = mounts_.find(num);
  if (it == mounts_.end()) {
    // A mount that was live before the service restarted keeps calling.
    it = mounts_.emplace(num, State{}).first;
    // A fresh State has bye set, which would make Live answer false. An existing entry keeps its
    // bye, so a late call after Bye does not revive the number.
    it->second.bye = false;
  }
  // A count rather than a flag: when one of two overlapping calls ends, the other still holds the
  // mount live.
  it->second.calls++;
  it->second.last = Clock::now();
}

void Mounts::End(uint32_t num) {
  std::lock_guard lk(mu_);
  auto it = mounts_.find(num);
  if (it == mounts_.end()) return;
  if (it->second.calls > 0) it->second.calls--;
  it->second.last = Clock::now();
}

bool Mounts::Live(uint32_t num) {
  std::lock_guard lk(mu_);
  auto it = mounts_.find(num);
  if (it == mounts_.end() || it->second.bye) return false;
  return it->second.calls > 0 || Clock::now() - it->second.last < liveFor_;
}

}  // namespace vantrel::service
