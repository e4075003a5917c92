// Refreshing directory listings on demand: watch and the request loop doStep.
#include <mutex>

#include "volume/client/fs.h"
#include "volume/util/log.h"

namespace vantrel::client {

int FS::watch(uint64_t ino) {
  std::unique_lock<SpreadLock> lk(mu);
  NodeRef d = table.ref(ino);
  if (!d || d->gone) return kESTALE;
  bool waited = d->watching;
  cond.wait(lk, [&] { return !d->watching; });
  // The node may have been dropped, or replaced under its number, meanwhile.
  if (d->gone || table.find(ino) != d.get()) return kESTALE;
  if (waited || !d->known) table.dirWaits += 1;
  if (!table.wants(*d)) return kOK;  // another request has just refreshed it

  d->watching = true;
  const bool known = d->known;
  const uint64_t notices = d->notices;
  const uint64_t noted = flushed;
  proto::WatchReq req;
  req.Dirs.push_back(proto::WatchDir{ino, known ? d->changed : 0});
  lk.unlock();

  // A listing already held is refreshed with one attempt (the old one serves
  // meanwhile); a first listing is retried until the service answers.
  proto::WatchResp resp;
  Status s = known ? rpc1(proto::kWatch, req, &resp) : rpc(proto::kWatch, req, &resp);
  if (s.ok() && (resp.Dirs.size() != 1 || resp.Dirs[0].Dir != ino)) {
    // A reply that does not answer what was asked is a failed refresh; unlike
    // a failed call it is worth a line even when the old listing serves on.
    s = Status::Error(resp.Dirs.size() == 1
                          ? fmt::format("the service answered with directory {}", resp.Dirs[0].Dir)
                          : fmt::format("the service answered with {} snapshots", resp.Dirs.size()));
    if (known) Logf("directory {}: {}", ino, s.message());
  }

  lk.lock();
  d->watching = false;
  cond.notify_all();
  if (s.ok()) {
    if (d->gone || table.find(ino) != d.get()) return kESTALE;
    return table.took(*d, resp.Dirs[0], noted, notices);
  }
  if (known) {
    d->refreshAt = table.now() + kFailedPause;
    return kOK;
  }
  Logf("directory {}: {}", ino, s.message());
  return kEIO;
}

int FS::revive(uint64_t /*ino*/, bool* back) {
  // Nodes are evicted only when MaxNodes is set; until eviction brings ghosts
  // back here, a number that is not in the table is refreshed like any other
  // (and then answers ESTALE).
  *back = false;
  return kOK;
}

int FS::doStep(const std::function<Step()>& step) {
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
