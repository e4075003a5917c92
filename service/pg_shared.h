// What the service processes on one PostgreSQL store share besides the
// metadata: the change feed (a commit through any process wakes the held
// polls of every process), the live mount numbers (two live mounts never
// share a number, whichever process each calls), and the session tokens of
// EnsureDrive. Each keeps the in-process form (feed.h) for this process's own
// callers and adds what the others must learn.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/feed.h"
#include "service/pg_meta.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::service {

class PgConn;

// The feed over LISTEN/NOTIFY on the channel "vantrel_feed". Publish and
// Kick wake this process's waiters at once and send a notification (one
// round trip to the server, after the commit); the server hands it to every
// listening process when it is sent, so a poll held by another process wakes
// a round trip after the commit. A listener that lost its connection opens it
// again and wakes every waiter once, so that a notification missed meanwhile
// costs at most the polls' own recheck.
class PgFeed : public ChangeFeed {
 public:
  static Result<std::unique_ptr<PgFeed>> Open(const PgTarget& target);
  ~PgFeed() override;  // stops and joins the listener

  void Publish(int64_t drive, uint64_t seq) override;
  void Kick() override;

 private:
  PgFeed();
  void Listen();  // the listener thread
  void Notify(const std::string& payload);

  PgParams params_;  // immutable after Open
  int wake_[2] = {-1, -1};  // a byte on wake_[1] stops the listener
  std::unique_ptr<PgConn> listen_;  // the listener thread's alone
  std::mutex notifyMu_;  // leaf: guards notify_ (held for one round trip)
  std::unique_ptr<PgConn> notify_ GUARDED_BY(notifyMu_);
  std::thread listener_;
};

// Mount liveness in the table mounts_live, the one truth of all processes: a
// Hello draws the number's holding from a sequence and marks it live for
// liveFor. While a number is live here (a call runs, or its last call ended
// less than liveFor ago) the table is kept at least as long: a call that
// begins when the table's time has less than liveFor / 2 left renews it
// before it goes on, and a renewer brings every number live here up to date
// every liveFor / 4. A Bye ends it in the table at once; renewals for calls
// that ended before that Bye are not taken. Live() and Holding() ask the
// table, so that a Poll held here ends when another process gives its number
// to the mount that proved it holds it (that process's Kick reaches this one
// through the feed).
class PgMounts : public Mounts {
 public:
  static Result<std::unique_ptr<PgMounts>> Open(const PgTarget& target, Clock::duration liveFor);
  ~PgMounts() override;  // stops and joins the renewer

  uint64_t Hello(uint32_t num) override;
  void Begin(uint32_t num) override;
  uint64_t Holding(uint32_t num) override;
  void Bye(uint32_t num) override;
  bool Live(uint32_t num) override;

  // Session tokens (EnsureDrive's), shared the same way: kept live while
  // this object renews them, dropped when it ends.
  Status AddSession(const std::string& hash, int64_t drive);
  std::optional<int64_t> FindSession(const std::string& hash);

 private:
  explicit PgMounts(Clock::duration liveFor);
  void Renew();  // the renewer thread
  // Marks the numbers live in the table for as long as they are live here
  // (each with how long ago its last call ended).
  void RenewNow(const std::vector<std::pair<uint32_t, Clock::duration>>& nums)
      REQUIRES(connMu_);

  Clock::duration liveFor_;
  std::mutex connMu_;  // leaf: guards conn_ (held for one round trip)
  std::unique_ptr<PgConn> conn_ GUARDED_BY(connMu_);
  // Until when the table keeps each number live, as this process last set it.
  std::map<uint32_t, Clock::time_point> renewed_ GUARDED_BY(connMu_);
  std::mutex stopMu_;  // leaf: guards stop_ and sessions_
  std::condition_variable stopped_;
  bool stop_ GUARDED_BY(stopMu_) = false;
  std::map<std::string, int64_t> sessions_ GUARDED_BY(stopMu_);  // the ones made here
  std::thread renewer_;
};

}  // namespace vantrel::service
