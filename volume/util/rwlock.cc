#include "volume/util/rwlock.h"

namespace vantrel {

void RWLock::lock() {
  std::unique_lock<std::mutex> l(mu_);
  ++waitingWriters_;
  writable_.wait(l, [&] { return !writer_ && readers_ == 0; });
  --waitingWriters_;
  writer_ = true;
}

bool RWLock::try_lock() {
  std::lock_guard<std::mutex> l(mu_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void RWLock::unlock() {
  std::lock_guard<std::mutex> l(mu_);
  writer_ = false;
  if (waitingWriters_ > 0) {
    writable_.notify_one();
  } else {
    readable_.notify_all();
  }
}

void RWLock::lock_shared() {
  std::unique_lock<std::mutex> l(mu_);
  readable_.wait(l, [&] { return !writer_ && waitingWriters_ == 0; });
  ++readers_;
}

bool RWLock::try_lock_shared() {
  std::lock_guard<std::mutex> l(mu_);
  if (writer_ || waitingWriters_ > 0) return false;
  ++readers_;
  return true;
}

void RWLock::unlock_shared() {
  std::lock_guard<std::mutex> l(mu_);
  if (--readers_ == 0) {
    if (waitingWriters_ > 0) {
      writable_.notify_one();
    } else {
      readable_.notify_all();
    }
  }
}

}  // namespace vantrel
