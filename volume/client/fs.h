// The mount object `FS`: one mounted drive. It owns the node table, the
// service client, the content and write-back state and every background task
// of the mount, and answers the FUSE-style requests of Ops.
//
// The class is laid out in sections, one per part of the mount:
//   1. lifecycle and service client: New, Close, status, the service calls;
//   2. namespace: the node table, directory snapshots and look-ahead, lookup
//      and listing, polling and change notices;
//   3. content: open files, reading;
//   4. changes: namespace changes, writes and the pending-operation queue;
//   5. write-back: the commit sender, block uploads, the ticker;
//   6. conflicts and mount-number clashes;
//   7. reconciliation with other mounts;
//   8. recovery: taking over or setting aside what an earlier mount left.
// Each section's members sit together under its banner; the units that
// implement a section are named in it.
//
// Lock order of the mount (the one place it is written down; a lock may be
// taken while holding only locks listed before it on its line):
//   closeMu -> all others   Close holds it while it ends the mount (it
//                           takes mu, joins the tasks and says Bye)
//   hmu -> dmu -> mu        mount-number changes; a refused change seen by
//                           rehello waits for the file's content lock
//   dmu -> mu               a node's content lock before the mount's lock;
//                           code holding mu never waits for dmu
//   mu -> { imu, the look-ahead queue's lock, the cache's lock, the
//           journal's mutex }           (the cache's lock: Status, rehello)
//   inoMu                   the inode reserve's lock (inos): a leaf, taken
//                           without mu; no Alloc is made under it
//   signMu -> tokMu -> the store client's locks   (a signing call)
//   dirMu, aheadMu, tokMu   taken alone: never held while mu is taken
//   fmu, the piece store's lock (fmu inside it), ramu, the store client's
//   locks                   leaves; ramu is released before mu is taken
// No service call, store request or long disk wait is made while mu is held.
//
// `mu` is a reader/writer lock whose shared holds are spread over per-thread
// slots (SpreadLock), so cached requests on many cores do not fight over one
// lock word; an exclusive hold costs a little more in exchange. Lookup,
// GetAttr, StatFs and the entries of a readdirplus reply first try a shared
// hold, which changes nothing but the atomics kref and usedAt of a node, and
// fall back to the exclusive hold when a listing must be refreshed, used or
// counted. Everything else holds it exclusively.
//
// `cond` (on mu) announces "a Watch ended" and "write-back made progress".
// Several predicates share it, so every wait on it loops on its own predicate
// and every change that one of them reads broadcasts.
//
// Nodes are shared (NodeRef). Code that releases mu and takes it again looks
// the node up again: it may have been dropped or replaced meanwhile.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "volume/client/ahead_queue.h"
#include "volume/client/cache.h"
#include "volume/client/config.h"
#include "volume/client/conflict_log.h"
#include "volume/client/dir_lock.h"
#include "volume/client/content.h"
#include "volume/client/fetch.h"
#include "volume/client/ino_reserve.h"
#include "volume/client/journal.h"
#include "volume/client/log.h"
#include "volume/client/notices.h"
#include "volume/client/ops.h"
#include "volume/client/rpc.h"
#include "volume/client/staged.h"
#include "volume/client/status.h"
#include "volume/client/table.h"
#include "volume/client/upload.h"
#include "volume/http/client.h"
#include "volume/objstore/store.h"
#include "volume/proto/codec.h"
#include "volume/util/log.h"
#include "volume/util/spread_lock.h"
#include "volume/util/status.h"
#include "volume/util/task.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::client {

// The writes of a batch that lost to another mount's later change of the
// file: sent with their base (HasBase), listed in the answer's Over, not
// refused. The service then kept the other content whole.
std::vector<proto::Op> LostToLater(const proto::CommitReq& req, const proto::CommitResp& resp);

class FS : public Ops, public ServiceClient {
 public:
  // ======================================================================
  // 1. Lifecycle and service client (units: lifecycle, rpc, config, status)
  //    The service client's state and calls (conf, tokMu/tok, hc, num, old,
  //    drive, volumeID, inst; token, post, post1, rpc1, rpc, retry,
  //    tokenMayChange) come from ServiceClient (rpc.h).
  // ======================================================================

  // Starts a mount: defaults applied, Hello, the cache opened, the root's
  // listing fetched and the background tasks started. On failure nothing of
  // the mount keeps running and no mount is returned.
  static Result<std::unique_ptr<FS>> New(Config c);
  // Ends the mount: marks it closing, ends the service calls in flight, stops
  // every task and waits for them, then says Bye; after it returns nothing
  // of the mount runs. Idempotent.
  void Close() EXCLUDES(mu);
  ~FS() override;

  // The name the mount object gives itself as a file system: "drive".
  std::string String() const { return "drive"; }
  // The status record, filled under mu (the cache's lock is taken inside).
  MountStatus status() EXCLUDES(mu);

  // The object cache below CacheDir/"objects"; none when CacheDir is empty.
  std::unique_ptr<Cache> cache;
  // This mount's hold on CacheDir (none when it is empty), from New to the
  // end of Close.
  std::unique_ptr<DirLock> dirLock;

  // Stops and joins everything the mount started (Close without Bye): the
  // end of a failed New as well as the heart of Close.
  void halt() EXCLUDES(mu);
  // Drops the hand-overs still held by files once no task runs: they and
  // the operations they keep reference each other.
  void releaseHandOvers() EXCLUDES(mu);
  // Serialises Close, so that a second caller returns only once the mount
  // has ended; taken alone, before mu.
  std::mutex closeMu;
  bool closed GUARDED_BY(closeMu) = false;  // Close has run (or a failed New halted)

  SpreadLock mu;  // the mount's main lock; see the lock order above
  bool closing GUARDED_BY(mu) = false;
  std::condition_variable_any cond;  // on mu; see above

  // ======================================================================
  // 2. Namespace (units: table, node, watch, ahead, poll, ops, notices)
  // ======================================================================

  int Lookup(uint64_t parent, std::string_view name, EntryReply* out) override;
  int GetAttr(uint64_t ino, AttrReply* out) override;
  int Readlink(uint64_t ino, std::string* out) override;
  int Entries(uint64_t ino, std::vector<Entry>* out) override;
  int OpenDir(uint64_t ino, uint64_t* handle) override;
  int ReadDir(uint64_t handle, uint64_t offset, size_t room, std::vector<DirEntry>* out) override;
  int ReadDirPlus(uint64_t handle, uint64_t offset, size_t room,
                  std::vector<DirEntryPlus>* out) override;
  int ReleaseDir(uint64_t handle) override;
  void Forget(uint64_t ino, uint64_t count) override;
  StatFsReply StatFs() override;
  void EndWaits() override { endRequests(); }

  // Refreshes one directory now: one Watch, unless another request is
  // refreshing it (then waits for that one) or it is fresh. 0, ESTALE, ENOENT
  // (the directory is gone) or EIO (a first listing the service refused).
  int watch(uint64_t ino) EXCLUDES(mu);
  // Runs a request step under mu, refreshing what it asks for, until it
  // answers with a status (the `do` of the request steps).
  int doStep(const std::function<Step()>& step) EXCLUDES(mu);
  // Brings an evicted node back (unit evict); *back tells whether it did.
  // A number in the table is left to the caller (0, *back false); a ghost is
  // brought back by reading its parent's listing again, the parents first
  // when they are ghosts too, each pinned while mu is released. ESTALE when
  // no chain of ghosts leads to a node in the table, or the node did not
  // come back; another status of the refresh is answered as it is.
  int revive(uint64_t ino, bool* back) EXCLUDES(mu);
  // The eviction task: every 5 s, while the table holds more than MaxNodes
  // numbers, drops the listings of idle directories (NodeTable::evict).
  void evictLoop(std::stop_token st) EXCLUDES(mu);
  // A fresh inode number for an item this mount makes, from the reserve
  // (ino_reserve.h); an Alloc of its own only when the reserve is empty.
  // EIO when the service grants none then.
  int newIno(uint64_t* ino) EXCLUDES(mu);
  // One Alloc through the retrying call: the grant of the reserve.
  Status allocRange(uint64_t* start, uint64_t* n) EXCLUDES(mu);
  // The item's path, for messages.
  std::string path(uint64_t ino) EXCLUDES(mu);
  // Makes the root node, fetches its listing and starts the poller, the
  // notice delivery and the look-ahead. Called by New.
  Status startNamespace() EXCLUDES(mu);

  // The namespace's tasks, owned by `tasks`.
  // poll: one Poll after another, 1 s pause after a failure.
  void poll(std::stop_token st) EXCLUDES(mu);
  // The change log's position before the root's first listing, which the
  // poller starts from (one Poll from no position, answered at once).
  void pollStart() EXCLUDES(mu);
  // watchAhead: batches of up to 32 directories, at most 4 in flight.
  void watchAhead(std::stop_token st) EXCLUDES(mu, aheadMu);
  // One look-ahead batch.
  void watchMany(std::vector<aheadDir> batch) EXCLUDES(mu);
  // Refreshes listings held, 32 to a Watch, each sent with its stamp so that
  // an unchanged one costs no listing; a failed batch leaves its directories
  // stale for their next use. Called by poll with what a reply changed when
  // Config::RefreshChanged is set.
  void refreshMany(const std::vector<uint64_t>& dirs) EXCLUDES(mu);

  // State guarded by mu.
  NodeTable table GUARDED_BY(mu);
  // The write-back position: the last operation the service acknowledged.
  // Write-back moves it; the namespace notes it when a Watch is sent.
  uint64_t flushed GUARDED_BY(mu) = 0;

  // Self-synchronised.
  Notices notices;               // imu: the notice queue; taken after mu
  AheadQueue aheads{kAheadCap};  // its own leaf lock; offered under mu

  // The inode numbers held for creates; its filler runs in `tasks`.
  InoReserve inos{[this](uint64_t* start, uint64_t* n) { return allocRange(start, n); },
                  kInoReserve};

  // A directory handle: the directory and the listing captured for it.
  struct dirHandle {
    uint64_t dir = 0;
    std::vector<dirent> list;
  };
  std::mutex dirMu;  // guards dirs, dirNext; never held while mu is taken
  std::unordered_map<uint64_t, dirHandle> dirs GUARDED_BY(dirMu);
  uint64_t dirNext GUARDED_BY(dirMu) = 0;  // the last handle issued

  std::mutex aheadMu;  // guards aheadFlights; taken alone
  std::condition_variable_any aheadFreed;  // a look-ahead batch ended
  int aheadFlights GUARDED_BY(aheadMu) = 0;

  // ======================================================================
  // 3. Content: open files and reading (units: content, read, data, fetch,
  //    piece, remote; the object cache)
  //    Locks of this section: a node's dmu (before mu), the fetcher's fmu
  //    and piece store lock, a node's ramu and the stores' locks (leaves).
  // ======================================================================

  int Open(uint64_t ino, uint32_t flags, OpenReply* out) override;
  int Read(uint64_t ino, uint64_t offset, size_t size, std::string* out) override;
  // span may be null: then the same as Read.
  int ReadSpan(uint64_t ino, uint64_t offset, size_t size, FileSpan* span,
               std::string* out) override;
  int ReadInto(uint64_t ino, uint64_t offset, size_t size, char* buf, size_t* count) override;
  int Release(uint64_t ino) override;

  // Makes the read path ready: obj is the store that holds objects (none:
  // the signed-URL store over this mount's service), objCache the object
  // cache (none: nothing is cached and there is no read-ahead), downloads
  // the prefetches at once (below 1: 16) and readAhead the largest window
  // in blocks (0: 32, below 0: off), cut to half the cache in blocks. New
  // calls it once the cache is open; a request that comes first makes the
  // read path with the defaults and no cache. Only the first call counts.
  void startContent(std::shared_ptr<objstore::Store> obj, Cache* objCache, int downloads,
                    int readAhead) EXCLUDES(mu);
  // The signed-URL store of this mount: Sign through rpc1, the proxy at
  // Server + "/o" with the mount's token.
  std::unique_ptr<objstore::Store> makeRemote();
  // The fetcher, made with the defaults if startContent has not run.
  Fetcher& fetcher();

  std::once_flag contentOnce;
  std::unique_ptr<http::Client> objClient;    // the signed-URL store's requests
  std::shared_ptr<objstore::Store> objStore;  // set once, by startContent
  Cache* objCache = nullptr;                  // set once, by startContent
  std::unique_ptr<Fetcher> fetch;             // its tasks run in `tasks`
  std::atomic<bool> contentOn{false};         // startContent has run: fetch is set
  int64_t raLimit = -1;                       // read-ahead limit in blocks
  RealClock fetchClock;
  FSReadHost readHost{this};

  // ======================================================================
  // 4. Changes: namespace changes, writes and write-back bookkeeping
  //    (units: ops_change, write, log, upload, quota)
  //    The node-table part of every change runs in one step under mu. What
  //    may wait (throttle, quota, newIno, loading a block map, reading a
  //    stored block, a hand-over) runs before that step, outside mu.
  //    Journal syncs are never made under mu: begin (New), the reservation
  //    of block keys (reserveKeys, before enqueue takes mu) and syncLog.
  // ======================================================================

  int Create(const Caller& who, uint64_t parent, std::string_view name, uint32_t mode,
             uint32_t flags, CreateReply* out) override;
  int Mknod(const Caller& who, uint64_t parent, std::string_view name, uint32_t mode,
            uint32_t rdev, EntryReply* out) override;
  int Mkdir(const Caller& who, uint64_t parent, std::string_view name, uint32_t mode,
            EntryReply* out) override;
  int Symlink(const Caller& who, uint64_t parent, std::string_view target, std::string_view name,
              EntryReply* out) override;
  int Link(uint64_t ino, uint64_t newParent, std::string_view newName, EntryReply* out) override;
  int Unlink(uint64_t parent, std::string_view name) override;
  int Rmdir(uint64_t parent, std::string_view name) override;
  int Rename(uint64_t parent, std::string_view name, uint64_t newParent, std::string_view newName,
             uint32_t flags) override;
  int SetAttr(uint64_t ino, const SetAttrRequest& in, AttrReply* out) override;
  int Write(const Caller& who, uint64_t ino, uint64_t offset, std::string_view data,
            WriteReply* out) override;
  int Flush(uint64_t ino) override;
  int Fsync(uint64_t ino) override;
  int Fallocate(const Caller& who, uint64_t ino, uint32_t mode, uint64_t offset,
                uint64_t length) override;
  int FsyncDir(uint64_t ino) override;

  // The steps shared by the requests above (unit ops_change).
  struct makeArgs;
  int make(uint64_t parent, std::string_view name, const makeArgs& a, EntryReply* out)
      EXCLUDES(mu);
  int remove(uint64_t parent, std::string_view name, bool dir) EXCLUDES(mu);
  // Loads the block map of the open file that parent/name names, so that it
  // stays readable once the name is gone.
  void preload(uint64_t parent, std::string_view name) EXCLUDES(mu);
  int setAttr(const NodeRef& n, const SetAttrRequest& req, AttrReply* out) EXCLUDES(mu);

  // ---- the pending-operation queue (unit log)
  // Appends p for nodes (null entries allowed) and writes it to the journal.
  void record(std::initializer_list<NodeRef> nodes, pend p) REQUIRES(mu);
  // Merges p into the node's last queued operation; false when there is none.
  bool fold(node& n, pend& p) REQUIRES(mu);
  // The node's fold target, or null.
  pend* foldTarget(node& n) REQUIRES(mu);
  // Hands written data to write-back (caller holds n.dmu exclusively, not mu).
  void queue(node& n, bool whole, uint32_t upto) EXCLUDES(mu);
  std::vector<std::shared_ptr<ublock>> enqueue(node& n, bool whole, uint32_t upto) EXCLUDES(mu);
  // Waits while write-back is too far behind; 0, or EINTR/EIO when the
  // caller's request ends first or write-back moves nothing for its timeout.
  // A caller without a request (the C interface, the core) gets one here,
  // bound by the mount's Timeout and ended by endRequests like any other.
  // While the store refuses blocks, a change (a write of `adds` bytes) that
  // would take the memory held for written blocks past heldMax fails at
  // once instead: ENOSPC when the store said it is full, else EIO. A write
  // may pass the bound by the blocks it touches, which it reads in whole.
  int throttle(int64_t adds = 0) EXCLUDES(mu);
  // The bytes of written blocks held in memory: unsent buffers and keyed
  // blocks neither staged nor stored.
  int64_t heldInMemory() REQUIRES_SHARED(mu);
  // ENOSPC or EIO when the store refuses blocks and adds more bytes would
  // take heldInMemory past heldMax; 0 otherwise.
  int unstorable(int64_t adds) REQUIRES_SHARED(mu);
  // Returns e, having said (at most once a minute) why writers fail.
  int refuseWriter(int e) REQUIRES_SHARED(mu);
  // Notes what the store answered a Put (storeRefuses, storeTries) and wakes
  // the waits on cond at every refusal and every change. ErrExists says
  // nothing about room.
  void noteStore(const Status& put) EXCLUDES(mu);
  // Whether throttle would wait now (a shared hold is enough).
  bool behind() REQUIRES_SHARED(mu);
  uint64_t logTail() EXCLUDES(mu);
  // Returns once everything up to seq is acknowledged (or the mount closes):
  // 0, or EINTR (its request was interrupted) or EIO (the mount's Timeout
  // passed, or the mount ended its requests) while it is not; EIO at once
  // while the mount is held (clashed), which acknowledges nothing more, and
  // ENOSPC as soon as the store says it is full (an answer given after the
  // wait began). The wait is the caller's request, or one made here as
  // throttle makes it.
  int waitFlushed(uint64_t seq) EXCLUDES(mu);
  // Cancels the operation at position first and the file's later content
  // operations.
  void voidFrom(size_t first) REQUIRES(mu);
  // Writes the operations changed since they were written (folds, cancels).
  // One that names a block whose bytes are in memory only is kept for a
  // later call: the journal's copy of it stays what it was.
  void logOut() REQUIRES(mu);
  // At a close: the file's operation that hand-overs were folded into since
  // it was written goes to the journal now, so that what the close promised
  // outlives a killed process (the journal's file, not yet synced, does).
  // The cost is one more copy of the file's inline blocks in the journal
  // per close that changed them, at most 1 MiB a block: a hand-over carries
  // whole blocks anyway. Nothing while the operation names a block whose
  // bytes are in memory only (see logOut); the close waits for those first.
  void sealFold(node& n) REQUIRES(mu);
  // logOut, then makes the journal durable (the sync is made without mu).
  bool syncLog() EXCLUDES(mu);
  void wakeSender() { kick.Notify(); }
  // The journal position of position i: flushed + i + 1.
  uint64_t seqAt(size_t i) const REQUIRES(mu) { return flushed + i + 1; }
  // The position of seq in pending, or -1 when it is not there or frozen.
  int64_t posOf(uint64_t seq) const REQUIRES(mu);
  // Takes the operation at position i off the totals, and adds it back.
  void untally(const pend& p) REQUIRES(mu);
  void tally(const pend& p) REQUIRES(mu);
  // Cancels the blocks of the operation at position i, settles it again and
  // writes the result to the journal.
  void rewriteCancelled(size_t i) REQUIRES(mu);

  // ---- block keys and uploads (unit upload)
  // Makes sure n more keys may be made without a journal sync under mu.
  void reserveKeys(uint64_t n) EXCLUDES(mu);
  std::string newKey() REQUIRES(mu);
  // Finishes one block's upload in the queue (the end of an upload task):
  // the block is stored, its operation's hold lowered, the node drained
  // (n null: a node that left the table, nothing to drain).
  void uploaded(node* n, upl& u, ublock& b) REQUIRES(mu);
  void drain(node& n) REQUIRES(mu);
  int64_t strip(upl& u) REQUIRES(mu);
  void kill(node& n) REQUIRES(mu);
  void flushContent(node& n) EXCLUDES(mu);
  void flushAllContent() EXCLUDES(mu);
  // Starts the upload of a keyed block; none: it waits until the uploads
  // exist (the block stays held in memory).
  std::function<void(NodeRef, std::shared_ptr<upl>, std::shared_ptr<ublock>)> startUpload;

  // ---- quota (unit quota)
  // A reservation against the quota, released when it goes.
  class Room {
   public:
    Room() = default;
    Room(FS* fs, int64_t bytes, int64_t creates) : fs_(fs), bytes_(bytes), creates_(creates) {}
    Room(Room&& o) noexcept : fs_(o.fs_), bytes_(o.bytes_), creates_(o.creates_) { o.fs_ = nullptr; }
    Room& operator=(Room&&) = delete;
    ~Room();

    // Set by the quota checks on an empty reservation only.
    FS* fs_ = nullptr;
    int64_t bytes_ = 0, creates_ = 0;
  };
  bool room(int64_t n, Room* r) EXCLUDES(mu);
  bool roomFor(node& n, uint64_t size, Room* r) EXCLUDES(mu);
  bool roomForFile(Room* r) EXCLUDES(mu);
  // Whether the drive reports this limit (a shared hold: the common case of
  // no quota takes no exclusive hold).
  bool quotaSet(uint64_t proto::Usage::*limit) EXCLUDES(mu);
  // Bytes the quota counts as used by this mount and not yet reported.
  int64_t demand() REQUIRES(mu);

  // ---- content changes (unit write)
  // The caller has pinned n and reserved room for what grows.
  int write(const NodeRef& n, uint64_t offset, std::string_view bytes, uint32_t uid)
      EXCLUDES(mu);
  // growOnly: a file that is size bytes long or longer already is left as
  // it is (a size request that only extends, as fallocate's).
  int truncate(const NodeRef& n, uint64_t size, bool growOnly = false) EXCLUDES(mu);
  // The node joins the write-back set (sentSize noted when it was not in it).
  void markDirty(const NodeRef& n) REQUIRES(mu);
  // The freshness gate for a pinned node: 0 or the status to answer.
  int gateNode(node& n) EXCLUDES(mu);
  // Runs read on the regular file ino pinned, within the request's bound;
  // EISDIR or EINVAL for another type, ESTALE for an unknown number.
  int readPinned(uint64_t ino, const std::function<int(node&)>& read) EXCLUDES(mu);
  // Pins the node of ino (bringing it back when evicted); null: ESTALE.
  NodeRef pin(uint64_t ino) EXCLUDES(mu);
  void unpin(node& n) EXCLUDES(mu);

  // Queue state, under mu.
  std::deque<pend> pending GUARDED_BY(mu);
  uint64_t tail GUARDED_BY(mu) = 0;
  size_t sending GUARDED_BY(mu) = 0;
  int64_t pendBytes GUARDED_BY(mu) = 0;
  int64_t pendKeyed GUARDED_BY(mu) = 0;
  int64_t pendCreates GUARDED_BY(mu) = 0;
  int64_t firstAt GUARDED_BY(mu) = 0;  // monotonic ns; when the head became ready
  int64_t urgent GUARDED_BY(mu) = 0;
  int64_t conflicts GUARDED_BY(mu) = 0;
  std::vector<uint64_t> rewrite GUARDED_BY(mu);  // seqs of jdirty operations
  uint64_t blks GUARDED_BY(mu) = 0;
  uint64_t blksMax GUARDED_BY(mu) = 0;
  int64_t upBytes GUARDED_BY(mu) = 0;
  int64_t upMem GUARDED_BY(mu) = 0;
  // The bound on the bytes of written blocks held in memory (unsent buffers
  // and keyed blocks neither staged nor stored): throttle holds writers
  // above it, and fails them at once while the store refuses blocks
  // (storeRefuses). kUpMemMax; tests lower it.
  int64_t heldMax GUARDED_BY(mu) = kUpMemMax;
  // What the store answered the last object this mount stored: 0 when it
  // took it, ENOSPC when it said it is full, EIO when it failed otherwise.
  // Written without mu by the uploads and the sender (noteStore), read under
  // mu by the waits it ends.
  std::atomic<int> storeRefuses{0};
  // How many answers of the store noteStore has seen: a wait trusts only
  // those given after it began.
  std::atomic<uint64_t> storeTries{0};
  // Writers failed for that memory are said at most once a minute.
  RateLimit heldSaid{std::chrono::seconds(60)};
  int64_t held GUARDED_BY(mu) = 0;
  int64_t heldCreates GUARDED_BY(mu) = 0;
  Kick kick;  // wakes the sender
  // The journal, from New to Close (off without a cache directory). Its
  // mutex is taken under mu, last.
  std::unique_ptr<Journal> journal;

  // ======================================================================
  // 5. Write-back: the commit sender, block uploads, the ticker
  //    (units: send, upload)
  //    Tasks of this section run in `tasks`: the sender (one), the ticker
  //    (one) and one upload task per keyed block, at most conf.Uploads of
  //    them storing at once (the slots `ul`). None of them holds mu across a
  //    store request, a service call, a journal sync or a file write.
  //
  //    Durability of the journal against the staged blocks its records name:
  //    every journal sync made here is preceded by syncStaged (the ticker's,
  //    which syncs the journal only when that succeeded; the sender's cut;
  //    a reservation of keys), so a staged block is on the disk before a
  //    record that names it is. The sender's rewrite (a header alone, the
  //    queue empty) names no block. The reservation newKey makes under mu
  //    when another hand-over took the reserved keys is the one sync that
  //    does not sync the staged blocks first (a long disk wait under mu
  //    otherwise); the rule below covers it. An operation record
  //    names its keys from the hand-over on, before the block is staged, and
  //    the block may be lost with the machine in between; recovery checks
  //    every block a journal names (stored, or staged with a good checksum)
  //    and cancels the operations of a lost one, so a sync that runs ahead
  //    of a staged block costs that change at worst, never a wrong file.
  // ======================================================================

  // Starts the sender and the ticker and lets hand-overs start uploads.
  // Called by New once the journal has begun. Nothing when conf.WriteBack
  // is off (a test's stand-in drives the queue).
  void startWriteBack() EXCLUDES(mu);

  // ---- staged blocks and uploads (unit upload)
  // Keeps the handed-over keyed blocks on the disk (the staged-block store)
  // and drops their memory; a block the store declines stays in memory.
  // Called by queue right after enqueue, with the node's dmu held, not mu.
  void stage(const std::vector<std::shared_ptr<ublock>>& blocks) EXCLUDES(mu);
  // The keyed blocks of the file's live hand-overs that are neither staged
  // nor stored: their only copy is in memory.
  std::vector<std::shared_ptr<ublock>> memoryOnly(const node& n) REQUIRES(mu);
  // For a close: returns once every keyed block the file handed over is
  // staged or stored, so that what the journal names outlives a killed
  // process. Blocks in memory only are offered to the staged-block store
  // once more (under the node's dmu), then the wait on cond is the
  // request's: 0; EIO (logged) when its time is up, the mount closes or is
  // held; ENOSPC (logged) as soon as the store says it is full; EINTR when
  // it is interrupted. At once without a cache directory.
  // Takes dmu, then mu; waits without either held but mu in cond's wait.
  int waitStagedOrStored(const NodeRef& n) EXCLUDES(mu);
  // For a close while the journal cannot be written (a full disk): what the
  // file handed over is in memory only, so the close returns once the
  // service has committed the file's queued changes. The wait is the
  // request's (EIO, logged, when its time is up or the mount closes; EINTR
  // when interrupted); at once while the journal is healthy or the file has
  // nothing queued.
  int waitCommittedUnjournaled(const NodeRef& n) EXCLUDES(mu);
  // The upload task of one keyed block: takes a slot, stores the block with
  // retries (100 ms doubling to 5 s, a line on the 1st, 11th, ... failure),
  // then does the queue's bookkeeping (uploaded). Ends early when the
  // hand-over is abandoned, the mount number changes or the mount stops.
  void upload(std::stop_token st, const NodeRef& n, const std::shared_ptr<upl>& u,
              const std::shared_ptr<ublock>& b) EXCLUDES(mu);
  // Stores one object with the same retries, without limit: success, the
  // store's ErrExists at once, or ErrClosing when the mount stops.
  Status put(std::stop_token st, const std::string& key, std::string_view data) EXCLUDES(mu);
  // The write-back ticker: every second every file's unsent content is
  // handed over and the staged blocks and then the journal made durable.
  void sendContent(std::stop_token st) EXCLUDES(mu);
  // syncStaged, then (when it succeeded) syncLog; true when both did.
  bool syncAll() EXCLUDES(mu);
  // A journal that broke (a full disk) is otherwise rewritten only once the
  // queue has emptied; meanwhile closes wait for commits. This rewrites it
  // from the whole queue: the header, each entry's operation record and the
  // cut of the batch being sent (so that a next mount repeats it under its
  // nonce), the staged blocks the records name synced first. Not while the
  // sender refuses entries of an old number. True when the journal is
  // healthy afterwards. Takes mu, then the journal's hold; the syncs are
  // made without mu.
  bool healJournal() EXCLUDES(mu);
  // The upload slots: takeUpload waits for one (false: the mount stops).
  bool takeUpload(std::stop_token st) EXCLUDES(ulMu);
  void giveUpload() EXCLUDES(ulMu);
  // The store that holds objects (the read path's, made on first use).
  objstore::Store& store();

  // The staged-block store over `cache`; none without a cache.
  std::unique_ptr<Staged> staged;
  std::mutex ulMu;  // guards ul; a leaf
  std::condition_variable_any ulFreed;
  int ul GUARDED_BY(ulMu) = 0;  // free upload slots
  int64_t uploading GUARDED_BY(mu) = 0;  // upload tasks that have not ended

  // ---- the commit sender (unit send)
  // The sender task: one batch in flight at a time, until the mount stops.
  void sendLog(std::stop_token st) EXCLUDES(mu);
  // Stores again the objects of keys that the service asks for; asked lives
  // for the answers of one batch. Without mu.
  Status storeAgain(std::stop_token st, const proto::CommitReq& req, const std::string& segment,
                    const std::vector<std::string>& keys, std::set<std::string>* asked)
      EXCLUDES(mu);
  // One Commit of req through the retrying call: transient refusals (408,
  // 425, 429, 5xx, no answer, and a 401 about the token) are tried again;
  // only a final refusal or the mount stopping returns an error.
  Status commit(const proto::CommitReq& req, proto::CommitResp* resp) EXCLUDES(mu);
  // Ends this mount's sending for good (the queue and the journal are kept):
  // why is logged once and shown in the status record. The other mounts of
  // the process go on.
  void stopSending(const std::string& why) REQUIRES(mu);
  // Waits until everything recorded so far is committed, logging every 10 s
  // what is still unsent; returns at once when nothing is queued or when the
  // mount sends nothing (stopped, or no sender). For Close.
  void drainQueue() EXCLUDES(mu);
  // After the acknowledgement of p: its blocks' entries that are still the
  // ones it carried, keyed and acknowledged now, take the block map's small
  // form again (BlockMap::settle); an entry replaced meanwhile stays.
  void settleBlocks(const pend& p) REQUIRES(mu);
  // The steps of one sender cycle: cutBatch waits until a batch is ready
  // and cuts it under mu (false: nothing to send yet); sendBatch sends it
  // and applies the answer (false: the mount is ending, and the sender with
  // it).
  struct sendCut;
  bool cutBatch(std::stop_token st, sendCut* c) EXCLUDES(mu);
  bool sendBatch(std::stop_token st, sendCut& c) EXCLUDES(mu);

  // Sender state, under mu.
  uint64_t batch GUARDED_BY(mu) = 0;  // the last batch sent under this number
  // A batch an earlier mount announced and may not have had answered: its
  // first n entries are sent again under the same number and nonce.
  struct redoBatch {
    uint64_t nonce = 0;
    int64_t n = 0;
  };
  std::optional<redoBatch> redo GUARDED_BY(mu);
  // The batch being sent now, when it is announced (it has operations and
  // is not a refusal after a number change): what its cut record says, for
  // a rewrite of the journal meanwhile (healJournal). Cleared with sending.
  std::optional<redoBatch> announced GUARDED_BY(mu);
  // The mount took a new number while operations were queued: the entries
  // up to sequence number resetTo were made under the old one, and the
  // sender refuses them instead of sending them. What was recorded after
  // the number changed is sent as usual.
  bool reset GUARDED_BY(mu) = false;
  uint64_t resetTo GUARDED_BY(mu) = 0;
  // Why this mount sends nothing more ("" while it sends).
  std::string sendStopped GUARDED_BY(mu);
  bool senderRuns GUARDED_BY(mu) = false;  // the sender task was started

  // ======================================================================
  // 6. Conflicts and mount-number clashes (unit conflict)
  // ======================================================================

  // Writes one line per refused operation to "conflicts.log" and the log,
  // counts it and undoes its local effect; why[i] is the reason of ops[i].
  // Undoing: the directories the operation names (and the node's parent) are
  // listed again from the service; the node's unsent data and uploads are
  // dropped with its later queued content operations (kill); an open file
  // becomes broken (flush and fsync answer EIO until its last close); the
  // kernel is told its cached data is stale. The service's state shows once
  // the listings are refreshed, that is once the sender has taken the
  // refused entries off the queue: so the sender calls this before it moves
  // flushed past them and broadcasts cond, so that an fsync that returns
  // after the batch already sees its file broken.
  // Callers hold no lock (hmu is allowed: rehello). Per operation it takes
  // mu briefly, then the node's dmu exclusively, then mu. The dmu wait is the
  // cost: requests hold dmu across their fetches (a read shared, a write or
  // truncate that needs a stored block's bytes exclusively), so a refusal of
  // a file in use waits for the request in progress, which the request's
  // Timeout bounds (60 s unless the mount says otherwise; for ever only with
  // no Timeout). The lock prefers writers, so requests that come later wait
  // behind the refusal and do not prolong it. Refusals are rare; the stall
  // of the sender, which calls this, is one request at most per refused
  // file.
  void refused(const std::vector<proto::Op>& ops, const std::vector<std::string>& why)
      EXCLUDES(mu);
  // Writes that the service did not take because another mount changed the
  // file later (LostToLater): one conflict-log line each, counted. markOver
  // then shows the other mount's content; nothing is undone. Takes mu
  // briefly; writes the log without it.
  void lostToLater(const std::vector<proto::Op>& ops) EXCLUDES(mu);
  // The local part of refused for one operation (counted, undone).
  void undoRefused(const proto::Op& op) EXCLUDES(mu);
  // A directory in the table whose listing is held is read again, whole,
  // from the service at its next use: stale, no pause, no stamp (the
  // service would call the listing unchanged), one notice more (so that a
  // Watch in flight does not count as fresh).
  void markForRefresh(uint64_t dir) REQUIRES(mu);
  // What op was, for the conflict log: "create /a/x", "remove /a/x",
  // "rename /a/x to /b/y", "change attributes of /a/x", "write /a/x", with
  // the paths as the node table has them now (FS::path). Not escaped: the
  // conflict log escapes it. Takes mu (describeLocked: the caller holds it).
  std::string describe(const proto::Op& op) EXCLUDES(mu);
  std::string describeLocked(const proto::Op& op) REQUIRES(mu);
  // The last at most n bytes of "conflicts.log", starting at a line (all of
  // it when it is not longer); "" when there is none. Reads the disk; takes
  // no lock of the mount.
  std::string Conflicts(size_t n);

  // Another mount uses the mount number num (a 409 on Commit, a key taken
  // with other bytes): handled once per number; callers hold no lock.
  // Takes hmu for its whole run, then mu briefly. Until the mount can take
  // a new number (Hello, its journal set aside with the blocks it names, the
  // queue refused as made under the old number), the mount is held (hold):
  // nothing more is sent under the number and nothing is dropped. A second
  // call for the same number does nothing.
  void rehello(uint32_t num) EXCLUDES(mu, hmu);
  // Puts the mount in the held state for the clash seen under num: clashed
  // set, one log line, the status record says so, the sender and every
  // waiter on cond woken. Caller holds hmu, not mu.
  void hold(uint32_t num) REQUIRES(hmu) EXCLUDES(mu);

  // Serialises rehello (mount-number changes); taken before dmu and mu.
  std::mutex hmu;
  // The mount is held: another mount has this mount's number (heldNum) and
  // this one has taken no other. While it is set:
  //   - the commit sender cuts no batch and sends nothing (sendLog checks it
  //     under mu at the start of every cycle and waits for kick), and
  //     uploads store nothing more under the number (checked with the number
  //     before each attempt);
  //   - the journal is kept as it is: no cut, flushed record or rewrite;
  //     what is recorded meanwhile is still appended, so that nothing is lost
  //     and the next mount finds it all;
  //   - waitFlushed answers EIO at once for what is not acknowledged (nothing
  //     will be), so fsync and Close end; throttle does not hold writers for
  //     a sender that is late, only for the queue's byte bounds;
  //   - the status record's Held says why.
  // Set only by hold; cleared only when the mount takes a new number.
  bool clashed GUARDED_BY(mu) = false;
  uint32_t heldNum GUARDED_BY(mu) = 0;
  // "conflicts.log" below CacheDir (no file without one); set by New.
  ConflictLog conflictLog;

  // ======================================================================
  // 7. Reconciliation with other mounts (unit reconcile)
  //    Called by the sender with the batch's request and answer.
  // ======================================================================

  // Prepares the stale operations of req for a repeated Commit; positions[i]
  // is the queue position of req.Ops[i].
  void giveBase(proto::CommitReq& req, const std::vector<size_t>& positions,
                const std::vector<int32_t>& stale) EXCLUDES(mu);
  // Records in the file's base the blocks the service now holds for the
  // acknowledged entry p; segKey is its batch's segment key.
  void ackBase(const pend& p, const std::string& segKey) REQUIRES(mu);
  // Marks the files the answer lists in Over, and those of changes of
  // attributes alone that were sent with their base or strictly (the
  // service kept another mount's content of them too), and logs which of
  // the two mounts' changes the answer took.
  void markOver(const proto::CommitReq& req, const proto::CommitResp& resp) REQUIRES(mu);
  // Drops the base of a file with nothing unacknowledged; reloads its map
  // when another mount's content won.
  void reread(uint64_t ino) REQUIRES(mu);
  // Applies the service's merges of created inodes; count is the number of
  // queue entries in the batch.
  void adopt(const std::vector<proto::Op>& ops, const std::vector<proto::Merge>& merged,
             size_t count) REQUIRES(mu);
  // The steps of adopt. A created item x (numbered old) is now the service's
  // inode now; keepOf returns the node that stands for it from then on.
  NodeRef keepOf(const NodeRef& x, uint64_t now) REQUIRES(mu);
  // Moves what the mount holds of `from` to `into`, which is the same item:
  // directory entries, pending names and their sequence numbers, references
  // of queued operations (with their pend counts), open counts and entry
  // references. `from` is left without any of them.
  void mergeNode(node& from, const NodeRef& into) REQUIRES(mu);
  // Whether the file has changes of its own that are not acknowledged: data
  // not handed over, uploads, queued operations.
  bool changedHere(const node& n) const REQUIRES(mu);

  // ======================================================================
  // 8. Recovery (unit recover)
  //    New takes over the journal an earlier mount on this cache directory
  //    left, or sets it aside when this mount cannot send it. Set-aside
  //    journals are kept as they are: nothing of this system reads, sends
  //    or removes them again.
  // ======================================================================

  // Puts the operations of rec into the empty queue of a starting mount and
  // rewrites the journal from them. Runs before the mount's tasks exist;
  // blocks that are neither staged nor recorded as stored are fetched from
  // the store (storedBefore) first, without mu.
  void recover(const Recovered& rec) EXCLUDES(mu);
  // The bytes of a keyed block an earlier mount stored; none when the store
  // has no such object of length n and CRC-32C sum. Asks again, without
  // limit, while the store cannot be reached; none when the mount stops.
  std::optional<std::string> storedBefore(const std::string& key, int32_t n, uint32_t sum)
      EXCLUDES(mu);
  // Uploads again the staged blocks the taken-over operations wait for, in
  // tasks of the mount that take write-back's upload slots (at most Uploads
  // at once in all): the start does not wait for them (new operations
  // queue behind the taken-over ones, which the sender sends first). Once
  // the taken-over operations are acknowledged the listings held are
  // marked for refresh, so that the namespace shows what they changed.
  void resend() EXCLUDES(mu);
  // Uploads one staged block that the operation seq waits for (its file
  // is ino) under mount number num, and lowers the operation's hold; a
  // block that cannot be read back cancels the operation and the file's
  // later content changes.
  void resendBlock(uint32_t num, uint64_t seq, const std::string& key, uint64_t ino)
      EXCLUDES(mu);
  // Judges the earlier mount's journal once Hello has answered: a journal
  // made under another mount number or drive than the answer's cannot be
  // sent and is set aside (prev becomes none); one without operations is
  // dropped, its counters kept when the number is the same. keep receives
  // the block keys the cache must load as staged: the needed keys of a
  // journal taken over, none after a set-aside (its blocks have moved). An
  // error: the journal can be neither sent nor set aside.
  Status judgeJournal(std::optional<Recovered>& prev, std::set<std::string>* keep) EXCLUDES(mu);
  // Begins a fresh journal: the header of the state the mount starts with.
  void beginJournal() EXCLUDES(mu);

  // How a journal is set aside (setAside; tests put a failing one here).
  // What the mount's own journal is set aside with (setAside over the cache
  // directory; none without one). Tests put a failing one here.
  std::function<Status(int64_t drive, const std::string& tag, const std::set<std::string>& stored,
                       const std::map<std::string, std::string>& mem, const std::string& why)>
      aside;
  // Marks every listing held for a refresh, whole (markForRefresh), so that
  // the next use of each fetches it again.
  void staleListings() REQUIRES(mu);
  // The cache directory's handle (none without one), from New on.
  std::shared_ptr<Dir> root;
  RateLimit asideWarned{std::chrono::seconds(60)};  // self-synchronised

  // ======================================================================
  // Tasks: declared last so that they are stopped and joined before any
  // other member goes away.
  // ======================================================================
  TaskGroup tasks;
};

}  // namespace vantrel::client
