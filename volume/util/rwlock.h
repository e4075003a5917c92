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
#include <cstdint>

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
  // One word, so that every node of the mount can have one: the readers that
  // hold it (the low 32 bits), plus kWriter for every writer that holds or
  // waits for it, plus kHeld while a writer holds it. Readers come and go
  // with one atomic step while no writer is there, so readers of one file on
  // many cores never sleep on a lock of their own. Waits sleep on the word
  // itself (std::atomic::wait), each in a loop that checks the word again.
  static constexpr uint64_t kReaders = (uint64_t{1} << 32) - 1;
  static constexpr uint64_t kWriter = uint64_t{1} << 32;
  static constexpr uint64_t kHeld = uint64_t{1} << 63;
  std::atomic<uint64_t> state_{0};
};

}  // namespace vantrel
