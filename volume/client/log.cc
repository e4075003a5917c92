// The pending-operation queue: record, fold, the hand-over of written data
// (queue, enqueue), back-pressure (throttle) and the waits for
// acknowledgement.
#include "volume/client/log.h"

#include <algorithm>
#include <mutex>
#include <tuple>

#include "volume/client/data.h"
#include "volume/client/fs.h"
#include "volume/util/crc32c.h"
#include "volume/util/log.h"

namespace vantrel::client {

int64_t pend::size() const {
  int64_t s = kOpWeight;
  for (const pblock& b : blks) s += b.data ? static_cast<int64_t>(b.data->size()) : 0;
  return s;
}

int64_t pend::stored() const {
  int64_t s = 0;
  for (const pblock& b : blks) s += b.key.empty() ? 0 : b.n;
  return s;
}

bool pend::inMemoryOnly() const {
  for (const pblock& b : blks) {
    // Staging and storing both hand the block-map entry its key and drop
    // its memory.
    if (!b.key.empty() && b.ref && b.ref->mem) return true;
  }
  return false;
}

JOp pend::jop() const {
  JOp j;
  j.Op = op;
  j.Op.Blocks.clear();
  j.Blks.reserve(blks.size());
  for (const pblock& b : blks) {
    JBlock jb;
    jb.Idx = b.idx;
    jb.Key = b.key;
    jb.N = b.n;
    if (b.data) jb.Data.assign(b.data->begin(), b.data->end());
    jb.Sum = b.sum;
    j.Blks.push_back(std::move(jb));
  }
  j.Objs = objs;
  j.Void = isVoid;
  return j;
}

void pend::cancel() {
  isVoid = true;
  hold = 0;
  blks.clear();
  objs.clear();
}

void FS::tally(const pend& p) {
  pendBytes += p.bytes;
  pendKeyed += p.keyed;
}

void FS::untally(const pend& p) {
  pendBytes -= p.bytes;
  pendKeyed -= p.keyed;
}

int64_t FS::posOf(uint64_t seq) const {
  if (seq <= flushed) return -1;
  uint64_t i = seq - flushed - 1;
  if (i < sending || i >= pending.size()) return -1;
  return static_cast<int64_t>(i);
}

void FS::record(std::initializer_list<NodeRef> nodes, pend p) {
  p.settle();
  const uint64_t s = tail + 1;
  for (const NodeRef& n : nodes) {
    if (!n) continue;
    n->pend += 1;
    n->lastOp = 0;
    n->seq = s;
    p.nodes.push_back(n);
  }
  auto name = [&](uint64_t dir, const std::string& entry) {
    NodeRef d = table.ref(dir);
    if (!d || entry.empty()) return;
    dstate& dst = d->dsMake();
    dst.pendNames[entry] += 1;
    dst.nameSeq[entry] = s;
    dst.namesSeq = s;
    p.names.push_back(nameRef{d, entry});
  };
  const uint8_t kind = p.op.Kind;
  if (kind == kOpCreate || kind == kOpRemove || kind == kOpRename) name(p.op.Dir, p.op.Name);
  if (kind == kOpRename) name(p.op.Dir2, p.op.Name2);
  if (pending.empty()) {
    firstAt = table.now();
    wakeSender();
  }
  if (kind == kOpCreate) pendCreates += 1;
  tally(p);
  pending.push_back(std::move(p));
  tail += 1;
  if (journal) journal->op(tail, pending.back().jop());
  // Only a change of one file may be folded into later; a rename or a
  // removal ends the folding window of what it names.
  if (nodes.size() == 1 && nodes.begin()->get() && !(*nodes.begin())->isDir() &&
      (kind == kOpCreate || kind == kOpAttr || kind == kOpWrite)) {
    (*nodes.begin())->lastOp = tail;
  }
  if (pendBytes >= kPendWake) wakeSender();
}

pend* FS::foldTarget(node& n) {
  if (n.lastOp == 0) return nullptr;
  int64_t i = posOf(n.lastOp);
  if (i < 0) return nullptr;
  pend& t = pending[static_cast<size_t>(i)];
  if (t.op.Ino != n.ino || t.hold > 0 || t.isVoid) return nullptr;
  return &t;
}

bool FS::fold(node& n, pend& p) {
  pend* tp = foldTarget(n);
  if (!tp) return false;
  pend& t = *tp;
  auto dropped = [&](const pblock& b) {
    if (p.op.Trunc && b.idx >= p.op.TruncFrom) return true;
    return std::any_of(p.blks.begin(), p.blks.end(),
                       [&](const pblock& q) { return q.idx == b.idx; });
  };
  // An operation's inline data stays below the cap: past it, p is queued as
  // an operation of its own.
  if (p.size() > kOpWeight) {
    int64_t after = t.size() + p.size() - kOpWeight;
    for (const pblock& b : t.blks) {
      if (b.data && dropped(b)) after -= static_cast<int64_t>(b.data->size());
    }
    if (after > kOpInlineCap + kOpWeight) return false;
  }
  untally(t);
  std::erase_if(t.blks, dropped);
  if (p.op.Trunc && t.op.Kind != kOpCreate) {
    if (!t.op.Trunc) {
      t.op.Trunc = true;
      t.op.TruncFrom = p.op.TruncFrom;
    } else {
      t.op.TruncFrom = std::min(t.op.TruncFrom, p.op.TruncFrom);
    }
  }
  for (pblock& b : p.blks) t.blks.push_back(std::move(b));
  for (proto::Object& o : p.objs) t.objs.push_back(std::move(o));
  t.op.Attr = p.op.Attr;
  if (t.op.Kind == kOpAttr && (!t.blks.empty() || t.op.Trunc)) t.op.Kind = kOpWrite;
  t.settle();
  tally(t);
  t.hold += p.hold;
  if (!t.jdirty) {
    t.jdirty = true;
    rewrite.push_back(n.lastOp);
  }
  return true;
}

void FS::sealFold(node& n) {
  // Not foldTarget: an operation that a keyed block was folded into waits
  // for its upload, and is no fold target any more, but is changed all the
  // same.
  if (n.lastOp == 0) return;
  int64_t i = posOf(n.lastOp);
  if (i < 0) return;
  pend& t = pending[static_cast<size_t>(i)];
  if (t.op.Ino != n.ino || !t.jdirty || t.inMemoryOnly()) return;
  t.jdirty = false;
  if (journal) journal->op(n.lastOp, t.jop());
}

void FS::logOut() {
  std::vector<uint64_t> later;
  for (uint64_t seq : rewrite) {
    if (seq <= flushed || seq - flushed - 1 >= pending.size()) continue;
    pend& p = pending[seq - flushed - 1];
    if (!p.jdirty) continue;
    // A fold that brought a block whose bytes are in memory only waits until
    // they are on the disk or in the store: a killed mount's successor drops
    // an operation whose block it finds nowhere, and with this one it would
    // drop what the journal already holds of it, which a close may have
    // promised.
    if (p.inMemoryOnly()) {
      later.push_back(seq);
      continue;
    }
    p.jdirty = false;
    if (journal) journal->op(seq, p.jop());
  }
  rewrite = std::move(later);
}

bool FS::syncLog() {
  {
    std::unique_lock<SpreadLock> lk(mu);
    logOut();
  }
  return journal && journal->sync();
}

std::map<uint32_t, bref> BaseOf(const BlockMap& blocks) {
  std::map<uint32_t, bref> base;
  for (const BlockEntry& e : blocks) {
    if (e.hasKey() && !e.own()) base.emplace(e.idx(), e.value());
  }
  return base;
}

void FS::queue(node& n, bool whole, uint32_t upto) {
  // Keys for the keyed blocks this hand-over may make are reserved first, so
  // that the reservation's sync is not made under mu.
  uint64_t keyed = 0;
  if (n.unsent) {
    for (const auto& [idx, buf] : *n.unsent) {
      if (static_cast<int64_t>(buf.size()) > kInlineMax &&
          (whole || (idx < upto && static_cast<int64_t>(buf.size()) == kBlockSize)))
        keyed += 1;
    }
  }
  if (keyed > 0) reserveKeys(keyed);
  std::vector<std::shared_ptr<ublock>> started = enqueue(n, whole, upto);
  // Their memory goes as soon as they are on the disk; their uploads run
  // meanwhile.
  stage(started);
}

std::vector<std::shared_ptr<ublock>> FS::enqueue(node& n, bool whole, uint32_t upto) {
  std::unique_lock<SpreadLock> lk(mu);
  std::vector<std::shared_ptr<ublock>> out;
  if (n.broken) {
    n.unsent.reset();
    n.unsentSize = 0;
    if (n.w) {
      n.w->trunc = false;
      n.w->truncFrom = 0;
      n.w->truncSize = 0;
      n.w->fresh = false;
    }
    kill(n);
  }
  if (!table.dirty.count(&n) || n.gone) return out;
  // In the write-back set, so it has its write-back state (markDirty).
  wstate& w = n.wsMake();
  if (!whole && w.trunc && w.truncSize % kBlockSize != 0) return out;
  std::vector<uint32_t> idxs;
  if (n.unsent) {
    for (const auto& [idx, buf] : *n.unsent) {
      if (whole || (idx < upto && static_cast<int64_t>(buf.size()) == kBlockSize))
        idxs.push_back(idx);
    }
  }
  if (whole && !w.fresh) return out;
  if (!whole && idxs.empty()) return out;

  auto take = [&](uint32_t idx) {
    auto it = n.unsent->find(idx);
    auto mem = std::make_shared<const std::string>(std::move(it->second));
    n.unsent->erase(it);
    n.unsentSize -= static_cast<int64_t>(mem->size());
    auto r = std::make_shared<bref>();
    r->n = static_cast<int32_t>(mem->size());
    r->mem = mem;
    r->own = true;
    if (!w.base) w.base = BaseOf(n.blocks);
    n.blocks.set(idx, r);
    auto b = std::make_shared<ublock>();
    b->idx = idx;
    b->size = static_cast<int64_t>(mem->size());
    b->buf = std::move(mem);
    b->ref = std::move(r);
    return b;
  };
  auto fresh = [&] {
    auto u = std::make_shared<upl>();
    u->size = n.attr.Size;
    return u;
  };
  std::vector<std::shared_ptr<upl>> ups;
  if (whole) {
    // One hand-over, cut where its inline data would pass the cap of one
    // operation; all but the last announce sizes as partial hand-overs do.
    auto u = fresh();
    int64_t inl = 0;
    for (uint32_t idx : idxs) {
      auto b = take(idx);
      bool isInline = b->size <= kInlineMax;
      if (isInline && inl + b->size > kOpInlineCap && !u->blks.empty()) {
        ups.push_back(u);
        u = fresh();
        inl = 0;
      }
      if (isInline) inl += b->size;
      u->blks.push_back(std::move(b));
    }
    u->whole = true;
    ups.push_back(u);
    ups.front()->trunc = w.trunc;
    ups.front()->truncFrom = w.truncFrom;
    ups.front()->truncSize = w.truncSize;
    w.fresh = false;
  } else {
    for (uint32_t idx : idxs) {
      auto u = fresh();
      u->blks.push_back(take(idx));
      ups.push_back(std::move(u));
    }
    ups.front()->trunc = w.trunc;
    ups.front()->truncFrom = w.truncFrom;
    ups.front()->truncSize = w.truncSize;
  }
  w.trunc = false;
  w.truncFrom = 0;
  w.truncSize = 0;
  if (n.unsent && n.unsent->empty()) n.unsent.reset();  // dmu is held exclusively

  const uint32_t number = num.load();
  NodeRef self = table.ref(n.ino);
  if (self.get() != &n) self = nullptr;
  for (const std::shared_ptr<upl>& u : ups) {
    pend p;
    p.op.Kind = kOpWrite;
    p.op.Ino = n.ino;
    p.op.Dir = n.parent;
    p.op.Trunc = u->trunc;
    p.op.TruncFrom = u->truncFrom;
    for (const std::shared_ptr<ublock>& b : u->blks) {
      pblock pb;
      pb.idx = b->idx;
      pb.n = b->ref->n;
      pb.ref = b->ref;
      if (b->size > kInlineMax) {
        u->left += 1;
        b->key = newKey();
        b->num = number;
        upBytes += b->size;
        upMem += b->size;
        p.objs.push_back(proto::Object{b->key, b->size});
        pb.key = b->key;
        pb.sum = Crc32c(b->buf->data(), b->buf->size());
      } else {
        b->stored = true;
        pb.data = b->buf;
      }
      p.blks.push_back(std::move(pb));
    }
    p.op.Attr = n.attr;
    uint64_t size = u->size;
    if (u->trunc && u->truncSize < w.sentSize) w.sentSize = u->truncSize;
    if (!u->whole && !u->blks.empty()) {
      uint64_t upTo = (uint64_t{u->blks.front()->idx} + 1) << kBlockShift;
      size = std::max(w.sentSize, std::min(upTo, u->size));
    }
    w.sentSize = size;
    p.op.Attr.Size = size;
    p.hold = u->left;
    if (pend* t = foldTarget(n); t && u->left > 0) u->undo = *t;
    if (!fold(n, p)) {
      u->undo.reset();
      p.op.Base = n.ver;
      p.op.New = table.newVersion(number);
      n.ver = p.op.New;
      record({self}, std::move(p));
      if (!self) n.lastOp = tail;  // a node outside the table still carries it
    }
    u->seq = n.lastOp;
    if (u->left > 0) {
      w.up.push_back(u);
      for (const std::shared_ptr<ublock>& b : u->blks) {
        if (b->key.empty()) continue;
        out.push_back(b);
        if (startUpload) startUpload(self, u, b);
      }
    }
  }
  if (w.up.empty() && !w.fresh) table.dirty.erase(&n);
  table.tidy(n);
  return out;
}

bool FS::behind() {
  if (pendBytes > kPendMax || upBytes > conf.UploadWindow || upMem > heldMax) return true;
  // A held mount's sender, or one that stopped, is not late: it sends
  // nothing on purpose, and writers go on into the journal up to the bounds
  // above.
  if (clashed || !sendStopped.empty()) return false;
  if (pending.empty() || pending.front().hold > 0 || table.now() - firstAt <= kSenderLate)
    return false;
  // Nor is the sender of a mount whose service does not answer: holding
  // writers back would only turn the outage into their failure. (reachMu is
  // a leaf, and only a late sender gets this far.)
  return reachability().since == 0;
}

int64_t FS::heldInMemory() {
  int64_t unsent = 0;
  for (const auto& [key, n] : table.dirty) unsent += n->unsentSize.load(std::memory_order_relaxed);
  return upMem + unsent;
}

int FS::unstorable(int64_t adds) {
  const int e = storeRefuses.load();
  if (e == 0 || heldInMemory() + adds <= heldMax) return 0;
  return e;
}

int FS::refuseWriter(int e) {
  if (heldSaid.Allow()) {
    Logf("{} MiB of written blocks that the store {} are held in memory; writes fail until it "
         "takes them",
         heldInMemory() >> 20, e == kENOSPC ? "cannot take (it is full)" : "does not take");
  }
  return e;
}

int FS::throttle(int64_t adds) {
  {
    // Nearly always there is room: a shared hold answers that.
    std::shared_lock<SpreadLock> lk(mu);
    if (closing) return kOK;
    // Blocks the store does not take stay in memory (the disk had no room
    // for them either): past the bound the writer is told at once, not
    // held until its time is up.
    if (int e = unstorable(adds)) return refuseWriter(e);
    if (!behind()) return kOK;
  }
  // The wait is a request's: the caller's, or one made here for a caller
  // that comes without (the C interface, the core itself), so that every
  // writer held here is bound by the mount's Timeout and let go when the
  // mount ends its requests (an unmount). An interrupt ends it with EINTR,
  // the end of requests with EIO. Its timeout counts from the last progress
  // of write-back, so that a slow but working upload (a long window on a
  // slow link) is waited for and a service that takes nothing is not.
  InRequest scope(*this);
  Request* r = CurrentRequest();
  std::unique_lock<SpreadLock> lk(mu);
  int refused = 0;
  auto room = [&]() {
    if (closing) return true;
    refused = unstorable(adds);
    return refused != 0 || !behind();
  };
  auto ended = [&]() { return refused ? refuseWriter(refused) : kOK; };
  if (r->deadline() == SteadyTime::max()) {
    if (cond.wait(lk, r->token(), room)) return ended();
    return r->interrupted() ? kEINTR : kEIO;
  }
  const auto bound = r->deadline() - r->began();
  SteadyTime until = r->deadline();
  auto progress = [&]() { return std::make_tuple(flushed, pendBytes, upBytes, upMem, firstAt); };
  auto seen = progress();
  for (;;) {
    if (cond.wait_until(lk, r->token(), until, room)) return ended();
    if (r->token().stop_requested()) return r->interrupted() ? kEINTR : kEIO;
    if (progress() == seen) return kEIO;  // nothing moved for a whole bound
    seen = progress();
    until = std::chrono::steady_clock::now() + bound;
  }
}

uint64_t FS::logTail() {
  std::shared_lock<SpreadLock> lk(mu);
  return tail;
}

int FS::waitFlushed(uint64_t seq) {
  // The wait is a request's (the caller's, or one made here as in
  // throttle): an interrupt ends it with EINTR, its timeout or the end of
  // requests with EIO. What was recorded stays queued either way.
  InRequest scope(*this);
  Request* r = CurrentRequest();
  std::unique_lock<SpreadLock> lk(mu);
  urgent += 1;
  wakeSender();
  // A held or closing mount, or one that stopped sending, acknowledges
  // nothing more: the wait ends with EIO (what is unsent stays in the journal
  // for the next mount, but it is not committed, which is what a sync
  // promises).
  // A store that says it is full takes nothing until it has room: the sync
  // says so as soon as the store has said it since the sync began (what it
  // asked for stays queued and is sent then). An answer from before is not
  // taken on trust: the store may have room again.
  const uint64_t tries = storeTries.load();
  auto full = [&]() { return storeTries.load() > tries && storeRefuses.load() == kENOSPC; };
  auto done = [&]() {
    return closing || clashed || !sendStopped.empty() || flushed >= seq || full();
  };
  bool ok = true;
  if (r->deadline() != SteadyTime::max()) {
    ok = cond.wait_until(lk, r->token(), r->deadline(), done);
  } else {
    ok = cond.wait(lk, r->token(), done);
  }
  urgent -= 1;
  if (ok && flushed >= seq) return kOK;
  if (ok) return !closing && !clashed && sendStopped.empty() && full() ? kENOSPC : kEIO;
  return r->interrupted() ? kEINTR : kEIO;
}

void FS::voidFrom(size_t first) {
  if (first < sending || first >= pending.size()) return;
  const uint64_t ino = pending[first].op.Ino;
  for (size_t i = first; i < pending.size(); ++i) {
    pend& p = pending[i];
    if (p.op.Ino != ino || p.isVoid || p.op.IsDir) continue;
    if (i > first && p.op.Kind != kOpAttr && p.op.Kind != kOpWrite) continue;
    rewriteCancelled(i);
  }
  conflicts += 1;
  if (first == 0) firstAt = table.now();
  wakeSender();
}

void FS::rewriteCancelled(size_t i) {
  pend& p = pending[i];
  untally(p);
  p.cancel();
  p.settle();
  tally(p);
  p.jdirty = false;
  if (journal) journal->op(seqAt(i), p.jop());
}

}  // namespace vantrel::client
