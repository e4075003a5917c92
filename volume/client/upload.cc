// The queue's bookkeeping of block uploads: block keys and their
// reservations, the end of an upload (uploaded, drain), cancelling uploads
// (strip, kill) and the hand-over of whole files (flushContent,
// flushAllContent).
#include "volume/client/upload.h"

#include <algorithm>
#include <mutex>

#include "volume/client/fs.h"
#include "volume/proto/keys.h"
#include "volume/util/log.h"

namespace vantrel::client {

void FS::reserveKeys(uint64_t n) {
  uint64_t target = 0;
  {
    std::unique_lock<SpreadLock> lk(mu);
    if (blks + n <= blksMax) return;
    target = std::max(blks + kKeyReserve, blks + n);
  }
  // The reservation is durable before any key it covers is made; the sync
  // is made without mu.
  if (journal) (void)journal->reserve(target);
  std::unique_lock<SpreadLock> lk(mu);
  blksMax = std::max(blksMax, target);
}

std::string FS::newKey() {
  if (blks >= blksMax) {
    // Another hand-over took the keys reserved for this one: reserve here.
    blksMax = blks + kKeyReserve;
    if (journal) (void)journal->reserve(blksMax);
  }
  blks += 1;
  return proto::BlockKey(num.load(), blks);
}

void FS::uploaded(node& n, upl& u, ublock& b) {
  upBytes -= b.size;
  if (!b.staged) upMem -= b.size;
  cond.notify_all();
  if (u.dead) {
    b.stored = true;
    b.buf.reset();
    return;
  }
  b.stored = true;
  b.buf.reset();
  if (b.ref) {
    b.ref->key = b.key;
    b.ref->mem.reset();
  }
  u.left -= 1;
  int64_t i = posOf(u.seq);
  if (i < 0 || pending[static_cast<size_t>(i)].hold < 1) {
    Logf("a stored block of {} has no op that waits for it (a bug)", n.ino);
  } else {
    pend& p = pending[static_cast<size_t>(i)];
    p.hold -= 1;
    if (p.hold == 0) {
      if (i == 0) firstAt = table.now();
      wakeSender();
    }
  }
  drain(n);
}

void FS::drain(node& n) {
  while (!n.up.empty()) {
    if (n.up.front()->left > 0) {
      cond.notify_all();
      return;
    }
    n.up.erase(n.up.begin());
    n.upOut += 1;
  }
  if (!n.fresh) table.dirty.erase(&n);
  cond.notify_all();
}

int64_t FS::strip(upl& u) {
  if (u.dead) return -1;
  u.dead = true;
  int64_t i = posOf(u.seq);
  if (i < 0) return -1;
  pend& p = pending[static_cast<size_t>(i)];
  untally(p);
  const bool restored = u.undo.has_value();
  if (restored) {
    p = std::move(*u.undo);
    u.undo.reset();
  } else {
    p.cancel();
  }
  p.settle();
  tally(p);
  p.jdirty = false;
  if (journal) journal->op(u.seq, p.jop());
  if (i == 0) firstAt = table.now();
  wakeSender();
  return restored ? -1 : i;
}

void FS::kill(node& n) {
  int64_t a = -1, live = -1;
  auto lower = [](int64_t& v, int64_t x) { v = v < 0 ? x : std::min(v, x); };
  for (const std::shared_ptr<upl>& u : n.up) {
    if (!u->dead) {
      int64_t i = posOf(u->seq);
      if (i >= 0) lower(live, i);
    }
    int64_t r = strip(*u);
    if (r >= 0) lower(a, r);
  }
  if (live >= 0) {
    for (size_t i = static_cast<size_t>(live) + 1; i < pending.size(); ++i) {
      pend& p = pending[i];
      if (p.op.Ino != n.ino || p.isVoid || p.op.IsDir) continue;
      if (p.op.Kind != kOpAttr && p.op.Kind != kOpWrite) continue;
      rewriteCancelled(i);
      lower(a, static_cast<int64_t>(i));
    }
    wakeSender();
  }
  // The cancelled operations' versions never reach the service.
  if (a >= 0) n.ver = pending[static_cast<size_t>(a)].op.Base;
  n.upOut += n.up.size();
  n.up.clear();
  if (!n.fresh) table.dirty.erase(&n);
  cond.notify_all();
}

void FS::flushContent(node& n) {
  std::unique_lock<RWLock> content(n.dmu);
  queue(n, true, 0);
}

void FS::flushAllContent() {
  std::vector<NodeRef> nodes;
  {
    std::unique_lock<SpreadLock> lk(mu);
    nodes.reserve(table.dirty.size());
    for (const auto& [key, ref] : table.dirty) nodes.push_back(ref);
  }
  for (const NodeRef& n : nodes) flushContent(*n);
}

}  // namespace vantrel::client
