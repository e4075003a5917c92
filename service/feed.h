// The change feed: wakes the long polls of a drive the moment a commit that
// changed it is durable. Poll handlers wait here instead of asking the store
// again and again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "volume/util/thread_annotations.h"

namespace vantrel::service {

// This one wakes the polls of this process; PgFeed (pg_shared.h) carries each
// Publish and Kick to every process on the same PostgreSQL store too.
class ChangeFeed {
 public:
  virtual ~ChangeFeed() = default;
  // The drive's change log reached seq (called after the commit is durable).
  virtual void Publish(int64_t drive, uint64_t seq);
  // Waits until the drive's log is past seq, until deadline, or until Stop.
  // Returns true when the log moved past seq.
  bool Wait(int64_t drive, uint64_t seq, std::chrono::steady_clock::time_point deadline);
  // Ends every wait once (a mount number was given again: the waits of its
  // earlier holder end; other waiters find nothing new and wait again).
  virtual void Kick();
  // Wakes every waiter for good (the server is stopping).
  void Stop();
  void Restart();
  bool Stopped();

 private:
  std::mutex mu_;  // leaf: guards seqs_ and stopped_
  std::condition_variable moved_;
  std::map<int64_t, uint64_t> seqs_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  uint64_t kicks_ GUARDED_BY(mu_) = 0;
};

// Which mount numbers are held by a live mount. A mount is live from its Hello
// until its Bye while it keeps calling: during a held Poll, and for liveFor
// after the end of its last call. Kept in memory only: after a restart of the
// service no number is held.
//
// Each grant of a number begins a new holding of it. A number is given again
// while live only to the mount that proves it holds it (the previous holder
// died without Bye, its held Poll still open): the calls of the earlier
// holding see the holding change and end.
//
// This one knows the mounts that call this process; PgMounts (pg_shared.h)
// shares liveness and holdings among the processes on one PostgreSQL store.
class Mounts {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Mounts(Clock::duration liveFor) : liveFor_(liveFor) {}
  virtual ~Mounts() = default;

  // The number is granted; answers the new holding. The caller holds the
  // write transaction of the number's drive, so that no other Hello looks
  // at the number between its Live() and this.
  virtual uint64_t Hello(uint32_t num);
  // The current holding of the number (0 before its first grant).
  virtual uint64_t Holding(uint32_t num);
  virtual void Bye(uint32_t num);
  // A call of the mount begins or ends (a Poll holds it live while it waits).
  virtual void Begin(uint32_t num);
  void End(uint32_t num);
  virtual bool Live(uint32_t num);

 protected:
  // The numbers live here now: each with how long ago its last call ended
  // (0 while a call runs).
  std::vector<std::pair<uint32_t, Clock::duration>> LiveHere();
  // Records a holding drawn elsewhere (PgMounts' Hello).
  void Held(uint32_t num, uint64_t holding);

 private:
  struct State {
    int calls = 0;
    Clock::time_point last{};
    bool bye = true;
    uint64_t holding = 0;
  };
  Clock::duration liveFor_;
  std::mutex mu_;  // leaf: guards mounts_
  std::map<uint32_t, State> mounts_ GUARDED_BY(mu_);
  uint64_t holdings_ GUARDED_BY(mu_) = 0;
};

}  // namespace vantrel::service
