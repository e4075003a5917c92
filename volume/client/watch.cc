// Refreshing directory listings on demand: watch and the request loop doStep.
#include <algorithm>
#include <mutex>
#include <utility>

#include "volume/client/fs.h"
#include "volume/util/log.h"

namespace vantrel::client {

int FS::watch(uint64_t ino) {
  CallWait w(*this);
  const CallLimit& lim = w.limit();
  std::unique_lock<SpreadLock> lk(mu);
  NodeRef d = table.ref(ino);
  if (!d || d->gone) return kESTALE;
  bool waited = d->ds().watching;
  // Another request's Watch of it is out: wait for it, but no longer than
  // this request may wait.
  auto refreshed = [&] { return !d->ds().watching; };
  bool ready = lim.req && lim.req->deadline() != SteadyTime::max()
                   ? cond.wait_until(lk, lim.stop, lim.req->deadline(), refreshed)
                   : cond.wait(lk, lim.stop, refreshed);
  if (!ready) {
    Status ended = WaitEnded(lim.req, fmt::format("directory {}", ino));
    if (ended.Is(ErrInterrupted)) return kEINTR;
    lk.unlock();
    Logf("{}", ended.message());
    return kEIO;
  }
  // The node may have been dropped, or replaced under its number, meanwhile.
  if (d->gone || table.find(ino) != d.get()) return kESTALE;
  if (waited || !d->ds().known) table.dirWaits += 1;
  if (!table.wants(*d)) return kOK;  // another request has just refreshed it

  // Lives as long as the node, which d holds across the call.
  dstate& dst = d->dsMake();
  dst.watching = true;
  const bool known = dst.known;
  const bool whole = std::exchange(dst.whole, false);
  const uint64_t notices = dst.notices;
  const uint64_t noted = flushed;
  proto::WatchReq req;
  req.Dirs.push_back(proto::WatchDir{ino, known && !whole ? dst.changed : 0});
  lk.unlock();

  // A listing already held is refreshed with one attempt (the old one serves
  // meanwhile); a first listing is retried until the service answers.
  proto::WatchResp resp;
  Status s = known ? rpc1(proto::kWatch, req, &resp, lim)
                   : retry(proto::kWatch, lim, [&] { return rpc1(proto::kWatch, req, &resp, lim); });
  if (s.ok() && (resp.Dirs.size() != 1 || resp.Dirs[0].Dir != ino)) {
    // A reply that does not answer what was asked is a failed refresh; unlike
    // a failed call it is worth a line even when the old listing serves on.
    s = Status::Error(resp.Dirs.size() == 1
                          ? fmt::format("the service answered with directory {}", resp.Dirs[0].Dir)
                          : fmt::format("the service answered with {} snapshots", resp.Dirs.size()));
    if (known) Logf("directory {}: {}", ino, s.message());
  }

  lk.lock();
  dst.watching = false;
  cond.notify_all();
  if (s.ok()) {
    if (d->gone || table.find(ino) != d.get()) return kESTALE;
    return table.took(*d, resp.Dirs[0], noted, notices);
  }
  dst.whole = dst.whole || whole;           // the whole listing is still to be had
  if (s.Is(ErrInterrupted)) return kEINTR;  // the caller is gone; nothing to say
  if (known) {
    dst.refreshAt = table.now() + kFailedPause;
    return kOK;
  }
  Logf("directory {}: {}", ino, s.message());
  return kEIO;
}

void FS::refreshMany(const std::vector<uint64_t>& dirs) {
  struct asked {
    NodeRef n;
    uint64_t notices;
    bool whole;
  };
  for (size_t from = 0; from < dirs.size(); from += kAheadBatch) {
    std::unique_lock<SpreadLock> lk(mu);
    if (closing) return;
    std::vector<asked> noted;
    proto::WatchReq req;
    for (size_t k = from; k < std::min(dirs.size(), from + kAheadBatch); ++k) {
      NodeRef n = table.ref(dirs[k]);
      // Served from memory until committed, or being refreshed already.
      if (!n || n->ino != dirs[k] || !n->ds().known || n->gone || n->ds().watching || n->pend > 0)
        continue;
      dstate& dst = n->dsMake();
      dst.watching = true;
      const bool whole = std::exchange(dst.whole, false);
      noted.push_back(asked{n, dst.notices, whole});
      req.Dirs.push_back(proto::WatchDir{n->ino, whole ? 0 : dst.changed});
    }
    if (noted.empty()) continue;
    const uint64_t noteFlushed = flushed;
    lk.unlock();

    proto::WatchResp resp;
    Status s = rpc1(proto::kWatch, req, &resp);

    lk.lock();
    for (asked& a : noted) a.n->dsMake().watching = false;
    cond.notify_all();
    const bool answered = s.ok() && resp.Dirs.size() == noted.size();
    if (s.ok() && !answered) {
      Logf("Watch: {} snapshots for {} changed directories; dropped", resp.Dirs.size(),
           noted.size());
    }
    for (size_t k = 0; k < noted.size(); ++k) {
      node& n = *noted[k].n;
      if (!answered || resp.Dirs[k].Dir != n.ino || n.gone || table.find(n.ino) != &n) {
        n.dsMake().whole |= noted[k].whole;  // stale still: the next use refreshes it
        continue;
      }
      (void)table.took(n, resp.Dirs[k], noteFlushed, noted[k].notices);
    }
  }
}

int FS::doStep(const std::function<Step()>& step) {
  // The request's waits for listings are bound from here (or from the
  // front end's start of it).
  InRequest scope(*this);
  for (;;) {
    Step st;
    {
      std::unique_lock<SpreadLock> lk(mu);
      st = step();
    }
    if (!st.asks()) return st.err;
    for (uint64_t ino : st.want) {
      bool back = false;
      if (int e = revive(ino, &back)) return e;
      if (back) continue;
      if (int e = watch(ino)) return e;
    }
  }
}

}  // namespace vantrel::client
