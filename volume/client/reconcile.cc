// Reconciliation with other mounts: what the mount does with the parts of a
// Commit answer that concern other mounts' changes to the same items.
//
// Content changes carry the version they were made against (Base). When
// another mount changed the file meanwhile the service answers Stale; the
// mount then sends what its change was made against (the file's `base`, the
// block map the service held as far as this mount knows) and, when that is
// not enough either, asks for the change to be applied strictly. A file whose
// content the service kept from the other mount is marked `over` and its map
// is loaded again once nothing of it is unacknowledged. Creates the service
// merged into an item that already had the name are renumbered (adopt).
//
// Everything here runs under mu, called by the commit sender; giveBase takes
// it itself. None of it waits: the journal writes are appends (no sync).
#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "volume/client/fs.h"
#include "volume/util/log.h"

namespace vantrel::client {

namespace {

// The base map as the service's block records, by ascending index.
std::vector<proto::Block> BaseBlocksOf(const std::map<uint32_t, bref>& base) {
  std::vector<proto::Block> out;
  out.reserve(base.size());
  for (const auto& [idx, r] : base) out.push_back(proto::Block{idx, r.key, r.off, r.n});
  return out;
}

bool ValidIndex(int32_t i, size_t n) { return i >= 0 && static_cast<size_t>(i) < n; }

void AddNumber(node& n, uint64_t num) {
  if (num != n.ino && std::find(n.aka().begin(), n.aka().end(), num) == n.aka().end())
    n.akaMake().push_back(num);
}

}  // namespace

void FS::giveBase(proto::CommitReq& req, const std::vector<size_t>& positions,
                  const std::vector<int32_t>& stale) {
  std::unique_lock<SpreadLock> lk(mu);
  // An index listed twice is one stale operation, not two steps at once.
  std::vector<int32_t> todo = stale;
  std::sort(todo.begin(), todo.end());
  todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
  for (int32_t s : todo) {
    if (!ValidIndex(s, req.Ops.size())) continue;
    proto::Op& o = req.Ops[static_cast<size_t>(s)];
    const node* n = table.find(o.Ino);
    if (o.HasBase || o.Strict || !n || !n->ws().base) {
      o.HasBase = false;
      o.BaseBlocks.clear();
      o.Strict = true;
    } else {
      // Which of the two changes is the later one is the service's to say:
      // markOver logs what its answer says.
      o.HasBase = true;
      o.BaseBlocks = BaseBlocksOf(*n->ws().base);
    }
    // The batch's own entry keeps what was sent, so that a repeat after a
    // crash sends the same; nothing else of the frozen entries changes.
    if (static_cast<size_t>(s) >= positions.size()) continue;
    const size_t i = positions[static_cast<size_t>(s)];
    if (i >= sending || i >= pending.size() || pending[i].op.Ino != o.Ino) continue;
    pend& p = pending[i];
    p.op.HasBase = o.HasBase;
    p.op.BaseBlocks = o.BaseBlocks;
    p.op.Strict = o.Strict;
    p.jdirty = false;
    if (journal) journal->op(seqAt(i), p.jop());
  }
}

void FS::ackBase(const pend& p, const std::string& segKey) {
  const uint8_t kind = p.op.Kind;
  if (p.op.IsDir || (kind != kOpCreate && kind != kOpAttr && kind != kOpWrite)) return;
  node* n = table.find(p.op.Ino);
  if (!n || n->isDir() || !n->ws().base) return;
  std::map<uint32_t, bref>& base = *n->w->base;
  if (p.op.Trunc) base.erase(base.lower_bound(p.op.TruncFrom), base.end());
  auto put = [&](uint32_t idx, const std::string& key, int64_t off, int32_t len) {
    bref r;
    r.key = key;
    r.off = off;
    r.n = len;
    base[idx] = std::move(r);
  };
  // The queued entry's blocks (its op.Blocks is filled only in the request).
  for (const pblock& b : p.blks) {
    if (!b.key.empty()) {
      put(b.idx, b.key, 0, b.n);
    } else if (b.ref && !segKey.empty() && b.ref->key == segKey) {
      // The sender has pointed the block-map entry at its place in the
      // segment.
      put(b.idx, segKey, b.ref->off, b.n);
    } else {
      // Where the service keeps these bytes is not known here; a base that
      // guessed would make the service judge the file against a map it
      // never held. Without one a stale change goes strict.
      n->w->base.reset();
      return;
    }
  }
}

void FS::markOver(const proto::CommitReq& req, const proto::CommitResp& resp) {
  const std::vector<int32_t>& over = resp.Over;
  // A change of attributes alone that was sent again with its base or
  // strictly was made on a version another mount had changed: the service
  // takes the attributes and keeps the other mount's content, but it lists
  // only writes in Over. Without the mark this mount would go on showing the
  // content (and size) it had before, for good.
  // A write of the file earlier in the batch that the service did not list
  // in Over made the content this mount's, and there is nothing to load.
  std::vector<int32_t> marks = over;
  std::unordered_set<uint64_t> ours;
  for (size_t i = 0; i < req.Ops.size(); ++i) {
    const proto::Op& o = req.Ops[i];
    const auto at = static_cast<int32_t>(i);
    if (o.Kind == kOpWrite && std::find(over.begin(), over.end(), at) == over.end())
      ours.insert(o.Ino);
    if (o.Kind == kOpAttr && (o.HasBase || o.Strict) && !ours.count(o.Ino)) marks.push_back(at);
  }
  std::unordered_set<int32_t> refusedAt;
  for (const proto::Refusal& r : resp.Refused) refusedAt.insert(r.Op);
  // A write sent with its base and taken (not in Over) is the later of the
  // two changes: the file is what this mount has of it.
  for (size_t i = 0; i < req.Ops.size(); ++i) {
    const proto::Op& o = req.Ops[i];
    const auto at = static_cast<int32_t>(i);
    if (o.Kind != kOpWrite || !o.HasBase || refusedAt.count(at)) continue;
    if (std::find(over.begin(), over.end(), at) != over.end()) continue;
    const node* n = table.find(o.Ino);
    if (!n || n->isDir()) continue;
    Logf(
        "the file {:?} (inode {}) was changed by another mount meanwhile; this mount's change "
        "is the later one: the file becomes what this mount has of it",
        n->name, n->ino);
  }
  // A write sent with its base that the service lists in Over was the older
  // of the two: the service kept the other mount's content whole, and this
  // mount's bytes are gone from the drive (LostToLater; the sender has
  // written it down as a conflict already).
  for (int32_t i : marks) {
    if (!ValidIndex(i, req.Ops.size())) continue;
    const proto::Op& o = req.Ops[static_cast<size_t>(i)];
    node* n = table.find(o.Ino);
    if (!n || n->isDir()) continue;
    const bool older =
        o.Kind == kOpWrite && o.HasBase && std::find(over.begin(), over.end(), i) != over.end();
    if (n->over) continue;
    if (older) {
      Logf(
          "the file {:?} (inode {}) was changed by another mount meanwhile; the other mount's "
          "change is the later one: the file keeps its content, and this mount's change of it "
          "was not taken",
          n->name, n->ino);
    } else {
      Logf(
          "the file {:?} (inode {}) was changed by another mount meanwhile; this mount's "
          "attributes of it are the later ones and were taken, its content is the other mount's",
          n->name, n->ino);
    }
    n->over = true;
  }
}

std::vector<proto::Op> LostToLater(const proto::CommitReq& req, const proto::CommitResp& resp) {
  std::unordered_set<int32_t> refusedAt;
  for (const proto::Refusal& r : resp.Refused) refusedAt.insert(r.Op);
  std::unordered_set<int32_t> seen;
  std::vector<proto::Op> lost;
  for (int32_t i : resp.Over) {
    if (!ValidIndex(i, req.Ops.size()) || refusedAt.count(i) || !seen.insert(i).second) continue;
    const proto::Op& o = req.Ops[static_cast<size_t>(i)];
    if (o.Kind == kOpWrite && o.HasBase && !o.IsDir) lost.push_back(o);
  }
  return lost;
}

void FS::reread(uint64_t ino) {
  node* n = table.find(ino);
  if (!n || n->isDir() || changedHere(*n)) return;
  if (n->w) {
    n->w->base.reset();
    table.tidy(*n);
  }
  if (!n->over) return;
  n->over = false;
  n->loaded = false;
  n->gen += 1;
  // The size and times are the other mount's too: the parent's listing,
  // read again whole (a listing this mount calls unchanged would bring
  // nothing), gives them and the map with them before the next use.
  markForRefresh(n->parent);
  // The kernel may hold the file under any of its numbers.
  notices.item(n->ino);
  for (uint64_t a : n->aka()) notices.item(a);
}

bool FS::changedHere(const node& n) const {
  return n.pend >= 1 || table.dirty.count(&n) || n.unsentSize.load() > 0 || !n.ws().up.empty();
}

void FS::mergeNode(node& from, const NodeRef& into) {
  node& y = *into;
  if (const dstate* f = from.d.get()) {
    if (f->entries && !f->entries->empty()) {
      dstate& t = y.dsMake();
      if (!t.entries) t.entries = std::make_unique<EntryMap>();
      for (const auto& [name, ino] : *f->entries) t.entries->try_emplace(name, ino);
    }
    for (const auto& [name, c] : f->pendNames) y.dsMake().pendNames[name] += c;
    for (const auto& [name, s] : f->nameSeq) {
      uint64_t& t = y.dsMake().nameSeq[name];
      t = std::max(t, s);
    }
    if (f->namesSeq > y.ds().namesSeq) y.dsMake().namesSeq = f->namesSeq;
  }
  y.seq = std::max(y.seq, from.seq);
  // Every queued entry, the batch's too: the sender lowers the counts of
  // the nodes an entry names once it is answered, and these must be the
  // counts that were raised for it.
  for (pend& p : pending) {
    for (NodeRef& r : p.nodes) {
      if (r.get() != &from) continue;
      r = into;
      from.pend -= 1;
      y.pend += 1;
    }
    for (nameRef& r : p.names) {
      if (r.dir.get() == &from) r.dir = into;
    }
  }
  y.opens += from.opens;
  from.opens = 0;
  y.kref.fetch_add(from.kref.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  if (from.d) {
    from.d->entries.reset();
    from.d->known = false;
    from.d->pendNames.clear();
    from.d->nameSeq.clear();
  }
}

NodeRef FS::keepOf(const NodeRef& x, uint64_t now) {
  const uint64_t old = x->ino;
  NodeRef y = table.ref(now);
  if (!y) {
    table.nodes[now] = x;
    if (auto g = table.ghosts.find(now); g != table.ghosts.end()) {
      x->kref.fetch_add(g->second.kref, std::memory_order_relaxed);
      table.ghosts.erase(g);
    }
    for (auto a = table.aliases.begin(); a != table.aliases.end();) {
      if (a->second != now) {
        ++a;
        continue;
      }
      AddNumber(*x, a->first);
      table.nodes[a->first] = x;
      a = table.aliases.erase(a);
    }
    return x;
  }
  if (y == x) return x;
  if (x->typ == kTypeFile && y->typ == kTypeFile && !changedHere(*y)) {
    // The service took the create's content for the kept inode, so the
    // created node's block map, its unsent data and its uploads are the
    // file's now: the created node takes the other's place.
    std::vector<uint64_t> nums = y->aka();
    nums.push_back(y->ino);
    mergeNode(*y, x);
    y->gone = true;
    for (uint64_t num : nums) {
      table.nodes[num] = x;
      AddNumber(*x, num);
    }
    return x;
  }
  const bool carry = x->typ == kTypeFile &&
                     (table.dirty.count(x.get()) || x->unsentSize.load() > 0 || !x->ws().up.empty());
  if (y->pend == 0) y->ver = x->ver;
  mergeNode(*x, y);
  if (carry) {
    // Both nodes hold changes of their own. The created node keeps its
    // unsent data and uploads, outside the table, and hands them over under
    // the kept number (enqueue names n.ino); the kept node loads the
    // service's map once nothing of it is unacknowledged.
    x->ino = now;
    y->over = true;
    Logf(
        "inode {} was merged into inode {} while both had changes of this mount; what was "
        "written under {} is sent to {}",
        old, now, old, now);
  } else {
    x->gone = true;
  }
  return y;
}

void FS::adopt(const std::vector<proto::Op>& ops, const std::vector<proto::Merge>& merged,
               size_t count) {
  std::unordered_map<uint64_t, uint64_t> renum;
  for (const proto::Merge& m : merged) {
    if (!ValidIndex(m.Op, ops.size())) continue;
    const proto::Op& o = ops[static_cast<size_t>(m.Op)];
    if (o.Kind != kOpCreate || m.Ino == 0 || m.Ino == o.Ino) continue;
    const uint64_t old = o.Ino, now = m.Ino;
    renum[old] = now;
    NodeRef x = table.ref(old);
    if (!x || x->ino != old) continue;
    const uint64_t parent = x->parent;
    const std::string name = x->name;
    const bool held = table.find(now) != nullptr;
    NodeRef keep = keepOf(x, now);
    if (keep->ino != now) {
      AddNumber(*keep, keep->ino);
      keep->ino = now;
      if (keep->x) std::erase(keep->x->aka, now);
    }
    AddNumber(*keep, old);
    table.nodes[old] = keep;

    if (node* dir = table.find(parent); dir && dir->ino != keep->ino) {
      dstate& dst = dir->dsMake();
      if (dst.entries) {
        auto e = dst.entries->find(name);
        if (e != dst.entries->end() && e->second == old) e->second = now;
      }
      dst.stale = true;
      dst.refreshAt = 0;
      dst.notices += 1;
      notices.entry(dir->ino, name);
    }
    for (const auto& [num, n] : table.nodes) {
      if (n->parent == old) n->parent = now;
    }
    if (keep->isDir() || keep->d) {
      dstate& dst = keep->dsMake();
      dst.whole = true;
      dst.stale = true;
      dst.refreshAt = 0;
      dst.notices += 1;
    }
    notices.item(old);
    // What the kernel holds of the kept number (pages, a listing) was the
    // other node's, which is merged now.
    if (held) notices.item(now);
  }
  if (renum.empty()) return;
  // The entries behind the batch were made with the created numbers; the
  // batch's own creates keep theirs (they are what the service answered).
  for (size_t i = std::min(count, pending.size()); i < pending.size(); ++i) {
    pend& p = pending[i];
    bool changed = false;
    auto swap = [&](uint64_t& v) {
      auto it = renum.find(v);
      if (v == 0 || it == renum.end()) return;
      v = it->second;
      changed = true;
    };
    swap(p.op.Dir);
    swap(p.op.Dir2);
    swap(p.op.Replaced);
    if (p.op.Kind != kOpCreate) swap(p.op.Ino);
    if (!changed) continue;
    p.jdirty = false;
    if (journal) journal->op(seqAt(i), p.jop());
  }
}

}  // namespace vantrel::client
