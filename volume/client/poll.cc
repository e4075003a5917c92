// Reading the service's change log (poll), the start of the namespace, and
// inode numbers for items made here.
#include <mutex>

#include "volume/client/fs.h"
#include "volume/util/clock.h"
#include "volume/util/log.h"

namespace vantrel::client {

namespace {
// A reply that changes nothing and comes back this fast is answered by a
// service that does not hold Poll until something happens; the next Poll
// then waits this long instead of hammering it.
constexpr auto kPollFloor = std::chrono::milliseconds(50);

// One Poll from pos, without the artificial delay (Close cancels it): the
// decoded reply, or false. A failed exchange is retried without a word; a
// reply that is no Poll reply is the service's fault and worth a line now
// and then.
bool PollOnce(FS& fs, const proto::Pos& pos, RateLimit& badReplies, proto::PollResp* resp) {
  proto::PollReq req;
  req.Pos = pos;
  Result<std::string> body = fs.post1(proto::kPoll, proto::Encode(req), false);
  if (!body.ok()) return false;
  if (Status d = proto::Decode(*body, resp); !d.ok()) {
    if (badReplies.Allow()) Logf("Poll: a reply that does not decode: {}", d.message());
    return false;
  }
  return true;
}

}  // namespace

void FS::poll(std::stop_token st) {
  RateLimit badReplies(std::chrono::seconds(60));
  while (!st.stop_requested()) {
    proto::Pos pos;
    {
      std::shared_lock<SpreadLock> lk(mu);
      if (closing) return;
      pos = table.pos;
    }
    const auto sent = std::chrono::steady_clock::now();
    proto::PollResp resp;
    bool ok = PollOnce(*this, pos, badReplies, &resp);
    if (st.stop_requested()) return;
    if (!ok) {
      if (!SleepFor(st, std::chrono::seconds(1))) return;
      continue;
    }
    bool quiet = resp.Changed.empty() && !resp.Resync;
    std::vector<uint64_t> refresh;
    {
      std::unique_lock<SpreadLock> lk(mu);
      quiet = quiet && resp.Pos.Epoch == table.pos.Epoch && resp.Pos.Seq == table.pos.Seq;
      table.applyPoll(resp, conf.RefreshChanged ? &refresh : nullptr);
    }
    if (!refresh.empty()) refreshMany(refresh);
    if (quiet && std::chrono::steady_clock::now() - sent < kPollFloor) {
      if (!SleepFor(st, kPollFloor)) return;
    }
  }
}

void FS::pollStart() {
  // A Poll from no position is answered at once with a resync and the end of
  // the log. Taken before the root is listed, that end lies before anything
  // the listing misses, so the poller's first reply names a directory changed
  // in between and the front end gets its notice; a resync would only mark
  // it stale. Nothing is known yet, so this resync marks nothing. A failure
  // leaves no position: the poller then begins with a resync.
  RateLimit badReplies(std::chrono::seconds(60));
  proto::PollResp resp;
  if (!PollOnce(*this, proto::Pos{}, badReplies, &resp)) return;
  std::unique_lock<SpreadLock> lk(mu);
  table.applyPoll(resp);
}

Status FS::startNamespace() {
  TableEnv env;
  env.now = conf.Clock;
  env.notify = static_cast<bool>(conf.Notify);
  env.ttl = conf.TTL.count();
  env.mapOwner = conf.MapOwner;
  env.localUid = conf.LocalUID;
  env.localGid = conf.LocalGID;
  env.aheads = conf.LookAhead ? &aheads : nullptr;
  env.kill = [this](node& n) { kill(n); };
  env.signAhead = [this](std::vector<std::string> keys) {
    if (contentOn.load(std::memory_order_acquire)) fetch->presign(std::move(keys));
  };
  {
    std::unique_lock<SpreadLock> lk(mu);
    table.configure(std::move(env), &notices);
    table.makeRoot();
  }
  pollStart();
  // The mount's start waits for the root's listing as a request would.
  int rootListed;
  {
    InRequest scope(*this);
    rootListed = watch(kRootIno);
  }
  if (int e = rootListed) {
    return Status::Error(fmt::format("the root directory: {}", ErrnoString(e)));
  }
  NotifyFn notify = conf.Notify;
  tasks.Go([this](std::stop_token st) { poll(st); });
  tasks.Go([this, notify](std::stop_token st) { notices.invalidate(st, notify); });
  tasks.Go([this](std::stop_token st) { watchAhead(st); });
  // Creates take their numbers from a reserve filled ahead, so that they do
  // not wait for the service (nor fail while it is away).
  if (conf.InoAhead > 0) inos.setTarget(static_cast<uint64_t>(conf.InoAhead));
  if (conf.InoAhead >= 0) tasks.Go([this](std::stop_token st) { inos.fill(st); });
  if (conf.MaxNodes > 0) tasks.Go([this](std::stop_token st) { evictLoop(st); });
  return Status();
}

Status FS::allocRange(uint64_t* start, uint64_t* n) {
  proto::AllocResp r;
  RETURN_IF_ERROR(rpc(proto::kAlloc, proto::Empty{}, &r));
  *start = r.Start;
  *n = r.N;
  return Status();
}

int FS::newIno(uint64_t* ino) {
  Status s = inos.take(ino);
  if (!s.ok()) {
    Logf("inode numbers: {}", s.message());
    return kEIO;
  }
  return kOK;
}

}  // namespace vantrel::client
