// Look-ahead: fetching the listings of subdirectories in the background, 32
// to a Watch, at most 4 Watch calls at a time.
#include <mutex>

#include "volume/client/fs.h"
#include "volume/util/log.h"

namespace vantrel::client {

void FS::watchAhead(std::stop_token st) {
  while (auto first = aheads.take(st)) {
    std::vector<aheadDir> batch{*first};
    while (batch.size() < kAheadBatch) {
      auto more = aheads.poll();
      if (!more) break;
      batch.push_back(*more);
    }
    {
      std::unique_lock<std::mutex> lk(aheadMu);
      if (!aheadFreed.wait(lk, st, [this] { return aheadFlights < kAheadFlights; })) break;
      aheadFlights += 1;
    }
    const size_t n = batch.size();
    bool started = tasks.Go([this, batch = std::move(batch)](std::stop_token) mutable {
      watchMany(std::move(batch));
      {
        std::lock_guard<std::mutex> lk(aheadMu);
        aheadFlights -= 1;
      }
      aheadFreed.notify_all();
    });
    if (!started) {  // the mount is stopping
      {
        std::lock_guard<std::mutex> lk(aheadMu);
        aheadFlights -= 1;
      }
      std::unique_lock<SpreadLock> l(mu);
      table.aheadN -= static_cast<int64_t>(n);
      break;
    }
  }
}

void FS::watchMany(std::vector<aheadDir> batch) {
  struct asked {
    NodeRef n;
    int levels;
    uint64_t notices;
  };
  std::unique_lock<SpreadLock> lk(mu);
  const auto done = [&] { table.aheadN -= static_cast<int64_t>(batch.size()); };
  if (closing) return done();
  std::vector<asked> noted;
  proto::WatchReq req;
  for (const aheadDir& a : batch) {
    NodeRef n = table.ref(a.ino);
    if (!n || !n->isDir() || n->gone || n->ds().known || n->ds().watching || n->pend > 0) continue;
    n->dsMake().watching = true;
    noted.push_back(asked{n, a.levels, n->ds().notices});
    req.Dirs.push_back(proto::WatchDir{a.ino, 0});
  }
  if (noted.empty()) return done();
  const uint64_t noteFlushed = flushed;
  lk.unlock();

  proto::WatchResp resp;
  Status s = rpc1(proto::kWatch, req, &resp);

  lk.lock();
  for (asked& a : noted) a.n->dsMake().watching = false;
  cond.notify_all();
  // A failed or mismatched batch is dropped: a request fetches what it needs.
  // A failed call is silent; a reply that answers something else than what
  // was asked is the service's fault and gets one line.
  if (s.ok() && resp.Dirs.size() != noted.size()) {
    Logf("Watch: {} snapshots for {} directories asked ahead; dropped", resp.Dirs.size(),
         noted.size());
  } else if (s.ok()) {
    int wrong = 0;
    for (size_t k = 0; k < noted.size(); ++k) {
      node& n = *noted[k].n;
      const proto::DirSnap& snap = resp.Dirs[k];
      if (snap.Dir != n.ino) {
        wrong += 1;
        continue;
      }
      if (snap.Gone || n.gone || n.ds().known || table.find(n.ino) != &n) continue;
      (void)table.took(n, snap, noteFlushed, noted[k].notices);
      table.spread(n, noted[k].levels);
    }
    if (wrong) Logf("Watch: {} snapshots of directories not asked for; dropped", wrong);
  }
  done();
}

}  // namespace vantrel::client
