// Block uploads: block keys and their reservations, staging handed-over
// blocks on the disk (stage), the upload task (upload) and the retrying store
// (put), the end of an upload in the queue (uploaded, drain), cancelling
// uploads (strip, kill), the hand-over of whole files (flushContent,
// flushAllContent) and the write-back ticker (sendContent).
#include "volume/client/upload.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "volume/client/fs.h"
#include "volume/objstore/store.h"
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
  // is made without mu. It makes the records before it durable too, so the
  // staged blocks they may name go first (see fs.h, section 5).
  if (staged) (void)staged->syncStaged();
  if (journal) (void)journal->reserve(target);
  std::unique_lock<SpreadLock> lk(mu);
  blksMax = std::max(blksMax, target);
}

std::string FS::newKey() {
  if (blks >= blksMax) {
    // Another hand-over took the keys reserved for this one: reserve here.
    // The only journal sync under mu, and too rare to sync the staged
    // blocks first; recovery checks every block a record names.
    blksMax = blks + kKeyReserve;
    if (journal) (void)journal->reserve(blksMax);
  }
  blks += 1;
  return proto::BlockKey(num.load(), blks);
}

void FS::uploaded(node* n, upl& u, ublock& b) {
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
    Logf("a stored block of {} has no op that waits for it (a bug)", n ? n->ino : 0);
  } else {
    pend& p = pending[static_cast<size_t>(i)];
    p.hold -= 1;
    if (p.hold == 0) {
      if (i == 0) firstAt = table.now();
      wakeSender();
    }
  }
  if (n) drain(*n);
}

void FS::drain(node& n) {
  if (n.w) {
    std::vector<std::shared_ptr<upl>>& up = n.w->up;
    while (!up.empty()) {
      if (up.front()->left > 0) {
        cond.notify_all();
        return;
      }
      up.erase(up.begin());
    }
  }
  if (!n.ws().fresh) table.dirty.erase(&n);
  table.tidy(n);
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
  // strip touches the queue only, so the list stays as it is meanwhile.
  for (const std::shared_ptr<upl>& u : n.ws().up) {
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
  if (n.w) n.w->up.clear();
  if (!n.ws().fresh) table.dirty.erase(&n);
  table.tidy(n);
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

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr nanoseconds kStoreFirstPause = milliseconds(100);
constexpr nanoseconds kStoreMaxPause = std::chrono::seconds(5);

// The retry line of a store is written on the 1st, 11th, 21st, ... failure.
bool LogStoreFailure(int failures) { return failures % 10 == 0; }

// The store says it has no room: HTTP 507, or a service whose disk is full
// saying so in its refusal.
bool StoreFull(const Status& s) {
  return s.code() == 507 || s.message().find("No space left on device") != std::string::npos;
}

}  // namespace

void FS::noteStore(const Status& put) {
  if (put.Is(objstore::ErrExists)) return;
  const int now = put.ok() ? 0 : StoreFull(put) ? kENOSPC : kEIO;
  // The answer first, then its count: a waiter that sees the count move
  // reads an answer at least as new.
  const bool changed = storeRefuses.exchange(now) != now;
  storeTries.fetch_add(1);
  // A success that changes nothing is news to no one; every refusal is, to
  // the syncs that wait for the store's answer since they began.
  if (!changed && now == 0) return;
  // A waiter reads both under mu, in its predicate: with mu taken once here
  // it has either seen the new values or waits and gets the wake.
  { std::unique_lock<SpreadLock> lk(mu); }
  cond.notify_all();
}

objstore::Store& FS::store() {
  (void)fetcher();  // makes the read path (and its store) when nothing has
  return *objStore;
}

bool FS::takeUpload(std::stop_token st) {
  std::unique_lock<std::mutex> lk(ulMu);
  return ulFreed.wait(lk, st, [&] { return ul > 0; }) && (--ul, true);
}

void FS::giveUpload() {
  {
    std::lock_guard<std::mutex> lk(ulMu);
    ++ul;
  }
  ulFreed.notify_one();
}

void FS::stage(const std::vector<std::shared_ptr<ublock>>& blocks) {
  if (!staged) return;
  for (const std::shared_ptr<ublock>& b : blocks) {
    std::shared_ptr<const std::string> buf;
    std::string key;
    {
      std::unique_lock<SpreadLock> lk(mu);
      if (b->stored || b->staged || !b->buf) continue;
      buf = b->buf;
      key = b->key;
    }
    if (!staged->stage(key, *buf)) continue;  // it stays in memory
    bool storedMeanwhile = false;
    {
      std::unique_lock<SpreadLock> lk(mu);
      storedMeanwhile = b->stored;
      if (!storedMeanwhile) {
        // Readers find the bytes through the cache from now on.
        b->staged = true;
        b->buf.reset();
        if (b->ref) {
          b->ref->key = key;
          b->ref->mem.reset();
        }
        upMem -= b->size;
        cond.notify_all();
      }
    }
    // The upload ended first: the staged copy is an ordinary cached object.
    if (storedMeanwhile) staged->unstage(key, true);
  }
}

std::vector<std::shared_ptr<ublock>> FS::memoryOnly(const node& n) {
  std::vector<std::shared_ptr<ublock>> out;
  for (const std::shared_ptr<upl>& u : n.ws().up) {
    if (u->dead) continue;
    for (const std::shared_ptr<ublock>& b : u->blks) {
      if (!b->key.empty() && !b->stored && !b->staged) out.push_back(b);
    }
  }
  return out;
}

int FS::waitStagedOrStored(const NodeRef& n) {
  // Without a cache directory there is no journal: nothing outlives the
  // process, and a close promises no more than the hand-over.
  if (!staged) return kOK;
  std::vector<std::shared_ptr<ublock>> left;
  {
    std::unique_lock<RWLock> content(n->dmu);
    {
      std::unique_lock<SpreadLock> lk(mu);
      left = memoryOnly(*n);
    }
    if (left.empty()) return kOK;
    // The disk may have room again since the hand-over; the node's dmu keeps
    // its other hand-overs from staging the same blocks meanwhile.
    stage(left);
  }

  // The wait is the request's: an interrupt ends it with EINTR, its time or
  // the end of requests with EIO. The blocks stay queued and uploading.
  InRequest scope(*this);
  Request* r = CurrentRequest();
  std::unique_lock<SpreadLock> lk(mu);
  size_t count = 0;
  // A store that says it is full takes none of them until it has room: the
  // close fails with ENOSPC once the store has said so since the close began
  // (the blocks stay queued and uploading).
  const uint64_t tries = storeTries.load();
  auto full = [&] { return storeTries.load() > tries && storeRefuses.load() == kENOSPC; };
  auto done = [&] {
    count = memoryOnly(*n).size();
    return count == 0 || closing || clashed || full();
  };
  bool ok = true;
  if (r->deadline() != SteadyTime::max()) {
    ok = cond.wait_until(lk, r->token(), r->deadline(), done);
  } else {
    ok = cond.wait(lk, r->token(), done);
  }
  if (ok && count == 0) return kOK;
  // An interrupt is the caller's own choice; anything else fails the close
  // and says why.
  if (!ok && r->interrupted()) return kEINTR;
  std::string why = GivenUp(r);
  int e = kEIO;
  if (ok && full() && !closing && !clashed) {
    why = "the store is full";
    e = kENOSPC;
  } else if (clashed) {
    why = "the mount is held";
  } else if (closing || r->ended()) {
    why = ErrClosing.text;
  }
  const std::string where = table.path(n->ino);
  lk.unlock();
  Logf("{}: {} blocks of it are neither on the disk nor stored; its close fails ({})", where, count,
       why);
  return e;
}

int FS::waitCommittedUnjournaled(const NodeRef& n) {
  if (!journal || journal->off() || !journal->broken()) return kOK;
  InRequest scope(*this);
  uint64_t last = 0;
  {
    std::unique_lock<SpreadLock> lk(mu);
    if (n->pend == 0) return kOK;
    last = tail;
  }
  int e = waitFlushed(last);
  if (e == kEIO || e == kENOSPC) {
    std::string where;
    {
      std::unique_lock<SpreadLock> lk(mu);
      where = table.path(n->ino);
    }
    Logf("{}: the log on the disk cannot be written and its changes are not committed; its close "
         "fails",
         where);
  }
  return e;
}

Status FS::put(std::stop_token st, const std::string& key, std::string_view data) {
  nanoseconds pause = kStoreFirstPause;
  for (int failures = 0;; ++failures) {
    Status s = store().Put(key, data);
    noteStore(s);
    if (s.ok() || s.Is(objstore::ErrExists)) return s;
    if (LogStoreFailure(failures)) Logf("store {}: {}; retrying", key, s.message());
    if (!SleepFor(st, pause)) return Status::Of(ErrClosing, "store " + key + ": the mount is closing");
    pause = std::min(2 * pause, kStoreMaxPause);
  }
}

void FS::upload(std::stop_token st, const NodeRef& n, const std::shared_ptr<upl>& u,
                const std::shared_ptr<ublock>& b) {
  // A task that ends because the mount stops leaves the queue as it is: the
  // journal still holds the block's operation for the next mount.
  if (!takeUpload(st)) return;
  std::string key;
  uint32_t number = 0;
  {
    std::unique_lock<SpreadLock> lk(mu);
    key = b->key;
    number = b->num;
  }
  Status lost;
  bool stopped = false, held = false;
  nanoseconds pause = kStoreFirstPause;
  for (int failures = 0;;) {
    std::shared_ptr<const std::string> buf;
    bool onDisk = false;
    {
      std::unique_lock<SpreadLock> lk(mu);
      if (u->dead || num.load() != number) break;
      if (clashed) {
        // Nothing more is stored under a number another mount has; the
        // block stays where it is (in memory or staged) and in the journal.
        held = true;
        break;
      }
      buf = b->buf;
      onDisk = b->staged || !buf;
    }
    std::string read;
    if (onDisk) {
      Result<std::string> r = staged ? staged->stagedBlock(key)
                                     : Result<std::string>(Status::Error("it is not on the disk"));
      if (!r.ok()) {
        lost = r.status();
        break;
      }
      read = std::move(*r);
    }
    std::string_view bytes = onDisk ? std::string_view(read) : std::string_view(*buf);
    Status s = store().Put(key, bytes);
    noteStore(s);
    if (s.ok()) {
      bool moot = false, stagedNow = false;
      {
        std::unique_lock<SpreadLock> lk(mu);
        moot = u->dead || num.load() != number;
        b->stored = true;
        stagedNow = b->staged;
        // The map entry names the key from now on, in the same step: a close
        // returns once the block is stored, and its journal record of the
        // file's operation (sealFold) is written only once no entry of it
        // holds its bytes in memory alone. Left for uploaded, a close in
        // between returned with a journal that does not name the block.
        if (!moot && b->ref) {
          b->ref->key = key;
          b->ref->mem.reset();
        }
      }
      if (!moot) {
        // The journal record and the 16 MiB cache write are made without mu.
        if (journal) journal->add(StoredRecord(key));
        if (stagedNow) {
          staged->unstage(key, true);
        } else if (objCache) {
          objCache->put(key, bytes);
        }
      }
      break;
    }
    if (s.Is(objstore::ErrExists)) {
      // Another mount makes keys under this mount's number.
      rehello(number);
      continue;  // the check above ends the upload once the number changed
    }
    if (LogStoreFailure(failures)) Logf("store {}: {}; retrying", key, s.message());
    ++failures;
    if (!SleepFor(st, pause)) {
      stopped = true;
      break;
    }
    pause = std::min(2 * pause, kStoreMaxPause);
  }
  giveUpload();
  if (stopped) return;
  if (held) {
    std::unique_lock<SpreadLock> lk(mu);
    uploading -= 1;
    return;
  }
  if (!lost.ok()) {
    proto::Op op;
    {
      std::unique_lock<SpreadLock> lk(mu);
      op.Kind = kOpWrite;
      op.Ino = n ? n->ino : 0;
      op.Dir = n ? n->parent : 0;
      op.Attr = n ? n->attr : proto::Attr{};
    }
    Logf("a block of inode {} that waited on the disk to be stored is lost: {}", op.Ino,
         lost.message());
    refused({op}, {"a block of it was lost from this machine's disk before it was stored"});
  }
  bool dropStaged = false;
  {
    std::unique_lock<SpreadLock> lk(mu);
    uploading -= 1;
    if (n && num.load() != number && !u->dead) kill(*n);
    const bool wasStaged = b->staged;
    uploaded(n.get(), *u, *b);
    if (u->dead && wasStaged) {
      // Not wanted any more; an open file keeps it until its last release.
      if (n && n->opens > 0) {
        n->wsMake().unnamed.push_back(key);
      } else {
        dropStaged = true;
      }
    }
  }
  if (dropStaged) staged->unstage(key, false);
}

bool FS::syncAll() {
  // A journal record never reaches the disk before the staged block it names.
  if (staged && !staged->syncStaged()) return false;
  return syncLog();
}

bool FS::healJournal() {
  if (!journal || journal->off()) return true;
  if (!journal->broken()) return true;
  std::optional<Journal::Hold> held;
  JRec head;
  std::vector<JRec> records;
  {
    std::unique_lock<SpreadLock> lk(mu);
    // After a number change the journal began afresh behind the entries of
    // the old number, which the sender refuses: they are not written again.
    if (closing || clashed || reset) return false;
    head = HeaderRecord(num.load(), volumeID, table.vers, flushed, blksMax, batch);
    records.reserve(pending.size() + 1);
    for (size_t i = 0; i < pending.size(); ++i) records.push_back(OpRecord(seqAt(i), pending[i].jop()));
    if (sending > 0 && announced) records.push_back(CutRecord(batch, announced->nonce, announced->n));
    held.emplace(journal->hold());
  }
  // A record never reaches the disk before the staged blocks it names.
  if (staged && !staged->syncStaged()) return false;
  return journal->begin(*held, head, records).ok();
}

void FS::sendContent(std::stop_token st) {
  for (int tick = 1; SleepFor(st, std::chrono::seconds(1)); ++tick) {
    flushAllContent();
    (void)syncAll();
    // A broken journal is tried again every 10 s: on a disk still full
    // each try makes and removes a file.
    if (tick % 10 == 0) (void)healJournal();
  }
}

}  // namespace vantrel::client
