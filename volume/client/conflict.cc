// Changes the service refused (refused, describe, the conflict log and its
// tail) and what the mount does when another mount has its number (rehello).
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "volume/client/client_key.h"
#include "volume/client/conflict_log.h"
#include "volume/client/fs.h"
#include "volume/util/clock.h"
#include "volume/util/log.h"
#include "volume/objstore/store.h"

namespace vantrel::client {

namespace {

// The reason of an operation the caller gave none for (a caller's slip: the
// lists have one entry each).
constexpr std::string_view kNoReason = "refused by the service";
constexpr std::string_view kOldNumber = "made under a mount number that another mount also has";
// A write the service did not take: both mounts changed the file, and the
// later change (by modification time) wins whole.
constexpr std::string_view kLostToLater =
    "another mount changed the file later, and the later change wins: the file has that "
    "mount's content, and the bytes of this change were not taken";
constexpr std::chrono::milliseconds kAsideFirstWait{100};
constexpr std::chrono::seconds kAsideMaxWait{10};

}  // namespace

void FS::refused(const std::vector<proto::Op>& ops, const std::vector<std::string>& why) {
  if (ops.empty()) return;
  std::unique_ptr<File> file = conflictLog.appender();
  // One time for every line of one refusal.
  const std::string when = ConflictTime(NowNs());
  for (size_t i = 0; i < ops.size(); ++i) {
    const proto::Op& op = ops[i];
    std::string_view reason = i < why.size() ? std::string_view(why[i]) : kNoReason;
    const std::string what = describe(op);
    LogLine(ConflictLogLine(what, reason));
    if (file) conflictLog.append(*file, ConflictLine(when, what, reason));
    undoRefused(op);
  }
}

void FS::lostToLater(const std::vector<proto::Op>& ops) {
  if (ops.empty()) return;
  std::unique_ptr<File> file = conflictLog.appender();
  const std::string when = ConflictTime(NowNs());
  for (const proto::Op& op : ops) {
    const std::string what = describe(op);
    LogLine(ConflictLogLine(what, kLostToLater));
    if (file) conflictLog.append(*file, ConflictLine(when, what, kLostToLater));
  }
  std::unique_lock<SpreadLock> lk(mu);
  conflicts += static_cast<int64_t>(ops.size());
}

void FS::undoRefused(const proto::Op& op) {
  NodeRef n;
  {
    std::unique_lock<SpreadLock> lk(mu);
    n = op.Ino != 0 ? table.ref(op.Ino) : nullptr;
    // Pinned, so that the table keeps it while dmu is awaited without mu.
    if (n) n->pins += 1;
  }
  // The unsent buffers are the content lock's: dropping them excludes
  // readers and writers of the file.
  std::unique_lock<RWLock> content;
  if (n && !n->isDir()) content = std::unique_lock<RWLock>(n->dmu);
  std::unique_lock<SpreadLock> lk(mu);
  conflicts += 1;
  markForRefresh(op.Dir);
  markForRefresh(op.Dir2);
  // The names the change was about may mean something else once the
  // listings are read again: the kernel asks for them anew.
  if (!op.Name.empty()) notices.entry(op.Dir, op.Name);
  if (op.Kind == kOpRename && !op.Name2.empty()) notices.entry(op.Dir2, op.Name2);
  if (!n) return;
  n->pins -= 1;
  n->unsent.reset();  // dmu is held exclusively (a file's)
  n->unsentSize = 0;
  if (n->w) {
    n->w->trunc = false;
    n->w->truncFrom = 0;
    n->w->truncSize = 0;
    n->w->fresh = false;
  }
  kill(*n);
  table.dirty.erase(n.get());
  table.tidy(*n);
  if (n->opens > 0 && !n->isDir()) n->broken = true;
  markForRefresh(n->parent);
  notices.item(n->ino);
  // Its name may be gone at the service (a write of a file another mount
  // removed): the kernel looks it up again rather than keep it for its TTL.
  if (n->ino != kRootIno && !n->name.empty()) notices.entry(n->parent, n->name);
}

void FS::markForRefresh(uint64_t dir) {
  node* d = dir != 0 ? table.find(dir) : nullptr;
  if (!d || !d->isDir() || !d->ds().known) return;
  // The listing held is the service's as of its stamp with this mount's
  // changes on top. A refused change did not change the directory at the
  // service, so asking with the stamp would be answered "unchanged" and the
  // change would stay: the whole listing is asked for, by the next Watch
  // that leaves (one out now was asked with the stamp).
  dstate& dst = d->dsMake();
  dst.whole = true;
  dst.stale = true;
  dst.refreshAt = 0;
  dst.notices += 1;
}

std::string FS::describe(const proto::Op& op) {
  std::shared_lock<SpreadLock> lk(mu);
  return describeLocked(op);
}

std::string FS::describeLocked(const proto::Op& op) {
  auto at = [&](uint64_t dir, const std::string& name) {
    std::string p = table.path(dir);
    if (p.empty() || p.back() != '/') p += '/';
    return p + name;
  };
  switch (op.Kind) {
    case kOpCreate:
      return "create " + at(op.Dir, op.Name);
    case kOpRemove:
      return "remove " + at(op.Dir, op.Name);
    case kOpRename:
      return "rename " + at(op.Dir, op.Name) + " to " + at(op.Dir2, op.Name2);
    case kOpAttr:
      return "change attributes of " + table.path(op.Ino);
    default:
      return "write " + table.path(op.Ino);
  }
}

std::string FS::Conflicts(size_t n) { return conflictLog.tail(n); }

void FS::rehello(uint32_t clash) {
  std::lock_guard<std::mutex> h(hmu);
  {
    std::unique_lock<SpreadLock> lk(mu);
    // Several tasks may see the same clash (the sender, uploads): the first
    // one here handles it, and the others find it handled.
    if (num.load() != clash) return;
    // Nothing more is sent under the number while it changes.
    clashed = true;
    heldNum = clash;
  }
  wakeSender();
  cond.notify_all();
  // The way out of a clash is a new number: a Hello that asks for none, the
  // journal set aside with the blocks it names, and what was queued under
  // the old number refused (reset). Whenever the mount cannot do that (no
  // Hello answer), it holds: one mount that cannot go on never ends the
  // process, and what it holds stays in its journal.
  proto::HelloReq hello;
  hello.Label = conf.Label;
  proto::HelloResp resp;
  Status said = rpc(proto::kHello, hello, &resp);
  if (!said.ok() || resp.Client == 0 || resp.Client == clash) {
    if (!said.ok()) Logf("{}", said.message());
    hold(clash);
    return;
  }
  if (root && !resp.Key.empty()) {
    Status kept = keepClientKey(*root, resp.Client, resp.Key);
    if (!kept.ok()) Logf("the mount number's key cannot be kept: {}", kept.message());
  }
  const std::string tag = fmt::format("c{}-{}", clash, NowNs());

  // The set-aside is made under mu, so that nothing is recorded between the
  // moment the journal leaves and the moment the new one begins. It is rare,
  // and most of its files are synced already.
  std::unique_lock<SpreadLock> lk(mu);
  std::set<std::string> moved;
  std::chrono::nanoseconds pause = kAsideFirstWait;
  bool told = false;
  for (;;) {
    moved.clear();
    std::map<std::string, std::string> mem;
    for (const pend& p : pending) {
      for (const pblock& b : p.blks) {
        if (b.key.empty()) continue;
        if (staged && staged->holds(b.key)) {
          moved.insert(b.key);
        } else if (b.ref && b.ref->mem) {
          mem[b.key] = *b.ref->mem;
        }
      }
    }
    Status st = aside ? aside(volumeID, tag, moved, mem, "another mount has this mount's number")
                      : Status();
    if (st.ok()) break;
    lk.unlock();
    if (asideWarned.Allow()) {
      Logf("another mount has this mount's number, and the log made under it cannot be set aside "
           "({}); nothing of it is dropped, and nothing more is sent, until it can",
           st.message());
    }
    if (!told) {
      hold(clash);
      told = true;
    }
    if (!ServiceClient::pause(callStop(), pause)) return;  // the mount ends, held
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kAsideMaxWait);
    lk.lock();
  }
  // The moved blocks are the set-aside's now, no longer the cache's.
  if (staged) staged->forget(moved);
  const uint32_t fresh = resp.Client;
  Logf("another mount had this mount's number {}; it is now {}, and what was not sent is dropped",
       old, fresh);
  num = fresh;
  old = fresh;
  batch = 0;
  table.vers = 0;
  clashed = false;
  heldNum = 0;
  redo.reset();
  // Everything queued so far was made under the old number and is refused;
  // what is recorded from now on is sent under the new one.
  if (!pending.empty()) {
    reset = true;
    resetTo = tail;
  }
  for (auto& [number, ref] : table.nodes) {
    if (ref->lastOp != 0 && ref->lastOp <= tail) ref->lastOp = 0;  // no fold into them
  }
  for (pend& p : pending) p.jdirty = false;
  rewrite.clear();
  // The journal was set aside, and its file with it: a fresh one begins at
  // once, after the refused entries, so that nothing more lands in the
  // set-aside copy.
  if (journal) (void)journal->begin(HeaderRecord(fresh, volumeID, 0, tail, blksMax, 0), {});
  objstore::Store* store = objStore ? objStore.get() : conf.Obj.get();
  if (auto* numbered = dynamic_cast<objstore::ClientNumbered*>(store)) numbered->SetClient(fresh);
  staleListings();
  // Uploads still running store under the old number: their files' changes
  // are refused too.
  std::vector<NodeRef> uploading;
  for (const auto& [key, ref] : table.dirty)
    if (!ref->ws().up.empty()) uploading.push_back(ref);
  std::vector<proto::Op> ops;
  std::vector<std::string> why;
  for (const NodeRef& n : uploading) {
    kill(*n);
    proto::Op op;
    op.Kind = kOpWrite;
    op.Ino = n->ino;
    op.Dir = n->parent;
    ops.push_back(op);
    why.emplace_back(kOldNumber);
  }
  wakeSender();
  cond.notify_all();
  lk.unlock();
  if (!ops.empty()) refused(ops, why);
}

void FS::hold(uint32_t clash) {
  {
    std::unique_lock<SpreadLock> lk(mu);
    clashed = true;
    heldNum = clash;
  }
  Logf(
      "another mount has this mount's number {}; nothing more is sent, and nothing is dropped: "
      "the log is kept",
      clash);
  // The sender sees the state at its next cycle; fsync and Close stop
  // waiting for acknowledgements that will not come.
  wakeSender();
  cond.notify_all();
}

}  // namespace vantrel::client
