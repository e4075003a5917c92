// The commit sender: one batch at a time from the head of the pending queue.
// A cycle waits until the head is ready (no upload awaited) and the commit
// interval has passed (or someone waits in fsync, or 4 MiB is queued), cuts
// the batch under mu, makes the cut durable in the journal, stores the
// batch's segment, sends Commit, and applies the answer under mu: refusals
// undone, stale versions, merges and other mounts' content reconciled, the
// acknowledged entries removed and `flushed` moved.
//
// While a batch is in flight its entries are the first `sending` of the
// queue; nothing else changes them (no fold, cancel or restore), so the
// answer is applied to exactly what was sent.
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>

#include "volume/client/fs.h"
#include "volume/client/journal_records.h"
#include "volume/objstore/store.h"
#include "volume/proto/keys.h"
#include "volume/proto/segment.h"
#include "volume/util/log.h"

namespace vantrel::client {

namespace {

using std::chrono::nanoseconds;

// A batch carries at most this much inline weight, but always one entry.
constexpr int64_t kBatchMax = int64_t{8} << 20;
// With the queue empty, a journal longer than this is rewritten as a header.
constexpr int64_t kJournalLong = int64_t{1} << 20;
// Stale answers to one batch before it is given up: the first asks for the
// base, the second for a strict change, which a conforming service applies.
constexpr int kStaleRounds = 4;
// The pause between attempts to make a cut record durable.
constexpr std::chrono::seconds kCutRetry{1};
// How often an unmount that waits for the service says what is unsent.
constexpr std::chrono::seconds kDrainLog{10};

uint64_t FreshNonce() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  uint64_t v = 0;
  while (v == 0) v = rng();
  return v;
}

}  // namespace

// One cut batch: the request and what the answer is applied with.
struct FS::sendCut {
  proto::CommitReq req;
  std::string data;                // the inline bytes, in block order
  std::vector<size_t> positions;   // queue position of req.Ops[i]
  size_t count = 0;                // queue entries taken
  bool reset = false;              // refused whole: made under an old number
  bool redo = false;               // an earlier mount's batch, sent again
  uint32_t number = 0;             // the mount number it was built under
};

void FS::startWriteBack() {
  if (!conf.WriteBack) return;
  {
    std::lock_guard<std::mutex> lk(ulMu);
    ul = conf.Uploads;
  }
  {
    std::unique_lock<SpreadLock> lk(mu);
    senderRuns = true;
    // enqueue calls this under mu: the task only starts there.
    startUpload = [this](NodeRef n, std::shared_ptr<upl> u, std::shared_ptr<ublock> b) {
      uploading += 1;
      bool started = tasks.Go([this, n = std::move(n), u = std::move(u),
                               b = std::move(b)](std::stop_token st) { upload(st, n, u, b); });
      if (!started) uploading -= 1;  // the mount is ending; the journal keeps the block
    };
  }
  tasks.Go([this](std::stop_token st) { sendLog(st); });
  tasks.Go([this](std::stop_token st) { sendContent(st); });
}

void FS::stopSending(const std::string& why) {
  if (!sendStopped.empty()) return;
  sendStopped = why;
  Logf("{}", why);
  cond.notify_all();
}

void FS::sendLog(std::stop_token st) {
  while (!st.stop_requested()) {
    sendCut c;
    if (!cutBatch(st, &c)) continue;
    if (!sendBatch(st, c)) return;
  }
}

bool FS::cutBatch(std::stop_token st, sendCut* c) {
  std::unique_lock<SpreadLock> lk(mu);
  auto idle = [&](nanoseconds d) {
    lk.unlock();
    (void)kick.Wait(st, d);
    return false;
  };
  constexpr nanoseconds kForever = std::chrono::hours(24 * 365);
  // The entries made under an old number are all refused once; what was
  // recorded after the number changed is sent as usual.
  if (reset && flushed >= resetTo) reset = false;
  if (pending.empty()) {
    reset = false;
    return idle(kForever);
  }
  // A held mount (its number clashed) or one that stopped sends nothing and
  // keeps its journal as it is.
  if (clashed || !sendStopped.empty()) return idle(kForever);
  if (!reset && !redo && pending.front().hold > 0) return idle(kForever);
  const int64_t waited = table.now() - firstAt;
  if (!redo && urgent == 0 && pendBytes < kPendWake && waited < conf.Interval.count())
    return idle(nanoseconds(conf.Interval.count() - waited));

  // Folds reach the journal before the cut that makes them durable.
  logOut();
  size_t n = 0;
  if (redo) {
    n = std::min(pending.size(), static_cast<size_t>(std::max<int64_t>(redo->n, 0)));
  } else if (reset) {
    n = std::min<size_t>(pending.size(), resetTo - flushed);
  } else {
    int64_t weight = 0;
    for (; n < pending.size(); ++n) {
      const pend& p = pending[n];
      if (p.hold > 0) break;
      if (n > 0 && weight + p.bytes > kBatchMax) break;
      weight += p.bytes;
    }
  }
  sending = n;
  c->count = n;
  c->reset = reset;
  c->redo = redo.has_value();
  c->number = num.load();

  proto::CommitReq& req = c->req;
  std::set<std::string> named;
  for (size_t i = 0; i < n; ++i) {
    const pend& p = pending[i];
    if (p.isVoid) continue;
    c->positions.push_back(i);
    proto::Op op = p.op;
    op.Blocks.clear();
    op.Blocks.reserve(p.blks.size());
    for (const pblock& b : p.blks) {
      proto::Block blk;
      blk.Idx = b.idx;
      if (!b.key.empty()) {
        blk.Key = b.key;
        blk.Len = b.n;
      } else {
        blk.Off = static_cast<int64_t>(c->data.size());
        blk.Len = b.data ? static_cast<int32_t>(b.data->size()) : 0;
        if (b.data) c->data += *b.data;
      }
      op.Blocks.push_back(std::move(blk));
    }
    for (const proto::Object& o : p.objs) {
      if (named.insert(o.Key).second) req.Objects.push_back(o);
    }
    req.Ops.push_back(std::move(op));
  }
  if (!c->reset && !c->redo && !req.Ops.empty()) batch += 1;
  req.Batch = batch;
  req.Nonce = c->redo ? redo->nonce : FreshNonce();
  announced.reset();
  if (!c->reset && !req.Ops.empty()) announced = redoBatch{req.Nonce, static_cast<int64_t>(n)};
  req.LastWins = true;
  if (!c->data.empty()) req.Seg = proto::SegKey(c->number, req.Batch);
  return true;
}

void FS::settleBlocks(const pend& p) {
  // The operation's nodes hold its file (under whatever number it has now);
  // settle finds nothing to do in any other.
  for (const NodeRef& n : p.nodes) {
    if (!n || n->isDir()) continue;
    for (const pblock& b : p.blks) n->blocks.settle(b.idx, b.ref.get());
  }
}

bool FS::sendBatch(std::stop_token st, sendCut& c) {
  proto::CommitReq& req = c.req;
  // Whether the store can store objects again when the service asks; the
  // store is the read path's, made on first use.
  auto* rows = objstore::Offers<objstore::RowsReporter>(&store());
  req.Again = rows != nullptr && rows->Rows();
  // The cut is durable before anything of the batch leaves the machine, so
  // that a mount taking over this journal repeats it with the same nonce.
  // The sync takes the records before it along: the staged blocks they may
  // name go first.
  if (!c.reset && !c.redo && !req.Ops.empty()) {
    if (staged) (void)staged->syncStaged();
    while (journal && !maySend(journal->cut(req.Batch, req.Nonce, static_cast<int64_t>(c.count)))) {
      if (!SleepFor(st, kCutRetry)) return false;
    }
  }

  std::string segment;
  if (!c.data.empty() && !c.reset) {
    try {
      segment = conf.Segment ? conf.Segment(c.data, req.Ops) : proto::EncodeSegment(c.data, req.Ops);
    } catch (const std::exception& e) {
      // This mount stops sending; the process and its other mounts go on.
      std::unique_lock<SpreadLock> lk(mu);
      sending = 0;
      announced.reset();
      stopSending(fmt::format("encode a segment: {}; this mount sends nothing more, and its "
                              "journal keeps what is unsent",
                              e.what()));
      return true;
    }
    req.SegSize = static_cast<int64_t>(segment.size());
  }

  Status err;
  bool segFailed = false;
  proto::CommitResp resp;
  if (c.reset) {
    err = Status::Error("made under a mount number that another mount also has");
  } else {
    if (!segment.empty()) {
      err = put(st, req.Seg, segment);
      segFailed = !err.ok();
    }
    if (err.ok() && !req.Ops.empty()) {
      std::set<std::string> asked;
      for (int staleRounds = 0;;) {
        err = commit(req, &resp);
        if (!err.ok()) break;
        if (!resp.Again.empty()) {
          err = storeAgain(st, req, segment, resp.Again, &asked);
          if (!err.ok()) break;
        } else if (!resp.Stale.empty()) {
          if (++staleRounds >= kStaleRounds) {
            err = Status::Error(fmt::format(
                "the service answered {} times that files of the batch changed meanwhile",
                staleRounds));
            break;
          }
          giveBase(req, c.positions, resp.Stale);
        } else {
          break;
        }
      }
    }
  }
  // A mount that stops leaves the batch where it is: the journal has its cut
  // record, and the next mount of the drive sends it again. The service may
  // have applied it, so it stays announced: its entries stay as sent, and a
  // cycle that comes before the sender's stop repeats it under the same
  // number and nonce instead of cutting them into a batch of a new number
  // (which the service would apply a second time).
  if (st.stop_requested() || err.Is(ErrClosing)) {
    if (!c.reset && !req.Ops.empty()) {
      std::unique_lock<SpreadLock> lk(mu);
      redo = redoBatch{req.Nonce, static_cast<int64_t>(c.count)};
    }
    return false;
  }

  if (segFailed || (!c.reset && err.code() == 409)) {
    rehello(c.number);
    std::unique_lock<SpreadLock> lk(mu);
    if (clashed) {
      // Held: the batch is neither refused nor acknowledged; it stays
      // queued, and in the journal, for a mount that may send it.
      sending = 0;
      announced.reset();
      return true;
    }
  }

  std::vector<proto::Op> refusedOps;
  std::vector<std::string> why;
  std::set<size_t> refusedAt;
  if (!err.ok()) {
    Logf("batch {} of {} ops refused: {}", req.Batch, c.count, err.message());
    for (size_t k = 0; k < req.Ops.size(); ++k) {
      refusedOps.push_back(req.Ops[k]);
      why.push_back("the service refused the batch: " + err.message());
      refusedAt.insert(c.positions[k]);
    }
  } else {
    for (const proto::Refusal& r : resp.Refused) {
      if (r.Op < 0 || static_cast<size_t>(r.Op) >= req.Ops.size()) continue;
      refusedOps.push_back(req.Ops[static_cast<size_t>(r.Op)]);
      why.push_back(r.Why);
      refusedAt.insert(c.positions[static_cast<size_t>(r.Op)]);
    }
  }
  if (!refusedOps.empty()) refused(refusedOps, why);

  const bool ok = err.ok();
  // Written down, as refusals are, before anyone waiting for the batch is woken.
  if (ok) lostToLater(LostToLater(req, resp));
  // Later reads of the batch's small blocks find them here.
  if (ok && !segment.empty() && objCache) objCache->put(req.Seg, segment);

  std::unique_lock<SpreadLock> lk(mu);
  if (ok && !req.Ops.empty()) {
    table.usage = resp.Usage;
    adopt(req.Ops, resp.Merged, c.count);
  }
  std::unordered_map<size_t, size_t> opAt;  // queue position -> index in req.Ops
  for (size_t k = 0; k < c.positions.size(); ++k) opAt[c.positions[k]] = k;
  for (size_t i = 0; i < c.count; ++i) {
    pend& p = pending[i];
    for (const NodeRef& nd : p.nodes) {
      if (nd) nd->pend -= 1;
    }
    for (const nameRef& r : p.names) {
      auto& names = r.dir->dsMake().pendNames;
      auto it = names.find(r.name);
      if (it != names.end() && --it->second < 1) names.erase(it);
    }
    if (p.isVoid || refusedAt.count(i)) continue;
    const proto::Op& sent = req.Ops[opAt[i]];
    for (size_t j = 0; j < p.blks.size(); ++j) {
      const pblock& b = p.blks[j];
      if (!b.ref) continue;
      b.ref->own = false;
      if (b.key.empty() && j < sent.Blocks.size()) {
        // The small block is in the segment now; its memory goes.
        b.ref->key = req.Seg;
        b.ref->off = sent.Blocks[j].Off;
        b.ref->n = sent.Blocks[j].Len;
        b.ref->mem.reset();
      }
    }
    ackBase(p, req.Seg);
    settleBlocks(p);
  }
  if (ok && !req.Ops.empty()) markOver(req, resp);
  for (const proto::Op& op : req.Ops) reread(op.Ino);

  // Close the cycle.
  sending = 0;
  announced.reset();
  for (size_t i = 0; i < c.count; ++i) {
    const pend& p = pending.front();
    if (p.op.Kind == kOpCreate) pendCreates -= 1;
    untally(p);
    pending.pop_front();
  }
  flushed += c.count;
  redo.reset();

  if (c.reset) reset = false;

  // The journal. After a number change it began afresh behind the refused
  // entries, so their cycle ends as any other. An empty queue and a long
  // (or broken) journal: a header alone replaces it.
  std::optional<Journal::Hold> rewriting;
  JRec head;
  if (journal && !journal->off()) {
    if (pending.empty() && (journal->length() > kJournalLong || journal->broken())) {
      head = HeaderRecord(num.load(), volumeID, table.vers, flushed, blksMax, batch);
      rewriting.emplace(journal->hold());
    } else {
      journal->add(FlushedRecord(flushed, batch));
    }
  }
  if (!pending.empty()) firstAt = table.now();
  cond.notify_all();
  lk.unlock();
  // The rewrite's syncs are made without mu; the hold keeps every record
  // put meanwhile out of the file it replaces (it lands in the new one).
  if (rewriting) (void)journal->begin(*rewriting, head, {});
  return true;
}

Status FS::commit(const proto::CommitReq& req, proto::CommitResp* resp) {
  CallWait w(*this);
  return retry(proto::kCommit, w.limit(), [&]() -> Status {
    *resp = proto::CommitResp{};
    Status s = rpc1(proto::kCommit, req, resp, w.limit());
    // A refused token holds the batch instead of throwing it away: the
    // token may be renewed, and the changes are still here and in the
    // journal. A mount the service does not know is refused for good.
    if (s.code() == 401 && s.message().find("unknown client") == std::string::npos)
      return Status::Error(s.message());
    return s;
  });
}

Status FS::storeAgain(std::stop_token st, const proto::CommitReq& req, const std::string& segment,
                      const std::vector<std::string>& keys, std::set<std::string>* asked) {
  for (const std::string& key : keys) {
    if (!asked->insert(key).second)
      return Status::Error(
          fmt::format("the service has no object {} after it was stored again", key));
    std::string fetched;
    std::string_view bytes;
    if (key == req.Seg && !req.Seg.empty()) {
      bytes = segment;
    } else {
      auto o = std::find_if(req.Objects.begin(), req.Objects.end(),
                            [&](const proto::Object& x) { return x.Key == key; });
      if (o == req.Objects.end())
        return Status::Error(
            fmt::format("the service asks for {} again, which the batch does not name", key));
      fetched.resize(static_cast<size_t>(std::max<int64_t>(o->Size, 0)));
      bool cached = objCache && objCache->read(key, 0, o->Size, fetched.data());
      if (!cached) {
        nanoseconds pause = std::chrono::milliseconds(100);
        for (;;) {
          Result<std::string> r = store().Get(key);
          if (r.ok()) {
            fetched = std::move(*r);
            break;
          }
          if (r.status().Is(objstore::ErrNotFound))
            return Status::Error(fmt::format(
                "object {} is no longer in the store (the service removed it before this "
                "commit named it) and no longer on this disk",
                key));
          if (!SleepFor(st, pause))
            return Status::Of(ErrClosing, "store " + key + " again: the mount is closing");
          pause = std::min<nanoseconds>(2 * pause, std::chrono::seconds(5));
        }
      }
      bytes = fetched;
    }
    Logf("batch {}: storing {} again: the service no longer has it", req.Batch, key);
    if (Status s = put(st, key, bytes); !s.ok()) return s;
  }
  return Status();
}

void FS::drainQueue() {
  std::unique_lock<SpreadLock> lk(mu);
  if (!senderRuns) return;
  const uint64_t want = tail;
  auto done = [&] { return flushed >= want || clashed || !sendStopped.empty() || closing; };
  if (done()) return;
  urgent += 1;
  wakeSender();
  while (!cond.wait_for(lk, kDrainLog, done)) {
    Logf("unmounting waits for {} changes ({} bytes) to reach the service", pending.size(),
         pendBytes + upBytes);
  }
  urgent -= 1;
}

}  // namespace vantrel::client
