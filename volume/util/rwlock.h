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

#include <condition_variable>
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
  std::mutex mu_;                     // leaf: guards the counts below
  std::condition_variable readable_;  // no writer holds or waits
  std::condition_variable writable_;  // no reader or writer holds
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

}  // namespace vantrel
