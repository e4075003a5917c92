/*
 * Keeps the mount's nodes and directory listings in memory and answers file system requests from
 * them. A request step either answers at once or returns Ask with the directory whose listing is
 * needed first. Fetched listings enter through took, which merges them around local changes not
 * yet covered by the service's reply; applyPoll marks listings stale when the service reports
 * changes. The const Shared variants answer only when nothing but atomic fields must change, and
 * otherwise leave the request to the matching step.
 */
#include "volume/client/table.h"

#include <algorithm>
#include <limits>

#include "volume/client/data.h"
#include "volume/util/clock.h"
#include "volume/util/log.h"

namespace vantrel::client {

NodeTable::NodeTable(TableEnv env, Notices* notices) { configure(std::move(env), notices); }

void NodeTable::configure(TableEnv env, Notices* notices) {
  env_ = std::move(env);
  notices_ = notices;
  if (!env_.now) env_.now = [] { return MonoNs(); };
}

// The root is its own parent, so its ".." entry names itself.
node& NodeTable::makeRoot() {
  auto root = std::make_shared<node>();
  root->ino = kRootIno;
  root->parent = kRootIno;
  root->typ = kTypeDir;
  root->attr.Mode = kTypeDir | 0755;
  root->attr.Nlink = 2;
  nodes[kRootIno] = root;
  return *root;
}

// A number known only as a ghost or alias may come back through adopt, so its listing is asked
// for; an unknown number is stale for good.
Step NodeTable::lost(uint64_t ino) const {
  if (ghosts.count(ino) || aliases.count(ino)) return Step::Ask(ino);
  return Step::Err(kESTALE);
}

void NodeTable::drop(node& n) {
  if (n.ino == kRootIno) {
    // Nothing the service says takes the root away: it stays as it is.
    Logf("the root directory cannot be removed from the mount; kept");
    return;
  }
  // kill runs while the node is still whole, before gone and the link count change.
  if (!n.isDir() && env_.kill) env_.kill(n);
  n.gone = true;
  n.attr.Nlink = 0;
  if (n.d) {
    n.d->known = false;
    n.d->entries.reset();
  }
  if (n.opens != 0) return;  // stays until its last close
  // Erases a number only while it still leads to this very node; the number may have passed to
  // another.
  auto eraseIfMine = [&](uint64_t num) {
    auto it = nodes.find(num);
    if (it != nodes.end() && it->second.get() == &n) nodes.erase(it);
  };
  // Copy the numbers first: the node may die with its last table reference.
  uint64_t ino = n.ino;
  std::vector<uint64_t> aka = n.aka();
  // dirty is keyed by the node's address, so the entry must go before the erasures below can free
  // the node. A caller that uses the node after drop needs its own reference.
  dirty.erase(&n);
  for (uint64_t a : aka) eraseIfMine(a);
  eraseIfMine(ino);
}

// Walks up through the parents and joins the names in reverse: b inside a inside the root gives
// "/a/b". A missing ancestor ends the walk as "<inode N>", and the limit of 256 names ends it even
// if parents formed a loop.
std::string NodeTable::path(uint64_t ino) const {
  if (ino == kRootIno) return "/";
  std::vector<std::string> names;
  uint64_t cur = ino;
  while (cur != kRootIno && names.size() < 256) {
    const node* n = find(cur);
    if (!n) {
      names.push_back(fmt::format("<inode {}>", cur));
      break;
    }
    names.push_back(n->name);
    cur = n->parent;
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    out += '/';
    out += *it;
  }
  return out;
}

// Takes back references that fillEntry handed out. A live node stays in the table even at zero,
// while a ghost is erased with its aliases: with kref 3, forgetting 2 leaves 1, and forgetting 1
// more removes it.
void NodeTable::forget(uint64_t ino, uint64_t count) {
  if (node* n = find(ino)) {
    uint64_t k = n->kref.load(std::memory_order_relaxed);
    // Load and store are two steps, so an increment by fillEntry in between would be lost; forget
    // must not run beside the shared lookups.
    n->kref.store(k - std::min(count, k), std::memory_order_relaxed);
    return;
  }
  auto al = aliases.find(ino);
  uint64_t target = al == aliases.end() ? ino : al->second;
  auto g = ghosts.find(target);
  if (g == ghosts.end()) return;
  if (g->second.kref > count) {
    g->second.kref -= count;
    return;
  }
  ghosts.erase(g);
  for (auto it = aliases.begin(); it != aliases.end();) {
    it = it->second == target ? aliases.erase(it) : std::next(it);
  }
}

// A node is also listed under its alias numbers; only the entry under its own number counts.
size_t NodeTable::distinct() const {
  size_t n = 0;
  for (const auto& [num, ref] : nodes) n += (num == ref->ino);
  return n;
}

// ---- freshness and look-ahead

int NodeTable::levelsNow() const { return now() < walkUntil ? kWalkLevels : kAheadLevels; }

// True when the listing must be fetched before the directory can be used. It also records the use,
// which may queue subdirectories for look-ahead, so it is more than a plain query.
bool NodeTable::wants(node& dir) {
  int64_t t = now();
  dir.usedAt.store(t, std::memory_order_relaxed);
  if (!dir.ds().known) return true;
  used(dir);
  if (dir.pend >= 1) return false;  // served from memory until committed
  if (!dir.ds().stale && t - dir.ds().checkedAt > kFreshFor) dir.dsMake().stale = true;
  if (!dir.ds().stale) return false;
  // A stale listing is still served until refreshAt. took sets that time ahead to space out
  // repeated fetches, while applyPoll sets it to 0 so that the next use asks at once.
  return t >= dir.ds().refreshAt;
}

// The read-only counterpart of wants. False means only that the exclusive path must decide, either
// because the listing may need a fetch or because used() still has to change something.
bool NodeTable::freshShared(node& dir) const {
  if (!dir.ds().known) return false;
  int64_t t = now();
  // used() must have nothing left to do.
  if (dir.ds().spread <= 2 && (!dir.ds().wasUsed || dir.ds().spread < levelsNow())) return false;
  bool fresh = dir.pend >= 1 || (!dir.ds().stale && t - dir.ds().checkedAt <= kFreshFor) ||
               (dir.ds().stale && t < dir.ds().refreshAt);
  if (!fresh) return false;
  dir.markUsed(t);
  return true;
}

// Counts the first use of each loaded listing to notice a tree walk: once kWalkDirs of them fall
// into one kWalkWindow, look-ahead goes kWalkLevels deep for the next kWalkFor.
void NodeTable::used(node& dir) {
  if (dir.ds().spread > 2) return;
  int64_t t = now();
  if (!dir.ds().wasUsed) {
    dir.dsMake().wasUsed = true;
    if (t - walkFrom > kWalkWindow) {
      walkFrom = t;
      walkN = 0;
    }
    if (++walkN >= kWalkDirs) walkUntil = t + kWalkFor;
  }
  spread(dir, t < walkUntil ? kWalkLevels : kAheadLevels);
}

// Offers unloaded subdirectories for fetching ahead and descends through loaded ones with one
// level less. With levels 2, an unloaded child is offered with 1 level left, and an unloaded child
// of a loaded child with 0.
void NodeTable::spread(node& dir, int levels) {
  if (dir.ds().spread >= levels || !dir.ds().known || dir.gone || !dir.ds().entries) return;
  // Recorded before the loop, so a later call with the same or fewer levels does nothing, even
  // when the queue refused some of the children.
  dir.dsMake().spread = levels;
  int queued = 0;
  for (const auto& [name, ino] : *dir.ds().entries) {
    node* c = find(ino);
    if (!c || !c->isDir() || c->gone || c == &dir) continue;
    if (c->ds().known) {
      spread(*c, levels - 1);
      continue;
    }
    // queued is local to this call, so the kAheadPerDir limit applies to each directory, not to
    // the whole descent.
    if (c->ds().watching || c->pend > 0 || queued >= kAheadPerDir || !env_.aheads) continue;
    if (!env_.aheads->offer(aheadDir{c->ino, levels - 1})) return;  // full: the pass ends
    ++aheadN;
    ++queued;
  }
}

// ---- snapshots

bool NodeTable::busy(const node& n, uint64_t flushed) const {
  // A change numbered above flushed may be absent from the service's reply: with flushed 7, a node
  // at seq 8 is busy and its local state must stay, while one at 7 may be overwritten.
  return n.pend > 0 || dirty.count(&n) || n.seq > flushed;
}

// Guards the name rather than a node, so it also works for a name that no entry in the listing
// carries now.
bool NodeTable::held(const node& dir, const std::string& name, uint64_t flushed) const {
  auto p = dir.ds().pendNames.find(name);
  if (p != dir.ds().pendNames.end() && p->second >= 1) return true;
  auto s = dir.ds().nameSeq.find(name);
  return s != dir.ds().nameSeq.end() && s->second > flushed;
}

// The limit counts bytes and includes kNameMax itself.
bool GoodName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kNameMax) return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Returns the reason for refusing an entry, or null when it is acceptable. merge calls it before
// touching the table, so a refused entry leaves no node behind.
const char* NodeTable::badEntry(const node& dir, const proto::Entry& e) const {
  if (!GoodName(e.Name)) return "a name that cannot be a file name";
  if (e.Ino == 0 || e.Ino == kRootIno) return "a reserved inode number";
  if (e.Ino == dir.ino) return "the directory itself";
  for (const proto::Block& b : e.Blocks) {
    if (!BrefOf(b).ok()) return "a block outside its object";
  }
  // A directory may not be moved below itself: that would make a loop of
  // parents that no path could leave.
  if (const node* n = find(e.Ino); n && n->isDir() && n->parent != dir.ino) {
    // Putting directory 5 into 9, whose parent is 5, is refused: the walk goes from 9 to 5 and
    // meets the entry's own number.
    uint64_t cur = dir.ino;
    for (int i = 0; i < 4096 && cur != kRootIno; ++i) {
      if (cur == e.Ino) return "one of the directory's own ancestors";
      const node* a = find(cur);
      if (!a) break;
      cur = a->parent;
    }
  }
  return nullptr;
}

void NodeTable::installBlocks(node& n, const std::vector<proto::Block>& list) {
  // badEntry has refused entries whose blocks BrefOf would refuse, so every
  // record converts; the map's rules (a later record for an index wins) are
  // the block map's own.
  auto m = InstallBlocks(list);
  n.blocks = m.ok() ? std::move(*m) : BlockMap{};
  if (n.w) {
    n.w->base.reset();
    tidy(n);
  }
  // merge relies on this to skip the block list of a file whose Ver has not changed.
  n.loaded = true;
  n.gen += 1;
}

// Finds or creates the node for an entry and says through announce whether a later change of it
// needs a notice. A ghost gives its reference count and alias numbers to the new node, so numbers
// handed out earlier lead to it again; it is announced only if its version differs.
NodeRef NodeTable::adopt(const proto::Entry& e, bool* announce) {
  auto it = nodes.find(e.Ino);
  if (it != nodes.end()) {
    *announce = true;
    return it->second;
  }
  auto n = std::make_shared<node>();
  n->ino = e.Ino;
  n->typ = e.Attr.Mode & kTypeMask;
  auto g = ghosts.find(e.Ino);
  if (g != ghosts.end()) {
    n->kref.store(g->second.kref, std::memory_order_relaxed);
    *announce = g->second.ver != e.Ver;
    ghosts.erase(g);
    for (auto a = aliases.begin(); a != aliases.end();) {
      if (a->second == e.Ino) {
        n->akaMake().push_back(a->first);
        // The alias moves from the aliases table into nodes.
        nodes[a->first] = n;
        a = aliases.erase(a);
      } else {
        ++a;
      }
    }
  } else {
    *announce = env_.notify;
  }
  nodes[e.Ino] = n;
  return n;
}

// Brings a listing into the table without undoing local changes, and returns how many names or
// nodes were held back for them. took keeps the directory stale while that count is not zero.
int NodeTable::merge(node& dir, const proto::DirSnap& snap, uint64_t flushed) {
  dstate& dst = dir.dsMake();
  // The directory's own attributes are taken only when no local change to it or its names could be
  // missing from the reply.
  if (dir.pend == 0 && dst.pendNames.empty() && flushed >= dir.seq && flushed >= dst.namesSeq) {
    dir.attr = snap.Attr;
    dir.ver = snap.Ver;
  }
  for (auto it = dst.nameSeq.begin(); it != dst.nameSeq.end();) {
    it = it->second <= flushed ? dst.nameSeq.erase(it) : std::next(it);
  }
  dst.changed = snap.Changed;
  if (!dst.known) dst.wasUsed = false;  // a listing loaded now has not been used yet
  dst.known = true;
  if (!dst.entries) dst.entries = std::make_unique<EntryMap>();
  EntryMap& entries = *dst.entries;

  int heldN = 0;
  int bad = 0;
  std::string firstBad;
  std::vector<std::string> firstBlocks;  // of the files whose maps come now
  std::unordered_set<std::string_view> seen;
  seen.reserve(snap.Entries.size());
  for (const proto::Entry& e : snap.Entries) {
    const char* why = badEntry(dir, e);
    // The first of two equal names wins. A name refused by badEntry never enters seen, so an entry
    // already held under it is treated as missing further down.
    if (!why && !seen.insert(e.Name).second) why = "a name given twice";
    if (why) {
      if (bad++ == 0) firstBad = fmt::format("{:?}: {}", e.Name, why);
      continue;
    }
    if (held(dir, e.Name, flushed)) {
      ++heldN;
      continue;
    }
    auto cur = entries.find(e.Name);
    uint64_t old = cur == entries.end() ? 0 : cur->second;
    bool announce = false;
    // The reference keeps the node alive should a drop below take it out of the table.
    NodeRef keep = adopt(e, &announce);
    node& n = *keep;
    if (old != e.Ino) {
      // The old node is dropped only if it still bears this name here; one that an earlier entry
      // renamed or moved is spared.
      if (node* o = find(old); o && o->parent == dir.ino && o->name == e.Name) {
        if (busy(*o, flushed)) {
          ++heldN;
        } else {
          drop(*o);
        }
      }
      entries[e.Name] = e.Ino;
      if (old != 0 || env_.notify) notices_->entry(dir.ino, e.Name);
    }
    // The name already leads to the node, but its attributes and blocks stay local until its
    // changes are covered.
    if (busy(n, flushed)) {
      ++heldN;
      continue;
    }
    if (n.gone || !n.ds().pendNames.empty()) continue;
    n.parent = dir.ino;
    n.name = e.Name;
    if (n.ver != e.Ver || (!n.isDir() && !n.loaded)) {
      n.typ = e.Attr.Mode & kTypeMask;
      n.ver = e.Ver;
      n.setTarget(e.Target);
      // A directory with a loaded listing takes its attributes from its own snapshot, at the top
      // of merge, not from its parent's entry.
      if (!(n.isDir() && n.ds().known)) n.attr = e.Attr;
      if (!n.isDir()) {
        installBlocks(n, e.Blocks);
        if (n.typ == kTypeFile && !n.blocks.empty() && firstBlocks.size() < kSignedPerListing &&
            n.blocks.begin()->hasKey())
          firstBlocks.push_back(n.blocks.begin()->key());
      }
      if (announce) notices_->item(n.ino);
    } else if (n.isDir() && !n.ds().known) {
      n.attr = e.Attr;
    }
  }
  if (bad) {
    Logf("directory {}: {} entries of the service's listing skipped, the first {}", dir.ino, bad,
         firstBad);
  }
  if (!firstBlocks.empty() && env_.signAhead) env_.signAhead(std::move(firstBlocks));

  // Names are collected first because erasing from the map inside the loop would invalidate its
  // iterator.
  std::vector<std::string> missing;
  for (const auto& [name, ino] : entries) {
    if (!seen.count(name)) missing.push_back(name);
  }
  for (const std::string& name : missing) {
    if (held(dir, name, flushed)) {
      ++heldN;
      continue;
    }
    uint64_t ino = entries[name];
    // After a rename from a to b, the loop above has already set the node's name to b, so the
    // missing a loses only its entry and the node survives.
    if (node* o = find(ino); o && o->parent == dir.ino && o->name == name) {
      if (busy(*o, flushed)) {
        ++heldN;
        continue;
      }
      drop(*o);
    }
    entries.erase(name);
    notices_->entry(dir.ino, name);
  }
  return heldN;
}

// Applies the reply to a Watch and returns an error number. notices is the directory's notice
// count from before the Watch left; if it was 4 and is now 5, something changed meanwhile and the
// listing stays stale.
int NodeTable::took(node& dir, const proto::DirSnap& snap, uint64_t flushed,
                    uint64_t notices) {
  dstate& dst = dir.dsMake();
  int64_t t = now();
  if (snap.Gone) {
    if (dir.ino == kRootIno) {
      Logf("directory {}: the service says the root directory is gone; the mount keeps it",
           dir.ino);
      dst.refreshAt = t + kFailedPause;
      return dst.known ? kOK : kEIO;
    }
    // Local changes still wait inside this directory, so it is kept and asked for again after a
    // pause.
    if (dir.pend > 0 || !dst.pendNames.empty()) {
      dst.refreshAt = t + kHeldPause;
      return kOK;
    }
    if (node* p = find(dir.parent); p && p->ds().entries) {
      auto it = p->ds().entries->find(dir.name);
      auto pn = p->ds().pendNames.find(dir.name);
      bool pending = pn != p->ds().pendNames.end() && pn->second >= 1;
      // The parent's entry goes only if it still leads to this directory and no local operation on
      // the name is pending.
      if (it != p->ds().entries->end() && it->second == dir.ino && !pending) {
        p->ds().entries->erase(it);
        notices_->entry(p->ino, dir.name);
      }
    }
    // drop may free the directory, so it comes after the last use of its name and nothing touches
    // it afterwards.
    drop(dir);
    return kENOENT;
  }
  if (snap.Unchanged) {
    if (!dst.known) {
      // Nothing was held to be unchanged from: the reply cannot be used.
      Logf("directory {}: the service calls a listing unchanged that this mount does not hold",
           dir.ino);
      return kEIO;
    }
    dst.checkedAt = t;
    if (notices == dst.notices) {
      dst.stale = false;
    } else {
      // A notice came while the Watch was out: refresh again, but not at
      // once, or a directory that keeps changing would be asked for in a
      // loop by the request that is waiting for it.
      dst.refreshAt = t + kHeldPause;
    }
    askWholeAtOnce(dir);
    return kOK;
  }
  int heldN = merge(dir, snap, flushed);
  dst.checkedAt = t;
  if (notices == dst.notices && heldN == 0) {
    dst.stale = false;
  } else {
    // Held-back entries need another fetch to pick up what was skipped now.
    dst.stale = true;
    dst.refreshAt = t + kHeldPause;
  }
  // Must come last: it may set refreshAt back to 0 over the pause chosen above.
  askWholeAtOnce(dir);
  return kOK;
}

void NodeTable::askWholeAtOnce(node& dir) {
  // The whole listing was asked for after this Watch left: the reply was cut
  // against a stamp the mount no longer trusts. One more Watch, asked at
  // once, brings the whole listing; it is asked for once, so no loop.
  dstate& dst = dir.dsMake();
  if (!dst.whole) return;
  dst.stale = true;
  dst.refreshAt = 0;
}

void NodeTable::applyPoll(const proto::PollResp& resp, std::vector<uint64_t>* refresh) {
  usage = resp.Usage;
  pos = resp.Pos;
  // A resync tells nothing about what changed: the listings held are
  // refreshed, and the refreshes announce what they find.
  const auto changed = [&](node& n, bool announce) {
    // Counted for directories only: a Watch compares the count around itself.
    if (!n.isDir() && !n.d) return;
    dstate& dst = n.dsMake();
    // Counted even before a listing is loaded, so that a first Watch still under way sees the
    // change in took.
    dst.notices += 1;
    if (!dst.known) return;
    dst.stale = true;
    dst.refreshAt = 0;
    if (announce) notices_->item(n.ino);
    if (refresh) refresh->push_back(n.ino);
  };
  if (resp.Resync) {
    for (auto& [num, ref] : nodes) {
      if (num == ref->ino && ref->isDir()) changed(*ref, false);  // each node once
    }
  }
  int zeros = 0;
  for (uint64_t ino : resp.Changed) {
    zeros += ino == 0;
    node* n = find(ino);
    // A directory this mount does not hold: nothing to do. After a Resync
    // every directory held has been marked already.
    if (n && !resp.Resync) changed(*n, true);
  }
  if (zeros) Logf("Poll: {} changed directories numbered 0 ignored", zeros);
}

// ---- request steps

node* NodeTable::dir(uint64_t ino, Step* st) {
  // On null, st holds the error or the directory to ask for, and the caller must return it.
  // Freshness is checked last, so a gone node or a file never causes a fetch.
  node* n = find(ino);
  if (!n) {
    *st = lost(ino);
    return nullptr;
  }
  if (n->gone) {
    *st = Step::Err(kESTALE);
    return nullptr;
  }
  if (!n->isDir()) {
    *st = Step::Err(kENOTDIR);
    return nullptr;
  }
  if (wants(*n)) {
    *st = Step::Ask(ino);
    return nullptr;
  }
  return n;
}

// Checks that what is held about a node may be used. A loaded directory answers for itself; a file
// or unloaded directory depends on its parent's listing, which must be fresh and still map the
// name to this number. A gone node passes, so its remaining users are served from memory.
Step NodeTable::gov(node& n) {
  if (n.broken) return Step::Err(kEIO);
  if (n.gone) return Step{};
  if (!n.isDir() || !n.ds().known) {
    node* p = find(n.parent);
    if (!p || p->gone) return Step::Err(kESTALE);
    if (wants(*p)) return Step::Ask(p->ino);
    if (!p->ds().entries) return Step::Err(kESTALE);
    auto it = p->ds().entries->find(n.name);
    return it != p->ds().entries->end() && it->second == n.ino ? Step{} : Step::Err(kESTALE);
  }
  return wants(n) ? Step::Ask(n.ino) : Step{};
}

// Follows gov, but false covers both errors and a needed fetch; the exclusive step finds out
// which.
bool NodeTable::govShared(node& n) const {
  if (n.broken) return false;
  if (n.gone) return true;
  if (!n.isDir() || !n.ds().known) {
    node* p = find(n.parent);
    if (!p || p->gone || !freshShared(*p) || !p->ds().entries) return false;
    auto it = p->ds().entries->find(n.name);
    return it != p->ds().entries->end() && it->second == n.ino;
  }
  return freshShared(n);
}

FuseAttr NodeTable::fillAttr(const node& n) const {
  FuseAttr a;
  a.ino = n.ino;
  a.size = n.isDir() ? 4096 : n.attr.Size;
  // Counts units of 512 bytes, rounded up: 1000 bytes give 1 + 1 = 2. Testing the remainder avoids
  // the overflow that adding 511 could cause.
  a.blocks = a.size / 512 + (a.size % 512 != 0);
  a.atime = SplitNs(n.attr.Atime);
  a.mtime = SplitNs(n.attr.Mtime);
  a.ctime = SplitNs(n.attr.Ctime);
  a.mode = n.attr.Mode;
  a.nlink = n.attr.Nlink;
  a.uid = env_.mapOwner ? env_.localUid : n.attr.Uid;
  a.gid = env_.mapOwner ? env_.localGid : n.attr.Gid;
  a.rdev = n.attr.Rdev;
  a.blksize = kBlockSizeReply;
  return a;
}

void NodeTable::fillEntry(node& n, EntryReply* out) const {
  // Each filled reply counts as one reference, which forget takes back later. The atomic add lets
  // shared lookups run at the same time.
  n.kref.fetch_add(1, std::memory_order_relaxed);
  out->nodeid = n.ino;
  out->generation = 1;
  out->entryValid = ttl();
  out->attrValid = ttl();
  out->attr = fillAttr(n);
}

Step NodeTable::lookupStep(uint64_t parent, std::string_view name, EntryReply* out) {
  Step st;
  node* d = dir(parent, &st);
  if (!d) return st;
  if (!d->ds().entries) return Step::Err(kENOENT);
  auto it = d->ds().entries->find(name);
  if (it == d->ds().entries->end()) {
    out->entryValid = ttl();  // a fresh listing lacks it: the miss may be kept
    return Step::Err(kENOENT);
  }
  node* n = find(it->second);
  if (!n) return Step::Err(kENOENT);
  fillEntry(*n, out);
  return Step{};
}

// Returns -1 when lookupStep must take over; kOK and kENOENT are final answers.
int NodeTable::lookupShared(uint64_t parent, std::string_view name, EntryReply* out) const {
  node* d = find(parent);
  if (!d || d->gone || !d->isDir() || !freshShared(*d)) return -1;
  if (!d->ds().entries) return kENOENT;
  auto it = d->ds().entries->find(name);
  if (it == d->ds().entries->end()) {
    out->entryValid = ttl();
    return kENOENT;
  }
  node* n = find(it->second);
  if (!n) return kENOENT;
  fillEntry(*n, out);
  return kOK;
}

Step NodeTable::getAttrStep(uint64_t ino, AttrReply* out) {
  node* n = find(ino);
  if (!n) return lost(ino);
  Step st = gov(*n);
  if (st.err || st.asks()) return st;
  out->attr = fillAttr(*n);
  out->attrValid = ttl();
  return Step{};
}

Step NodeTable::readlinkStep(uint64_t ino, std::string* out) {
  node* n = find(ino);
  if (!n) return lost(ino);
  Step st = gov(*n);
  if (st.err || st.asks()) return st;
  *out = n->target();
  return Step{};
}

bool NodeTable::getAttrShared(uint64_t ino, AttrReply* out) const {
  node* n = find(ino);
  if (!n || !govShared(*n)) return false;
  out->attr = fillAttr(*n);
  out->attrValid = ttl();
  return true;
}

Step NodeTable::entriesStep(uint64_t ino, std::vector<Entry>* out) {
  Step st;
  node* d = dir(ino, &st);
  if (!d) return st;
  out->clear();
  if (!d->ds().entries) return Step{};
  out->reserve(d->ds().entries->size());
  for (const auto& [name, num] : *d->ds().entries) {
    // Names without a node in the table are left out.
    if (const node* n = find(num)) out->push_back(Entry{name, fillAttr(*n)});
  }
  return Step{};
}

Step NodeTable::dirListStep(uint64_t ino, std::vector<dirent>* out) {
  Step st;
  node* d = dir(ino, &st);
  if (!d) return st;
  out->clear();
  out->push_back(dirent{".", d->ino, kTypeDir});
  out->push_back(dirent{"..", d->parent, kTypeDir});
  if (!d->ds().entries) return Step{};
  out->reserve(d->ds().entries->size() + 2);
  for (const auto& [name, num] : *d->ds().entries) {
    if (const node* n = find(num)) out->push_back(dirent{name, num, n->typ});
  }
  // Sorting starts after "." and "..", which stay in front.
  std::sort(out->begin() + 2, out->end(),
            [](const dirent& a, const dirent& b) { return a.name < b.name; });
  return Step{};
}

StatFsReply StatFsOf(const proto::Usage& u) {
  // Without a quota the drive is as large as what it holds plus what the
  // service can still store; only a service that cannot tell leaves the
  // nominal 1 TiB. A quota keeps its size, but its room is never more than
  // the service has.
  uint64_t total = 0;
  uint64_t room = 0;
  if (u.Quota) {
    total = u.Quota;
    // Usage above the quota gives no room instead of wrapping round. A 100 MiB quota with 1 MiB
    // used leaves 99 MiB, or 25344 blocks of 4096 bytes.
    room = u.Quota - std::min(u.Quota, u.Bytes);
    if (u.Free) room = std::min(room, u.Free);
  } else if (u.Free) {
    room = u.Free;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // The sum stops at the largest value instead of wrapping to a small size.
    total = u.Bytes > kMax - room ? kMax : u.Bytes + room;
  } else {
    total = uint64_t(1) << 40;
    room = total - std::min(total, u.Bytes);
  }
  // Without a file quota, a nominal 2^30 files is shown.
  uint64_t f = u.FileQuota ? u.FileQuota : uint64_t(1) << 30;
  StatFsReply s;
  s.bsize = 4096;
  s.frsize = 4096;
  s.namelen = kNameMax;
  s.blocks = total / 4096;
  s.bfree = room / 4096;
  s.bavail = s.bfree;
  s.files = f;
  s.ffree = f - std::min(f, u.Files);
  return s;
}

}  // namespace vantrel::client
