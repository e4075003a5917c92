// Recovery: a mount takes over the journal an earlier mount on its cache
// directory left (the queue rebuilt, blocks fetched or uploaded again, lost
// blocks dropping their file's changes, a repeated batch), or sets it aside
// with its blocks when it cannot send it; and the set-aside itself on a disk
// that can lose power.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "volume/client/recover.h"
#include "volume/client/testing/local_mount.h"
#include "volume/proto/codec.h"
#include "volume/proto/keys.h"
#include "volume/util/clock.h"
#include "volume/util/crc32c.h"
#include "volume/util/disk.h"
#include "volume/util/testing/fault_disk.h"
#include "volume/util/testing/log_capture.h"
#include "volume/util/testing/sized_dir.h"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using testing::LocalMount;
using vantrel::testing::FaultDisk;
using vantrel::testing::LogCapture;
namespace stdfs = std::filesystem;

constexpr uint32_t kNum = 7;      // the number the earlier mount had
constexpr int64_t kDrive = 1;     // the fake drive's identity
constexpr uint64_t kFile = 1000;  // a file the earlier mount changed

bool Said(LogCapture& log, const std::string& part) {
  for (const std::string& l : log.lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// Waits (generously) until done() holds under the mount's lock.
bool Await(FS& fs, const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      std::unique_lock<SpreadLock> lk(fs.mu);
      if (done()) return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// The fake drive answers Hello with the number asked for (or `other`
// instead of kNum), as the service gives a number back to the mount that
// proves it held it.
void GrantNumbers(LocalMount& m, uint32_t other = 0) {
  m.drive().setScript([other](const std::string& method,
                              const std::string& body) -> std::optional<Result<std::string>> {
    if (method != proto::kHello) return std::nullopt;
    proto::HelloReq req;
    (void)proto::Decode(body, &req);
    uint32_t n = req.Client ? req.Client : 9;
    if (other && n == kNum) n = other;
    proto::HelloResp r{n, "fake", kDrive, ""};
    return Result<std::string>(proto::Encode(r));
  });
}

// Operations as the earlier mount queued them.
JOp Write(uint64_t ino, std::vector<JBlock> blks, uint32_t vers) {
  JOp j;
  j.Op.Kind = kOpWrite;
  j.Op.Ino = ino;
  j.Op.Dir = 1;
  j.Op.New = (uint64_t{kNum} << 32) + vers;
  for (const JBlock& b : blks) {
    if (!b.Key.empty()) j.Objs.push_back(proto::Object{b.Key, b.N});
  }
  j.Blks = std::move(blks);
  return j;
}
JOp Rename(uint64_t ino, const std::string& from, const std::string& to) {
  JOp j;
  j.Op.Kind = kOpRename;
  j.Op.Ino = ino;
  j.Op.Dir = j.Op.Dir2 = 1;
  j.Op.Name = from;
  j.Op.Name2 = to;
  return j;
}
JOp Create(uint64_t ino, const std::string& name) {
  JOp j;
  j.Op.Kind = kOpCreate;
  j.Op.Ino = ino;
  j.Op.Dir = 1;
  j.Op.Name = name;
  return j;
}
JBlock Keyed(const std::string& key, const std::string& bytes) {
  JBlock b;
  b.Key = key;
  b.N = static_cast<int32_t>(bytes.size());
  b.Sum = Crc32c(bytes.data(), bytes.size());
  return b;
}
JBlock Inline(const std::string& bytes) {
  JBlock b;
  b.N = static_cast<int32_t>(bytes.size());
  b.Data.assign(bytes.begin(), bytes.end());
  return b;
}

// An earlier mount's leavings on the cache directory: its journal (header,
// the operations from sequence number 11 on, then extra records) and its
// staged blocks of drive `drive`.
struct Leavings {
  uint32_t client = kNum;
  int64_t drive = kDrive;
  uint64_t batch = 4;
  uint64_t blks = 4096;
  std::vector<JOp> ops;
  std::vector<JRec> extra;
  std::map<std::string, std::string> staged;
};

void Leave(const std::string& dir, const Leavings& l) {
  auto base = vantrel::testing::OpenRoomyDir(dir, true);
  ASSERT_TRUE(base.ok());
  if (!l.staged.empty()) {
    auto cache = Cache::Open(**base, dir, l.drive, 64 << 20, {});
    ASSERT_TRUE(cache.ok()) << cache.status().message();
    Staged st(**cache);
    for (const auto& [key, bytes] : l.staged) ASSERT_TRUE(st.stage(key, bytes)) << key;
    ASSERT_TRUE(st.syncStaged());
  }
  std::vector<JRec> recs;
  for (size_t i = 0; i < l.ops.size(); ++i) recs.push_back(OpRecord(11 + i, l.ops[i]));
  for (const JRec& r : l.extra) recs.push_back(r);
  Journal j(std::shared_ptr<Dir>(std::move(*base)), dir);
  ASSERT_TRUE(j.begin(HeaderRecord(l.client, l.drive, 40, 10, l.blks, l.batch), recs).ok());
}

// The mount before this one is gone and has left l; the mount starts on it.
void Restart(LocalMount& m, const Leavings& l, uint32_t other = 0) {
  m.kill();
  stdfs::remove_all(m.dir() + "/log");
  stdfs::remove_all(m.dir() + "/objects");
  Leave(m.dir(), l);
  GrantNumbers(m, other);
  m.open();
}

std::string Key(uint64_t n) { return proto::BlockKey(kNum, n); }
const std::string kBlock(std::string(2 << 20, 'k'));  // a keyed block's bytes

TEST(Recover, TheQueueIsTakenOverInOrderAndTheCountersGoOn) {
  LocalMount m;
  Leavings l;
  l.ops = {Create(kFile, "f"), Write(kFile, {Inline("abc")}, 41), Rename(kFile, "f", "g")};
  l.extra = {ReserveRecord(8192), FlushedRecord(11, 4)};
  vantrel::testing::LogCapture log;
  Restart(m, l);
  FS& fs = m.fs();
  ASSERT_EQ(fs.num.load(), kNum);
  std::vector<proto::Op> ops = m.ops();
  ASSERT_EQ(ops.size(), 2u) << "the create was acknowledged";
  EXPECT_EQ(ops[0].Kind, kOpWrite);
  EXPECT_EQ(ops[1].Name2, "g");
  EXPECT_TRUE(Said(log, "left 2 changes that the service does not have"));
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    EXPECT_EQ(fs.flushed, 11u);
    EXPECT_EQ(fs.tail, 13u);
    EXPECT_EQ(fs.batch, 4u);
    EXPECT_EQ(fs.table.vers, 41u) << "the version counter passes the operations' versions";
    EXPECT_FALSE(fs.redo.has_value());
    EXPECT_EQ(std::string(*fs.pending[0].blks.at(0).data), "abc");
  }
  // The journal was rewritten from the queue at once.
  std::optional<Recovered> j = m.journal();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->flushed, 11u);
  EXPECT_EQ(j->ops.size(), 2u);
  EXPECT_EQ(j->blks, 8192u);
  EXPECT_EQ(j->batch, 4u);

  // What this mount makes queues behind, with versions and keys of its own.
  uint64_t n = m.create(1, "new");
  ASSERT_EQ(m.write(n, 0, kBlock), kOK);
  ASSERT_EQ(fs.Flush(n), kOK);
  std::unique_lock<SpreadLock> lk(fs.mu);
  ASSERT_EQ(fs.pending.size(), 3u);
  EXPECT_EQ(fs.pending.back().op.New, (uint64_t{kNum} << 32) + 42);
  EXPECT_EQ(fs.pending.back().blks.at(0).key, Key(8193));
}

// The taken-over head of the queue is timed on the mount's clock, as every
// later record is: writers are held back only once the mount's own time says
// the sender is late. Here that clock stands an hour ahead of the machine's.
TEST(Recover, TheTakenOverHeadIsLateOnlyOnTheMountsClock) {
  LocalMount m;
  m.clock = MonoNs() + 3'600'000'000'000;
  Leavings l;
  l.ops = {Write(kFile, {Inline("abc")}, 41)};
  Restart(m, l);
  FS& fs = m.fs();
  {
    std::shared_lock<SpreadLock> lk(fs.mu);
    ASSERT_EQ(fs.pending.size(), 1u);
    EXPECT_FALSE(fs.behind()) << "the head became ready just now";
  }
  uint64_t n = m.create(1, "new");
  ASSERT_NE(n, 0u);
  m.clock += 6'000'000'000;
  std::shared_lock<SpreadLock> lk(fs.mu);
  EXPECT_TRUE(fs.behind()) << "the head has waited 6 s for the sender";
}

TEST(Recover, AKeyedBlockComesFromTheDiskTheStoreOrIsLostWithItsFilesLaterChanges) {
  struct Case {
    const char* name;
    bool staged;         // a staged file of the block is on the disk
    std::string stored;  // what the store holds under the key ("": nothing)
    bool recorded;       // the journal recorded the block as stored
    bool lost;
  } cases[] = {
      {"staged", true, "", false, false},
      {"in the store", false, kBlock, false, false},
      {"recorded as stored", false, "", true, false},
      {"nowhere", false, "", false, true},
      {"in the store with another length", false, kBlock + "x", false, true},
      {"in the store with other bytes", false, std::string(kBlock.size(), 'z'), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalMount m;
    Leavings l;
    l.ops = {Write(kFile, {Keyed(Key(1), kBlock)}, 41), Write(kFile, {Inline("later")}, 42),
             Rename(kFile, "f", "g"), Write(kFile + 1, {Inline("other")}, 43)};
    if (c.staged) l.staged[Key(1)] = kBlock;
    if (c.recorded) l.extra.push_back(StoredRecord(Key(1)));
    m.store().Remove(Key(1));
    if (!c.stored.empty()) m.store().Set(Key(1), c.stored);
    const int64_t getsBefore = m.store().gets();
    LogCapture log;
    Restart(m, l);
    FS& fs = m.fs();
    ASSERT_TRUE(Await(fs, [&] { return fs.pending.size() == 4 && fs.pending[0].hold == 0; }))
        << "the block was uploaded again";
    std::unique_lock<SpreadLock> lk(fs.mu);
    EXPECT_EQ(fs.pending[0].isVoid, c.lost);
    EXPECT_EQ(fs.pending[1].isVoid, c.lost) << "a later change of the same file";
    EXPECT_FALSE(fs.pending[2].isVoid) << "a rename is no content change";
    EXPECT_FALSE(fs.pending[3].isVoid) << "another file";
    EXPECT_EQ(Said(log, "is not on the disk and not in the store; that change of the file is "
                        "dropped"),
              c.lost);
    if (c.recorded) {
      EXPECT_EQ(m.store().gets(), getsBefore) << "a stored block is not fetched";
    }
    lk.unlock();
    if (c.lost) continue;
    if (!c.recorded) {
      Result<std::string> there = m.store().Get(Key(1));
      ASSERT_TRUE(there.ok());
      EXPECT_EQ(*there, kBlock);
    }
    // The next mount need not ask for it again.
    auto until = std::chrono::steady_clock::now() + 30s;
    std::optional<Recovered> j;
    while (std::chrono::steady_clock::now() < until) {
      j = m.journal();
      if (j && j->stored.count(Key(1))) break;
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->stored.count(Key(1)), 1u);
    EXPECT_EQ(fs.staged->holds(Key(1)), false) << "a stored block is an ordinary cached object";
    EXPECT_TRUE(fs.cache->has(Key(1)) || c.recorded);
  }
}

TEST(Recover, ATornStagedBlockCancelsItsChangeAndTheFilesLaterOnes) {
  LocalMount m;
  Leavings l;
  l.ops = {Write(kFile, {Keyed(Key(1), kBlock)}, 41), Write(kFile, {Inline("later")}, 42),
           Create(kFile + 1, "h")};
  l.staged[Key(1)] = kBlock;
  m.kill();
  stdfs::remove_all(m.dir() + "/log");
  stdfs::remove_all(m.dir() + "/objects");
  Leave(m.dir(), l);
  // A power cut took the end of the staged file.
  const std::string file = m.dir() + "/objects/" + CacheSubdir(kDrive) + "/blk_7_1";
  ASSERT_TRUE(stdfs::exists(file));
  stdfs::resize_file(file, stdfs::file_size(file) - 100);
  GrantNumbers(m);
  LogCapture log;
  m.open();
  FS& fs = m.fs();
  ASSERT_TRUE(Await(fs, [&] { return fs.pending.size() == 3 && fs.pending[0].hold == 0; }));
  std::unique_lock<SpreadLock> lk(fs.mu);
  EXPECT_TRUE(fs.pending[0].isVoid);
  EXPECT_TRUE(fs.pending[1].isVoid);
  EXPECT_FALSE(fs.pending[2].isVoid);
  EXPECT_EQ(fs.conflicts, 1);
  EXPECT_TRUE(Said(log, "a block of inode 1000 that waited on the disk to be stored is lost"));
  EXPECT_FALSE(m.store().Has(Key(1))) << "no torn bytes reach the store";
}

TEST(Recover, AKeyAnotherMountTookWithOtherBytesIsAClashNotAnUpload) {
  LocalMount m;
  Leavings l;
  l.ops = {Write(kFile, {Keyed(Key(1), kBlock)}, 41)};
  l.staged[Key(1)] = kBlock;
  m.store().Remove(Key(1));
  m.store().Set(Key(1), std::string(kBlock.size(), 'o'));
  Restart(m, l);
  FS& fs = m.fs();
  // The mount takes a new number; what it had taken over is set aside with
  // its block, and refused rather than sent.
  ASSERT_TRUE(Await(fs, [&] { return fs.num.load() != kNum; }));
  std::unique_lock<SpreadLock> lk(fs.mu);
  EXPECT_TRUE(fs.reset);
  EXPECT_EQ(fs.resetTo, 11u);
  lk.unlock();
  EXPECT_FALSE(fs.staged->holds(Key(1)));
  bool kept = false;
  for (const auto& e : stdfs::directory_iterator(m.dir() + "/log")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("journal.unsent-c7-", 0) == 0 && name.size() > 7 &&
        name.substr(name.size() - 7) == ".blocks")
      kept = stdfs::file_size(e.path() / "blk_7_1") == kBlock.size() + 4;
  }
  EXPECT_TRUE(kept) << "the block is kept with the journal";
  EXPECT_EQ(m.store().Get(Key(1)).ok(), true);
  EXPECT_EQ(*m.store().Get(Key(1)), std::string(kBlock.size(), 'o')) << "the other mount's bytes";
}

TEST(Recover, AnAnnouncedBatchIsRepeatedAsItWasEvenWhenAnEarlierEntryLostItsBlock) {
  LocalMount m;
  Leavings l;
  l.ops = {Write(kFile, {Keyed(Key(1), kBlock)}, 41), Write(kFile, {Inline("in the batch")}, 42),
           Create(kFile + 1, "h"), Write(kFile, {Inline("after it")}, 43)};
  l.extra = {CutRecord(5, 777, 3)};
  m.store().Remove(Key(1));
  Restart(m, l);
  FS& fs = m.fs();
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    ASSERT_EQ(fs.pending.size(), 4u);
    EXPECT_TRUE(fs.pending[0].isVoid) << "its own block is lost";
    EXPECT_FALSE(fs.pending[1].isVoid) << "sent again as the batch had it";
    EXPECT_FALSE(fs.pending[2].isVoid);
    EXPECT_TRUE(fs.pending[3].isVoid) << "outside the batch: dropped with its file's block";
    ASSERT_TRUE(fs.redo.has_value());
    EXPECT_EQ(fs.redo->nonce, 777u);
    EXPECT_EQ(fs.redo->n, 3);
    EXPECT_EQ(fs.batch, 5u);
  }
  // A kill now would repeat the same batch again.
  std::optional<Recovered> j = m.journal();
  ASSERT_TRUE(j.has_value());
  EXPECT_TRUE(j->redo);
  EXPECT_EQ(j->nonce, 777u);
  EXPECT_EQ(j->n, 3);
  EXPECT_EQ(j->batch, 5u);
}

// A write right after the start, before the sender has repeated the batch,
// must not fold into it: the service answers a repeated batch as it did the
// first time, and a change folded in would be acknowledged unsent. (Taken
// over entries are no fold targets of their files.)
TEST(Recover, AChangeMadeBeforeTheAnnouncedBatchIsRepeatedQueuesBehindIt) {
  LocalMount m;
  const uint64_t f = m.drive().create(1, "f");
  Leavings l;
  l.ops = {Write(f, {Inline("sent")}, 41)};
  l.extra = {CutRecord(5, 777, 1)};
  Restart(m, l);
  FS& fs = m.fs();
  ASSERT_EQ(m.lookup(1, "f"), f);
  OpenReply o;
  ASSERT_EQ(fs.Open(f, O_WRONLY, &o), kOK);
  ASSERT_EQ(m.write(f, 4, "+later"), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  ASSERT_EQ(fs.Release(f), kOK);
  std::unique_lock<SpreadLock> lk(fs.mu);
  ASSERT_EQ(fs.pending.size(), 2u) << "the change queues behind the batch";
  EXPECT_EQ(std::string(*fs.pending[0].blks.at(0).data), "sent");
  EXPECT_EQ(fs.pending[1].op.Kind, kOpWrite);
  EXPECT_EQ(fs.pending[1].op.Ino, f);
}

TEST(Recover, AJournalTheServiceDidNotGiveTheNumberOrDriveForIsSetAsideWithItsBlocks) {
  struct Case {
    const char* name;
    uint32_t other;  // the number Hello gives instead (0: the same)
    int64_t drive;   // the drive the journal was made on
  } cases[] = {
      {"another number", 8, kDrive},
      {"another drive", 0, kDrive + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalMount m;
    Leavings l;
    l.drive = c.drive;
    l.ops = {Write(kFile, {Keyed(Key(1), kBlock), Inline("x")}, 41),
             Write(kFile, {Keyed(Key(2), kBlock)}, 42)};
    l.extra = {StoredRecord(Key(2))};
    l.staged[Key(1)] = kBlock;
    LogCapture log;
    Restart(m, l, c.other);
    FS& fs = m.fs();
    EXPECT_TRUE(m.ops().empty()) << "nothing of it is sent";
    const std::string aside = m.dir() + "/log/journal.unsent-c7-b4-10";
    ASSERT_TRUE(stdfs::exists(aside));
    // The block moved with it, in the cache's file format, before the cache
    // removed the journal's drive's files; the cache keeps nothing staged.
    std::ifstream blk(aside + ".blocks/blk_7_1", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(blk)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size(), kBlock.size() + 4);
    EXPECT_EQ(bytes.substr(0, kBlock.size()), kBlock);
    EXPECT_EQ(fs.status().Cache.Staged, 0);
    EXPECT_TRUE(Said(log, "with 1 of the 1 blocks that waited on the disk"));
    // The set-aside copy is the earlier journal, unchanged.
    auto base = OpenOsDir(m.dir(), false);
    ASSERT_TRUE(base.ok());
    auto f = (*base)->Open("log/journal.unsent-c7-b4-10", OpenMode::kRead);
    ASSERT_TRUE(f.ok());
    JournalRead old = readJournalFrom(**f);
    ASSERT_TRUE(old.rec.has_value());
    EXPECT_EQ(old.rec->ops.size(), 2u);
    // The new journal begins afresh.
    std::optional<Recovered> j = m.journal();
    ASSERT_TRUE(j.has_value());
    EXPECT_TRUE(j->ops.empty());
    EXPECT_EQ(j->client, fs.num.load());
  }
}

TEST(Recover, AMountWhoseJournalCanBeNeitherSentNorSetAsideDoesNotStart) {
  LocalMount m;
  Leavings l;
  l.ops = {Write(kFile, {Keyed(Key(1), kBlock)}, 41)};
  l.staged[Key(1)] = kBlock;
  m.kill();
  stdfs::remove_all(m.dir() + "/log");
  stdfs::remove_all(m.dir() + "/objects");
  Leave(m.dir(), l);
  // Something is in the way of the directory its blocks would go to.
  std::ofstream(m.dir() + "/log/journal.unsent-c7-b4-10.blocks") << "in the way";
  GrantNumbers(m, 8);
  Config c;
  c.CacheDir = m.dir();
  c.Obj = std::make_shared<objstore::MemStore>();
  c.exchange = [&m](const std::string& meth, const std::string& b, std::stop_token st) {
    return m.drive().handle(meth, b, st);
  };
  auto r = FS::New(std::move(c));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("cannot be set aside with the blocks it names"),
            std::string::npos)
      << r.status().message();
  EXPECT_NE(r.status().message().find(m.dir()), std::string::npos);
  EXPECT_TRUE(stdfs::exists(m.dir() + "/log/journal")) << "the journal stays where it was";
  EXPECT_TRUE(stdfs::exists(m.dir() + "/objects/" + CacheSubdir(kDrive) + "/blk_7_1"));
}

TEST(Recover, AKilledMountsQueueIsWhatTheNextMountSends) {
  LocalMount m;
  GrantNumbers(m);
  m.close();
  m.open();
  FS& fs = m.fs();
  const uint32_t num = fs.num.load();
  uint64_t d = m.mkdir(1, "d");
  uint64_t f = m.create(d, "f");
  ASSERT_EQ(m.write(f, 0, "unsent"), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  ASSERT_EQ(fs.Rename(d, "f", 1, "g", 0), kOK);
  ASSERT_TRUE(fs.syncLog());
  std::vector<proto::Op> before = m.ops();
  m.kill();
  m.open();
  FS& again = m.fs();
  ASSERT_EQ(again.num.load(), num);
  std::vector<proto::Op> after = m.ops();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].Kind, before[i].Kind) << i;
    EXPECT_EQ(after[i].Ino, before[i].Ino) << i;
    EXPECT_EQ(after[i].Name, before[i].Name) << i;
    EXPECT_EQ(after[i].New, before[i].New) << i;
  }
  EXPECT_FALSE(stdfs::exists(m.dir() + "/log/journal.unsent-c" + std::to_string(num) + "-b0-0"));
}

// ------------------------------------------------------------ set-aside

const std::string kObjects = "objects/" + CacheSubdir(kDrive);

TEST(SetAside, MovesTheJournalAndItsBlocksAndWritesTheMemoryOnes) {
  FaultDisk disk;
  disk.Plant(std::string(kJournalFile), "journal bytes");
  disk.Plant(kObjects + "/blk_7_1", "staged one");
  disk.Plant(kObjects + "/blk_7_9", "other object");
  LogCapture log;
  auto root = disk.Root();
  Status st = setAside(*root, "/c", kDrive, "c7-5", {Key(1), Key(2)}, {{Key(3), "in memory"}},
                       "a reason");
  ASSERT_TRUE(st.ok()) << st.message();
  disk.Crash();  // all of it is durable
  const std::string d = "log/journal.unsent-c7-5";
  EXPECT_EQ(disk.Contents(d).value_or(""), "journal bytes");
  EXPECT_FALSE(disk.Contents(std::string(kJournalFile)).has_value());
  EXPECT_EQ(disk.Contents(d + ".blocks/blk_7_1").value_or(""), "staged one");
  EXPECT_FALSE(disk.Contents(kObjects + "/blk_7_1").has_value());
  EXPECT_EQ(disk.Contents(d + ".blocks/blk_7_3.mem").value_or(""), "in memory");
  EXPECT_EQ(disk.Contents(kObjects + "/blk_7_9").value_or(""), "other object");
  EXPECT_TRUE(Said(log, "cannot be sent (a reason)"));
  EXPECT_TRUE(Said(log, "It is kept in /c/log/journal.unsent-c7-5, with 2 of the 3 blocks"))
      << "the missing block is counted as not kept";

  // Asked again once it is aside (a crash came after the rename): done.
  auto again = disk.Root();
  EXPECT_TRUE(setAside(*again, "/c", kDrive, "c7-5", {Key(1)}, {}, "again").ok());
  EXPECT_TRUE(setAside(*again, "/c", kDrive, "c7-6", {}, {}, "nothing there").ok());
  EXPECT_FALSE(disk.Contents("log/journal.unsent-c7-6").has_value());
}

TEST(SetAside, AFailureLeavesTheJournalInPlace) {
  using Fault = FaultDisk::Fault;
  for (Fault f : {Fault::kSync, Fault::kRename, Fault::kWrite, Fault::kCreate}) {
    SCOPED_TRACE(static_cast<int>(f));
    FaultDisk disk;
    disk.Plant(std::string(kJournalFile), "journal bytes");
    disk.Plant(kObjects + "/blk_7_1", "staged one");
    disk.FailNth(f, 1, 5, 100);
    auto root = disk.Root();
    Status st = setAside(*root, "/c", kDrive, "t", {Key(1)}, {{Key(2), "mem"}}, "why");
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(disk.Contents(std::string(kJournalFile)).value_or(""), "journal bytes");
  }
}

TEST(SetAside, APowerCutAtAnyPointLosesNeitherTheJournalNorItsBlocks) {
  uint64_t changes = 0;
  {
    FaultDisk disk;
    disk.Plant(std::string(kJournalFile), "journal bytes");
    disk.Plant(kObjects + "/blk_7_1", "staged one");
    auto root = disk.Root();
    uint64_t before = disk.changes();
    ASSERT_TRUE(setAside(*root, "/c", kDrive, "t", {Key(1)}, {{Key(2), "mem"}}, "why").ok());
    changes = disk.changes() - before;
  }
  const std::string d = "log/journal.unsent-t";
  for (uint64_t k = 0; k <= changes; ++k) {
    SCOPED_TRACE("power cut after change " + std::to_string(k));
    FaultDisk disk;
    disk.Plant(std::string(kJournalFile), "journal bytes");
    disk.Plant(kObjects + "/blk_7_1", "staged one");
    {
      auto root = disk.Root();
      disk.PowerCutAfter(k);
      (void)setAside(*root, "/c", kDrive, "t", {Key(1)}, {{Key(2), "mem"}}, "why");
    }
    disk.Crash(1 << 20);
    std::optional<std::string> at = disk.Contents(std::string(kJournalFile));
    std::optional<std::string> aside = disk.Contents(d);
    ASSERT_NE(at.has_value(), aside.has_value()) << "the journal is in exactly one place";
    EXPECT_EQ(at.value_or(aside.value_or("")), "journal bytes");
    std::optional<std::string> inCache = disk.Contents(kObjects + "/blk_7_1");
    std::optional<std::string> moved = disk.Contents(d + ".blocks/blk_7_1");
    EXPECT_EQ(inCache.value_or(moved.value_or("")), "staged one") << "the block is somewhere";
    if (aside) {
      // Once the journal is aside, its blocks are there with it.
      EXPECT_EQ(moved.value_or(""), "staged one");
      EXPECT_EQ(disk.Contents(d + ".blocks/blk_7_2.mem").value_or(""), "mem");
      // The next mount finishes the set-aside it finds done.
      auto root = disk.Root();
      EXPECT_TRUE(setAside(*root, "/c", kDrive, "t", {Key(1)}, {}, "why").ok());
    } else {
      // The next mount sets it aside again from where it stopped.
      auto root = disk.Root();
      ASSERT_TRUE(setAside(*root, "/c", kDrive, "t", {Key(1)}, {{Key(2), "mem"}}, "why").ok());
      EXPECT_EQ(disk.Contents(d + ".blocks/blk_7_1").value_or(""), "staged one");
    }
  }
}

}  // namespace
}  // namespace vantrel::client
