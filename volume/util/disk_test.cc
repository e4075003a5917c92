/*
 * Exercises the real directory handle on a real file system and checks its effects from outside,
 * with lstat, stat and access on full paths, so that the handle is not its own only witness.
 * Fixture tests share one layout: a fresh root_ holding "cache", with dir_ open on that
 * subdirectory. The name rules need no disk, and the tmpfs test makes its own directory because
 * its result depends on the file system.
 */
#include "volume/util/disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <filesystem>
#include <fstream>

#include "volume/util/testing/temp_dir.h"

namespace vantrel {
namespace {

// root_ is the parent of the opened directory, so a test can put files beside "cache", out of
// reach of dir_, and still have TearDown remove them.
class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vantrel::testing::MakeTempDir("vantrel-disk");
    ASSERT_FALSE(root_.empty());
    auto d = OpenOsDir(root_ + "/cache", true);
    ASSERT_TRUE(d.ok()) << d.status().message();
    dir_ = std::move(*d);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  mode_t ModeOf(const std::string& p) {
    // lstat reports a link itself instead of its target.
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    // Drops the file type bits: a regular file's 0100600 becomes 0600 and compares equal to the
    // plain mode.
    return st.st_mode & 07777;
  }

  std::string root_;
  std::unique_ptr<Dir> dir_;
};

TEST(DiskNames, OnlyPlainRelativeComponents) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"journal", true}, {"log/journal", true}, {"objects/d7/blk_1_2", true},
      {"", false},       {".", false},          {"..", false},
      {"../x", false},   {"log/../x", false},   {"/etc/passwd", false},
      {"log//x", false}, {"log/", false},       {"a/./b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidRelPath(c.path), c.ok) << c.path;
  // 255 bytes is the longest component accepted, so the two lengths sit on either side of the
  // limit.
  EXPECT_FALSE(ValidName(std::string(256, 'a')));
  EXPECT_TRUE(ValidName(std::string(255, 'a')));
  // The explicit length keeps the NUL and the "b"; built from the literal alone the string would
  // end at "a", which is a valid name.
  EXPECT_FALSE(ValidName(std::string("a\0b", 3)));
}

TEST_F(DiskTest, FilesAndDirectoriesGetPrivateModes) {
  ASSERT_TRUE(dir_->MakeDirs("log").ok());
  auto f = dir_->Open("log/journal", OpenMode::kAppend);
  ASSERT_TRUE(f.ok()) << f.status().message();
  ASSERT_TRUE((*f)->Write("hello").ok());
  ASSERT_TRUE((*f)->Sync().ok());
  ASSERT_TRUE((*f)->Close().ok());
  EXPECT_EQ(ModeOf(root_ + "/cache"), 0700u);
  EXPECT_EQ(ModeOf(root_ + "/cache/log"), 0700u);
  EXPECT_EQ(ModeOf(root_ + "/cache/log/journal"), 0600u);
  auto r = dir_->Open("log/journal", OpenMode::kRead);
  ASSERT_TRUE(r.ok());
  // Starting at offset 1 of the five bytes, a request for 100 gets the four that are left, without
  // an error.
  EXPECT_EQ(*(*r)->ReadAt(1, 100), "ello");
}

// Room reserved ahead keeps the file's size; what is written later reads
// back as written, with nothing of the reserved room past it.
TEST_F(DiskTest, PreallocatedRoomKeepsTheSize) {
  auto f = dir_->Open("obj.tmp1", OpenMode::kTruncate);
  ASSERT_TRUE(f.ok()) << f.status().message();
  // 4 << 20 is 4 MiB, far more than the six bytes written below, so a size that followed the
  // reservation would show.
  ASSERT_TRUE((*f)->Preallocate(0, 4 << 20).ok());
  EXPECT_EQ(*(*f)->Size(), 0u);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/cache/obj.tmp1").c_str(), &st), 0);
#ifdef __linux__
  // File systems without fallocate (a few) reserve nothing; most do.
  if (st.st_blocks > 0) {
    // st_blocks counts units of 512 bytes whatever the file system's block size; 4 MiB is 8192 of
    // them, and rounding may add more.
    EXPECT_GE(st.st_blocks * 512, 4 << 20);
  }
#endif
  ASSERT_TRUE((*f)->Write("abcdef").ok());
  EXPECT_EQ(*(*f)->Size(), 6u);
  // The read ends at the file's size of six bytes, not at the end of the reserved range.
  EXPECT_EQ(*(*f)->ReadAt(0, 100), "abcdef");
}

#ifdef __linux__
// On a file system in memory there is nothing to reserve: fallocate would
// allocate and zero the pages at once. Room asked for there stays unused
// until the writes come, and the writes read back as written.
TEST(DiskInMemory, PreallocatingOnTmpfsAllocatesNothing) {
  struct statfs fs;
  // The zero block count expected below holds for tmpfs, so a missing /dev/shm or another file
  // system there skips the test.
  if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) GTEST_SKIP() << "no tmpfs";
  char tmpl[] = "/dev/shm/vantrel-disk.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so tmpl must be a writable array and is copied to
  // root only afterwards.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  {
    // The inner scope destroys the file and then the directory handle before the tree is removed.
    auto d = OpenOsDir(root, false);
    ASSERT_TRUE(d.ok()) << d.status().message();
    auto f = (*d)->Open("obj.tmp1", OpenMode::kTruncate);
    ASSERT_TRUE(f.ok()) << f.status().message();
    ASSERT_TRUE((*f)->Preallocate(0, 4 << 20).ok());
    struct stat st;
    ASSERT_EQ(stat((root + "/obj.tmp1").c_str(), &st), 0);
    // Preallocate reported success, yet no page was allocated.
    EXPECT_EQ(st.st_blocks, 0);
    ASSERT_TRUE((*f)->Write("abcdef").ok());
    EXPECT_EQ(*(*f)->ReadAt(0, 100), "abcdef");
  }
  std::filesystem::remove_all(root);
}
#endif

TEST_F(DiskTest, SymbolicLinksAreNeverFollowed) {
  ASSERT_EQ(mkdir((root_ + "/outside").c_str(), 0700), 0);
  std::ofstream(root_ + "/outside/secret") << "x";
  ASSERT_EQ(symlink((root_ + "/outside").c_str(), (root_ + "/cache/linkdir").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/outside/secret").c_str(), (root_ + "/cache/linkfile").c_str()), 0);

  // Here the link is a component in the middle of the path; in the next two calls it is the last
  // one. kTruncate matters separately, since following the link would empty the file outside.
  EXPECT_FALSE(dir_->Open("linkdir/secret", OpenMode::kRead).ok());
  EXPECT_FALSE(dir_->Open("linkfile", OpenMode::kRead).ok());
  EXPECT_FALSE(dir_->Open("linkfile", OpenMode::kTruncate).ok());
  EXPECT_FALSE(dir_->Sub("linkdir", false).ok());
  auto info = dir_->Stat("linkfile");
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->exists);
  EXPECT_FALSE(info->regular);
  // Removing the tree removes the link, not what it points at.
  ASSERT_TRUE(dir_->RemoveAll("linkdir").ok());
  // Checked by full path, since dir_ cannot reach the target.
  EXPECT_EQ(access((root_ + "/outside/secret").c_str(), F_OK), 0);
  EXPECT_FALSE(dir_->Open("../outside/secret", OpenMode::kRead).ok());
}

TEST_F(DiskTest, RenameReplacesAndRemoveAllClears) {
  ASSERT_TRUE(dir_->MakeDirs("log").ok());
  // Each file holds its own path as content, so the read after the rename tells which of the two
  // survived.
  for (const char* n : {"log/journal", "log/journal.new"}) {
    auto f = dir_->Open(n, OpenMode::kTruncate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write(n).ok());
  }
  ASSERT_TRUE(dir_->Rename("log/journal.new", "log/journal").ok());
  auto names = dir_->List("log");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"journal"});
  auto f = dir_->Open("log/journal", OpenMode::kRead);
  EXPECT_EQ(*(*f)->ReadAt(0, 100), "log/journal.new");
  EXPECT_TRUE(dir_->Remove("log/missing").Is(ErrFileNotFound));
  EXPECT_TRUE(dir_->Open("log/journal", OpenMode::kExclusive).status().Is(ErrFileExists));
  ASSERT_TRUE(dir_->RemoveAll("log").ok());
  // A missing path is a successful Stat with exists false, unlike Remove, which answers
  // ErrFileNotFound.
  EXPECT_FALSE(dir_->Stat("log")->exists);
  EXPECT_GT(*dir_->FreeBytes(), 0u);
}

}  // namespace
}  // namespace vantrel
