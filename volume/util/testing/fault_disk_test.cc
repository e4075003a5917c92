/*
 * Drives FaultDisk through its Dir and File handles and reads Contents, the live view, to tell
 * what a crash kept. Each test builds its own disk, so no file or pending fault carries over. A
 * file comes back from a crash only when both its content and its name were durable, so several
 * tests leave out one of the two and look for the loss.
 */
#include "volume/util/testing/fault_disk.h"

#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

using Fault = FaultDisk::Fault;

// EXPECT rather than ASSERT, because ASSERT returns without a value and this function must return
// one. A failed open gives null.
std::unique_ptr<File> OpenOrDie(Dir& d, const char* path, OpenMode mode) {
  auto f = d.Open(path, mode);
  EXPECT_TRUE(f.ok()) << f.status().message();
  return f.ok() ? std::move(*f) : nullptr;
}

TEST(FaultDisk, CrashKeepsOnlyWhatWasSynced) {
  FaultDisk disk;
  auto root = disk.Root();
  ASSERT_TRUE(root->MakeDirs("log").ok());
  auto f = OpenOrDie(*root, "log/a", OpenMode::kAppend);
  ASSERT_TRUE(f->Write("synced").ok());
  ASSERT_TRUE(f->Sync().ok());
  ASSERT_TRUE(root->SyncDir("log").ok());
  ASSERT_TRUE(f->Write("+lost").ok());
  auto g = OpenOrDie(*root, "log/never-in-dir", OpenMode::kAppend);
  ASSERT_TRUE(g->Write("x").ok());
  ASSERT_TRUE(g->Sync().ok());  // content durable, but its name is not

  disk.Crash();
  EXPECT_EQ(disk.Contents("log/a"), "synced");
  EXPECT_EQ(disk.Contents("log/never-in-dir"), std::nullopt);
  EXPECT_FALSE(f->Write("late").ok()) << "a handle of the process before the crash";
  // root was made before the crash too, so Stat fails even though log itself survived, as log/a
  // shows.
  EXPECT_FALSE(root->Stat("log").ok());
}

TEST(FaultDisk, CrashCanKeepATornTailOfAppends) {
  FaultDisk disk;
  auto root = disk.Root();
  auto f = OpenOrDie(*root, "a", OpenMode::kAppend);
  ASSERT_TRUE(f->Write("head").ok());
  ASSERT_TRUE(f->Sync().ok());
  // Makes the name durable; without it the crash would drop the whole file, synced content
  // included.
  ASSERT_TRUE(root->SyncDir("").ok());
  ASSERT_TRUE(f->Write("0123456789").ok());
  disk.Crash(3);
  EXPECT_EQ(disk.Contents("a"), "head012");
}

TEST(FaultDisk, RenameIsDurableAndRemovalNeedsADirectorySync) {
  FaultDisk disk;
  auto root = disk.Root();
  ASSERT_TRUE(root->MakeDirs("log").ok());
  disk.Plant("log/old", "old");
  auto f = OpenOrDie(*root, "log/new", OpenMode::kTruncate);
  ASSERT_TRUE(f->Write("new").ok());
  ASSERT_TRUE(f->Sync().ok());
  ASSERT_TRUE(root->Rename("log/new", "log/cur").ok());
  // Must follow the rename: the other way round, the rename's sync of log would make the removal
  // durable as well.
  ASSERT_TRUE(root->Remove("log/old").ok());
  EXPECT_EQ(disk.Contents("log/old"), std::nullopt);
  disk.Crash();
  EXPECT_EQ(disk.Contents("log/cur"), "new");
  EXPECT_EQ(disk.Contents("log/new"), std::nullopt);
  // The removal came after the rename's sync and was never synced itself.
  EXPECT_EQ(disk.Contents("log/old"), "old");
}

TEST(FaultDisk, UnsyncedRenameSyncsNothingAndIsLostInACrash) {
  FaultDisk disk;
  auto root = disk.Root();
  disk.Plant("cur", "old");
  ASSERT_TRUE(root->SyncDir("").ok());
  auto f = OpenOrDie(*root, "new", OpenMode::kTruncate);
  ASSERT_TRUE(f->Write("new").ok());
  ASSERT_TRUE(f->Sync().ok());
  // Makes the name new durable, so that the crash has both names to go back to.
  ASSERT_TRUE(root->SyncDir("").ok());
  disk.FailNth(Fault::kSync, 1);  // a sync would fail: the rename makes none
  ASSERT_TRUE(root->RenameUnsynced("new", "cur").ok());
  EXPECT_EQ(disk.Contents("cur"), "new");
  disk.Crash();
  EXPECT_EQ(disk.Contents("cur"), "old");
  EXPECT_EQ(disk.Contents("new"), "new");
}

TEST(FaultDisk, FaultsFailTheNthCallOfTheirKind) {
  FaultDisk disk;
  auto root = disk.Root();
  auto f = OpenOrDie(*root, "a", OpenMode::kAppend);
  disk.FailNth(Fault::kWrite, 2, 28);
  EXPECT_TRUE(f->Write("ok").ok());
  Status st = f->Write("abcdef");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.code(), 28);
  // Half of the six bytes of abcdef stay: ok, then abc.
  EXPECT_EQ(disk.Contents("a"), "okabc") << "a failing write may leave part of its bytes";
  EXPECT_TRUE(f->Write("!").ok());

  disk.FailNth(Fault::kSync, 1);
  EXPECT_FALSE(f->Sync().ok());
  // The one sync fault is spent, so this succeeds, and the crash leaves an empty file rather than
  // none.
  ASSERT_TRUE(root->SyncDir("").ok());
  disk.Crash();
  EXPECT_EQ(disk.Contents("a"), "") << "a failed sync makes nothing durable";
}

TEST(FaultDisk, RenameWhoseSyncFailsHappensButIsNotDurable) {
  FaultDisk disk;
  auto root = disk.Root();
  disk.Plant("a", "A");
  disk.FailNth(Fault::kSync, 1);
  // The move comes before the sync, so an error here does not mean that the names are unchanged.
  EXPECT_FALSE(root->Rename("a", "b").ok());
  EXPECT_EQ(disk.Contents("b"), "A");
  disk.Crash();
  EXPECT_EQ(disk.Contents("a"), "A");
  EXPECT_EQ(disk.Contents("b"), std::nullopt);
}

TEST(FaultDisk, PowerCutFailsEveryLaterChange) {
  FaultDisk disk;
  auto root = disk.Root();
  auto f = OpenOrDie(*root, "a", OpenMode::kAppend);  // change 1
  // Taken after the open, so that the write and the sync below are the two changes allowed.
  uint64_t at = disk.changes();
  disk.PowerCutAfter(2);
  EXPECT_TRUE(f->Write("1").ok());
  EXPECT_TRUE(f->Sync().ok());
  EXPECT_FALSE(f->Write("2").ok());
  EXPECT_FALSE(root->SyncDir("").ok());
  EXPECT_FALSE(root->MakeDirs("d").ok());
  EXPECT_EQ(disk.changes(), at + 2);
  EXPECT_EQ(disk.Contents("a"), "1");
  disk.Crash();
  EXPECT_EQ(disk.Contents("a"), std::nullopt) << "the directory entry was never synced";
}

}  // namespace
}  // namespace vantrel::testing
