// A close on a disk short of room: a block that waits to be stored is staged
// below the cache's reserve down to its floor; below the floor the close
// returns only once the block is stored, and fails when it cannot be. Either
// way a mount killed after its close returned loses nothing: the next mount
// on the same disk finds the block staged or stored.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "volume/client/testing/local_mount.h"
#include "volume/client/testing/write_back.h"
#include "volume/objstore/memstore.h"
#include "volume/proto/codec.h"
#include "volume/util/testing/fault_disk.h"
#include "volume/util/testing/log_capture.h"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using testing::LocalMount;
using vantrel::testing::FaultDisk;
using vantrel::testing::LogCapture;

constexpr int64_t MiB = int64_t{1} << 20;
constexpr uint64_t kDiskSize = uint64_t{1} << 30;  // a reserve of 102 MiB, a floor of 25 MiB

// A store that refuses every block while it is shut, as a store that cannot
// be reached does, and every object while it is full, as the service's
// store on a full disk does; the uploads retry.
class ShutStore : public objstore::MemStore {
 public:
  Status Put(const std::string& key, std::string_view bytes) override {
    if (full) return Status::Error("PUT " + key + ": 500: write object: No space left on device", 500);
    if (shut && key.starts_with("blk/")) return Status::Error("503 Service Unavailable", 503);
    return MemStore::Put(key, bytes);
  }
  std::atomic<bool> shut{false};
  std::atomic<bool> full{false};
};

bool Said(LogCapture& log, const std::string& part) {
  for (const std::string& l : log.lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// A mount that sends, over the fault-injecting disk with the free space a
// test gives it. The drive gives a mount the number its journal asks for,
// so a mount after a kill takes the journal over; Commit is answered, but
// nothing asks for one unless a test syncs.
struct OnFullDisk {
  explicit OnFullDisk(uint64_t free, std::chrono::nanoseconds timeout = 60s) {
    disk.SetTotalBytes(kDiskSize);
    disk.SetFreeBytes(free);
    m.emplace([this, timeout](Config& c) {
      c.WriteBack = true;
      c.Interval = std::chrono::hours(1);
      c.Obj = store;
      c.Timeout = timeout;
      c.Disk = [this](const std::string&) -> Result<std::unique_ptr<Dir>> { return disk.Root(); };
    });
    m->drive().setScript([this](const std::string& method,
                                const std::string& body) -> std::optional<Result<std::string>> {
      if (method == proto::kCommit) {
        proto::CommitReq req;
        (void)proto::Decode(body, &req);
        std::lock_guard<std::mutex> l(mu);
        nonces.push_back(req.Nonce);
      }
      if (method == proto::kCommit && refuseCommits)
        return Result<std::string>(Status::Error("503 Service Unavailable", 503));
      if (method == proto::kCommit) return Result<std::string>(proto::Encode(proto::CommitResp{}));
      if (method != proto::kHello) return std::nullopt;
      proto::HelloReq req;
      (void)proto::Decode(body, &req);
      proto::HelloResp r{req.Client ? req.Client : 9, "fake", 1, ""};
      return Result<std::string>(proto::Encode(r));
    });
  }
  FS& fs() { return m->fs(); }

  // A file of one keyed block, written and not yet closed.
  uint64_t written(const std::string& bytes) {
    uint64_t ino = m->create(1, "f");
    EXPECT_EQ(m->write(ino, 0, bytes), kOK);
    return ino;
  }
  std::future<int> close(uint64_t ino) {
    return std::async(std::launch::async, [this, ino] { return fs().Flush(ino); });
  }
  bool stagedNow() {
    std::unique_lock<SpreadLock> lk(fs().mu);
    return fs().upMem == 0;
  }

  // The mount is killed and started again on the same disk; true once the
  // taken-over change (the file's create, the write folded into it) has
  // its block stored, with these bytes.
  bool killedAndRecovered(const std::string& bytes) {
    m->kill();
    m->open();
    FS& again = fs();
    std::string key;
    auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      {
        std::unique_lock<SpreadLock> lk(again.mu);
        for (const pend& p : again.pending) {
          if (!p.isVoid && p.objs.size() == 1 && p.hold == 0) key = p.objs[0].Key;
        }
      }
      if (!key.empty()) break;
      if (std::chrono::steady_clock::now() > until) {
        std::unique_lock<SpreadLock> lk(again.mu);
        std::string q;
        for (const pend& p : again.pending)
          q += std::to_string(p.op.Kind) + "/" + std::to_string(p.objs.size()) + "/" +
               std::to_string(p.hold) + (p.isVoid ? "v " : " ");
        ADD_FAILURE() << "the taken-over write is not sent: " << q << " num " << again.num.load();
        return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    Result<std::string> there = store->Get(key);
    EXPECT_TRUE(there.ok()) << key;
    return there.ok() && *there == bytes;
  }

  FaultDisk disk;
  std::shared_ptr<ShutStore> store = std::make_shared<ShutStore>();
  std::atomic<bool> refuseCommits{false};  // the service answers no commit while set
  std::mutex mu;
  std::vector<uint64_t> nonces;  // of every commit asked, in order
  std::optional<LocalMount> m;
};

// Below the reserve but above the floor the block is staged and the close
// returns at once, the store shut; below the floor the close waits for the
// store. After a kill the next mount sends the change whole, in both cases.
TEST(CloseOnAFullDisk, WhatACloseReturnedForOutlivesAKill) {
  struct Case {
    const char* name;
    uint64_t free;
    bool staged;  // the block is staged, and the close does not wait
  } cases[] = {
      {"below the reserve, above the floor", 64 * MiB, true},
      {"below the floor", 8 * MiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnFullDisk d(c.free);
    ASSERT_LT(c.free, static_cast<uint64_t>(d.fs().cache->keep()));
    const std::string bytes(2 * MiB + 7, 'w');
    LogCapture log;
    d.store->shut = true;
    uint64_t ino = d.written(bytes);
    std::future<int> closed = d.close(ino);
    if (c.staged) {
      ASSERT_EQ(closed.wait_for(60s), std::future_status::ready) << "the close waited";
      EXPECT_EQ(closed.get(), kOK);
      EXPECT_TRUE(d.stagedNow());
      EXPECT_FALSE(Said(log, "cannot take a block"));
    } else {
      // It cannot return while the store is shut; a moment shows it waits.
      EXPECT_EQ(closed.wait_for(300ms), std::future_status::timeout) << "the close did not wait";
      EXPECT_FALSE(d.stagedNow());
      EXPECT_TRUE(Said(log, "cannot take a block that waits to be stored (the disk has less free "
                            "than staged blocks leave (25 MiB)); it stays in memory"));
      d.store->shut = false;
      ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
      EXPECT_EQ(closed.get(), kOK);
    }
    d.store->shut = false;
    EXPECT_TRUE(d.killedAndRecovered(bytes));
    EXPECT_FALSE(Said(log, "that change of the file is dropped"));
    EXPECT_FALSE(Said(log, "is lost"));
  }
}

// A block handed over without a close (the ticker's hand-over of a file in
// writing) that the disk cannot take folds into the file's operation, whose
// journal copy a close has promised already. The journal keeps that copy
// until the block is stored: a kill meanwhile costs the unclosed write, not
// the closed file.
TEST(CloseOnAFullDisk, AFoldOfABlockInMemoryOnlyLeavesTheJournalWithWhatACloseReturnedFor) {
  OnFullDisk d(8 * MiB);
  d.store->shut = true;
  LogCapture log;
  uint64_t ino = d.m->create(1, "f");
  ASSERT_EQ(d.m->write(ino, 0, "closed"), kOK);
  ASSERT_EQ(d.fs().Flush(ino), kOK);
  ASSERT_EQ(d.m->write(ino, 6, std::string(2 * MiB, 'u')), kOK);
  d.fs().flushAllContent();
  ASSERT_FALSE(d.stagedNow());
  ASSERT_EQ(d.m->ops().size(), 1u) << "the write folded into the create";
  ASSERT_TRUE(d.fs().syncAll());

  d.m->kill();
  d.store->shut = false;
  d.m->open();
  std::unique_lock<SpreadLock> lk(d.fs().mu);
  ASSERT_EQ(d.fs().pending.size(), 1u);
  const pend& p = d.fs().pending[0];
  EXPECT_EQ(p.op.Kind, kOpCreate);
  EXPECT_FALSE(p.isVoid);
  EXPECT_TRUE(p.objs.empty()) << "the unclosed write is not in it";
  ASSERT_EQ(p.blks.size(), 1u);
  ASSERT_TRUE(p.blks[0].data);
  EXPECT_EQ(*p.blks[0].data, "closed");
  EXPECT_FALSE(Said(log, "that change of the file is dropped"));
}

// A block that is neither staged nor stored when the request's time is up
// fails the close and the fsync with EIO, said in the log; the change stays
// queued, and once the store takes it a close succeeds.
TEST(CloseOnAFullDisk, AnUploadThatFailsBelowTheFloorFailsTheCloseAndTheFsync) {
  OnFullDisk d(8 * MiB, 1s);
  d.store->shut = true;
  LogCapture log;
  uint64_t ino = d.written(std::string(2 * MiB, 'x'));
  EXPECT_EQ(d.fs().Flush(ino), kEIO);
  EXPECT_TRUE(Said(log, "/f: 1 blocks of it are neither on the disk nor stored; its close fails "
                        "(given up after 1s)"));
  EXPECT_EQ(d.fs().Fsync(ino), kEIO);
  EXPECT_FALSE(d.stagedNow());

  d.store->shut = false;
  std::future<int> closed = d.close(ino);
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
  // The upload's pause after its failures may outlast the second's bound.
  int e = closed.get();
  for (auto until = std::chrono::steady_clock::now() + 60s;
       e == kEIO && std::chrono::steady_clock::now() < until;)
    e = d.fs().Flush(ino);
  EXPECT_EQ(e, kOK);
  EXPECT_TRUE(d.killedAndRecovered(std::string(2 * MiB, 'x')));
}

// A store that takes no blocks, on a disk with no room to stage them, leaves
// written blocks in memory: the writer is told at once, at the write that
// would take that memory past its bound (ENOSPC while the store says it is
// full, EIO while it fails otherwise), and at an fsync or a close while the
// store is full, instead of when the request's time is up. Nothing written
// before is lost, and once the store takes blocks again the mount goes on
// by itself.
TEST(CloseOnAFullDisk, AStoreThatTakesNoBlocksFailsTheWriterBeforeMemoryPassesItsBound) {
  struct Case {
    const char* name;
    bool full;  // the store says it is full (else: it cannot be reached)
    int err;
  } cases[] = {{"full", true, kENOSPC}, {"unreachable", false, kEIO}};
  constexpr int64_t kBound = 10 * MiB;
  const std::string block(2 * MiB, 'b');  // a keyed block
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnFullDisk d(8 * MiB, 1h);  // a wait for the request's time would outlast the test
    FS& fs = d.fs();
    {
      std::unique_lock<SpreadLock> lk(fs.mu);
      fs.heldMax = kBound;
    }
    (c.full ? d.store->full : d.store->shut) = true;
    LogCapture log;
    uint64_t ino = d.m->create(1, "f");
    ASSERT_EQ(d.m->write(ino, 0, block), kOK);
    fs.flushAllContent();
    for (auto until = std::chrono::steady_clock::now() + 60s;
         fs.storeRefuses.load() != c.err && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(fs.storeRefuses.load(), c.err) << "the store refused the block";
    if (c.full) {
      std::future<int> synced = std::async(std::launch::async, [&] { return fs.Fsync(ino); });
      ASSERT_EQ(synced.wait_for(60s), std::future_status::ready) << "the fsync waits";
      EXPECT_EQ(synced.get(), kENOSPC);
      std::future<int> closed = d.close(ino);
      ASSERT_EQ(closed.wait_for(60s), std::future_status::ready) << "the close waits";
      EXPECT_EQ(closed.get(), kENOSPC);
      EXPECT_TRUE(Said(log, "/f: 1 blocks of it are neither on the disk nor stored; its close "
                            "fails (the store is full)"));
    }
    // Blocks of their own, each handed over: 2 MiB more each time.
    int failed = 0;
    for (int i = 1; i < 10 && failed == 0; ++i) {
      const int e = d.m->write(ino, uint64_t(i) << 24, block);
      if (e != kOK) {
        EXPECT_EQ(e, c.err);
        failed = i;
        break;
      }
      fs.flushAllContent();
      std::shared_lock<SpreadLock> lk(fs.mu);
      EXPECT_LE(fs.heldInMemory(), kBound);
    }
    EXPECT_EQ(failed, 5) << "the write that would pass 10 MiB fails, and none before it";
    EXPECT_TRUE(Said(log, "10 MiB of written blocks that the store"));

    d.store->full = d.store->shut = false;
    int e = kEIO;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         e != kOK && std::chrono::steady_clock::now() < until;) {
      e = fs.Fsync(ino);  // at once ENOSPC until an upload's retry finds room
      if (e != kOK) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(e, kOK);
    EXPECT_EQ(d.m->write(ino, uint64_t(5) << 24, block), kOK);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(d.m->read(ino, uint64_t(i) << 24, block.size()) == block) << i;
  }
}

// A store that said it was full before a sync began may have room by now:
// the sync waits for its next answer instead of failing on the old one.
TEST(CloseOnAFullDisk, ASyncDoesNotFailOnAFullStoreOfBefore) {
  OnFullDisk d(kDiskSize / 2);
  d.fs().storeRefuses = kENOSPC;  // its last answer, and no upload retries
  uint64_t ino = d.m->create(1, "f");
  ASSERT_EQ(d.m->write(ino, 0, "after"), kOK);
  EXPECT_EQ(d.fs().Fsync(ino), kOK);
  EXPECT_EQ(d.fs().Flush(ino), kOK);
  EXPECT_EQ(d.fs().storeRefuses.load(), 0);
}

// A journal that cannot be written (its sync failed on a full disk) keeps
// nothing a close hands over: the close then returns once the service has
// committed the change, and fails, said in the log, while it cannot. A file
// with nothing queued closes at once.
TEST(CloseOnAFullDisk, ACloseWhileTheJournalCannotBeWrittenWaitsForTheCommit) {
  OnFullDisk d(kDiskSize / 2, 1s);
  LogCapture log;
  uint64_t quiet = d.m->create(1, "quiet");
  testing::AckUpTo(d.fs(), d.fs().logTail());
  uint64_t ino = d.m->create(1, "f");
  ASSERT_EQ(d.m->write(ino, 0, "closed"), kOK);
  d.disk.FailNth(FaultDisk::Fault::kSync, 1, ENOSPC);
  ASSERT_FALSE(d.fs().syncAll());
  ASSERT_TRUE(d.fs().journal->broken());

  d.refuseCommits = true;
  EXPECT_EQ(d.fs().Flush(quiet), kOK);
  EXPECT_EQ(d.fs().Flush(ino), kEIO);
  EXPECT_TRUE(Said(log, "/f: the log on the disk cannot be written and its changes are not "
                        "committed; its close fails"));

  d.refuseCommits = false;
  // The sender's pause after the refusals may outlast the second's bound.
  int e = d.fs().Flush(ino);
  for (auto until = std::chrono::steady_clock::now() + 60s;
       e == kEIO && std::chrono::steady_clock::now() < until;)
    e = d.fs().Flush(ino);
  EXPECT_EQ(e, kOK);
  EXPECT_TRUE(d.m->ops().empty()) << "the close returned before the commit";
}

// A broken journal is written again from the whole queue, while the service
// still commits nothing: closes then return at once again, and a mount
// killed afterwards takes over every queued change, those made while the
// journal was broken included.
TEST(CloseOnAFullDisk, ABrokenJournalIsWrittenAgainFromTheQueue) {
  OnFullDisk d(kDiskSize / 2, 1s);
  d.refuseCommits = true;
  uint64_t before = d.m->create(1, "before");
  ASSERT_EQ(d.m->write(before, 0, "written before"), kOK);
  ASSERT_EQ(d.fs().Flush(before), kOK);
  d.disk.FailNth(FaultDisk::Fault::kSync, 1, ENOSPC);
  ASSERT_FALSE(d.fs().syncAll());
  ASSERT_TRUE(d.fs().journal->broken());
  uint64_t during = d.m->create(1, "during");
  ASSERT_EQ(d.m->write(during, 0, "written while broken"), kOK);

  ASSERT_TRUE(d.fs().healJournal());
  EXPECT_FALSE(d.fs().journal->broken());
  EXPECT_EQ(d.fs().Flush(during), kOK) << "the close still waited for the service";
  ASSERT_TRUE(d.fs().syncAll());

  d.m->kill();
  d.refuseCommits = false;
  d.m->open();
  std::map<std::string, std::string> taken;
  {
    std::unique_lock<SpreadLock> lk(d.fs().mu);
    for (const pend& p : d.fs().pending) {
      if (p.isVoid || p.op.Kind != kOpCreate || p.blks.size() != 1 || !p.blks[0].data) continue;
      taken[p.op.Name] = *p.blks[0].data;
    }
  }
  EXPECT_EQ(taken, (std::map<std::string, std::string>{{"before", "written before"},
                                                        {"during", "written while broken"}}));
}

// A batch the sender announced while the journal was broken, and that the
// service has not answered, is in the journal written again: a mount killed
// afterwards repeats it under the same nonce, so that a service that did
// apply it does not apply it twice.
TEST(CloseOnAFullDisk, ABatchInFlightIsInTheJournalWrittenAgain) {
  OnFullDisk d(kDiskSize / 2, 1s);
  d.refuseCommits = true;
  d.disk.FailNth(FaultDisk::Fault::kSync, 1, ENOSPC);
  ASSERT_FALSE(d.fs().syncAll());
  ASSERT_TRUE(d.fs().journal->broken());
  uint64_t ino = d.m->create(1, "f");
  ASSERT_EQ(d.m->write(ino, 0, "in flight"), kOK);
  EXPECT_EQ(d.fs().Fsync(ino), kEIO);  // the service answers no commit
  uint64_t sent = 0;
  {
    std::lock_guard<std::mutex> l(d.mu);
    ASSERT_FALSE(d.nonces.empty());
    sent = d.nonces.back();
  }
  ASSERT_TRUE(d.fs().healJournal());
  ASSERT_TRUE(d.fs().syncAll());

  d.m->kill();
  {
    std::lock_guard<std::mutex> l(d.mu);
    d.nonces.clear();
  }
  d.refuseCommits = false;
  d.m->open();
  EXPECT_EQ(d.fs().Fsync(ino), kOK);
  std::lock_guard<std::mutex> l(d.mu);
  ASSERT_FALSE(d.nonces.empty());
  EXPECT_EQ(d.nonces.front(), sent) << "the batch was sent again under a new nonce";
}

}  // namespace
}  // namespace vantrel::client
