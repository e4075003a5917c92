// The mount's start and end (New, Close) and its status record.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include "volume/client/client_key.h"
#include "volume/client/fs.h"
#include "volume/client/recover.h"
#include "volume/objstore/store.h"
#include "volume/proto/records.h"
#include "volume/util/disk.h"
#include "volume/util/log.h"

namespace vantrel::client {

namespace {
// How long Close waits for the service to take its Bye.
constexpr std::chrono::seconds kByeWait{2};
}  // namespace

Result<std::unique_ptr<FS>> FS::New(Config c) {
  auto fs = std::make_unique<FS>();
  fs->conf = WithDefaults(std::move(c));
  {
    // The queue's times (firstAt, stamped by recovery and every record) are
    // read on the mount's clock from the start: stamped on another clock, a
    // taken-over head would look late or early to throttle by the distance
    // between the two. startNamespace configures the rest of the table.
    TableEnv env;
    env.now = fs->conf.Clock;
    std::unique_lock<SpreadLock> lk(fs->mu);
    fs->table.configure(std::move(env), nullptr);
  }
  // A failed start stops and joins whatever it began and says no Bye.
  auto fail = [&fs](const Status& s) -> Status {
    fs->halt();
    std::lock_guard<std::mutex> lock(fs->closeMu);
    fs->closed = true;  // the destructor's Close says no Bye
    return s;
  };
  // `hc` is made with the FS: pooled connections (16 idle at most, closed
  // after 90 s idle), 5 s connect timeout, 15 s keep-alive, proxy settings
  // from the environment, no limit of its own; each call sets 120 s.
  if (!fs->conf.CAFile.empty()) {
    http::Options ho;
    ho.caFile = fs->conf.CAFile;
    fs->hc = std::make_unique<http::Client>(ho);
  }

  // The cache directory is this mount's alone before anything in it is read.
  std::shared_ptr<Dir> base;
  if (!fs->conf.CacheDir.empty()) {
    Result<std::unique_ptr<Dir>> dir =
        fs->conf.Disk ? fs->conf.Disk(fs->conf.CacheDir) : OpenOsDir(fs->conf.CacheDir, true);
    if (!dir.ok()) return fail(dir.status());
    base = std::move(*dir);
    fs->conflictLog.open(base);
    Result<std::unique_ptr<DirLock>> lock = DirLock::Take(fs->conf.CacheDir);
    if (!lock.ok()) return fail(lock.status());
    fs->dirLock = std::move(*lock);
  }

  // The previous mount's journal, and its mount number asked for again in
  // Hello, so that this mount goes on counting versions and block keys
  // where that one stopped. Without one Hello asks for no number.
  std::optional<Recovered> prev;
  if (base) prev = readJournal(*base).rec;
  const uint32_t journalClient = prev ? prev->client : 0;
  // With the number's key the service gives the number back at once even
  // while the previous mount, killed, still seems to hold it.
  if (base && journalClient != 0) fs->helloKey = readClientKey(*base, journalClient);

  proto::HelloReq hello;
  hello.Label = fs->conf.Label;
  hello.Client = journalClient;
  proto::HelloResp resp;
  Status s = fs->rpc1(proto::kHello, hello, &resp);
  fs->helloKey.clear();
  if (!s.ok()) return fail(s);
  if (base && !resp.Key.empty()) {
    // Without the key kept, a remount right after a crash would get a new
    // number and set this mount's journal aside; the mount goes on.
    Status kept = keepClientKey(*base, resp.Client, resp.Key);
    if (!kept.ok()) Logf("the mount number's key cannot be kept: {}", kept.message());
  }
  fs->num = resp.Client;
  fs->old = resp.Client;
  fs->drive = resp.Drive;
  fs->volumeID = resp.ID;

  // The journal and the set-aside over the cache directory; off without one.
  fs->root = base;
  fs->journal = std::make_unique<Journal>(base, fs->conf.CacheDir);
  if (base) {
    fs->aside = [base, path = fs->conf.CacheDir](int64_t drive, const std::string& tag,
                                                 const std::set<std::string>& stored,
                                                 const std::map<std::string, std::string>& mem,
                                                 const std::string& why) {
      return setAside(*base, path, drive, tag, stored, mem, why);
    };
  }
  // A journal this mount cannot send is set aside before the cache opens
  // (the cache would remove the blocks it names); keep is the set of the
  // blocks a journal taken over still needs from the disk.
  std::set<std::string> keep;
  s = fs->judgeJournal(prev, &keep);
  if (!s.ok()) return fail(s);

  // Without a cache directory there is no disk cache: opening one relative
  // to the working directory would clear whatever "objects" holds there.
  if (base) {
    Result<std::unique_ptr<Cache>> cache =
        Cache::Open(*base, fs->conf.CacheDir, fs->volumeID, fs->conf.CacheMax, keep);
    if (!cache.ok()) return fail(cache.status());
    fs->cache = std::move(*cache);
    fs->staged = std::make_unique<Staged>(*fs->cache);
    fs->conf.ReadAhead = LimitReadAhead(fs->conf.ReadAhead, fs->cache->max());
  }

  // With a cache, the read path starts now over conf.Obj (or, when there is
  // none, the signed-URL store of this mount's service). Without one it is
  // made on first use, and an embedder may start it with a cache of its own.
  if (fs->cache)
    fs->startContent(fs->conf.Obj, fs->cache.get(), fs->conf.Downloads, fs->conf.ReadAhead);
  objstore::Store* store = fs->cache ? fs->objStore.get() : fs->conf.Obj.get();
  if (auto* numbered = dynamic_cast<objstore::ClientNumbered*>(store)) numbered->SetClient(fs->num);

  // The earlier mount's changes become the head of the queue, or the
  // journal begins afresh.
  if (prev) {
    fs->recover(*prev);
  } else {
    fs->beginJournal();
  }
  // The commit sender, the ticker and the uploads start before the
  // taken-over blocks are uploaded again.
  fs->startWriteBack();
  if (prev) fs->resend();

  s = fs->startNamespace();
  if (!s.ok()) return fail(s);
  // Eviction seam: the node eviction loop
  // (MaxNodes > 0) start here.
  return fs;
}

void FS::halt() {
  {
    std::unique_lock<SpreadLock> lk(mu);
    closing = true;
  }
  // Writers held by throttle and callers of fsync end their waits.
  cond.notify_all();
  // Ends the service calls in flight (a held Poll among them) and the waits
  // between their attempts, then stops and joins every task.
  stopCalls();
  tasks.Stop();
  releaseHandOvers();
}

void FS::releaseHandOvers() {
  // A hand-over in upload keeps the operation it would restore, and that
  // operation names the file again: node -> upl -> pend -> node. While the
  // mount runs the upload's end breaks the cycle; once every task has ended
  // nothing will, so the mount lets go of its hand-overs here. What they
  // carried is in the journal.
  std::unique_lock<SpreadLock> lk(mu);
  for (auto& [key, ref] : table.dirty) {
    if (ref->w) ref->w->up.clear();
  }
}

void FS::Close() {
  std::lock_guard<std::mutex> lock(closeMu);
  if (closed) return;
  closed = true;
  // Every file's unsent content is handed over and everything recorded so
  // far committed (a mount that sends nothing any more waits for nothing);
  // what is still unsent then is made durable for the next mount.
  flushAllContent();
  drainQueue();
  (void)syncAll();
  int64_t refused = 0;
  {
    std::shared_lock<SpreadLock> lk(mu);
    refused = conflicts;
  }
  halt();
  // Nothing of the mount calls the service any more. Bye is a request of its
  // own (the mount's calls are stopped), and a short one: its result does not
  // matter, and an unmount must not wait for a service that does not answer.
  Request bye;
  bye.bound(kByeWait);
  Status said = rpc1(proto::kBye, proto::Empty{}, static_cast<proto::Empty*>(nullptr),
                     CallLimit{bye.token(), &bye});
  (void)said;
  dirLock.reset();
  if (refused > 0 && !conf.CacheDir.empty()) {
    Logf("{} changes were refused by the service; see {}/{}", refused, conf.CacheDir,
         kConflictLogFile);
  } else if (refused > 0) {
    Logf("{} changes were refused by the service", refused);  // no file without a cache
  }
}

FS::~FS() { Close(); }

MountStatus FS::status() {
  MountStatus st;
  st.Drive = drive;
  st.Service = refusal();
  std::shared_lock<SpreadLock> lk(mu);
  st.Bytes = table.usage.Bytes;
  st.Files = table.usage.Files;
  st.Quota = table.usage.Quota;
  st.Unsent = static_cast<int64_t>(pending.size());
  // Keyed blocks count once: in upload until they are stored.
  st.UnsentBytes = pendBytes + upBytes;
  if (!pending.empty()) st.OldestUnsent = static_cast<double>(table.now() - firstAt) / 1e9;
  st.Uploads = uploading;
  st.Conflicts = conflicts;
  if (clashed) {
    st.Held = fmt::format(
        "another mount has this mount's number {}: nothing more is sent, and what is queued "
        "stays in the journal",
        heldNum);
  } else {
    st.Held = sendStopped;
  }
  st.Nodes = static_cast<int64_t>(table.distinct());
  if (cache) st.Cache = cache->status();
  lk.unlock();
  Reachability r = reachability();
  st.UnreachableSince = r.since;
  st.Unreachable = r.error;
  return st;
}

}  // namespace vantrel::client
