// Recovery: taking over the journal an earlier mount on this cache directory
// left (judgeJournal, recover, storedBefore, resend, resendBlock) and setting
// aside what cannot be sent (setAside, setAsideSynced).
#include "volume/client/recover.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "volume/client/fs.h"
#include "volume/objstore/store.h"
#include "volume/util/clock.h"
#include "volume/util/crc32c.h"
#include "volume/util/log.h"

namespace vantrel::client {

namespace {

constexpr std::string_view kLogDir = "log";
// The retry loops double their wait from this value up to a cap. With the 10 s cap the waits run
// 100 ms, 200 ms, and so on to 6.4 s, then 10 s each time; with the 5 s cap they run to 3.2 s,
// then stay at 5 s.
constexpr std::chrono::milliseconds kStoreFirstWait{100};
constexpr std::chrono::seconds kStoredBeforeMaxWait{10};
constexpr std::chrono::seconds kResendMaxWait{5};

// Opens the file for reading only, so nothing is written through this handle and the result of
// Close is ignored; the result of sync is the one that counts.
Status SyncFile(Dir& dir, const std::string& path, const FileSync& sync) {
  Result<std::unique_ptr<File>> f = dir.Open(path, OpenMode::kRead);
  Status st = f.ok() ? sync(**f) : f.status();
  if (f.ok()) (void)(*f)->Close();
  if (!st.ok()) return Status::Error(fmt::format("sync {}: {}", path, st.message()));
  return Status();
}

Status SyncDirNamed(Dir& dir, const std::string& path) {
  Status st = dir.SyncDir(path);
  if (!st.ok()) return Status::Error(fmt::format("sync {}: {}", path, st.message()));
  return Status();
}

// Absence comes in two forms, ErrFileNotFound and a FileInfo with exists unset, and both give
// false. Any other error is passed up, so that a path that could not be examined is not taken for
// a missing one.
Result<bool> Exists(Dir& dir, const std::string& path) {
  Result<FileInfo> info = dir.Stat(path);
  if (!info.ok()) {
    if (info.status().Is(ErrFileNotFound)) return false;
    return info.status();
  }
  return info->exists;
}

// A content change of a file: what a lost block of that file makes worthless.
bool IsContent(const proto::Op& op) {
  // A create is not content: after a block of the file is lost, recover still queues its create
  // and voids only the later attribute and write changes.
  return !op.IsDir && (op.Kind == kOpAttr || op.Kind == kOpWrite);
}

}  // namespace

std::string AsideName(const std::string& tag) {
  return fmt::format("{}.unsent-{}", kJournalFile, tag);
}

std::set<std::string> NeededKeys(const Recovered& rec) {
  std::set<std::string> keys;
  for (const JOp& op : rec.ops) {
    if (op.Void) continue;
    for (const JBlock& b : op.Blks) {
      // A block without a key has its bytes in the journal itself, so the cache has nothing to
      // keep for it.
      if (!b.Key.empty() && !rec.stored.count(b.Key)) keys.insert(b.Key);
    }
  }
  return keys;
}

// The rename of the journal comes last and completes the move: until then "log/journal" is in
// place and the call can be repeated after a failure or a crash. The blocks and their directories
// are synced first, so that a journal found under its aside name has its blocks beside it.
Status setAsideSynced(Dir& dir, const std::string& dirPath, int64_t drive, const std::string& tag,
                      const std::set<std::string>& stored,
                      const std::map<std::string, std::string>& mem, const std::string& why,
                      const FileSync& sync) {
  const std::string aside = AsideName(tag);
  ASSIGN_OR_RETURN(bool journal, Exists(dir, std::string(kJournalFile)));
  if (!journal) {
    // Set aside before (a crash came after the rename): make it durable.
    ASSIGN_OR_RETURN(bool done, Exists(dir, aside));
    if (done) return SyncDirNamed(dir, std::string(kLogDir));
    return Status();
  }

  int kept = 0;
  const std::string blocks = aside + ".blocks";
  const std::string objects = "objects/" + CacheSubdir(drive);
  if (!stored.empty() || !mem.empty()) {
    Status made = dir.MakeDirs(blocks);
    if (!made.ok()) return Status::Error(fmt::format("a directory for its blocks: {}", made.message()));
    for (const std::string& key : stored) {
      // A key that has no cache name is passed over. It still counts in the total of the log line,
      // but not in kept.
      std::optional<std::string> name = CacheName(key);
      if (!name) continue;
      const std::string from = objects + "/" + *name;
      const std::string to = blocks + "/" + *name;
      Status moved = dir.RenameUnsynced(from, to);
      if (!moved.ok()) {
        // The rename also fails when an earlier, interrupted call already moved the block. Finding
        // it at the target settles that case, and only then is the source looked for.
        ASSIGN_OR_RETURN(bool there, Exists(dir, to));
        if (!there) {
          ASSIGN_OR_RETURN(bool source, Exists(dir, from));
          if (!source) continue;  // gone from the cache: counted as not kept
          return Status::Error(fmt::format("its block {}: {}", *name, moved.message()));
        }
      }
      // Synced even when the block was found already moved, since the earlier call may have
      // stopped between the rename and the sync.
      RETURN_IF_ERROR(SyncFile(dir, to, sync));
      kept += 1;
    }
    for (const auto& [key, bytes] : mem) {
      std::optional<std::string> name = CacheName(key);
      if (!name) continue;
      // The suffix keeps these bare bytes apart from a moved block of the same name, which has the
      // cache's file format. Opening with kTruncate replaces what an interrupted call left half
      // written.
      const std::string to = blocks + "/" + *name + ".mem";
      Result<std::unique_ptr<File>> f = dir.Open(to, OpenMode::kTruncate);
      Status st = f.ok() ? (*f)->Write(bytes) : f.status();
      if (st.ok()) st = sync(**f);
      if (f.ok()) (void)(*f)->Close();
      if (!st.ok()) return Status::Error(fmt::format("its block {}: {}", *name, st.message()));
      kept += 1;
    }
    // Syncing a file does not make its name durable: this directory gained the names, the cache
    // area lost the moved ones, and the log directory gained the blocks directory itself.
    RETURN_IF_ERROR(SyncDirNamed(dir, blocks));
    if (!stored.empty()) {
      ASSIGN_OR_RETURN(bool cacheDir, Exists(dir, objects));
      if (cacheDir) RETURN_IF_ERROR(SyncDirNamed(dir, objects));
    }
    RETURN_IF_ERROR(SyncDirNamed(dir, std::string(kLogDir)));
  }

  // The rename syncs the directory it changes.
  RETURN_IF_ERROR(dir.Rename(kJournalFile, aside));
  // With 3 staged blocks, one of them gone from the cache, and 2 from memory, this reports 4 of
  // the 5.
  Logf("the log of the mount before this one cannot be sent ({}); what it had not sent is not in "
       "the volume. It is kept in {}/{}, with {} of the {} blocks that waited on the disk",
       why, dirPath, aside, kept, stored.size() + mem.size());
  return Status();
}

Status setAside(Dir& dir, const std::string& dirPath, int64_t drive, const std::string& tag,
                const std::set<std::string>& stored, const std::map<std::string, std::string>& mem,
                const std::string& why) {
  return setAsideSynced(dir, dirPath, drive, tag, stored, mem, why,
                        [](File& f) { return f.Sync(); });
}

// On return prev tells the caller what is left to do. If it is still set, the journal is to be
// recovered and keep names the blocks the cache must not remove; if it is empty, nothing is left
// to send or the journal was set aside. On an error prev stays set and the journal's changes have
// not been taken over.
Status FS::judgeJournal(std::optional<Recovered>& prev, std::set<std::string>* keep) {
  keep->clear();
  if (!prev) return Status();
  // The drive and the client number must both match. A volumeID of 0 matches nothing, even a
  // journal whose drive is 0.
  const bool same = volumeID != 0 && prev->drive == volumeID && prev->client == num.load();
  if (prev->ops.empty()) {
    // Nothing unsent. Under the same number the counters go on where the
    // earlier mount stopped: the service refuses a batch number, and the
    // store a block key, that number used before.
    if (same) {
      std::unique_lock<SpreadLock> lk(mu);
      table.vers = prev->vers;
      blks = blksMax = prev->blks;
      batch = prev->batch;
      flushed = prev->flushed;
      // Nothing is pending, so the last position given out equals the last one flushed.
      tail = prev->flushed;
    }
    prev.reset();
    return Status();
  }
  std::set<std::string> needed = NeededKeys(*prev);
  if (same) {
    *keep = std::move(needed);
    return Status();
  }
  // The blocks lie in the cache area of the journal's own drive, which the
  // cache is about to remove when it is not this one's.
  Status st = aside ? aside(prev->drive, prev->tag(), needed, {},
                            "the service did not give this mount the number it was made under")
                    : Status::Error("there is no cache directory");
  if (!st.ok()) {
    return Status::Error(fmt::format(
        "the log of the mount before this one cannot be sent, and it cannot be set aside with the "
        "blocks it names ({}): the mount does not start, because its cache would remove them. "
        "They are in {}",
        st.message(), conf.CacheDir));
  }
  prev.reset();
  return Status();
}

// The header is built from one consistent view of the counters under mu; the journal is written
// after the lock is released. It starts without records, unlike the one recover begins.
void FS::beginJournal() {
  std::unique_lock<SpreadLock> lk(mu);
  JRec head = HeaderRecord(num.load(), volumeID, table.vers, flushed, blksMax, batch);
  lk.unlock();
  if (journal) (void)journal->begin(head, {});
}

// Returns the bytes only when both length and CRC-32C match what the journal recorded; an object
// that differs counts as not found. A store error other than ErrNotFound is retried, because
// recover drops the change when it gets nothing back.
std::optional<std::string> FS::storedBefore(const std::string& key, int32_t n, uint32_t sum) {
  objstore::Store* store = objStore.get();
  if (!store) return std::nullopt;
  static RateLimit warned{std::chrono::seconds(60)};
  std::chrono::nanoseconds wait = kStoreFirstWait;
  for (;;) {
    Result<std::string> got = store->Get(key);
    if (got.ok()) {
      if (static_cast<int64_t>(got->size()) != n || Crc32c(got->data(), got->size()) != sum)
        return std::nullopt;
      return std::move(*got);
    }
    if (got.status().Is(objstore::ErrNotFound)) return std::nullopt;
    if (warned.Allow()) {
      Logf("a block that the mount before this one wrote is not on the disk, and the store cannot "
           "be asked for it ({}); asked again",
           got.status().message());
    }
    if (!pause(callStop(), wait)) return std::nullopt;
    wait = std::min<std::chrono::nanoseconds>(wait * 2, kStoredBeforeMaxWait);
  }
}

void FS::recover(const Recovered& rec) {
  // The queue is built aside first: fetching a block the earlier mount
  // stored is a store request, never made under mu.
  std::set<uint64_t> lost;
  std::vector<pend> taken;
  std::vector<JRec> records;
  taken.reserve(rec.ops.size());
  // Order matters: lost fills up as the loop goes, so a missing block affects the change that
  // names it and later content changes of the same inode, not earlier ones.
  for (size_t j = 0; j < rec.ops.size(); ++j) {
    const JOp& jo = rec.ops[j];
    pend p;
    p.op = jo.Op;
    p.objs = jo.Objs;
    p.isVoid = jo.Void;
    // An entry of the batch to be repeated is sent as it was announced.
    const bool repeated = rec.redo && static_cast<int64_t>(j) < rec.n;
    // With redo set and n = 3, the operations at 0, 1 and 2 are not voided here for a block lost
    // earlier; from 3 on, a content change of an inode in lost is.
    if (!p.isVoid && IsContent(p.op) && lost.count(p.op.Ino) && !repeated) p.isVoid = true;
    std::vector<std::string> storedKeys;
    for (const JBlock& b : jo.Blks) {
      if (p.isVoid) break;
      pblock pb;
      pb.idx = b.Idx;
      pb.key = b.Key;
      pb.n = b.N;
      pb.sum = b.Sum;
      if (b.Key.empty()) pb.data = std::make_shared<const std::string>(b.Data.begin(), b.Data.end());
      pb.ref = std::make_shared<bref>();
      pb.ref->n = b.N;
      pb.ref->own = true;
      if (!b.Key.empty()) {
        // The cheapest source is tried first: the journal's own record that the block is stored,
        // then the staged copy on the disk, then a request to the store, which may wait long.
        if (rec.stored.count(b.Key)) {
          storedKeys.push_back(b.Key);
        } else if (staged && staged->holds(b.Key)) {
          // hold counts the blocks that must still be uploaded. A change with three keyed blocks,
          // one stored and two staged, starts with hold = 2, and resendBlock takes it down by one
          // for each.
          p.hold += 1;  // resend uploads it
        } else if (std::optional<std::string> bytes = storedBefore(b.Key, b.N, b.Sum)) {
          if (cache) cache->put(b.Key, *bytes);
          storedKeys.push_back(b.Key);
        } else {
          Logf("a block of inode {} that the mount before this one wrote is not on the disk and "
               "not in the store; that change of the file is dropped",
               p.op.Ino);
          lost.insert(p.op.Ino);
          p.isVoid = true;
          break;
        }
      }
      p.blks.push_back(std::move(pb));
    }
    // A voided change is still recorded and queued, because the positions of those behind it are
    // counted from its place.
    if (p.isVoid) {
      p.cancel();
      storedKeys.clear();
    }
    p.settle();
    // Positions start at flushed + 1: with flushed = 40 the first change taken over is 41. The
    // stored keys follow their operation because the journal is begun anew and would otherwise
    // lose that knowledge.
    records.push_back(OpRecord(rec.flushed + j + 1, p.jop()));
    for (std::string& k : storedKeys) records.push_back(StoredRecord(std::move(k)));
    taken.push_back(std::move(p));
  }
  if (rec.redo) records.push_back(CutRecord(rec.batch, rec.nonce, rec.n));

  std::unique_lock<SpreadLock> lk(mu);
  table.vers = rec.vers;
  batch = rec.batch;
  flushed = rec.flushed;
  blks = blksMax = rec.blks;
  for (pend& p : taken) {
    if (p.op.Kind == kOpCreate) pendCreates += 1;
    tally(p);
    // The records above were numbered by j, so they agree with the queue only if pending was empty
    // before this loop.
    pending.push_back(std::move(p));
  }
  tail = flushed + pending.size();
  if (rec.redo) redo = redoBatch{rec.nonce, rec.n};
  firstAt = table.now();
  JRec head = HeaderRecord(num.load(), volumeID, table.vers, flushed, blksMax, batch);
  // Copied under the lock for the log line, since pending may change once mu is released.
  const size_t count = pending.size();
  lk.unlock();
  if (journal) (void)journal->begin(head, records);
  Logf("the mount before this one left {} changes that the service does not have; they are sent "
       "now",
       count);
}

// Runs after recover has filled the queue. It notes under mu which staged blocks are still
// awaited, then leaves the uploads and the refresh of the listings to background tasks and
// returns.
void FS::resend() {
  struct wait {
    uint64_t seq = 0;
    std::string key;
    uint64_t ino = 0;
  };
  // Shared ownership, like that of next, because the tasks go on after this function has returned.
  auto waits = std::make_shared<std::vector<wait>>();
  uint32_t number = 0;
  uint64_t upto = 0;
  {
    std::unique_lock<SpreadLock> lk(mu);
    number = num.load();
    upto = tail;
    for (size_t i = 0; i < pending.size(); ++i) {
      const pend& p = pending[i];
      if (p.hold == 0) continue;
      for (const pblock& b : p.blks) {
        if (!b.key.empty() && staged && staged->holds(b.key))
          waits->push_back(wait{seqAt(i), b.key, p.op.Ino});
      }
    }
  }
  if (upto == 0) return;
  // The workers take the waits in order, as many at once as uploads may run.
  const size_t workers = std::min(waits->size(), static_cast<size_t>(std::max(1, conf.Uploads)));
  // Each worker takes the next index from this counter, so no wait is handled twice. With 5 waits
  // and Uploads = 3 there are three workers; with Uploads = 0 there is still one.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  for (size_t w = 0; w < workers; ++w) {
    tasks.Go([this, waits, next, number](std::stop_token st) {
      for (size_t i = (*next)++; i < waits->size() && !st.stop_requested(); i = (*next)++) {
        const wait& x = (*waits)[i];
        resendBlock(number, x.seq, x.key, x.ino);
      }
    });
  }
  // The namespace was listed before the taken-over changes reached the
  // service: once they have, every listing held is fetched again.
  tasks.Go([this, upto](std::stop_token st) {
    std::unique_lock<SpreadLock> lk(mu);
    if (!cond.wait(lk, st, [&] { return closing || flushed >= upto; })) return;
    if (!closing) staleListings();
  });
}

// Uploads one staged block and then releases its change. The client number is compared before each
// attempt and again under mu, because the key and the queue position belong to the number that
// resend read.
void FS::resendBlock(uint32_t number, uint64_t seq, const std::string& key, uint64_t ino) {
  // The block takes one of the upload slots that write-back's uploads take
  // (there are none while write-back is off).
  const bool slot = conf.WriteBack;
  if (slot && !takeUpload(callStop())) return;
  // Gives the slot back on every way out, including the early returns in the retry loop.
  struct Slot {
    FS* fs;
    bool held;
    ~Slot() {
      if (held) fs->giveUpload();
    }
  } give{this, slot};
  Result<std::string> bytes = staged->stagedBlock(key);
  bool stored = false;
  if (bytes.ok()) {
    static RateLimit warned{std::chrono::seconds(60)};
    std::chrono::nanoseconds wait = kStoreFirstWait;
    for (int attempt = 0;; ++attempt) {
      if (num.load() != number) return;
      Status put = objStore->Put(key, *bytes);
      noteStore(put);
      if (put.ok()) {
        stored = true;
        break;
      }
      if (put.Is(objstore::ErrExists)) {
        // Another mount made this key under this mount's number.
        rehello(number);
        return;
      }
      // Logs attempts 0, 10, 20 and so on, so a long outage does not fill the log.
      if (attempt % 10 == 0) Logf("store {}: {}; retrying", key, put.message());
      if (!pause(callStop(), wait)) return;
      wait = std::min<std::chrono::nanoseconds>(wait * 2, kResendMaxWait);
    }
  }
  if (stored) {
    // The journal learns that the block is stored before the staged copy is released. In the other
    // order, a crash in between would leave a journal that still names the block as needed on the
    // disk.
    if (journal) journal->add(StoredRecord(key));
    staged->unstage(key, true);
  }
  std::unique_lock<SpreadLock> lk(mu);
  if (num.load() != number) return;
  // flushed moves while the block is stored: the position is found now.
  int64_t i = posOf(seq);
  // The change may have left the queue, or its hold may have been cleared, while mu was not held;
  // then there is nothing to release.
  if (i < 0 || pending[static_cast<size_t>(i)].hold <= 0) return;
  // Only a failed read of the staged block leads here, since the upload loop ends either in
  // success or in a return.
  if (!stored) {
    Logf("a block of inode {} that waited on the disk to be stored is lost: {}", ino,
         bytes.status().message());
    voidFrom(static_cast<size_t>(i));
    return;
  }
  pend& p = pending[static_cast<size_t>(i)];
  // With hold = 2, the first block stored leaves 1 and the change keeps waiting; the second leaves
  // 0 and wakes the sender. At the head of the queue, firstAt is also set anew.
  p.hold -= 1;
  if (p.hold == 0) {
    if (i == 0) firstAt = table.now();
    wakeSender();
  }
}

// The caller holds mu, as resend's last task does. The table may list a node under a number other
// than its own ino, and comparing the two passes over such entries.
void FS::staleListings() {
  for (auto& [number, ref] : table.nodes) {
    if (number == ref->ino && ref->isDir()) markForRefresh(number);  // each directory once
  }
}

}  // namespace vantrel::client
