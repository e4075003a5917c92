#include "volume/client/ino_reserve.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "volume/client/request.h"
#include "volume/util/log.h"

namespace vantrel::client {

InoReserve::InoReserve(Grant grant, uint64_t target) : grant_(std::move(grant)) {
  setTarget(target);
}

void InoReserve::setTarget(uint64_t target) {
  std::lock_guard<std::mutex> lk(mu_);
  target_ = std::max<uint64_t>(target, 1);
  low_ = target_ / 2;
}

uint64_t InoReserve::target() const {
  std::lock_guard<std::mutex> lk(mu_);
  return target_;
}

bool InoReserve::keep(Status s, uint64_t start, uint64_t n, Status* why) {
  // Numbers 0 and 1 are never an item's, and a range must not wrap.
  if (s.ok() && (n == 0 || start < 2 || start + n < start)) {
    s = Status::Error(fmt::format("the service granted {} numbers from {}", n, start));
  }
  if (!s.ok()) {
    *why = std::move(s);
    return false;
  }
  ranges_.push_back(Range{start, start + n});
  count_ += n;
  changed_.notify_all();
  return true;
}

Status InoReserve::take(uint64_t* ino) {
  std::unique_lock<std::mutex> lk(mu_);
  while (count_ == 0) {
    // The filler may be waiting for the service for as long as the mount
    // lives; this request's own grant is bounded by the request.
    starved_ = true;
    changed_.notify_all();
    lk.unlock();
    uint64_t start = 0, n = 0;
    Status s = grant_(&start, &n);
    lk.lock();
    Status why;
    if (!keep(std::move(s), start, n, &why) && count_ == 0) return why;
  }
  Range& r = ranges_.front();
  *ino = r.next++;
  count_--;
  if (r.next == r.end) ranges_.pop_front();
  if (count_ == low_) changed_.notify_all();
  return Status();
}

void InoReserve::fill(std::stop_token st) {
  using namespace std::chrono_literals;
  std::unique_lock<std::mutex> lk(mu_);
  std::chrono::milliseconds pause = 1s;
  while (!st.stop_requested()) {
    if (count_ >= target_) {
      // Full: sleep until takes bring it down to half.
      changed_.wait(lk, st, [&] { return count_ <= low_; });
      continue;
    }
    starved_ = false;
    lk.unlock();
    uint64_t start = 0, n = 0;
    Status s = grant_(&start, &n);
    lk.lock();
    if (st.stop_requested()) break;
    Status why;
    if (keep(std::move(s), start, n, &why)) {
      pause = 1s;
      continue;
    }
    // A refusal (the service answered, but gave nothing usable): asking at
    // once again would only repeat it.
    if (!why.Is(ErrClosing)) Logf("inode numbers: {}", why.message());
    changed_.wait_for(lk, st, pause, [&] { return starved_; });
    pause = std::min<std::chrono::milliseconds>(pause * 2, 30s);
  }
}

uint64_t InoReserve::available() const {
  std::lock_guard<std::mutex> lk(mu_);
  return count_;
}

bool InoReserve::waitFull(std::stop_token st) {
  std::unique_lock<std::mutex> lk(mu_);
  return changed_.wait(lk, st, [&] { return count_ >= target_; });
}

}  // namespace vantrel::client
