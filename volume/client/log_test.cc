// The pending-operation queue: quota reservations, back-pressure and its
// release, the waits for acknowledgement, cancelling uploads, and the journal
// a mount keeps from New to Close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "volume/client/testing/local_mount.h"
#include "volume/client/testing/write_back.h"
#include "volume/proto/codec.h"
#include "volume/proto/keys.h"
#include "volume/util/disk.h"
#include "volume/util/testing/log_capture.h"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using testing::LocalMount;

// Waits until done() holds under the mount's lock: true, or false after a
// minute (a fault, never a slow machine).
bool Awaited(FS& fs, const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 60s;;) {
    {
      std::unique_lock<SpreadLock> lk(fs.mu);
      if (done()) return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
}

constexpr int64_t MiB = 1 << 20;

void SetUsage(FS& fs, proto::Usage u) {
  std::unique_lock<SpreadLock> lk(fs.mu);
  fs.table.usage = u;
}

TEST(Quota, WritesSizeIncreasesAndCreatesAreCheckedAgainstWhatIsUnsent) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  testing::AckReady(fs);

  // No quota: never ENOSPC, however much is unsent.
  ASSERT_EQ(m.write(f, 0, std::string(3 * MiB, 'a')), kOK);

  proto::Usage u;
  u.Quota = 100 * MiB;
  u.Bytes = 90 * MiB;
  SetUsage(fs, u);
  FS::Room six;
  ASSERT_TRUE(fs.room(6 * MiB, &six)) << "90 + 3 unsent + 6";
  FS::Room two;
  EXPECT_FALSE(fs.room(2 * MiB, &two)) << "90 + 3 + 6 held + 2 > 100";
  { FS::Room gone = std::move(six); }
  EXPECT_TRUE(fs.room(2 * MiB, &two)) << "a released reservation counts no more";

  WriteReply n;
  EXPECT_EQ(fs.Write(m.who, f, 0, std::string(6 * MiB, 'b'), &n), kENOSPC);
  EXPECT_EQ(n.size, 0u);
  EXPECT_EQ(m.attr(f).size, uint64_t(3 * MiB)) << "nothing was written";
  // Handed-over data keeps counting until the service's usage takes it over.
  ASSERT_EQ(fs.Flush(f), kOK);
  EXPECT_EQ(m.setSize(f, 9 * MiB), kENOSPC);
  EXPECT_EQ(m.setSize(f, 10), kOK) << "shrinking reserves nothing";

  u.FileQuota = 10;
  u.Files = 9;
  SetUsage(fs, u);
  testing::AckReady(fs);
  uint64_t g = m.create(1, "g");
  EXPECT_NE(g, 0u);
  EntryReply e;
  CreateReply c;
  EXPECT_EQ(fs.Create(m.who, 1, "h", 0644, 0, &c), kENOSPC)
      << "9 files and one queued create fill a quota of 10";
  EXPECT_EQ(fs.Mkdir(m.who, 1, "h", 0755, &e), kENOSPC);
  EXPECT_EQ(fs.Create(m.who, 1, "g", 0644, 0, &c), kOK) << "an existing file still opens";
  EXPECT_EQ(c.entry.nodeid, g);
  EXPECT_EQ(fs.Mkdir(m.who, 1, "g", 0755, &e), kEEXIST);
  std::unique_lock<SpreadLock> lk(fs.mu);
  EXPECT_EQ(fs.heldCreates, 0);
}

TEST(Throttle, WritersWaitPastTheBoundAndGoOnAsTheQueueDrains) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  // 68 MiB of inline weight in the queue: 1 MiB blocks, each in a 16 MiB
  // block of its own, handed over in two goes (the first below the bound).
  for (int i = 0; i < 68; ++i) {
    ASSERT_EQ(m.write(f, uint64_t(i) << 24, std::string(MiB, 'w')), kOK);
    if (i == 59 || i == 67) {
      ASSERT_EQ(fs.Flush(f), kOK);
    }
  }
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    ASSERT_GT(fs.pendBytes, kPendMax);
  }
  // Several writers wait; every one of them is released when the queue
  // drains, with no wake-up lost in between.
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      EntryReply e;
      if (fs.Mkdir(m.who, 1, "w" + std::to_string(w), 0755, &e) == kOK) done += 1;
    });
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(done.load(), 0) << "held while 68 MiB are queued";
  testing::AckUpTo(fs, fs.logTail() / 2);
  // A writer left waiting ends only at the mount's timeout, with EIO.
  for (auto& t : writers) t.join();
  EXPECT_EQ(done.load(), 4);
}

TEST(Throttle, ASenderThatFallsBehindHoldsWritersButAHeldHeadDoesNot) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  std::unique_lock<SpreadLock> lk(fs.mu);
  fs.firstAt = fs.table.now() - 6'000'000'000;
  EXPECT_TRUE(fs.behind()) << "the head is ready and 6 s old";
  fs.pending.front().hold = 1;
  EXPECT_FALSE(fs.behind()) << "it waits for an upload, not for the sender";
  fs.pending.front().hold = 0;
  (void)f;
}

TEST(Log, FsyncWaitsUntilEverythingRecordedIsAcknowledged) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  ASSERT_EQ(m.write(f, 0, "data"), kOK);
  std::atomic<bool> back{false};
  std::thread t([&] {
    EXPECT_EQ(fs.Fsync(f), kOK);
    back = true;
  });
  ASSERT_TRUE(Awaited(fs, [&] { return fs.urgent > 0 && fs.tail == 1; })) << "the fsync waits";
  EXPECT_FALSE(back.load());
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    EXPECT_EQ(fs.pending.front().blks.size(), 1u) << "the write was handed over first";
  }
  testing::AckUpTo(fs, 1);
  t.join();
  EXPECT_TRUE(back.load());
}

TEST(Log, WritersReadersAndWriteBackOfManyFilesRunAtOnce) {
  LocalMount m;
  FS& fs = m.fs();
  constexpr int kFiles = 4;
  constexpr uint64_t kSize = 20 * MiB;  // past the first block edge
  constexpr uint64_t kPiece = 256 << 10;
  std::vector<uint64_t> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(m.create(1, "f" + std::to_string(i)));
  auto byteAt = [](int file, uint64_t off) { return static_cast<char>('a' + (off / kPiece + file) % 26); };
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kFiles; ++i) {
    threads.emplace_back([&, i] {
      for (uint64_t off = 0; off < kSize; off += kPiece) {
        WriteReply w;
        ASSERT_EQ(fs.Write(m.who, files[i], off, std::string(kPiece, byteAt(i, off)), &w), kOK);
      }
    });
  }
  // A reader sees each piece either not yet written (zeros, or past the end)
  // or whole.
  std::thread reader([&] {
    while (!done) {
      for (int i = 0; i < kFiles; ++i) {
        std::string got;
        uint64_t off = (std::rand() % (kSize / kPiece)) * kPiece;
        ASSERT_EQ(fs.Read(files[i], off, kPiece, &got), kOK);
        if (!got.empty() && got[0] != 0) {
          EXPECT_EQ(got, std::string(got.size(), byteAt(i, off)));
        }
      }
    }
  });
  std::thread sender([&] {
    while (!done) {
      fs.flushAllContent();
      for (uint64_t f : files) testing::FinishUploads(fs, f);
      testing::AckReady(fs);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  sender.join();
  for (int i = 0; i < kFiles; ++i) {
    for (uint64_t off = 0; off < kSize; off += kPiece) {
      ASSERT_EQ(m.read(files[i], off, kPiece), std::string(kPiece, byteAt(i, off)));
    }
  }
}

TEST(Log, CloseEndsTheWaitOfAnFsyncThatNothingAcknowledges) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  std::thread t([&] { (void)fs.Fsync(f); });
  EXPECT_TRUE(Awaited(fs, [&] { return fs.urgent > 0; })) << "the fsync waits";
  fs.Close();  // would hang if the waiter were not woken
  t.join();
}

TEST(Log, KillingUploadsRestoresOrCancelsTheOperationsThatWaitedForThem) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  ASSERT_EQ(m.write(f, 0, "small"), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);  // folded into the create
  ASSERT_EQ(m.write(f, 0, std::string(2 * MiB, 'k')), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);  // a keyed block folded in too, restorable
  testing::AckUpTo(fs, 0);
  uint64_t created = 0;
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    ASSERT_EQ(fs.pending.size(), 1u);
    EXPECT_EQ(fs.pending[0].hold, 1);
    created = fs.pending[0].op.New;
  }
  // A second keyed hand-over cannot fold into a held operation: its own op.
  ASSERT_EQ(m.write(f, 0, std::string(3 * MiB, 'l')), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  std::unique_lock<SpreadLock> lk(fs.mu);
  ASSERT_EQ(fs.pending.size(), 2u);
  node& n = *fs.table.find(f);
  fs.kill(n);
  EXPECT_FALSE(fs.pending[0].isVoid);
  EXPECT_EQ(fs.pending[0].hold, 0) << "the create is back as it was before the fold";
  ASSERT_EQ(fs.pending[0].blks.size(), 1u);
  EXPECT_EQ(fs.pending[0].blks[0].data->size(), 5u);
  EXPECT_TRUE(fs.pending[1].isVoid) << "the write of its own is cancelled";
  EXPECT_EQ(fs.pending[1].bytes, kOpWeight);
  EXPECT_EQ(n.ver, fs.pending[1].op.Base);
  EXPECT_EQ(n.ver, created);
  EXPECT_TRUE(n.ws().up.empty());
}

TEST(Log, VoidFromCancelsTheWriteAndKeepsTheRename) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  testing::AckReady(fs);
  ASSERT_EQ(m.write(f, 0, "abc"), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  ASSERT_EQ(fs.Rename(1, "f", 1, "g", 0), kOK);
  std::unique_lock<SpreadLock> lk(fs.mu);
  ASSERT_EQ(fs.pending.size(), 2u);
  fs.voidFrom(0);
  EXPECT_TRUE(fs.pending[0].isVoid);
  EXPECT_FALSE(fs.pending[1].isVoid);
  EXPECT_EQ(fs.conflicts, 1);
  EXPECT_EQ(fs.pendBytes, 2 * kOpWeight);
}

TEST(Log, TheJournalHoldsTheQueueAndAnEarlierMountsUnsentChangesAreKeptAside) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t d = m.mkdir(1, "d");
  uint64_t f = m.create(d, "f");
  ASSERT_EQ(m.write(f, 0, "journalled"), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  std::vector<JOp> back = m.journalOps();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].Op.Name, "d");
  EXPECT_EQ(back[1].Op.Kind, kOpCreate);
  ASSERT_EQ(back[1].Blks.size(), 1u);
  EXPECT_EQ(std::string(back[1].Blks[0].Data.begin(), back[1].Blks[0].Data.end()), "journalled");

  // The next mount of the directory finds two unsent changes made under a
  // number the service does not give it again: it moves the journal aside
  // under a name that says so and begins its own.
  vantrel::testing::LogCapture logs;
  m.close();
  m.open();
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(m.dir() + "/log")) {
    std::string name = e.path().filename().string();
    if (name.rfind("journal.unsent-", 0) == 0) kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 1u);
  bool said = false;
  for (const std::string& l : logs.lines())
    said |= l.find("the log of the mount before this one cannot be sent") != std::string::npos;
  EXPECT_TRUE(said);
  Result<std::unique_ptr<Dir>> dir = OpenOsDir(m.dir(), false);
  ASSERT_TRUE(dir.ok());
  Result<std::unique_ptr<File>> file = (*dir)->Open("log/" + kept[0], OpenMode::kRead);
  ASSERT_TRUE(file.ok());
  JournalRead old = readJournalFrom(**file);
  ASSERT_TRUE(old.rec.has_value());
  EXPECT_EQ(old.rec->ops.size(), 2u) << "nothing of the earlier mount's changes is lost";
  EXPECT_TRUE(m.journalOps().empty()) << "the new journal starts empty";
}

TEST(Log, AMountGivenTheSameNumberAgainGoesOnCountingVersionsAndKeys) {
  LocalMount m;
  // The drive grants the number the journal asks for, as the service does
  // for a number no live mount holds.
  m.drive().setScript([](const std::string& method,
                         const std::string& body) -> std::optional<Result<std::string>> {
    if (method != proto::kHello) return std::nullopt;
    proto::HelloReq req;
    (void)proto::Decode(body, &req);
    proto::HelloResp r{req.Client ? req.Client : 7, "fake", 1, ""};
    return Result<std::string>(proto::Encode(r));
  });
  m.close();
  m.open();
  FS& fs = m.fs();
  const uint32_t num = fs.num.load();
  uint64_t f = m.create(1, "f");
  ASSERT_EQ(m.write(f, 0, std::string(2 * MiB, 'k')), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  uint64_t ver = 0;
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    ASSERT_EQ(fs.pending.back().blks.at(0).key, proto::BlockKey(num, 1));
    ver = fs.pending.back().op.New;
  }
  m.close();
  m.open();  // the number comes back, and the unsent changes are taken over
  FS& again = m.fs();
  ASSERT_EQ(again.num.load(), num);
  uint64_t g = m.create(1, "g");
  ASSERT_EQ(m.write(g, 0, std::string(2 * MiB, 'l')), kOK);
  ASSERT_EQ(again.Flush(g), kOK);
  std::unique_lock<SpreadLock> lk(again.mu);
  EXPECT_EQ(again.pending.back().blks.at(0).key, proto::BlockKey(num, 4097))
      << "keys go on after the reservation the earlier mount made";
  EXPECT_EQ(again.pending.front().op.New, ver) << "the taken-over change comes first";
  EXPECT_GT(again.pending.back().op.New, ver) << "no version is made twice";
}

}  // namespace
}  // namespace vantrel::client
