#include "volume/client/staged.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "volume/util/testing/fault_disk.h"
#include "volume/util/testing/log_capture.h"
#include "volume/util/testing/sized_dir.h"
#include "volume/util/testing/temp_dir.h"

namespace vantrel::client {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::FaultDisk;
using vantrel::testing::LogCapture;

const std::string kKey = "blk/3/17";
const std::string kFile = "objects/" + CacheSubdir(7) + "/blk_3_17";

// A cache with its staged blocks over the fault-injecting disk.
struct OnFaultDisk {
  explicit OnFaultDisk(FaultDisk& disk, std::set<std::string> keep = {}) : base(disk.Root()) {
    auto c = Cache::Open(*base, "/c", 7, 1 << 20, keep);
    EXPECT_TRUE(c.ok()) << c.status().message();
    cache = std::move(*c);
    staged = std::make_unique<Staged>(*cache);
  }
  std::unique_ptr<Dir> base;
  std::unique_ptr<Cache> cache;
  std::unique_ptr<Staged> staged;
};

class StagedTest : public ::testing::Test {
 protected:
  StagedTest() {
    path_ = vantrel::testing::MakeTempDir("vantrel-staged");
  }
  ~StagedTest() override { fs::remove_all(path_); }

  void Open(int64_t max = 1 << 20) {
    staged_.reset();
    // A disk with room to spare: the test of the reserve gives its own readings.
    auto base = vantrel::testing::OpenRoomyDir(path_, false);
    ASSERT_TRUE(base.ok());
    auto c = Cache::Open(**base, path_, 7, max, {});
    ASSERT_TRUE(c.ok()) << c.status().message();
    cache_ = std::move(*c);
    staged_ = std::make_unique<Staged>(*cache_);
  }
  std::string Sub() const { return path_ + "/objects/" + CacheSubdir(7); }
  std::string File(const std::string& name) const { return Sub() + "/" + name; }
  int64_t DirBytes() const {
    int64_t n = 0;
    for (const auto& e : fs::directory_iterator(Sub())) n += static_cast<int64_t>(e.file_size());
    return n;
  }

  std::string path_;
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<Staged> staged_;
};

TEST_F(StagedTest, StagedBlockIsReadBackAndNeverTakesAKnownKey) {
  Open();
  const std::string bytes(1000, 'x');
  ASSERT_TRUE(staged_->stage(kKey, bytes));
  EXPECT_TRUE(staged_->holds(kKey));
  EXPECT_TRUE(cache_->has(kKey));
  auto back = staged_->stagedBlock(kKey);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, bytes);
  EXPECT_EQ(cache_->status().Staged, 1004);
  EXPECT_EQ(cache_->status().Bytes, 0) << "staged files are not cached ones";
  struct stat st;
  ASSERT_EQ(::stat(File("blk_3_17").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 1004);

  EXPECT_FALSE(staged_->stage(kKey, "other bytes")) << "staged already";
  EXPECT_EQ(*staged_->stagedBlock(kKey), bytes);

  cache_->put("blk/3/18", "cached");
  EXPECT_FALSE(staged_->stage("blk/3/18", "other bytes")) << "cached already";
  EXPECT_FALSE(staged_->holds("blk/3/18"));
  EXPECT_EQ(fs::file_size(File("blk_3_18")), 10u) << "the cached file is left as it was";
  EXPECT_FALSE(staged_->stage("not/a/key", "bytes"));
}

// The cache's maximum never stops staging. While the disk is below the
// reserve, cached objects make room first (the least recently used one
// first); the block then uses the reserve down to the floor, since memory is
// its only other place. Below the floor it stays in memory, and the refusal
// is said once a minute.
TEST_F(StagedTest, StagingUsesTheReserveDownToTheFloorOnceCachedObjectsAreGone) {
  Open(50);
  EXPECT_TRUE(staged_->stage("blk/1/1", std::string(1000, 'a'))) << "over a 50-byte maximum";
  if (cache_->keep() <= 0) GTEST_SKIP() << "disk size unknown";
  ASSERT_GT(cache_->floor(), 0);
  ASSERT_LT(cache_->floor(), cache_->keep());

  staged_.reset();
  cache_.reset();
  fs::remove_all(Sub());
  Open();
  cache_->put("blk/1/2", std::string(100, 'b'));
  cache_->put("blk/1/3", std::string(100, 'c'));
  // Free space as a disk would have it: room less the cache's files.
  int64_t room = cache_->keep() + 250;
  cache_->setFree([&] { return std::optional<int64_t>(room - DirBytes()); });
  LogCapture log;
  ASSERT_TRUE(staged_->stage("blk/1/4", std::string(100, 'd')));
  EXPECT_FALSE(cache_->has("blk/1/2")) << "the least recently used object made room";
  EXPECT_TRUE(cache_->has("blk/1/3")) << "one eviction kept the reserve";

  ASSERT_TRUE(staged_->stage("blk/1/5", std::string(200, 'e'))) << "below the reserve";
  EXPECT_FALSE(cache_->has("blk/1/3")) << "cached objects go before the reserve is used";
  EXPECT_TRUE(staged_->holds("blk/1/4"));
  EXPECT_TRUE(staged_->holds("blk/1/5"));
  EXPECT_TRUE(log.lines().empty()) << log.lines()[0];

  // 100 bytes above the floor once the staged files are counted.
  room = cache_->floor() + 100 + DirBytes();
  EXPECT_FALSE(staged_->stage("blk/1/6", std::string(300, 'f')));
  EXPECT_FALSE(staged_->holds("blk/1/6"));
  EXPECT_FALSE(fs::exists(File("blk_1_6")));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "the disk of " + Sub() +
                                " cannot take a block that waits to be stored (the disk has less "
                                "free than staged blocks leave (" +
                                std::to_string(cache_->floor() >> 20) + " MiB)); it stays in memory");
  EXPECT_TRUE(staged_->stage("blk/1/7", std::string(10, 'g'))) << "what still fits is staged";
  EXPECT_FALSE(staged_->stage("blk/1/8", std::string(300, 'h')));
  EXPECT_EQ(log.lines().size(), 1u) << "once a minute";

  // Stored, a block is a cached object, and those keep the reserve.
  staged_->unstage("blk/1/4", true);
  EXPECT_FALSE(cache_->has("blk/1/4")) << "evicted at once below the reserve";
  EXPECT_TRUE(staged_->holds("blk/1/5")) << "staged blocks stay";
}

// A write the disk refuses (ENOSPC) keeps the block in memory and says so,
// even when the cache warned about a cached object a moment before.
TEST(StagedFull, AWriteTheDiskRefusesIsSaidEvenAfterACacheWarning) {
  FaultDisk disk;
  OnFaultDisk m(disk);
  LogCapture log;
  disk.FailNth(FaultDisk::Fault::kWrite, 1, ENOSPC, 2);
  m.cache->put("blk/1/1", "an object the disk refuses");
  ASSERT_EQ(log.lines().size(), 1u) << "the cache's own warning";
  EXPECT_FALSE(m.staged->stage("blk/1/2", "a block the disk refuses"));
  EXPECT_FALSE(m.staged->holds("blk/1/2"));
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1].rfind("the disk of /c/objects/" + CacheSubdir(7) +
                                     " cannot take a block that waits to be stored (",
                                 0),
            0u)
      << log.lines()[1];
  EXPECT_TRUE(m.staged->stage("blk/1/2", "a block the disk refuses")) << "the disk took it later";
}

TEST_F(StagedTest, UnstageMakesACachedObjectOrRemovesTheFile) {
  for (bool keep : {true, false}) {
    Open(300);
    ASSERT_TRUE(staged_->stage(kKey, std::string(200, 'k')));
    staged_->unstage(kKey, keep);
    EXPECT_FALSE(staged_->holds(kKey)) << keep;
    EXPECT_EQ(cache_->status().Staged, 0) << keep;
    EXPECT_EQ(cache_->has(kKey), keep);
    EXPECT_EQ(fs::exists(File("blk_3_17")), keep);
    if (!keep) {
      EXPECT_EQ(staged_->stagedBlock(kKey).status().message(), "it is not on the disk");
      continue;
    }
    EXPECT_EQ(cache_->status().Bytes, 204);
    std::string out(3, '\0');
    ASSERT_TRUE(cache_->read(kKey, 197, 3, out.data()));
    EXPECT_EQ(out, "kkk");
    // An ordinary object now: a newer one pushes it out of a full cache.
    cache_->put("blk/3/18", std::string(200, 'n'));
    EXPECT_FALSE(cache_->has(kKey));
    staged_->unstage(kKey, false);  // not staged any more: nothing happens
    EXPECT_TRUE(cache_->has("blk/3/18"));
  }
}

// A damaged staged file is found every time it is read, even one written by
// this mount, whose cached reads would trust it.
TEST_F(StagedTest, DamagedStagedFileFailsItsCheck) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string error;
  } cases[] = {
      {"one byte changed", [](std::string& f) { f[5] ^= 1; }, "its checksum does not fit"},
      {"the trailer changed", [](std::string& f) { f.back() ^= 0x80; }, "its checksum does not fit"},
      {"the tail cut", [](std::string& f) { f.pop_back(); }, "the file is 23 bytes, was 24"},
      {"grown", [](std::string& f) { f += "z"; }, "the file is 25 bytes, was 24"},
  };
  for (const auto& tc : cases) {
    FaultDisk disk;
    OnFaultDisk m(disk);
    ASSERT_TRUE(m.staged->stage(kKey, "twenty bytes of data"));
    std::string file = *disk.Contents(kFile);
    tc.damage(file);
    disk.Plant(kFile, file);
    auto got = m.staged->stagedBlock(kKey);
    ASSERT_FALSE(got.ok()) << tc.what;
    EXPECT_EQ(got.status().message(), tc.error) << tc.what;
  }
}

TEST(StagedSync, SyncsNewFilesAndTheirNamesAndRetriesAFailure) {
  FaultDisk disk;
  OnFaultDisk m(disk);
  uint64_t before = disk.changes();
  EXPECT_TRUE(m.staged->syncStaged());
  EXPECT_EQ(disk.changes(), before) << "nothing new: nothing synced";

  ASSERT_TRUE(m.staged->stage("blk/1/1", "first"));
  ASSERT_TRUE(m.staged->stage("blk/1/2", "second"));
  ASSERT_TRUE(m.staged->stage("blk/1/3", "third"));
  m.staged->unstage("blk/1/3", false);  // skipped by the sync, not an error
  disk.FailNth(FaultDisk::Fault::kSync, 2);
  {
    LogCapture log;
    EXPECT_FALSE(m.staged->syncStaged());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("1 blocks that wait to be stored cannot be synced to the disk (", 0),
              0u)
        << log.lines()[0];
    EXPECT_NE(log.lines()[0].find("); tried again, and the log on the disk is not synced until they are"),
              std::string::npos);
  }
  EXPECT_TRUE(m.staged->syncStaged()) << "the failed file is tried again";
  ASSERT_TRUE(m.staged->stage("blk/1/4", "fourth"));
  disk.FailNth(FaultDisk::Fault::kSync, 2);  // the directory, after the file
  {
    LogCapture log;
    EXPECT_FALSE(m.staged->syncStaged());
    ASSERT_EQ(log.lines().size(), 0u) << "one disk warning per 60 s";
  }
  EXPECT_TRUE(m.staged->syncStaged()) << "the directory is tried again";
  before = disk.changes();
  EXPECT_TRUE(m.staged->syncStaged());
  EXPECT_EQ(disk.changes(), before);

  disk.Crash();
  OnFaultDisk after(disk, {"blk/1/1", "blk/1/2", "blk/1/4"});
  EXPECT_EQ(*after.staged->stagedBlock("blk/1/1"), "first");
  EXPECT_EQ(*after.staged->stagedBlock("blk/1/2"), "second");
  EXPECT_EQ(*after.staged->stagedBlock("blk/1/4"), "fourth");
  EXPECT_FALSE(after.staged->holds("blk/1/3"));
}

// Power cut at each write point of staging a block and syncing it: once
// syncStaged has answered true the block survives whole; before that it may
// be gone or torn, but its check never lets other bytes through.
TEST(StagedCrash, PowerCutAtEachWritePointNeverServesOtherBytes) {
  const std::string bytes = "a block that waits to be stored";
  uint64_t points = 0;
  {
    FaultDisk disk;
    OnFaultDisk m(disk);
    uint64_t start = disk.changes();
    ASSERT_TRUE(m.staged->stage(kKey, bytes));
    ASSERT_TRUE(m.staged->syncStaged());
    points = disk.changes() - start;
  }
  ASSERT_GT(points, 3u);
  for (size_t torn : {size_t{0}, size_t{9}, bytes.size() + 4}) {
    for (uint64_t n = 0; n <= points; ++n) {
      FaultDisk disk;
      bool durable = false;
      {
        OnFaultDisk m(disk);
        disk.PowerCutAfter(n);
        durable = m.staged->stage(kKey, bytes) && m.staged->syncStaged();
      }
      EXPECT_EQ(durable, n == points) << n;
      disk.Crash(torn);
      OnFaultDisk after(disk, {kKey});
      auto got = after.staged->stagedBlock(kKey);
      if (durable) {
        ASSERT_TRUE(got.ok()) << n << ": " << got.status().message();
        EXPECT_TRUE(after.staged->holds(kKey));
      }
      if (got.ok()) {
        EXPECT_EQ(*got, bytes) << "cut after " << n << ", " << torn << " torn bytes";
      }
    }
  }
}

// A mount that ends before it syncs what it staged (killed, not a power
// cut) leaves files that are not durable; the next mount, whose journal names
// them again at once, syncs them before its own journal.
TEST(StagedCrash, FilesLoadedAsStagedAreSyncedByTheNextMount) {
  FaultDisk disk;
  {
    OnFaultDisk m(disk);
    ASSERT_TRUE(m.staged->stage(kKey, "bytes of a killed mount"));
  }
  {
    OnFaultDisk next(disk, {kKey});
    EXPECT_TRUE(next.staged->holds(kKey));
    ASSERT_TRUE(next.staged->syncStaged());
  }
  disk.Crash();
  OnFaultDisk after(disk, {kKey});
  auto got = after.staged->stagedBlock(kKey);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, "bytes of a killed mount");
}

// A staged file whose bytes never reached the disk while its name did (a
// crash before syncStaged, after something else synced the directory) is
// found by its length or checksum, or removed at start when too short.
TEST(StagedCrash, TornStagedFileIsFoundAfterTheRestart) {
  const std::string bytes = "0123456789abcdef";
  struct Case {
    size_t kept;
    std::string error;
  } cases[] = {
      {0, "it is not on the disk"},
      {3, "it is not on the disk"},
      {9, "its checksum does not fit"},
      {bytes.size(), "its checksum does not fit"},
  };
  for (const auto& tc : cases) {
    FaultDisk disk;
    {
      OnFaultDisk m(disk);
      ASSERT_TRUE(m.staged->stage(kKey, bytes));
      ASSERT_TRUE(m.base->SyncDir("objects/" + CacheSubdir(7)).ok());
    }
    disk.Crash(tc.kept);
    OnFaultDisk after(disk, {kKey});
    auto got = after.staged->stagedBlock(kKey);
    ASSERT_FALSE(got.ok()) << tc.kept;
    EXPECT_EQ(got.status().message(), tc.error) << tc.kept;
  }
}

}  // namespace
}  // namespace vantrel::client
