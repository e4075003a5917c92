// The attachment through the kernel, over a fake core with a real namespace.
// Needs /dev/fuse; exits with the skip code 77 where it is missing.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "linux/fuse/attach.h"
#include "linux/fuse/status_xattr.h"
#include "linux/fuse/testing/fake_core.h"

namespace vantrel::fuse {
namespace {

namespace fs = std::filesystem;
using testing::FakeCore;

class AttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) std::exit(77);
    mnt_ = fs::temp_directory_path() / ("vantrel-attach-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(mnt_);
  }

  void Mount() {
    StatusSource src;
    src.status = [] { return std::string("{\"Drive\":\"d\",\"Unsent\":0}"); };
    src.conflicts = [] { return std::string(); };
    AttachOptions o;
    o.mountpoint = mnt_.string();
    auto a = Attachment::Mount(&core_, src, o);
    ASSERT_TRUE(a.ok()) << a.status().message();
    att_ = std::move(*a);
    loop_ = std::thread([this] { ASSERT_TRUE(att_->Run().ok()); });
    // The mount answers once the kernel's INIT has been served.
    struct stat st {};
    ASSERT_EQ(stat(mnt_.c_str(), &st), 0);
    ASSERT_EQ(st.st_ino, 1u);
  }

  void Unmount() {
    if (!att_) return;
    att_->Exit();
    if (loop_.joinable()) loop_.join();
  }

  void TearDown() override {
    Unmount();
    att_.reset();
    // Whatever happened above, leave no mount behind.
    std::string cmd = "fusermount3 -u -z '" + mnt_.string() + "' 2>/dev/null";
    (void)!std::system(cmd.c_str());
    std::error_code ec;
    fs::remove(mnt_, ec);
  }

  // Makes the kernel forget every cached dentry and inode, so that it sends
  // FORGET for every lookup count it holds. Needs root; false otherwise.
  static bool DropKernelCaches() {
    sync();
    std::ofstream f("/proc/sys/vm/drop_caches");
    if (!f) return false;
    f << "2\n";
    return static_cast<bool>(f.flush());
  }

  std::string Path(const std::string& rel) { return (mnt_ / rel).string(); }

  std::set<std::string> List(const std::string& rel) {
    std::set<std::string> names;
    DIR* d = opendir(Path(rel).c_str());
    EXPECT_NE(d, nullptr) << rel << ": " << std::strerror(errno);
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
    return names;
  }

  FakeCore core_;
  fs::path mnt_;
  std::unique_ptr<Attachment> att_;
  std::thread loop_;
};

TEST_F(AttachTest, ServesTheCoresTreeReadOnly) {
  uint64_t docs = core_.AddDir(1, "docs");
  core_.AddFile(docs, "a.txt", "hello\n");
  core_.AddFile(1, "empty", "");
  core_.AddLink(1, "ln", "docs/a.txt");
  Mount();

  EXPECT_EQ(List(""), (std::set<std::string>{".", "..", "docs", "empty", "ln"}));
  struct stat st {};
  ASSERT_EQ(lstat(Path("docs/a.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  ASSERT_EQ(lstat(Path("ln").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char target[64] = {};
  ASSERT_EQ(readlink(Path("ln").c_str(), target, sizeof target), 10);
  EXPECT_STREQ(target, "docs/a.txt");
  std::ifstream f(Path("ln"));
  std::string content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, "hello\n");

  // The core's macOS numbers reach the caller as Linux numbers.
  errno = 0;
  EXPECT_NE(lstat(Path("docs/missing").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_NE(lstat(Path(std::string(256, 'n')).c_str(), &st), 0);
  EXPECT_EQ(errno, ENAMETOOLONG);

  // Nothing changes the drive yet.
  for (int flags : {O_WRONLY, O_RDWR | O_APPEND, O_WRONLY | O_CREAT | O_TRUNC}) {
    errno = 0;
    EXPECT_LT(open(Path("docs/a.txt").c_str(), flags, 0644), 0) << flags;
    EXPECT_EQ(errno, EROFS) << flags;
  }
  errno = 0;
  EXPECT_NE(mkdir(Path("new").c_str(), 0755), 0);
  EXPECT_EQ(errno, EROFS);

  struct statvfs v {};
  ASSERT_EQ(statvfs(mnt_.c_str(), &v), 0);
  EXPECT_EQ(v.f_bsize, 4096u);
  EXPECT_EQ(v.f_namemax, 255u);
  EXPECT_TRUE(v.f_flag & ST_RDONLY);
  EXPECT_TRUE(v.f_flag & ST_NOSUID);
  EXPECT_TRUE(v.f_flag & ST_NODEV);
}

TEST_F(AttachTest, StatusAttributesOnTheRoot) {
  core_.AddFile(1, "f", "x");
  Mount();
  const std::string name = StatusXattrName();
  const std::string want = "{\"Drive\":\"d\",\"Unsent\":0}";
  EXPECT_EQ(getxattr(mnt_.c_str(), name.c_str(), nullptr, 0), static_cast<ssize_t>(want.size()));
  char buf[256] = {};
  ASSERT_EQ(getxattr(mnt_.c_str(), name.c_str(), buf, sizeof buf),
            static_cast<ssize_t>(want.size()));
  EXPECT_EQ(std::string(buf), want);
  errno = 0;
  EXPECT_LT(getxattr(mnt_.c_str(), name.c_str(), buf, 3), 0);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(getxattr(mnt_.c_str(), ConflictsXattrName().c_str(), buf, sizeof buf), 0);
  // Unknown names and other items: no such attribute, never "not supported"
  // (which would switch attributes off for the whole mount).
  errno = 0;
  EXPECT_LT(getxattr(mnt_.c_str(), "user.other", buf, sizeof buf), 0);
  EXPECT_EQ(errno, ENODATA);
  errno = 0;
  EXPECT_LT(getxattr(Path("f").c_str(), name.c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(listxattr(Path("f").c_str(), buf, sizeof buf), 0);
  ssize_t n = listxattr(mnt_.c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), ListedNames(1));
  // Still readable after the probes above.
  EXPECT_EQ(getxattr(mnt_.c_str(), name.c_str(), nullptr, 0), static_cast<ssize_t>(want.size()));
}

// A listing of 5,000 entries read while entries vanish between the listing
// and their lookups: every entry that stays is listed, none twice, and the
// listing does not end early.
TEST_F(AttachTest, ListingWhileEntriesVanishNeverEndsEarly) {
  uint64_t big = core_.AddDir(1, "big");
  std::set<std::string> all;
  for (int i = 0; i < 5000; i++) {
    char name[16];
    snprintf(name, sizeof name, "f%05d", i);
    core_.AddFile(big, name, "");
    all.insert(name);
  }
  Mount();
  std::set<std::string> listed = List("big");
  EXPECT_EQ(listed.size(), all.size() + 2);

  // The first 2,000 names vanish right after the first listing step, before
  // their lookup records are made: whole batches then lose every entry.
  std::set<std::string> removed;
  core_.OnReadDirPlus([&] {
    if (!removed.empty()) return;
    for (int i = 0; i < 2000; i++) {
      char name[16];
      snprintf(name, sizeof name, "f%05d", i);
      core_.Remove(big, name);
      removed.insert(name);
    }
  });
  // The kernel keeps the first listing; the core's notice of a changed
  // directory is what drops it.
  att_->Notify(0, "", big);
  listed = List("big");
  core_.OnReadDirPlus(nullptr);
  for (const std::string& n : all) {
    if (!removed.count(n)) {
      EXPECT_TRUE(listed.count(n)) << n << " is live but was not listed";
    }
  }
  EXPECT_EQ(removed.size(), 2000u);
  EXPECT_EQ(listed.size(), 2 + 5000 - 2000);
}

// Every lookup count the core handed out comes back once the kernel forgets
// its inodes.
TEST_F(AttachTest, LookupCountsAllComeBack) {
  uint64_t d = core_.AddDir(1, "d");
  for (int i = 0; i < 300; i++) core_.AddFile(d, "n" + std::to_string(i), "abc");
  Mount();
  // Also when the core hands out more entries than the reply can hold: the
  // records that do not fit give their counts back.
  core_.Overfill(true);
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(List("d").size(), 302u);
    for (int i = 0; i < 300; i += 7) {
      struct stat st {};
      ASSERT_EQ(stat(Path("d/n" + std::to_string(i)).c_str(), &st), 0);
    }
  }
  EXPECT_GT(core_.HeldLookups(), 0);
  if (!DropKernelCaches()) GTEST_SKIP() << "needs root to make the kernel forget";
  for (int i = 0; i < 50 && core_.HeldLookups() != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(core_.HeldLookups(), 0);
}

// Notices drop what the kernel cached: pages kept across opens and names.
TEST_F(AttachTest, NoticesInvalidateTheKernelsCaches) {
  uint64_t f = core_.AddFile(1, "f", "version 1");
  core_.AddFile(1, "g", "gone soon");
  Mount();
  auto slurp = [&](const std::string& rel) {
    std::ifstream in(Path(rel));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(slurp("f"), "version 1");
  core_.SetContent(f, "version 2");
  // Kept pages until the core says otherwise.
  EXPECT_EQ(slurp("f").substr(0, 9), "version 1");
  att_->Notify(0, "", f);
  EXPECT_EQ(slurp("f"), "version 2");

  struct stat st {};
  ASSERT_EQ(stat(Path("g").c_str(), &st), 0);
  core_.Remove(1, "g");
  att_->Notify(1, "g", 0);
  errno = 0;
  EXPECT_NE(stat(Path("g").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);

  // After the session is gone a notice is dropped, not sent to freed memory.
  Unmount();
  att_->Notify(0, "", f);
  att_->Notify(1, "f", 0);
}

// The notice task keeps sending while the mount ends: every notice either
// reaches the live session or is dropped, none reaches a destroyed one.
TEST_F(AttachTest, NoticesDuringTheEndOfTheSession) {
  uint64_t f = core_.AddFile(1, "f", "x");
  Mount();
  std::atomic<bool> stop{false};
  std::thread notices([&] {
    while (!stop) {
      att_->Notify(0, "", f);
      att_->Notify(1, "f", 0);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // notices in full flow
  Unmount();
  stop = true;
  notices.join();
}

// An unmount while a reader holds a file open ends the loop and the mount:
// the reader gets an error, not a hang.
TEST_F(AttachTest, ExitWhileAFileIsOpen) {
  core_.AddFile(1, "f", std::string(1 << 20, 'x'));
  Mount();
  int fd = open(Path("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char b[4096];
  ASSERT_EQ(read(fd, b, sizeof b), static_cast<ssize_t>(sizeof b));
  Unmount();
  std::ifstream mounts("/proc/self/mounts");
  std::string all((std::istreambuf_iterator<char>(mounts)), {});
  EXPECT_EQ(all.find(mnt_.string()), std::string::npos) << "the mount point is still attached";
  EXPECT_LT(pread(fd, b, sizeof b, 1 << 19), 0);
  close(fd);
}

}  // namespace
}  // namespace vantrel::fuse
