// The change feed: wakes the long polls of a drive the moment a commit that
// changed it is durable. Poll handlers wait here instead of asking the store
// again and again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "volume/util/thread_annotations.h"

namespace vantrel::service {

class ChangeFeed {
 public:
  // The drive's change log reached seq (called after the commit is durable).
  void Publish(int64_t drive, uint64_t seq);
  // Waits until the drive's log is past seq, until deadline, or until Stop.
  // Returns true when the log moved past seq.
  bool Wait(int64_t drive, uint64_t seq, std::chrono::steady_clock::time_point deadline);
  // Wakes every waiter for good (the server is stopping).
  void Stop();
  void Restart();
  bool Stopped();

 private:
  std::mutex mu_;  // leaf: guards seqs_ and stopped_
  std::condition_variable moved_;
  std::map<int64_t, uint64_t> seqs_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

// Which mount numbers are held by a live mount. A mount is live from its Hello
// until its Bye while it keeps calling: during a held Poll, and for liveFor
// after the end of its last call. Kept in memory only: after a restart of the
// service no number is held.
class Mounts {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Mounts(Clock::duration liveFor) : liveFor_(liveFor) {}

  void Hello(uint32_t num);
  void Bye(uint32_t num);
  // A call of the mount begins or ends (a Poll holds it live while it waits).
  void Begin(uint32_t num);
  void End(uint32_t num);
  bool Live(uint32_t num);

 private:
  struct State {
    int calls = 0;
    Clock::time_point last{};
    bool bye = true;
  };
  Clock::duration liveFor_;
  std::mutex mu_;  // leaf: guards mounts_
  std::map<uint32_t, State> mounts_ GUARDED_BY(mu_);
};

}  // namespace vantrel::service
