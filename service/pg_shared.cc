/*
 * Links the service processes on one PostgreSQL store: wake-ups travel as notifications, while
 * mount liveness and session tokens are rows whose times the server's clock sets and judges. The
 * feed needs two connections, because its thread blocks on one while publishers take the other
 * under notifyMu_. What arrives goes to the base ChangeFeed and not to the overrides, so a
 * received notification is not sent out again. PgMounts shares one connection under connMu_
 * between its callers and the renewer thread. In both classes Open starts the thread last, and the
 * destructor joins it before the connections go.
 */
#include "service/pg_shared.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "service/pg_conn.h"
#include "volume/util/log.h"

namespace vantrel::service {
namespace {

// Truncates toward zero: 1.9 ms becomes 1.
int64_t Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// ---- PgFeed

PgFeed::PgFeed() = default;

Result<std::unique_ptr<PgFeed>> PgFeed::Open(const PgTarget& target) {
  auto f = std::unique_ptr<PgFeed>(new PgFeed);
  ASSIGN_OR_RETURN(f->params_, PgParamsOf(target));
  ASSIGN_OR_RETURN(auto n, PgConn::Open(f->params_.keys, f->params_.vals));
  {
    // No other thread can reach f yet; the lock keeps to notify_'s GUARDED_BY rule.
    std::lock_guard lk(f->notifyMu_);
    f->notify_ = std::move(n);
  }
  ASSIGN_OR_RETURN(f->listen_, PgConn::Open(f->params_.keys, f->params_.vals));
  RETURN_IF_ERROR(f->listen_->Exec("LISTEN vantrel_feed"));
  if (::pipe2(f->wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    return Status::Error("pipe: " + std::string(std::strerror(errno)));
  // Starts last, since Listen() uses listen_ and wake_ at once. The raw pointer stays good when
  // the unique_ptr is moved to the caller.
  f->listener_ = std::thread([p = f.get()] { p->Listen(); });
  return f;
}

PgFeed::~PgFeed() {
  // Not joinable when Open failed early. The listener does not read the byte, so wake_[0] stays
  // readable for whichever of its two polls comes next. The pipe is closed after the join, as the
  // thread may still be polling it.
  if (listener_.joinable()) {
    char b = 0;
    (void)::write(wake_[1], &b, 1);
    listener_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void PgFeed::Publish(int64_t drive, uint64_t seq) {
  ChangeFeed::Publish(drive, seq);
  // Drive 7 at seq 42 travels as "7:42". This process listens on the channel too, so its own
  // notification comes back and publishes the same pair again.
  Notify(std::to_string(drive) + ":" + std::to_string(seq));
}

void PgFeed::Kick() {
  ChangeFeed::Kick();
  Notify("kick");
}

void PgFeed::Notify(const std::string& payload) {
  std::lock_guard lk(notifyMu_);
  Status st = notify_->Ensure();
  if (st.ok()) {
    Q q(notify_.get(), "SELECT pg_notify('vantrel_feed', $1)");
    q.Text(payload);
    st = q.Run();
  }
  // The other processes' polls find the change at their next recheck.
  if (!st.ok()) Logf("the change feed could not tell the other service processes: {}", st.message());
}

void PgFeed::Listen() {
  bool lost = false;
  for (;;) {
    if (lost) {
      // Waits a second between attempts, or until the feed ends.
      struct pollfd w = {wake_[0], POLLIN, 0};
      if (::poll(&w, 1, 1000) > 0) return;
      // LISTEN belongs to a server session, so a new connection has to issue it again. The Kick
      // below follows it: a change notified before the LISTEN took effect is covered by the Kick,
      // a later one arrives normally.
      if (!listen_->Ensure().ok() || !listen_->Exec("LISTEN vantrel_feed").ok()) continue;
      lost = false;
      ChangeFeed::Kick();  // what was missed meanwhile: every poll reads again
    }
    // The socket is asked for on each pass, because a reopened connection has another one.
    struct pollfd fds[2] = {{PQsocket(listen_->raw()), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!PQconsumeInput(listen_->raw()) || PQstatus(listen_->raw()) != CONNECTION_OK) {
      lost = true;
      continue;
    }
    // One read may bring several notifications. Any left in libpq's queue would wait until the
    // socket becomes readable again.
    while (PGnotify* n = PQnotifies(listen_->raw())) {
      std::string p = n->extra;
      PQfreemem(n);
      if (p == "kick") {
        ChangeFeed::Kick();
        continue;
      }
      // For "7:42" the colon is at 1: strtoll stops there with 7, and the second parse starts at
      // offset 2 and gives 42.
      size_t colon = p.find(':');
      if (colon == std::string::npos) continue;
      int64_t drive = std::strtoll(p.c_str(), nullptr, 10);
      uint64_t seq = std::strtoull(p.c_str() + colon + 1, nullptr, 10);
      ChangeFeed::Publish(drive, seq);
    }
  }
}

// ---- PgMounts

PgMounts::PgMounts(Clock::duration liveFor) : Mounts(liveFor), liveFor_(liveFor) {}

Result<std::unique_ptr<PgMounts>> PgMounts::Open(const PgTarget& target, Clock::duration liveFor) {
  auto m = std::unique_ptr<PgMounts>(new PgMounts(liveFor));
  ASSIGN_OR_RETURN(auto params, PgParamsOf(target));
  ASSIGN_OR_RETURN(auto c, PgConn::Open(params.keys, params.vals));
  {
    std::lock_guard lk(m->connMu_);
    m->conn_ = std::move(c);
  }
  m->renewer_ = std::thread([p = m.get()] { p->Renew(); });
  return m;
}

PgMounts::~PgMounts() {
  {
    // Set under the lock so that the renewer cannot miss it between testing stop_ and going to
    // sleep. The join comes before the deletes, so no renewal runs beside them.
    std::lock_guard lk(stopMu_);
    stop_ = true;
  }
  stopped_.notify_all();
  if (renewer_.joinable()) renewer_.join();
  std::map<std::string, int64_t> sessions;
  {
    std::lock_guard lk(stopMu_);
    sessions.swap(sessions_);
  }
  std::lock_guard lk(connMu_);
  for (const auto& [hash, drive] : sessions) {
    Q q(conn_.get(), "DELETE FROM session_tokens WHERE hash=$1");
    q.Blob(hash);
    (void)q.Run();  // a row left behind ends when nobody renews it
  }
}

uint64_t PgMounts::Hello(uint32_t num) {
  uint64_t holding = 0;
  {
    std::lock_guard lk(connMu_);
    Status st = conn_->Ensure();
    if (st.ok()) {
      Q q(conn_.get(),
          "INSERT INTO mounts_live(num, holding, until)"
          " VALUES($1, nextval('mount_holdings'), clock_timestamp() + $2 * interval '1 ms')"
          " ON CONFLICT(num) DO UPDATE SET holding=excluded.holding, until=excluded.until,"
          " bye_at=NULL RETURNING holding");
      // Read before the round trip, so the local note runs out no later than the row and Begin()
      // renews early rather than late.
      auto now = Clock::now();
      q.Int(num).Int(Millis(liveFor_));
      st = q.Run();
      if (st.ok() && q.Rows() == 1) {
        holding = static_cast<uint64_t>(q.Col(0, 0));
        renewed_[num] = now + liveFor_;
      }
    }
    if (!st.ok()) Logf("mount {}: the shared mount table is out of reach: {}", num, st.message());
  }
  // Without the table the number is at least held here.
  if (holding == 0) return Mounts::Hello(num);
  // Called with connMu_ released, as that is a leaf lock.
  Held(num, holding);
  return holding;
}

uint64_t PgMounts::Holding(uint32_t num) {
  {
    std::lock_guard lk(connMu_);
    if (conn_->Ensure().ok()) {
      Q q(conn_.get(), "SELECT holding FROM mounts_live WHERE num=$1");
      q.Int(num);
      // A number without a row has holding 0; the local answer below serves when the table cannot
      // be asked.
      if (q.Run().ok()) return q.Rows() == 1 ? static_cast<uint64_t>(q.Col(0, 0)) : 0;
    }
  }
  return Mounts::Holding(num);
}

void PgMounts::Bye(uint32_t num) {
  Mounts::Bye(num);
  std::lock_guard lk(connMu_);
  if (!conn_->Ensure().ok()) return;
  // Otherwise a Begin() soon after would trust the old time and skip renewing a row that has just
  // ended.
  renewed_.erase(num);
  Q q(conn_.get(),
      "UPDATE mounts_live SET until=clock_timestamp(), bye_at=clock_timestamp() WHERE num=$1");
  q.Int(num);
  (void)q.Run();
}

void PgMounts::Begin(uint32_t num) {
  Mounts::Begin(num);
  std::lock_guard lk(connMu_);
  auto it = renewed_.find(num);
  // With liveFor_ at 40 s, 25 s left returns without a round trip and 15 s left renews.
  if (it != renewed_.end() && it->second - Clock::now() > liveFor_ / 2) return;
  RenewNow({{num, Clock::duration::zero()}});
}

// A number whose last call ended 10 s ago, with liveFor_ at 40 s, gets 30 s more; greatest() keeps
// a later time already in the row. A Bye 4 s ago blocks that renewal, being newer than the call,
// while one 12 s ago does not.
void PgMounts::RenewNow(const std::vector<std::pair<uint32_t, Clock::duration>>& nums) {
  if (nums.empty() || !conn_->Ensure().ok()) return;
  auto now = Clock::now();
  std::vector<int64_t> ns, ages, lefts;
  for (const auto& [num, age] : nums) {
    ns.push_back(num);
    ages.push_back(Millis(age));
    lefts.push_back(Millis(liveFor_ - age));
  }
  // A number first seen in a call here (its Hello went to another process,
  // or to this one before a restart) gets a row of holding 0.
  Q add(conn_.get(),
        "INSERT INTO mounts_live(num, holding, until)"
        " SELECT n, 0, clock_timestamp() + l * interval '1 ms'"
        " FROM unnest($1::bigint[], $2::bigint[]) AS u(n, l) ON CONFLICT(num) DO NOTHING");
  add.Ints(ns).Ints(lefts);
  if (!add.Run().ok()) return;
  Q q(conn_.get(),
      "UPDATE mounts_live m SET until=greatest(m.until, clock_timestamp() + u.l * interval '1 ms')"
      " FROM unnest($1::bigint[], $2::bigint[], $3::bigint[]) AS u(n, l, a)"
      " WHERE m.num = u.n AND (m.bye_at IS NULL OR m.bye_at < clock_timestamp() - u.a * interval '1 ms')");
  q.Ints(ns).Ints(lefts).Ints(ages);
  if (!q.Run().ok()) return;
  for (size_t i = 0; i < nums.size(); ++i)
    renewed_[nums[i].first] = now + (liveFor_ - nums[i].second);
}

bool PgMounts::Live(uint32_t num) {
  std::lock_guard lk(connMu_);
  Status st = conn_->Ensure();
  if (st.ok()) {
    Q q(conn_.get(), "SELECT until > clock_timestamp() FROM mounts_live WHERE num=$1");
    q.Int(num);
    st = q.Run();
    if (st.ok()) return q.Rows() == 1 && q.Col(0, 0) != 0;
  }
  // Unknown counts as live: the number then goes to nobody without its key,
  // never to two mounts.
  Logf("mount {}: the shared mount table is out of reach: {}", num, st.message());
  return true;
}

Status PgMounts::AddSession(const std::string& hash, int64_t drive) {
  {
    std::lock_guard lk(connMu_);
    RETURN_IF_ERROR(conn_->Ensure());
    Q q(conn_.get(),
        "INSERT INTO session_tokens(hash, drive, until)"
        " VALUES($1, $2, clock_timestamp() + $3 * interval '1 ms')");
    // Four times liveFor_ against a renewal every quarter of it: about sixteen renewals in a row
    // must fail before the token lapses.
    q.Blob(hash).Int(drive).Int(Millis(liveFor_) * 4);
    RETURN_IF_ERROR(q.Run());
  }
  std::lock_guard lk(stopMu_);
  sessions_[hash] = drive;
  return {};
}

// An unknown token, an expired one and a table out of reach all give nullopt.
std::optional<int64_t> PgMounts::FindSession(const std::string& hash) {
  std::lock_guard lk(connMu_);
  if (!conn_->Ensure().ok()) return std::nullopt;
  Q q(conn_.get(), "SELECT drive FROM session_tokens WHERE hash=$1 AND until > clock_timestamp()");
  q.Blob(hash);
  if (!q.Run().ok() || q.Rows() != 1) return std::nullopt;
  return q.Col(0, 0);
}

void PgMounts::Renew() {
  for (;;) {
    std::vector<std::string> hashes;
    {
      std::unique_lock lk(stopMu_);
      // True when stopping; a timeout gives false and starts a round. The hashes are copied so
      // that stopMu_ is not held during the queries.
      if (stopped_.wait_for(lk, liveFor_ / 4, [&] { return stop_; })) return;
      for (const auto& [h, d] : sessions_) hashes.push_back(h);
    }
    auto live = LiveHere();
    std::lock_guard lk(connMu_);
    RenewNow(live);
    if (!conn_->Ensure().ok()) continue;
    // The update does not ask whether the time has passed, so a token that lapsed during an outage
    // lives again if its row is still there.
    for (const auto& h : hashes) {
      Q q(conn_.get(),
          "UPDATE session_tokens SET until=clock_timestamp() + $2 * interval '1 ms' WHERE hash=$1");
      q.Blob(h).Int(Millis(liveFor_) * 4);
      (void)q.Run();
    }
  }
}

}  // namespace vantrel::service
