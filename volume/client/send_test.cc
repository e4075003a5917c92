// The commit sender against a Commit answered in process: how batches are
// cut (what fits, an entry alone, entries held by an upload), what a batch of
// cancelled entries sends, how the journal ends a cycle, which refusals are
// tried again, how stale answers end, and what Close waits for; and its
// failures: objects that cannot be stored again, a segment that cannot be
// encoded, a staged block lost before its upload, a cut that cannot be made
// durable, and a journal rewritten while the old number's entries wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "volume/client/testing/local_mount.h"
#include "volume/client/testing/mount_calls.h"
#include "volume/objstore/memstore.h"
#include "volume/proto/codec.h"
#include "volume/proto/keys.h"
#include "volume/proto/segment.h"
#include "volume/util/disk.h"
#include "volume/util/testing/fault_disk.h"
#include "volume/util/testing/log_capture.h"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LocalMount;
using vantrel::testing::FaultDisk;
using vantrel::testing::LogCapture;

constexpr int64_t MiB = int64_t{1} << 20;
constexpr uint64_t kBlock = uint64_t{1} << 24;

// Commit answered in process. Every request is kept; answer (when set) says
// what each one gets, else it succeeds with an empty answer. hold() keeps
// the next Commit waiting until release().
class CommitDesk {
 public:
  using Answer = std::function<Result<std::string>(const proto::CommitReq&, int call)>;

  std::optional<Result<std::string>> take(const std::string& method, const std::string& body) {
    if (method != proto::kCommit) return std::nullopt;
    proto::CommitReq req;
    if (Status s = proto::Decode(body, &req); !s.ok()) return Result<std::string>(s);
    Answer a;
    int call = 0;
    {
      std::unique_lock<std::mutex> lk(mu_);
      seen_.push_back(req);
      call = static_cast<int>(seen_.size());
      if (holding_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lk, [&] { return !holding_; });
      }
      a = answer_;
    }
    if (a) return a(req, call);
    return Result<std::string>(proto::Encode(proto::CommitResp{}));
  }

  void answer(Answer a) {
    std::lock_guard<std::mutex> lk(mu_);
    answer_ = std::move(a);
  }
  void hold() {
    std::lock_guard<std::mutex> lk(mu_);
    holding_ = true;
    held_ = false;
  }
  bool awaitHeld() {
    std::unique_lock<std::mutex> lk(mu_);
    return changed_.wait_for(lk, 30s, [&] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu_);
    holding_ = false;
    changed_.notify_all();
  }
  std::vector<proto::CommitReq> seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<proto::CommitReq> seen_;
  Answer answer_;
  bool holding_ = false, held_ = false;
};

// A store whose block uploads wait while it is closed, and that can answer
// that a key holds other bytes (another mount made it).
class GateStore : public objstore::MemStore {
 public:
  Status Put(const std::string& key, std::string_view bytes) override {
    if (!taken.empty() && key.starts_with(taken)) return objstore::Exists(key);
    if (refusing && key.starts_with("blk/")) return Status::Error("503 Service Unavailable", 503);
    if (key.starts_with("blk/")) {
      std::unique_lock<std::mutex> lk(mu_);
      open_.wait(lk, [&] { return !closed_; });
    }
    return MemStore::Put(key, bytes);
  }
  void close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }
  std::string taken;  // keys with this prefix are taken; set before use
  // Block uploads are refused (and tried again) while set, instead of waiting.
  std::atomic<bool> refusing{false};
  void open() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = false;
    }
    open_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable open_;
  bool closed_ = false;
};

// A mount whose sender runs, with a commit interval long enough that only an
// fsync (or 4 MiB queued) starts a batch, and retries that do not wait.
struct Sender {
  CommitDesk desk;
  std::atomic<bool> noNewNumber{false};  // Hello gives no new number once mounted
  std::atomic<bool> sameNumber{false};   // Hello gives the number a mount asks for
  std::atomic<bool> failEncode{false};   // the segment encoder throws
  std::shared_ptr<GateStore> store = std::make_shared<GateStore>();
  // The cache directory on a disk that can fail, when a test asks for one.
  std::unique_ptr<FaultDisk> disk;
  LocalMount m{[this](Config& c) {
    c.WriteBack = true;
    c.Interval = std::chrono::hours(1);
    c.Obj = store;
    c.Sleep = [](std::stop_token st, std::chrono::nanoseconds) { return !st.stop_requested(); };
    c.Segment = [this](std::string_view data, const std::vector<proto::Op>& ops) {
      if (failEncode) throw std::bad_alloc();
      return proto::EncodeSegment(data, ops);
    };
    if (disk) c.Disk = [this](const std::string&) -> Result<std::unique_ptr<Dir>> { return disk->Root(); };
  }};
  FS& fs = m.fs();  // the first mount's; the helpers below use the one open now

  explicit Sender(bool onFaultDisk = false)
      : disk(onFaultDisk ? std::make_unique<FaultDisk>() : nullptr) {
    m.drive().setScript([this](const std::string& method,
                               const std::string& body) -> std::optional<Result<std::string>> {
      if (method == proto::kHello && noNewNumber)
        return Result<std::string>(Status::Error("Hello: 403 Forbidden: no number for you", 403));
      if (method == proto::kHello && sameNumber) {
        proto::HelloReq req;
        (void)proto::Decode(body, &req);
        return Result<std::string>(
            proto::Encode(proto::HelloResp{req.Client ? req.Client : 7, "fake", 1, ""}));
      }
      return desk.take(method, body);
    });
  }
  ~Sender() {
    store->open();
    desk.release();
  }

  std::future<int> fsyncAll() {
    return std::async(std::launch::async, [this] { return m.fs().FsyncDir(1); });
  }
  // A file with these bytes at these offsets, handed over (not yet sent).
  uint64_t file(const std::string& name, const std::vector<std::pair<uint64_t, std::string>>& at) {
    uint64_t ino = m.create(1, name);
    for (const auto& [off, bytes] : at) EXPECT_EQ(m.write(ino, off, bytes), kOK);
    EXPECT_EQ(m.fs().Flush(ino), kOK);
    return ino;
  }
  int64_t conflicts() {
    std::shared_lock<SpreadLock> lk(m.fs().mu);
    return m.fs().conflicts;
  }
  size_t queued() {
    std::shared_lock<SpreadLock> lk(m.fs().mu);
    return m.fs().pending.size();
  }
};

int Answered(std::future<int>& f) {
  if (f.wait_for(30s) != std::future_status::ready) return -1;
  return f.get();
}

std::vector<std::string> Names(const proto::CommitReq& r) {
  std::vector<std::string> out;
  for (const proto::Op& op : r.Ops) out.push_back(op.Name);
  return out;
}

TEST(Sender, ABatchTakesWhatFitsAndAnEntryHeavierThanABatchGoesAlone) {
  Sender s;
  s.desk.hold();
  s.m.create(1, "a");
  std::future<int> first = s.fsyncAll();
  ASSERT_TRUE(s.desk.awaitHeld());
  // Queued behind the batch in flight: eight inline blocks of 1 MiB in one
  // file (one entry of 8 MiB and 128 bytes), then two small files.
  std::vector<std::pair<uint64_t, std::string>> sparse;
  for (uint64_t i = 0; i < 8; ++i) sparse.emplace_back(i * kBlock, std::string(MiB, char('a' + i)));
  s.file("heavy", sparse);
  s.file("s", {{0, "small"}});
  s.file("t", {{0, "tiny"}});
  s.desk.release();
  ASSERT_EQ(Answered(first), kOK);
  std::future<int> rest = s.fsyncAll();
  ASSERT_EQ(Answered(rest), kOK);

  std::vector<proto::CommitReq> seen = s.desk.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(Names(seen[0]), std::vector<std::string>{"a"});
  EXPECT_EQ(Names(seen[1]), std::vector<std::string>{"heavy"}) << "the first entry is always taken";
  EXPECT_EQ(Names(seen[2]), (std::vector<std::string>{"s", "t"}));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].Batch, i + 1);
    EXPECT_TRUE(seen[i].LastWins);
  }
  EXPECT_NE(seen[1].Nonce, seen[2].Nonce);

  // The heavy entry's blocks are in its batch's segment, one after another.
  const proto::CommitReq& heavy = seen[1];
  EXPECT_EQ(heavy.Seg, proto::SegKey(s.fs.num.load(), 2));
  Result<std::string> seg = s.store->Get(heavy.Seg);
  ASSERT_TRUE(seg.ok());
  EXPECT_EQ(heavy.SegSize, static_cast<int64_t>(seg->size()));
  Result<proto::Segment> parsed = proto::ReadSegment(*seg);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(heavy.Ops[0].Blocks.size(), 8u);
  for (uint32_t i = 0; i < 8; ++i) {
    const proto::Block& b = heavy.Ops[0].Blocks[i];
    EXPECT_EQ(b.Idx, i);
    EXPECT_TRUE(b.Key.empty());
    EXPECT_EQ(b.Off, int64_t{i} * MiB);
    EXPECT_EQ(b.Len, MiB);
    EXPECT_EQ(parsed->data.substr(static_cast<size_t>(b.Off), 1), std::string(1, char('a' + i)));
  }
  EXPECT_TRUE(seen[0].Seg.empty()) << "a create without bytes needs no segment";
  EXPECT_EQ(s.queued(), 0u);
  // Acknowledged small blocks are read from the segment now.
  uint64_t ino = s.m.lookup(1, "heavy");
  EXPECT_EQ(s.m.read(ino, 5 * kBlock + 7, 3), "fff");
}

TEST(Sender, AnEntryWaitingForAnUploadHoldsBackEveryEntryBehindIt) {
  Sender s;
  s.store->close();
  std::string big(2 * MiB + 5, 'b');
  uint64_t ino = s.file("big", {{0, big}});
  s.file("small", {{0, "x"}});
  std::future<int> fsync = s.fsyncAll();
  // The block waits on the disk, not in memory, while its upload is held.
  for (int i = 0; i < 3000 && s.fs.status().Cache.Staged == 0; ++i) std::this_thread::sleep_for(1ms);
  MountStatus st = s.fs.status();
  EXPECT_GT(st.Cache.Staged, 2 * MiB);
  EXPECT_EQ(st.Uploads, 1);
  EXPECT_EQ(st.Unsent, 2);
  EXPECT_GE(st.UnsentBytes, static_cast<int64_t>(big.size()));
  EXPECT_EQ(s.m.read(ino, MiB, 4), "bbbb") << "read back from the staged copy";
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(s.desk.seen().empty()) << "the small file's create waits behind the held one";
  EXPECT_EQ(fsync.wait_for(0s), std::future_status::timeout);

  s.store->open();
  ASSERT_EQ(Answered(fsync), kOK);
  std::vector<proto::CommitReq> seen = s.desk.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(Names(seen[0]), (std::vector<std::string>{"big", "small"}));
  const proto::Op& op = seen[0].Ops[0];
  ASSERT_EQ(op.Blocks.size(), 1u);
  EXPECT_EQ(op.Blocks[0].Key, proto::BlockKey(s.fs.num.load(), 1));
  EXPECT_EQ(op.Blocks[0].Len, static_cast<int32_t>(big.size()));
  ASSERT_EQ(seen[0].Objects.size(), 1u);
  EXPECT_EQ(seen[0].Objects[0].Key, op.Blocks[0].Key);
  EXPECT_EQ(seen[0].Objects[0].Size, static_cast<int64_t>(big.size()));
  EXPECT_TRUE(s.store->Has(op.Blocks[0].Key));
  // Stored, the staged copy became an ordinary cached object.
  st = s.fs.status();
  EXPECT_EQ(st.Cache.Staged, 0);
  EXPECT_EQ(st.Uploads, 0);
  EXPECT_TRUE(s.fs.cache->has(op.Blocks[0].Key));
  EXPECT_EQ(s.m.read(ino, 2 * MiB, 10), "bbbbb");
}

// A file removed while its block is on its way: the upload ends without
// touching the queue, and the staged copy stays while the file is open.
TEST(Sender, AnUploadOfAFileRemovedWhileOpenKeepsItsStagedCopyUntilTheLastClose) {
  Sender s;
  s.store->close();
  uint64_t ino = s.m.create(1, "f");
  ASSERT_EQ(s.m.write(ino, 0, std::string(2 * MiB, 'b')), kOK);
  ASSERT_EQ(s.fs.Flush(ino), kOK);
  for (int i = 0; i < 3000 && s.fs.status().Cache.Staged == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GT(s.fs.status().Cache.Staged, 2 * MiB);
  ASSERT_EQ(s.fs.Unlink(1, "f"), kOK);
  s.store->open();
  for (int i = 0; i < 30000 && s.fs.status().Uploads > 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(s.fs.status().Uploads, 0);
  EXPECT_GT(s.fs.status().Cache.Staged, 2 * MiB) << "the open file still reads it";
  EXPECT_EQ(s.m.read(ino, MiB, 4), "bbbb");
  std::future<int> fsync = s.fsyncAll();
  ASSERT_EQ(Answered(fsync), kOK);
  std::vector<proto::CommitReq> seen = s.desk.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Ops.size(), 2u) << "the create and the removal";
  EXPECT_TRUE(seen[0].Objects.empty()) << "the abandoned block is not named";
  ASSERT_EQ(s.fs.Release(ino), kOK);
  EXPECT_EQ(s.fs.status().Cache.Staged, 0) << "dropped at the last close";
}

TEST(Sender, ABatchOfCancelledEntriesSendsNoCommit) {
  Sender s;
  s.m.create(1, "f");
  {
    std::unique_lock<SpreadLock> lk(s.fs.mu);
    s.fs.voidFrom(0);
  }
  std::future<int> fsync = s.fsyncAll();
  ASSERT_EQ(Answered(fsync), kOK);
  EXPECT_TRUE(s.desk.seen().empty());
  {
    std::shared_lock<SpreadLock> lk(s.fs.mu);
    EXPECT_EQ(s.fs.batch, 0u);
    EXPECT_EQ(s.fs.flushed, 1u);
    EXPECT_TRUE(s.fs.pending.empty());
  }
  std::optional<Recovered> j = s.m.journal();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->flushed, 1u) << "a flushed record ends the cycle";
  EXPECT_TRUE(j->ops.empty());
}

// A record no reader uses whose framed length is exactly n, if there is one.
std::optional<JRec> PadRecord(int64_t n) {
  JRec r;
  r.Kind = 200;  // a kind readers skip
  auto framedWith = [&r](int64_t body) {
    r.Key.assign(static_cast<size_t>(body), 'p');
    return static_cast<int64_t>(proto::Encode(r).size()) + kJournalFrame;
  };
  const int64_t empty = framedWith(0);  // the stream's type descriptions and framing
  for (int64_t body = std::max<int64_t>(0, n - empty - 16);; ++body) {
    int64_t framed = framedWith(body);
    if (framed == n) return r;
    if (framed > n) return std::nullopt;
  }
}

// Grows the journal by exactly n bytes.
void Pad(Journal& j, int64_t n) {
  if (auto r = PadRecord(n)) return j.add(*r);
  // A length's varint grew past n: two records.
  for (int64_t first = n / 2;; ++first) {
    auto a = PadRecord(first), b = PadRecord(n - first);
    if (a && b) {
      j.add(*a);
      j.add(*b);
      return;
    }
  }
}

TEST(Sender, AJournalLongerThanAMebibyteIsRewrittenOnceTheQueueIsEmpty) {
  struct Case {
    int64_t length;  // of the journal when the answer comes
    bool rewritten;
  } cases[] = {{1'048'576, false}, {1'048'577, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.length);
    Sender s;
    s.desk.hold();
    s.m.create(1, "f");
    std::future<int> fsync = s.fsyncAll();
    ASSERT_TRUE(s.desk.awaitHeld());  // the cut record is written
    Pad(*s.fs.journal, k.length - s.fs.journal->length());
    ASSERT_EQ(s.fs.journal->length(), k.length);
    s.desk.release();
    ASSERT_EQ(Answered(fsync), kOK);
    // The rewrite follows the answer; the fsync does not wait for it.
    auto size = [&] {
      return static_cast<int64_t>(std::filesystem::file_size(s.m.dir() + "/log/journal"));
    };
    for (int i = 0; i < 10000 && size() == k.length; ++i) std::this_thread::sleep_for(1ms);
    if (k.rewritten) {
      EXPECT_LT(size(), 1024) << "a header alone";
    } else {
      EXPECT_GT(size(), k.length) << "a flushed record added";
    }
    std::optional<Recovered> j = s.m.journal();
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->flushed, 1u);
    EXPECT_EQ(j->batch, 1u);
    EXPECT_TRUE(j->ops.empty());
  }
}

TEST(Sender, TransientRefusalsOfCommitAreTriedAgainAndOthersRefuseTheBatch) {
  struct Case {
    int status;
    const char* text;
    bool retried;
  } cases[] = {
      {408, "Request Timeout", true},
      {425, "Too Early", true},
      {429, "Too Many Requests", true},
      {503, "Service Unavailable", true},
      {401, "the token is not valid", true},
      {401, "unknown client", false},
      {400, "a bad batch", false},
      {413, "the request is too large", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.status) + " " + k.text);
    Sender s;
    s.desk.answer([&](const proto::CommitReq&, int call) -> Result<std::string> {
      if (call <= 2)
        return Status::Error(fmt::format("Commit: {} {}: {}", k.status, "x", k.text), k.status);
      return proto::Encode(proto::CommitResp{});
    });
    uint64_t ino = s.file("f", {{0, "data"}});
    std::future<int> fsync = s.fsyncAll();
    ASSERT_EQ(Answered(fsync), kOK);
    EXPECT_EQ(s.desk.seen().size(), k.retried ? 3u : 1u);
    EXPECT_EQ(s.conflicts(), k.retried ? 0 : 1) << "a refused batch is refused once";
    EXPECT_EQ(s.queued(), 0u);
    if (k.retried) {
      EXPECT_EQ(s.m.read(ino, 0, 10), "data");
    }
  }
}

// Removes the cache's file of this key (a staged block or a cached object)
// behind the mount's back, as a user or a failing disk may; true if there was one.
bool RemoveCacheFile(const std::string& dir, const std::string& key) {
  std::string name = key;
  std::replace(name.begin(), name.end(), '/', '_');
  bool removed = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/objects")) {
    if (e.is_regular_file() && e.path().filename() == name) removed = std::filesystem::remove(e.path());
  }
  return removed;
}

bool Said(LogCapture& log, const std::string& part) {
  for (const std::string& l : log.lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// The service asks for objects of the batch again. What it cannot be given
// again ends the batch as a refusal with the reason, once: nothing is stored
// that the batch does not name, the sender does not loop, and the queue and
// the journal end the cycle.
TEST(Sender, WhatCannotBeStoredAgainRefusesTheBatchWithTheReason) {
  struct Case {
    const char* what;
    // The keys asked for again in the answer to the call-th Commit, given
    // the batch (its segment, its keyed block); none: an empty answer.
    std::function<std::vector<std::string>(const proto::CommitReq&, int call)> again;
    bool keyed;                     // the file has a block of its own key
    bool lostEverywhere;            // that block is gone from the store and the disk
    int commits;                    // Commit calls made
    std::string why;                // a part of the reason the conflict line gives
  } cases[] = {
      {"a key the batch does not name",
       [](const proto::CommitReq&, int) { return std::vector<std::string>{"blk/77/1"}; }, false,
       false, 1, "the service asks for blk/77/1 again, which the batch does not name"},
      {"the segment, asked for again after it was stored again",
       [](const proto::CommitReq& r, int) { return std::vector<std::string>{r.Seg}; }, false, false,
       2, "after it was stored again"},
      {"a block gone from the store and from this disk",
       [](const proto::CommitReq& r, int call) {
         return call == 1 ? std::vector<std::string>{r.Objects.at(0).Key}
                          : std::vector<std::string>{};
       },
       true, true, 1, "is no longer in the store"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LogCapture log;
    Sender s;
    std::string keyed;  // the block key the batch names
    s.desk.answer([&](const proto::CommitReq& req, int call) -> Result<std::string> {
      proto::CommitResp r;
      r.Again = k.again(req, call);
      if (k.lostEverywhere && call == 1) {
        keyed = req.Objects.at(0).Key;
        s.store->Remove(keyed);
        EXPECT_TRUE(RemoveCacheFile(s.m.dir(), keyed));
      }
      return proto::Encode(r);
    });
    const std::string bytes = k.keyed ? std::string(2 * MiB, 'k') : std::string("small");
    uint64_t ino = s.file("f", {{0, bytes}});
    const int64_t putsBefore = s.store->puts();
    std::future<int> fsync = s.fsyncAll();
    EXPECT_EQ(Answered(fsync), kOK) << "a refusal is the batch's answer";
    std::vector<proto::CommitReq> seen = s.desk.seen();
    ASSERT_EQ(seen.size(), static_cast<size_t>(k.commits));
    for (const proto::CommitReq& r : seen) EXPECT_EQ(r.Nonce, seen[0].Nonce) << "one batch";
    EXPECT_FALSE(s.store->Has("blk/77/1")) << "nothing the batch does not name is stored";
    if (std::string(k.what).starts_with("the segment")) {
      EXPECT_EQ(s.store->puts() - putsBefore, 2) << "stored, and stored again once";
    }
    EXPECT_EQ(s.conflicts(), 1) << "the change is refused once";
    EXPECT_TRUE(Said(log, "the service refused the batch: ")) << k.why;
    EXPECT_TRUE(Said(log, k.why));
    EXPECT_EQ(s.queued(), 0u);
    EXPECT_EQ(s.fs.Flush(ino), kEIO) << "the open file's change is undone";
    std::optional<Recovered> j = s.m.journal();
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->flushed, 1u);
    EXPECT_TRUE(j->ops.empty());
    EXPECT_FALSE(j->redo);
  }
}

// A segment that cannot be encoded stops this mount's sending: nothing of the
// batch leaves, a sync says it is not committed instead of waiting for ever,
// writers go on into the journal, and the journal keeps the batch as it was
// cut, which the next mount sends with the same number and nonce.
TEST(Sender, ASegmentThatFailsToEncodeStopsTheMountAndTheNextMountSendsTheBatch) {
  Sender s;
  s.sameNumber = true;
  s.failEncode = true;
  s.file("f", {{0, "data"}});
  std::future<int> fsync = s.fsyncAll();
  EXPECT_EQ(Answered(fsync), kEIO) << "nothing will be acknowledged";
  EXPECT_NE(s.fs.status().Held.find("encode a segment: std::bad_alloc"), std::string::npos)
      << s.fs.status().Held;
  EXPECT_TRUE(s.desk.seen().empty());
  EXPECT_EQ(s.store->puts(), 0) << "no segment was stored";
  EXPECT_EQ(s.conflicts(), 0) << "nothing is refused";
  uint64_t g = s.file("g", {{0, "later"}});
  EXPECT_NE(g, 0u) << "writers are not held";
  EXPECT_EQ(s.queued(), 2u);
  std::optional<Recovered> j = s.m.journal();
  ASSERT_TRUE(j.has_value());
  ASSERT_EQ(j->ops.size(), 2u);
  EXPECT_TRUE(j->redo) << "the cut batch";
  EXPECT_EQ(j->batch, 1u);
  EXPECT_EQ(j->n, 1);
  const uint64_t nonce = j->nonce;

  std::future<void> closed = std::async(std::launch::async, [&] { s.m.close(); });
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready) << "Close waits for nothing";
  s.failEncode = false;
  s.m.open();
  std::future<int> again = s.fsyncAll();
  ASSERT_EQ(Answered(again), kOK);
  std::vector<proto::CommitReq> seen = s.desk.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(Names(seen[0]), std::vector<std::string>{"f"});
  EXPECT_EQ(seen[0].Batch, 1u);
  EXPECT_EQ(seen[0].Nonce, nonce) << "the same batch, which the service applies once";
  EXPECT_EQ(Names(seen[1]), std::vector<std::string>{"g"});
  EXPECT_EQ(seen[1].Batch, 2u);
  Result<std::string> seg = s.store->Get(seen[0].Seg);
  ASSERT_TRUE(seg.ok());
  Result<proto::Segment> parsed = proto::ReadSegment(*seg);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->data, "data");
}

// A block that waited on the disk and is gone from it before it was stored:
// the change of its file is refused with the reason, never sent naming a
// block the store does not have, and the open file says so to its writer.
TEST(Sender, AStagedBlockLostBeforeItIsStoredRefusesItsFilesChange) {
  LogCapture log;
  Sender s;
  // Each try of the upload reads the staged file again.
  s.store->refusing = true;
  uint64_t ino = s.file("big", {{0, std::string(2 * MiB + 5, 'b')}});
  s.file("small", {{0, "x"}});
  for (int i = 0; i < 3000 && s.fs.status().Cache.Staged == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GT(s.fs.status().Cache.Staged, 2 * MiB);
  std::string key;
  {
    std::shared_lock<SpreadLock> lk(s.fs.mu);
    for (const pend& p : s.fs.pending)
      for (const pblock& b : p.blks)
        if (!b.key.empty()) key = b.key;
  }
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(RemoveCacheFile(s.m.dir(), key));
  s.store->refusing = false;
  std::future<int> fsync = s.fsyncAll();
  ASSERT_EQ(Answered(fsync), kOK);
  EXPECT_FALSE(s.store->Has(key));
  for (const proto::CommitReq& r : s.desk.seen()) {
    for (const proto::Op& op : r.Ops)
      for (const proto::Block& b : op.Blocks) EXPECT_NE(b.Key, key) << "sent naming a lost block";
    for (const proto::Object& o : r.Objects) EXPECT_NE(o.Key, key);
  }
  std::vector<std::string> sent;
  for (const proto::CommitReq& r : s.desk.seen())
    for (const std::string& n : Names(r)) sent.push_back(n);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "small"), sent.end()) << "the other file goes on";
  EXPECT_EQ(s.conflicts(), 1);
  EXPECT_TRUE(Said(log, "was lost from this machine's disk before it was stored"));
  EXPECT_EQ(s.fs.Flush(ino), kEIO) << "the writer learns its change is gone";
  EXPECT_EQ(s.queued(), 0u);
  EXPECT_EQ(s.fs.status().Uploads, 0);
  std::optional<Recovered> j = s.m.journal();
  ASSERT_TRUE(j.has_value());
  EXPECT_TRUE(j->ops.empty());
}

// The cut record cannot be made durable, and the journal it would go into
// can be neither moved aside nor removed: nothing of the batch is sent while
// that journal, which no longer describes the queue, is where the next mount
// would read it. Once it is out of the way the batch goes, and the journal
// is written again.
TEST(Sender, AHeldCutSendsNothingWhileAStaleJournalIsInPlace) {
  LogCapture log;
  Sender s(/*onFaultDisk=*/true);
  FaultDisk& disk = *s.disk;
  std::atomic<int> staleAtCommit{0};
  s.desk.answer([&](const proto::CommitReq&, int) -> Result<std::string> {
    // The failed journal is aside or gone by now, never in place.
    if (disk.Contents("log/journal").has_value()) staleAtCommit += 1;
    return proto::Encode(proto::CommitResp{});
  });
  disk.FailNth(FaultDisk::Fault::kSync, 1);
  disk.FailNth(FaultDisk::Fault::kRename, 1, 5, 3);
  disk.FailNth(FaultDisk::Fault::kRemove, 1, 5, 3);
  s.file("f", {{0, "data"}});
  std::future<int> fsync = s.fsyncAll();
  ASSERT_EQ(Answered(fsync), kOK);
  EXPECT_TRUE(Said(log, "cannot be written"));
  ASSERT_EQ(s.desk.seen().size(), 1u);
  EXPECT_EQ(staleAtCommit.load(), 0) << "sent while a stale journal was in place";
  EXPECT_EQ(s.conflicts(), 0);
  // The queue is empty and the journal broken: a header alone replaces it.
  for (int i = 0; i < 10000 && s.fs.journal->broken(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(s.fs.journal->broken());
  std::optional<std::string> now = disk.Contents("log/journal");
  ASSERT_TRUE(now.has_value());
  std::unique_ptr<Dir> root = disk.Root();
  std::optional<Recovered> j = readJournal(*root).rec;
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->flushed, 1u);
  EXPECT_TRUE(j->ops.empty());
}

TEST(Sender, AServiceThatKeepsAnsweringStaleEndsTheBatchAfterAFewRounds) {
  Sender s;
  uint64_t ino = s.file("f", {{0, "one"}});
  std::future<int> first = s.fsyncAll();
  ASSERT_EQ(Answered(first), kOK);
  s.desk.answer([](const proto::CommitReq&, int) -> Result<std::string> {
    proto::CommitResp r;
    r.Stale = {0};
    return proto::Encode(r);
  });
  ASSERT_EQ(s.m.write(ino, 0, "two"), kOK);
  std::future<int> second = s.fsyncAll();
  ASSERT_EQ(Answered(second), kOK) << "the sender does not loop for ever";
  std::vector<proto::CommitReq> seen = s.desk.seen();
  ASSERT_EQ(seen.size(), 5u) << "one batch, then four answers of the same";
  for (size_t i = 2; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].Batch, seen[1].Batch);
    EXPECT_EQ(seen[i].Nonce, seen[1].Nonce);
  }
  EXPECT_EQ(s.conflicts(), 1);
  EXPECT_EQ(s.queued(), 0u);
}

// Another mount has this mount's number. With no other number to take, the
// mount is held: what it queued stays queued and in the journal.
TEST(Sender, AClashWithNoNewNumberHoldsTheMountWithTheBatchKept) {
  struct Case {
    const char* what;
    const char* segTaken;
    int status;
  } cases[] = {{"409 on Commit", "", 409}, {"the segment's key is taken", "seg/", 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Sender s;
    s.noNewNumber = true;
    s.store->taken = k.segTaken;
    if (k.status) {
      s.desk.answer([&](const proto::CommitReq&, int) -> Result<std::string> {
        return Status::Error("Commit: 409 Conflict: the batch was applied with another nonce", 409);
      });
    }
    s.file("f", {{0, "data"}});
    std::future<int> fsync = s.fsyncAll();
    EXPECT_EQ(Answered(fsync), kEIO) << "nothing will be acknowledged";
    EXPECT_NE(s.fs.status().Held, "");
    EXPECT_EQ(s.conflicts(), 0) << "nothing is refused";
    EXPECT_EQ(s.queued(), 1u);
    EXPECT_EQ(s.desk.seen().size(), k.status ? 1u : 0u);
    std::optional<Recovered> j = s.m.journal();
    ASSERT_TRUE(j.has_value());
    ASSERT_EQ(j->ops.size(), 1u);
    EXPECT_EQ(j->ops[0].Op.Name, "f");
    // Nothing more is sent, and Close does not wait for it.
    s.file("g", {{0, "more"}});
    std::future<int> again = s.fsyncAll();
    EXPECT_EQ(Answered(again), kEIO);
    EXPECT_EQ(s.desk.seen().size(), k.status ? 1u : 0u);
    std::future<void> closed = std::async(std::launch::async, [&] { s.m.close(); });
    EXPECT_EQ(closed.wait_for(30s), std::future_status::ready);
  }
}

// With a new number, what was queued under the old one is refused, and what
// comes later is sent under the new one, its batches counted from 1 again.
TEST(Sender, AClashTakesANewNumberAndSendsWhatComesLaterUnderIt) {
  Sender s;
  const uint32_t before = s.fs.num.load();
  s.desk.answer([](const proto::CommitReq&, int call) -> Result<std::string> {
    if (call == 1)
      return Status::Error("Commit: 409 Conflict: the batch was applied with another nonce", 409);
    return proto::Encode(proto::CommitResp{});
  });
  s.file("f", {{0, "data"}});
  std::future<int> fsync = s.fsyncAll();
  // The change is refused: the fsync may see that (0) or end while the
  // number changes (EIO: nothing is acknowledged while the mount is held).
  const int answered = Answered(fsync);
  EXPECT_TRUE(answered == kOK || answered == kEIO) << answered;
  for (int i = 0; i < 30000 && s.queued() > 0; ++i) std::this_thread::sleep_for(1ms);
  const uint32_t after = s.fs.num.load();
  EXPECT_NE(after, before);
  EXPECT_EQ(s.conflicts(), 1) << "the change made under the old number";
  EXPECT_EQ(s.queued(), 0u);
  s.file("g", {{0, "later"}});
  std::future<int> later = s.fsyncAll();
  ASSERT_EQ(Answered(later), kOK);
  std::vector<proto::CommitReq> seen = s.desk.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(Names(seen[1]), std::vector<std::string>{"g"});
  EXPECT_EQ(seen[1].Batch, 1u);
  EXPECT_EQ(seen[1].Seg, proto::SegKey(after, 1));
  EXPECT_EQ(s.conflicts(), 1);
}

// Another mount has this mount's number. The mount takes a new one, begins a
// fresh journal behind what it queued under the old number, and refuses
// those entries in its next cycle. A broken journal rewritten before that
// cycle ends gets none of them (the next mount would send them under the new number); what is
// recorded later is sent, and journaled, under the new number.
TEST(Sender, AJournalRewrittenWhileOldNumberEntriesAreRefusedHoldsNoneOfThem) {
  Sender s(/*onFaultDisk=*/true);
  FaultDisk& disk = *s.disk;
  const uint32_t before = s.fs.num.load();
  s.desk.answer([](const proto::CommitReq&, int call) -> Result<std::string> {
    if (call == 1)
      return Status::Error("Commit: 409 Conflict: the batch was applied with another nonce", 409);
    return proto::Encode(proto::CommitResp{});
  });
  s.desk.hold();
  s.file("f", {{0, "first"}});
  std::future<int> first = s.fsyncAll();
  ASSERT_TRUE(s.desk.awaitHeld());
  const uint64_t g = s.file("g", {{0, "queued under the old number"}});
  // The refusal of g waits for g's content lock, which the test holds: the
  // cycle that refuses g has not begun, or waits there.
  NodeRef gn;
  {
    std::shared_lock<SpreadLock> lk(s.fs.mu);
    gn = s.fs.table.ref(g);
  }
  ASSERT_TRUE(gn);
  std::unique_lock<RWLock> content(gn->dmu);
  s.desk.release();
  // The fsync sees f refused (0), or ends while the number changes (EIO).
  const int answered = Answered(first);
  EXPECT_TRUE(answered == kOK || answered == kEIO) << answered;
  for (int i = 0; i < 30000 && (s.conflicts() < 1 || s.queued() > 1); ++i)
    std::this_thread::sleep_for(1ms);
  // f is refused with its batch; g, queued under the old number, waits.
  {
    std::shared_lock<SpreadLock> lk(s.fs.mu);
    EXPECT_TRUE(s.fs.reset);
    EXPECT_EQ(s.fs.pending.size(), 1u);
    EXPECT_EQ(s.fs.conflicts, 1);
  }
  const uint32_t after = s.fs.num.load();
  ASSERT_NE(after, before);

  // The journal breaks (a sync fails; the file is moved aside) and is
  // rewritten from the queue meanwhile.
  disk.FailNth(FaultDisk::Fault::kSync, 1);
  EXPECT_FALSE(s.fs.journal->sync());
  ASSERT_TRUE(s.fs.journal->broken());
  EXPECT_FALSE(s.fs.healJournal()) << "nothing of the old number is written again";
  EXPECT_FALSE(disk.Contents("log/journal").has_value());

  content.unlock();
  std::future<int> refused = s.fsyncAll();
  EXPECT_EQ(Answered(refused), kOK) << "a refusal is g's answer";
  for (int i = 0; i < 30000 && s.fs.journal->broken(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s.queued(), 0u);
  EXPECT_EQ(s.conflicts(), 2) << "f and g, each once";
  std::unique_ptr<Dir> root = disk.Root();
  std::optional<Recovered> j = readJournal(*root).rec;
  ASSERT_TRUE(j.has_value()) << "the sender's rewrite at the cycle's end";
  EXPECT_EQ(j->client, after);
  EXPECT_EQ(j->flushed, 2u);
  EXPECT_TRUE(j->ops.empty());

  s.file("h", {{0, "later"}});
  std::future<int> later = s.fsyncAll();
  ASSERT_EQ(Answered(later), kOK);
  std::vector<proto::CommitReq> seen = s.desk.seen();
  ASSERT_EQ(seen.size(), 2u) << "g is never sent";
  EXPECT_EQ(Names(seen[0]), std::vector<std::string>{"f"});
  EXPECT_EQ(Names(seen[1]), std::vector<std::string>{"h"});
  EXPECT_EQ(seen[1].Batch, 1u);
  EXPECT_EQ(seen[1].Seg, proto::SegKey(after, 1));
}

// The mount ends its service calls before it stops its tasks. A batch whose
// Commit ends that way may have been applied: the sender must not cut its
// entries again into a batch of a new number and nonce (the next mount would
// send that one, and the service apply the changes twice); the journal keeps
// the batch as it went out.
TEST(Sender, ABatchCutShortByTheMountsEndStaysAnnouncedAsItWent) {
  Sender s;
  s.desk.answer([](const proto::CommitReq&, int) -> Result<std::string> {
    return Status::Error("Commit: 503 Service Unavailable: busy", 503);
  });
  s.desk.hold();
  s.file("f", {{0, "bytes"}});
  std::future<int> synced = s.fsyncAll();
  ASSERT_TRUE(s.desk.awaitHeld());
  s.fs.stopCalls();
  s.desk.release();  // a 503, and no retry once the calls are stopped
  const bool announced = Eventually(
      [&] {
        std::shared_lock<SpreadLock> lk(s.fs.mu);
        return s.fs.redo.has_value();
      },
      10s);
  const std::vector<proto::CommitReq> seen = s.desk.seen();
  uint64_t batch = 0, nonce = 0;
  if (announced) {
    std::shared_lock<SpreadLock> lk(s.fs.mu);
    batch = s.fs.batch;
    nonce = s.fs.redo->nonce;
  }
  s.m.kill();  // else Close would wait for a commit that cannot come
  ASSERT_TRUE(announced) << "the batch stays announced";
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(batch, seen[0].Batch) << "no batch of a new number";
  EXPECT_EQ(nonce, seen[0].Nonce);
  EXPECT_NE(Answered(synced), -1) << "the fsync ends with the mount";
  Result<std::unique_ptr<Dir>> d = OpenOsDir(s.m.dir(), false);
  ASSERT_TRUE(d.ok());
  std::optional<Recovered> j = readJournal(**d).rec;
  ASSERT_TRUE(j.has_value());
  EXPECT_TRUE(j->redo);
  EXPECT_EQ(j->batch, seen[0].Batch);
  EXPECT_EQ(j->nonce, seen[0].Nonce);
  EXPECT_EQ(j->n, static_cast<int64_t>(seen[0].Ops.size()));
}

TEST(Sender, CloseReturnsOnceWhatWasRecordedIsCommitted) {
  Sender s;
  s.desk.hold();
  s.m.create(1, "f");
  std::future<void> closed = std::async(std::launch::async, [&] { s.m.close(); });
  ASSERT_TRUE(s.desk.awaitHeld()) << "Close asks for the commit at once";
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
  s.desk.release();
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(s.desk.seen().size(), 1u);
}

TEST(Sender, AMountThatStoppedSendingEndsWithoutWaitingAndKeepsItsJournal) {
  Sender s;
  {
    std::unique_lock<SpreadLock> lk(s.fs.mu);
    s.fs.stopSending("this mount stops sending (a test)");
  }
  s.m.create(1, "f");
  EXPECT_EQ(s.fs.status().Held, "this mount stops sending (a test)");
  std::future<void> closed = std::async(std::launch::async, [&] { s.m.close(); });
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(s.desk.seen().empty());
  Result<std::unique_ptr<Dir>> d = OpenOsDir(s.m.dir(), false);
  ASSERT_TRUE(d.ok());
  std::optional<Recovered> j = readJournal(**d).rec;
  ASSERT_TRUE(j.has_value());
  ASSERT_EQ(j->ops.size(), 1u);
  EXPECT_EQ(j->ops[0].Op.Name, "f");
}

}  // namespace
}  // namespace vantrel::client
