// The attachment through the kernel, over a fake core with a real namespace.
// Needs /dev/fuse; exits with the skip code 77 where it is missing.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "linux/fuse/attach.h"
#include "linux/fuse/status_xattr.h"
#include "volume/client/testing/fake_core.h"
#include "volume/client/testing/local_mount.h"
#include "volume/client/testing/write_back.h"

namespace vantrel::fuse {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::testing::FakeCore;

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
    o.allowOther = allowOther_;
    auto a = Attachment::Mount(ops_, src, o);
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
  client::Ops* ops_ = &core_;  // what the attachment serves
  bool allowOther_ = false;
  fs::path mnt_;
  std::unique_ptr<Attachment> att_;
  std::thread loop_;
};

void Nothing(int) {}

// A request that waits for the service ends when its caller gets a signal
// (the kernel's interrupt), and every waiting request ends when the mount is
// told to exit, so that an unmount never waits for the service.
TEST_F(AttachTest, AnInterruptOrTheExitEndsAWaitingRequest) {
  core_.HoldLookups("slow");
  Mount();
  struct sigaction sa {};
  sa.sa_handler = Nothing;  // no SA_RESTART: the call sees EINTR
  sigemptyset(&sa.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &before), 0);

  struct stat root {};
  ASSERT_EQ(::stat(mnt_.c_str(), &root), 0);
  auto stat = [this](std::atomic<int>* err) {
    return std::thread([this, err] {
      struct stat st {};
      *err = lstat(Path("slow").c_str(), &st) == 0 ? 0 : errno;
    });
  };
  // A caller that the attachment never answers hangs in the kernel, and this
  // process with it: after 15 s the kernel's connection is cut to end the test.
  auto joinOrAbort = [&](std::thread& t, std::atomic<int>& err) {
    for (int i = 0; i < 1500 && err.load() == -1; ++i) std::this_thread::sleep_for(10ms);
    if (err.load() == -1) {
      ADD_FAILURE() << "the request was not answered";
      std::ofstream("/sys/fs/fuse/connections/" + std::to_string(minor(root.st_dev)) + "/abort")
          << "1";
    }
    t.join();
  };
  auto awaitHeld = [this](int n) {
    for (int i = 0; i < 1000 && core_.held() < n; ++i) std::this_thread::sleep_for(10ms);
    return core_.held() == n;
  };
  std::atomic<int> a{-1}, b{-1};
  std::thread ta = stat(&a);
  ASSERT_TRUE(awaitHeld(1));
  // The core holds the lookup for ever: an answer within joinOrAbort's bound
  // can only come from the interrupt (a bound, not a timing: the machine may
  // be loaded).
  pthread_kill(ta.native_handle(), SIGUSR1);
  joinOrAbort(ta, a);
  EXPECT_EQ(a.load(), EINTR);

  std::thread tb = stat(&b);
  ASSERT_TRUE(awaitHeld(1));
  std::thread unmount([this] { Unmount(); });  // returns once the loop has joined its workers
  joinOrAbort(tb, b);
  unmount.join();
  EXPECT_NE(b.load(), 0);
  EXPECT_EQ(core_.held(), 0);
  sigaction(SIGUSR1, &before, nullptr);
}

TEST_F(AttachTest, ServesTheCoresTree) {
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

  // The mount is writable: opens for writing and new names reach the core.
  for (int flags : {O_WRONLY, O_RDWR | O_APPEND, O_WRONLY | O_CREAT}) {
    int fd = open(Path("docs/a.txt").c_str(), flags, 0644);
    EXPECT_GE(fd, 0) << flags << ": " << std::strerror(errno);
    if (fd >= 0) close(fd);
  }
  ASSERT_EQ(mkdir(Path("new").c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_NE(core_.Child(1, "new"), 0u);

  struct statvfs v {};
  ASSERT_EQ(statvfs(mnt_.c_str(), &v), 0);
  EXPECT_EQ(v.f_bsize, 4096u);
  EXPECT_EQ(v.f_namemax, 255u);
  EXPECT_FALSE(v.f_flag & ST_RDONLY);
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

// The attachment's changes: the kernel's requests reach the core with the
// core's flag and mask numbering and the caller's identity.
class WritableAttachTest : public AttachTest {
 protected:

  // Makes the file `rel` of bytes.size() bytes and writes them through a
  // shared mapping, synced and unmapped; returns the open descriptor (-1 on
  // an error).
  int WriteMapped(const std::string& rel, const std::string& bytes) {
    int fd = open(Path(rel).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return -1;
    void* p = mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return -1;
    std::memcpy(p, bytes.data(), bytes.size());
    bool ok = msync(p, bytes.size(), MS_SYNC) == 0;
    return munmap(p, bytes.size()) == 0 && ok ? fd : -1;
  }

  // Writes `data` through a descriptor opened with `flags`; false on error.
  bool WriteThrough(const std::string& rel, int flags, const std::string& data) {
    int fd = open(Path(rel).c_str(), flags, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return close(fd) == 0 && ok;
  }
};

// Linux O_APPEND and O_NONBLOCK are the core's truncate and exclusive bits:
// they must arrive translated, and O_TRUNC must arrive at all.
TEST_F(WritableAttachTest, OpenFlagsKeepOrTruncateAsAsked) {
  struct Case {
    const char* name;
    int flags;
    const char* write;
    const char* want;
  };
  const Case cases[] = {
      {"append", O_WRONLY | O_APPEND, "ab", "0123456789ab"},
      {"append, read-write, non-blocking", O_RDWR | O_APPEND | O_NONBLOCK, "x", "0123456789x"},
      {"in place", O_WRONLY, "ab", "ab23456789"},
      {"truncate", O_WRONLY | O_TRUNC, "new", "new"},
      {"create over an existing file", O_WRONLY | O_CREAT | O_TRUNC, "new", "new"},
  };
  std::vector<uint64_t> inos;
  for (const Case& c : cases) inos.push_back(core_.AddFile(1, c.name, "0123456789"));
  Mount();
  for (size_t i = 0; i < std::size(cases); i++) {
    ASSERT_TRUE(WriteThrough(cases[i].name, cases[i].flags, cases[i].write))
        << cases[i].name << ": " << std::strerror(errno);
    EXPECT_EQ(core_.Content(inos[i]), cases[i].want) << cases[i].name;
    struct stat st {};
    ASSERT_EQ(stat(Path(cases[i].name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(strlen(cases[i].want))) << cases[i].name;
  }

  // O_EXCL: an existing name is refused and keeps its bytes; a new one is made.
  errno = 0;
  EXPECT_LT(open(Path("append").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(core_.Content(inos[0]), "0123456789ab");
  ASSERT_TRUE(WriteThrough("fresh", O_WRONLY | O_CREAT | O_EXCL, "made"));
  uint64_t fresh = core_.Child(1, "fresh");
  ASSERT_NE(fresh, 0u);
  EXPECT_EQ(core_.Content(fresh), "made");
  // The kernel sends a release after close() has returned.
  for (int i = 0; i < 50 && core_.opens() != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(core_.opens(), 0) << "every open was released";
}

TEST_F(WritableAttachTest, UtimensatSetsGivenTimesAndNow) {
  uint64_t f = core_.AddFile(1, "f", "x");
  Mount();
  const struct timespec given[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("f").c_str(), given, 0), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);

  // UTIME_NOW for the access time only: the modification time stays.
  const time_t before = time(nullptr);
  const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("f").c_str(), now, 0), 0) << std::strerror(errno);
  client::AttrReply a;
  ASSERT_EQ(core_.GetAttr(f, &a), 0);
  EXPECT_GE(a.attr.atime.sec, before);
  EXPECT_LE(a.attr.atime.sec, time(nullptr));
  EXPECT_EQ(a.attr.mtime.sec, 1500000000);
  EXPECT_EQ(a.attr.mtime.nsec, 987654321u);

  // chmod keeps the type; the kernel sees the core's answer.
  ASSERT_EQ(chmod(Path("f").c_str(), 0600), 0);
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0600u);
}

TEST_F(WritableAttachTest, RenameHonoursItsFlags) {
  uint64_t a = core_.AddFile(1, "a", "A");
  uint64_t b = core_.AddFile(1, "b", "B");
  uint64_t full = core_.AddDir(1, "full");
  core_.AddFile(full, "x", "");
  core_.AddDir(1, "empty");
  Mount();
  auto rename2 = [&](const char* from, const char* to, unsigned flags) {
    errno = 0;
    return renameat2(AT_FDCWD, Path(from).c_str(), AT_FDCWD, Path(to).c_str(), flags) == 0
               ? 0
               : errno;
  };
  EXPECT_EQ(rename2("a", "b", RENAME_NOREPLACE), EEXIST);
  EXPECT_EQ(core_.Child(1, "a"), a);
  EXPECT_EQ(core_.Child(1, "b"), b);
  EXPECT_EQ(rename2("a", "c", RENAME_NOREPLACE), 0);
  EXPECT_EQ(core_.Child(1, "a"), 0u);
  EXPECT_EQ(core_.Child(1, "c"), a);
  EXPECT_EQ(rename2("c", "b", RENAME_EXCHANGE), EINVAL);
  EXPECT_EQ(core_.Child(1, "b"), b);
  EXPECT_EQ(rename2("c", "b", 0), 0);
  EXPECT_EQ(core_.Child(1, "b"), a);
  std::ifstream in(Path("b"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "A");
  EXPECT_EQ(rename2("empty", "full", 0), ENOTEMPTY);
  EXPECT_EQ(rename2("b", "empty", 0), EISDIR);
  EXPECT_EQ(rename2("full", "full/x", 0), EINVAL) << "a directory into itself";
}

// The daemon runs as root; an item made by another user belongs to that
// user, with that user's umask applied.
TEST_F(WritableAttachTest, NewItemsBelongToTheCaller) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  allowOther_ = true;
  core_.AddDir(1, "shared");
  Mount();
  ASSERT_EQ(chmod(Path("shared").c_str(), 0777), 0);
  constexpr uid_t kUser = 4321;
  const std::string f = Path("shared/f"), d = Path("shared/d"), l = Path("shared/l");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) _exit(10);
    umask(027);
    int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0 || write(fd, "mine", 4) != 4 || close(fd) != 0) _exit(11);
    if (mkdir(d.c_str(), 0777) != 0) _exit(12);
    if (symlink("f", l.c_str()) != 0) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "step of the other user that failed";
  struct Want {
    const char* rel;
    mode_t mode;
  };
  for (const Want& w : {Want{"shared/f", S_IFREG | 0640}, Want{"shared/d", S_IFDIR | 0750},
                        Want{"shared/l", S_IFLNK | 0777}}) {
    struct stat st {};
    ASSERT_EQ(lstat(Path(w.rel).c_str(), &st), 0) << w.rel;
    EXPECT_EQ(st.st_uid, kUser) << w.rel;
    EXPECT_EQ(st.st_gid, kUser) << w.rel;
    EXPECT_EQ(st.st_mode, w.mode) << w.rel;
  }
  struct stat st {};
  ASSERT_EQ(stat(Path("shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 3u) << "the new directory counts in its parent's links";
}

TEST_F(WritableAttachTest, MmapWriteReachesTheCoreAndReadsBack) {
  Mount();
  std::string want(3 * 4096, '\0');
  for (size_t i = 0; i < want.size(); i++) want[i] = static_cast<char>('a' + (i * 7) % 26);
  int fd = WriteMapped("m", want);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(core_.Content(core_.Child(1, "m")), want);
  std::ifstream in(Path("m"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), want);
}

TEST_F(WritableAttachTest, RemovalsSyncsAndRefusals) {
  uint64_t d = core_.AddDir(1, "d");
  core_.AddFile(d, "inside", "");
  core_.AddFile(1, "open", "still here");
  Mount();

  // A file removed while open is still read through the open descriptor.
  int fd = open(Path("open").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(Path("open").c_str()), 0);
  EXPECT_EQ(core_.Child(1, "open"), 0u);
  char buf[32] = {};
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 10);
  EXPECT_STREQ(buf, "still here");
  const int64_t syncs = core_.syncs();
  EXPECT_EQ(fsync(fd), 0);
  close(fd);
  int dfd = open(Path("d").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  EXPECT_EQ(fsync(dfd), 0);
  close(dfd);
  EXPECT_EQ(core_.syncs(), syncs + 2) << "fsync and fsync of a directory reach the core";

  auto failsWith = [](int rc) { return rc == 0 ? 0 : errno; };
  EXPECT_EQ(failsWith(rmdir(Path("d").c_str())), ENOTEMPTY);
  EXPECT_EQ(failsWith(rmdir(Path("d/inside").c_str())), ENOTDIR);
  EXPECT_EQ(failsWith(link(Path("d/inside").c_str(), Path("hard").c_str())), EPERM);
  EXPECT_EQ(failsWith(mkdir(Path(std::string(256, 'n')).c_str(), 0755)), ENAMETOOLONG);
  ASSERT_EQ(unlink(Path("d/inside").c_str()), 0);
  ASSERT_EQ(rmdir(Path("d").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  struct stat st {};
  ASSERT_EQ(lstat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // Items have no attributes of their own; the status attributes are the
  // mount's. Neither refusal switches attributes off for the mount.
  ASSERT_TRUE(WriteThrough("plain", O_WRONLY | O_CREAT, "p"));
  EXPECT_EQ(failsWith(setxattr(Path("plain").c_str(), "user.tag", "v", 1, 0)), EOPNOTSUPP);
  EXPECT_EQ(failsWith(removexattr(Path("plain").c_str(), "user.tag")), ENODATA);
  EXPECT_EQ(failsWith(setxattr(mnt_.c_str(), StatusXattrName().c_str(), "{}", 2, 0)), EPERM);
  EXPECT_GT(getxattr(mnt_.c_str(), StatusXattrName().c_str(), nullptr, 0), 0);

  struct statvfs v {};
  ASSERT_EQ(statvfs(mnt_.c_str(), &v), 0);
  EXPECT_FALSE(v.f_flag & ST_RDONLY);
}

// Block indexes are 32 bits wide: no write or size may pass 2^56 bytes.
TEST_F(WritableAttachTest, SizesStopAtTheLargestFile) {
  uint64_t f = core_.AddFile(1, "f", "abc");
  Mount();
  int fd = open(Path("f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  constexpr off_t kLargest = off_t{1} << 56;
  // (A write across the limit may be cut by the kernel at a page boundary
  // and then end short, as at any file size limit; one at the limit fails.)
  errno = 0;
  EXPECT_LT(pwrite(fd, "xy", 2, kLargest), 0);
  EXPECT_EQ(errno, EFBIG);
  errno = 0;
  EXPECT_NE(ftruncate(fd, kLargest + 1), 0);
  EXPECT_EQ(errno, EFBIG);
  close(fd);
  EXPECT_EQ(core_.Content(f), "abc");
}

// Every entry a creation replied with holds one lookup count, and every
// count comes back when the kernel forgets.
TEST_F(WritableAttachTest, CreatedEntriesGiveTheirLookupsBack) {
  Mount();
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  for (int i = 0; i < 40; i++) {
    std::string n = "d/f" + std::to_string(i);
    ASSERT_TRUE(WriteThrough(n, O_WRONLY | O_CREAT | O_EXCL, "x")) << n;
    if (i % 4 == 0) {
      EXPECT_EQ(symlink("x", Path(n + ".l").c_str()), 0);
    }
    if (i % 5 == 0) {
      EXPECT_EQ(mkdir(Path(n + ".d").c_str(), 0755), 0);
    }
    if (i % 3 == 0) {
      EXPECT_EQ(rename(Path(n).c_str(), Path(n + ".moved").c_str()), 0);
    }
    if (i % 8 == 0) {
      EXPECT_EQ(unlink(Path(n + ".l").c_str()), 0);
    }
  }
  EXPECT_GT(core_.HeldLookups(), 0);
  if (!DropKernelCaches()) GTEST_SKIP() << "needs root to make the kernel forget";
  for (int i = 0; i < 50 && core_.HeldLookups() != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(core_.HeldLookups(), 0);
}

// An entry the core made whose reply never reaches the kernel (here the
// connection is cut while the requests are in the core) gives its lookup
// count back, and a created file its open.
TEST_F(WritableAttachTest, EntriesOfRepliesThatFailAreGivenBack) {
  // Two directories: a creation holds its parent's lock in the kernel.
  uint64_t one = core_.AddDir(1, "one");
  uint64_t two = core_.AddDir(1, "two");
  Mount();
  struct stat st {};
  ASSERT_EQ(stat(mnt_.c_str(), &st), 0);
  const std::string abort =
      "/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev)) + "/abort";
  if (access(abort.c_str(), W_OK) != 0) GTEST_SKIP() << "needs root and the FUSE control file system at /sys/fs/fuse/connections";

  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool release = false;
  core_.OnMake([&] {
    std::unique_lock<std::mutex> l(mu);
    arrived++;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  std::thread made([&] { (void)mkdir(Path("one/d").c_str(), 0755); });
  std::thread created([&] {
    int fd = open(Path("two/f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) close(fd);
  });
  {
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return arrived == 2; }));
  }
  EXPECT_TRUE(static_cast<bool>(std::ofstream(abort) << "1\n"));
  made.join();
  created.join();
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  Unmount();  // waits for the two held requests to end
  uint64_t d = core_.Child(one, "d");
  uint64_t f = core_.Child(two, "f");
  ASSERT_NE(d, 0u);
  ASSERT_NE(f, 0u);
  EXPECT_EQ(core_.HeldLookups(d), 0);
  EXPECT_EQ(core_.HeldLookups(f), 0);
  EXPECT_EQ(core_.opens(), 0);
}

// The same kernel requests over the mount object itself (on a fake drive,
// with the tests' stand-in acknowledging what it queues): the attachment and
// the core read the flags, masks and callers alike.
class MountObjectAttachTest : public WritableAttachTest {
 protected:
  void SetUp() override {
    WritableAttachTest::SetUp();
    ops_ = &lm_.fs();
  }

  std::string CoreContent(const std::string& name) {
    uint64_t ino = lm_.lookup(1, name);
    client::FuseAttr a = lm_.attr(ino);
    return lm_.read(ino, 0, a.size);
  }

  client::testing::LocalMount lm_{false};  // owners as the requests give them
};

TEST_F(MountObjectAttachTest, KernelChangesReachTheMountObject) {
  Mount();
  ASSERT_TRUE(WriteThrough("f", O_WRONLY | O_CREAT | O_EXCL, "0123456789"));
  ASSERT_TRUE(WriteThrough("f", O_WRONLY | O_APPEND, "ab"));
  EXPECT_EQ(CoreContent("f"), "0123456789ab");
  errno = 0;
  EXPECT_LT(open(Path("f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), 0);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_TRUE(WriteThrough("f", O_WRONLY | O_TRUNC, "new"));
  EXPECT_EQ(CoreContent("f"), "new");

  struct stat st {};
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid()) << "made by this process, not the mount's local user";
  EXPECT_EQ(st.st_size, 3);

  const struct timespec given[2] = {{1600000000, 123456789}, {0, UTIME_NOW}};
  const time_t before = time(nullptr);
  ASSERT_EQ(utimensat(AT_FDCWD, Path("f").c_str(), given, 0), 0) << std::strerror(errno);
  client::FuseAttr a = lm_.attr(lm_.lookup(1, "f"));
  EXPECT_EQ(a.atime, (client::FuseTime{1600000000, 123456789}));
  EXPECT_GE(a.mtime.sec, before);

  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  ASSERT_TRUE(WriteThrough("d/g", O_WRONLY | O_CREAT, "G"));
  errno = 0;
  EXPECT_NE(renameat2(AT_FDCWD, Path("f").c_str(), AT_FDCWD, Path("d/g").c_str(),
                      RENAME_NOREPLACE),
            0);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_NE(renameat2(AT_FDCWD, Path("f").c_str(), AT_FDCWD, Path("d/g").c_str(),
                      RENAME_EXCHANGE),
            0);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(rename(Path("f").c_str(), Path("d/g").c_str()), 0);
  EXPECT_EQ(lm_.lookup(1, "f"), 0u);
  EXPECT_EQ(lm_.read(lm_.lookup(lm_.lookup(1, "d"), "g"), 0, 16), "new");
  EXPECT_FALSE(lm_.ops().empty()) << "the changes are queued for the service";

  // From here on the stand-in acknowledges what is queued, as the service
  // would: msync and fsync wait for it.
  std::atomic<bool> done{false};
  std::thread acks([&] {
    while (!done) {
      client::testing::AckReady(lm_.fs());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  // mmap writes arrive as writes of the kernel's write-back.
  std::string want(2 * 4096, 'm');
  want[4096] = 'X';
  int fd = WriteMapped("m", want);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(fsync(fd), 0);
  EXPECT_EQ(close(fd), 0);
  done = true;
  acks.join();
  EXPECT_EQ(CoreContent("m"), want);
}

}  // namespace
}  // namespace vantrel::fuse
