// A lock for a few instructions of work on state that many threads touch at
// once (a file's read-ahead state, updated by every read of the file). A
// std::mutex puts a contended waiter to sleep in the kernel and the holder
// then pays a wake-up on unlock, far more than the work it guards; here a
// waiter spins on its own cached copy of the flag, yielding now and then.
// Never hold it across a wait, a call or I/O. One byte, so it costs a node
// nothing to speak of. Meets BasicLockable (std::lock_guard works with it).
#pragma once

#include <atomic>
#include <thread>

#include "volume/util/thread_annotations.h"

namespace vantrel {

class VANTREL_TSA(capability("mutex")) SpinLock {
 public:
  void lock() VANTREL_TSA(acquire_capability()) {
    for (int n = 0; held_.exchange(true, std::memory_order_acquire); ++n) {
      while (held_.load(std::memory_order_relaxed)) {
        if (++n % 64 == 0) std::this_thread::yield();
      }
    }
  }
  void unlock() VANTREL_TSA(release_capability()) { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace vantrel
