// The commit sender against a Commit answered in process: how batches are
// cut (what fits, an entry alone, entries held by an upload), what a batch of
// cancelled entries sends, how the journal ends a cycle, which refusals are
// tried again, how stale answers end, and what Close waits for.
#include <gtest/gtest.h>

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

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LocalMount;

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
  std::shared_ptr<GateStore> store = std::make_shared<GateStore>();
  LocalMount m{[this](Config& c) {
    c.WriteBack = true;
    c.Interval = std::chrono::hours(1);
    c.Obj = store;
    c.Sleep = [](std::stop_token st, std::chrono::nanoseconds) { return !st.stop_requested(); };
  }};
  FS& fs = m.fs();

  Sender() {
    m.drive().setScript([this](const std::string& method,
                               const std::string& body) -> std::optional<Result<std::string>> {
      if (method == proto::kHello && noNewNumber)
        return Result<std::string>(Status::Error("Hello: 403 Forbidden: no number for you", 403));
      return desk.take(method, body);
    });
  }
  ~Sender() {
    store->open();
    desk.release();
  }

  std::future<int> fsyncAll() {
    return std::async(std::launch::async, [this] { return fs.FsyncDir(1); });
  }
  // A file with these bytes at these offsets, handed over (not yet sent).
  uint64_t file(const std::string& name, const std::vector<std::pair<uint64_t, std::string>>& at) {
    uint64_t ino = m.create(1, name);
    for (const auto& [off, bytes] : at) EXPECT_EQ(m.write(ino, off, bytes), kOK);
    EXPECT_EQ(fs.Flush(ino), kOK);
    return ino;
  }
  int64_t conflicts() {
    std::shared_lock<SpreadLock> lk(fs.mu);
    return fs.conflicts;
  }
  size_t queued() {
    std::shared_lock<SpreadLock> lk(fs.mu);
    return fs.pending.size();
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
