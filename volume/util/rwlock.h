// A reader/writer lock that prefers writers: once a writer waits, new readers
// wait behind it. A file's content lock is held shared by readers across
// network fetches; with a reader-preferring lock (glibc's rwlock, and so
// std::shared_mutex on Linux) a steady stream of readers would starve writes,
// truncates and the hand-over to write-back for ever.
//
// Meets the SharedMutex requirements, so std::unique_lock and std::shared_lock
// work with it. Not recursive: a thread that holds it shared must not take it
// shared again (a writer waiting in between would deadlock both).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "volume/util/thread_annotations.h"

namespace vantrel {

class VANTREL_TSA(capability("mutex")) RWLock {
 public:
  void lock() VANTREL_TSA(acquire_capability());
  bool try_lock() VANTREL_TSA(try_acquire_capability(true));
  void unlock() VANTREL_TSA(release_capability());
  void lock_shared() VANTREL_TSA(acquire_shared_capability());
  bool try_lock_shared() VANTREL_TSA(try_acquire_shared_capability(true));
  void unlock_shared() VANTREL_TSA(release_shared_capability());

 private:
  // Readers that hold it (the low 32 bits) plus kWriter for every writer that
  // holds or waits for it. Readers come and go with one atomic step while no
  // writer is there, so readers of one file on many cores never sleep on a
  // lock of their own; everything else goes through mu_.
  static constexpr int64_t kWriter = int64_t{1} << 32;
  static constexpr int64_t kReaders = kWriter - 1;
  std::atomic<int64_t> state_{0};
  std::mutex mu_;               // leaf: guards writer_ and the waits below
  std::condition_variable cv_;  // the readers drained, a writer left, or the writers did
  bool writer_ = false;         // a writer holds it
};

}  // namespace vantrel
