// Node eviction: a table that grows past the configured limit drops the
// listings and child nodes of idle directories; children the kernel still
// holds leave ghosts, and a request for one of them brings it back from its
// parent's listing (revive).
#include <malloc.h>

#include <algorithm>
#include <mutex>

#include "volume/client/fs.h"
#include "volume/util/log.h"

namespace vantrel::client {

namespace {
constexpr auto kEvictEvery = std::chrono::seconds(5);
// While a pass leaves the table over its limit (a walk that loads listings
// faster than they turn idle), the next comes after a second and may take
// directories idle for a second: a node the kernel still holds leaves a
// ghost, so an early eviction costs a listing read again, never an answer.
constexpr auto kPressedEvery = std::chrono::seconds(1);
constexpr int64_t kPressedIdle = 1'000'000'000;
constexpr int64_t kEvictIdle = 30'000'000'000;  // when NodeIdle is below 1
constexpr int kEvictDepth = 255;                // deepest level a pass descends to
constexpr uint64_t kEvictRelease = 5000;        // nodes after which memory goes back
constexpr size_t kReviveChain = 4096;           // longest chain of ghosts followed
}  // namespace

bool NodeTable::evictDir(node& dir, int64_t cutoff, int depth, uint64_t flushed) {
  if (!dir.ds().known) return true;
  if (dir.gone || dir.ds().watching || dir.pins > 0 || !dir.ds().pendNames.empty() ||
      flushed < dir.ds().namesSeq || dir.usedAt.load(std::memory_order_relaxed) > cutoff ||
      depth > kEvictDepth)
    return false;
  std::vector<NodeRef> kids;
  if (dir.ds().entries) {
    kids.reserve(dir.ds().entries->size());
    for (const auto& [name, ino] : *dir.ds().entries) {
      NodeRef c = ref(ino);
      if (!c) continue;
      if (c->isDir() && !evictDir(*c, cutoff, depth + 1, flushed)) return false;
      const bool keep = c->parent != dir.ino || c->name != name || c->pend > 0 || c->opens != 0 ||
                        c->pins > 0 || c->gone || c->broken || dirty.count(c.get()) ||
                        !c->ws().up.empty() || c->seq > flushed || c->ds().watching ||
                        c->ds().known || !c->ds().pendNames.empty();
      if (keep) return false;
      kids.push_back(std::move(c));
    }
  }
  for (const NodeRef& c : kids) {
    if (uint64_t k = c->kref.load(std::memory_order_relaxed); k != 0) {
      ghosts[c->ino] = ghost{dir.ino, k, c->ver};
      for (uint64_t a : c->aka()) aliases[a] = c->ino;
    }
    for (uint64_t num : c->aka()) {
      auto it = nodes.find(num);
      if (it != nodes.end() && it->second == c) nodes.erase(it);
    }
    if (auto it = nodes.find(c->ino); it != nodes.end() && it->second == c) nodes.erase(it);
    dirty.erase(c.get());
    dropped += 1;
  }
  dstate& dst = dir.dsMake();
  dst.entries.reset();
  dst.nameSeq.clear();
  dst.known = false;
  dst.stale = false;
  dst.wasUsed = false;
  dst.changed = 0;
  dst.spread = 0;
  dst.refreshAt = 0;
  // The kernel's copy of the listing goes too: a change to this directory is
  // announced only while its listing is held.
  notices_->item(dir.ino);
  return true;
}

uint64_t NodeTable::evict(int64_t maxNodes, int64_t cutoff, uint64_t flushed) {
  if (maxNodes < 1 || nodes.size() <= static_cast<size_t>(maxNodes)) return 0;
  const uint64_t before = dropped;
  std::vector<NodeRef> candidates;
  for (const auto& [num, r] : nodes) {
    if (num == r->ino && r->isDir() && r->ds().known &&
        r->usedAt.load(std::memory_order_relaxed) <= cutoff)
      candidates.push_back(r);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const NodeRef& a, const NodeRef& b) {
    return a->usedAt.load(std::memory_order_relaxed) < b->usedAt.load(std::memory_order_relaxed);
  });
  const auto target = static_cast<size_t>(maxNodes - maxNodes / 10);
  for (const NodeRef& d : candidates) {
    if (nodes.size() <= target) break;
    // An earlier candidate's pass may have dropped this one already.
    if (find(d->ino) != d.get()) continue;
    (void)evictDir(*d, cutoff, 0, flushed);
  }
  return dropped - before;
}

void FS::evictLoop(std::stop_token st) {
  const int64_t idle = std::max<int64_t>(
      conf.NodeIdle.count() >= 1 ? conf.NodeIdle.count() : kEvictIdle, conf.TTL.count());
  bool pressed = false;
  while (SleepFor(st, pressed ? kPressedEvery : kEvictEvery)) {
    uint64_t n;
    {
      std::unique_lock<SpreadLock> lk(mu);
      if (closing) return;
      const int64_t now = table.now();
      n = table.evict(conf.MaxNodes, now - idle, flushed);
      pressed = table.nodes.size() > static_cast<size_t>(conf.MaxNodes);
      if (pressed) n += table.evict(conf.MaxNodes, now - kPressedIdle, flushed);
    }
    if (n >= kEvictRelease) malloc_trim(0);
  }
}

int FS::revive(uint64_t ino, bool* back) {
  *back = false;
  std::vector<uint64_t> chain;  // from ino up to the first number held
  {
    std::unique_lock<SpreadLock> lk(mu);
    if (table.find(ino)) return kOK;
    auto al = table.aliases.find(ino);
    uint64_t cur = al == table.aliases.end() ? ino : al->second;
    while (!table.find(cur)) {
      auto g = table.ghosts.find(cur);
      if (g == table.ghosts.end() || chain.size() >= kReviveChain) return kESTALE;
      chain.push_back(cur);
      cur = g->second.parent;
    }
    if (chain.empty()) return kESTALE;
  }
  // Every node of the chain stays pinned, so that no eviction pass takes it
  // while mu is released around a refresh.
  std::vector<NodeRef> pinned;
  const auto answer = [&](int e) {
    std::unique_lock<SpreadLock> lk(mu);
    for (const NodeRef& n : pinned) n->pins -= 1;
    return e;
  };
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    uint64_t parent;
    {
      std::unique_lock<SpreadLock> lk(mu);
      if (NodeRef n = table.ref(*it)) {  // brought back meanwhile
        n->pins += 1;
        pinned.push_back(std::move(n));
        continue;
      }
      auto g = table.ghosts.find(*it);
      NodeRef p = g == table.ghosts.end() ? nullptr : table.ref(g->second.parent);
      if (!p) {
        lk.unlock();
        return answer(kESTALE);
      }
      p->pins += 1;
      pinned.push_back(p);
      parent = p->ino;
    }
    // The parent's listing was dropped with the ghost: reading it again
    // brings the node back with the ghost's kernel references.
    if (int e = watch(parent); e != kOK && e != kENOENT) return answer(e);
    std::unique_lock<SpreadLock> lk(mu);
    NodeRef n = table.ref(*it);
    if (!n) {
      lk.unlock();
      return answer(kESTALE);
    }
    n->pins += 1;
    pinned.push_back(std::move(n));
  }
  *back = true;
  return answer(kOK);
}

}  // namespace vantrel::client
