// A whole mount's life through Serve, over the fake core. Needs /dev/fuse;
// exits with the skip code 77 where it is missing.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "linux/fuse/mount_options.h"
#include "linux/fuse/serve.h"
#include "linux/fuse/status_xattr.h"
#include "volume/client/testing/fake_core.h"

namespace vantrel::fuse {
namespace {

namespace fs = std::filesystem;
using client::testing::FakeCore;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// One Serve call on a thread of its own, with what it reported.
class Daemon {
 public:
  Daemon(MountSpec spec, StartCore start, SignalWaiter* signals = nullptr) {
    auto ready = std::make_shared<std::promise<Status>>();
    ready_ = ready->get_future();
    thread_ = std::thread([=, this] {
      ended_ = Serve(
          spec, start, [ready](const Status& st) { ready->set_value(st); }, signals);
    });
  }
  ~Daemon() { (void)Join(); }
  Status Ready() { return ready_.get(); }
  Status Join() {
    if (thread_.joinable()) thread_.join();
    return ended_.value_or(Status());
  }

 private:
  std::future<Status> ready_;
  std::optional<Status> ended_;
  std::thread thread_;
};

// Holds whoever waits until it is opened, and tells when someone waits.
class Latch {
 public:
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(l, [this] { return open_; });
  }
  void AwaitWaiter() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return waiting_; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool waiting_ = false;
};

// Sends a termination signal to this process and returns once the signal
// waiter has taken it: all threads block it, so it is pending until then.
// Two signals of one kind sent closer than that would arrive as one.
void SignalTaken(int sig) {
  ASSERT_EQ(kill(getpid(), sig), 0);
  for (;;) {
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, sig)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Takes whatever termination signal is still pending and unblocks them, for
// the tests after this one.
void UnblockTerminationSignals() {
  sigset_t set = TerminationSignals();
  struct timespec zero {};
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) std::exit(77);
    base_ = fs::temp_directory_path() /
            ("vantrel-serve-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "mnt");
    fs::create_directories(base_ / "mnt2");
    ASSERT_TRUE(MakePrivateDir((base_ / "cache/mounts/default").string()).ok());
  }
  void TearDown() override {
    for (const char* m : {"mnt", "mnt2"}) {
      std::string cmd = "fusermount3 -u -z '" + (base_ / m).string() + "' 2>/dev/null";
      (void)!std::system(cmd.c_str());
    }
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  MountSpec Spec(const char* mnt = "mnt") {
    MountSpec s;
    s.mountpoint = (base_ / mnt).string();
    s.server = "http://user:secret@127.0.0.1:8080/path?token=x";
    s.cacheDir = cacheDir();
    return s;
  }
  std::string cacheDir() const { return (base_ / "cache/mounts/default").string(); }

  // A start that hands out the fake core and remembers its notice function.
  StartCore Start() {
    return [this](NotifyFn notify) -> Result<Core> {
      started_++;
      notify_ = std::move(notify);
      Core c;
      c.ops = &core_;
      c.source.status = [] { return std::string(R"({"Drive":"d"})"); };
      c.close = [this] { closed_++; };
      return c;
    };
  }

  // A start whose core's close waits for closing; a listing of the root
  // waits for listing.
  StartCore HeldStart(Latch* listing, Latch* closing) {
    core_.OnReadDirPlus([listing] { listing->Wait(); });
    return [this, closing](NotifyFn) -> Result<Core> {
      started_++;
      Core c;
      c.ops = &core_;
      c.close = [this, closing] {
        closing->Wait();
        closed_++;
      };
      return c;
    };
  }
  // A directory listing of the mount in a process of its own, held in the
  // core by the latch of HeldStart until it opens. Not a thread of the
  // daemon's process, and without the daemon's descriptors: a request from
  // the process that holds the FUSE device would keep the mount from ever
  // ending. Only system calls after the fork: the test has threads.
  pid_t ListRoot() {
    const std::string mnt = (base_ / "mnt").string();
    pid_t pid = fork();
    if (pid == 0) {
      syscall(SYS_close_range, 3u, ~0u, 0u);
      int fd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
      char buf[4096];
      while (fd >= 0 && syscall(SYS_getdents64, fd, buf, sizeof buf) > 0) {
      }
      _exit(0);
    }
    return pid;
  }

  bool Mounted(const char* mnt = "mnt") {
    struct stat st {};
    return stat((base_ / mnt).c_str(), &st) == 0 && st.st_ino == 1;
  }
  void Unmount(const char* mnt = "mnt") {
    std::string cmd = "fusermount3 -u '" + (base_ / mnt).string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  fs::path base_;
  FakeCore core_;
  NotifyFn notify_;
  std::atomic<int> started_{0};
  std::atomic<int> closed_{0};
};

TEST_F(ServeTest, MountsAnswersAndEndsCleanlyWhenUnmounted) {
  uint64_t f = core_.AddFile(1, "f", "version 1");
  Daemon d(Spec(), Start());
  ASSERT_TRUE(d.Ready().ok());
  ASSERT_TRUE(Mounted());
  const std::string mnt = (base_ / "mnt").string();
  EXPECT_EQ(Slurp(mnt + "/f"), "version 1");

  // The core's notices reach the kernel: the cached pages of f are dropped.
  core_.SetContent(f, "version 2");
  notify_(0, "", f);
  EXPECT_EQ(Slurp(mnt + "/f"), "version 2");

  // The daemon can be found from the mount point, and the status says which it is.
  EXPECT_EQ(FindDaemon((base_ / "cache").string(), mnt), getpid());
  char buf[512];
  ssize_t n = getxattr(mnt.c_str(), StatusXattrName().c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n),
            R"({"Drive":"d","Mountpoint":")" + mnt + R"(","Pid":)" + std::to_string(getpid()) + "}");
  // The mount table names the service without what a user put into its address.
  std::string mounts = Slurp("/proc/mounts");
  EXPECT_NE(mounts.find("vantrel:127.0.0.1:8080 " + mnt), std::string::npos);
  EXPECT_EQ(mounts.find("secret"), std::string::npos);

  Unmount();
  EXPECT_TRUE(d.Join().ok());
  EXPECT_EQ(closed_.load(), 1);
  EXPECT_FALSE(Mounted());
  EXPECT_FALSE(fs::exists(cacheDir() + "/pid"));
  EXPECT_EQ(FindDaemon((base_ / "cache").string(), mnt), 0);
}

TEST_F(ServeTest, AFailedStartLeavesNothingMountedAndSaysWhy) {
  StartCore refuse = [this](NotifyFn) -> Result<Core> {
    started_++;
    return Status::Error("Hello: 401 Unauthorized: unknown token");
  };
  Daemon d(Spec(), refuse);
  Status ready = d.Ready();
  EXPECT_EQ(ready.message(), "Hello: 401 Unauthorized: unknown token");
  EXPECT_EQ(d.Join().message(), ready.message());
  EXPECT_FALSE(Mounted());
  EXPECT_EQ(Slurp(cacheDir() + "/mount-error"), ready.message());

  // A good start after it: the failure no longer describes the cache.
  Daemon good(Spec(), Start());
  ASSERT_TRUE(good.Ready().ok());
  EXPECT_FALSE(fs::exists(cacheDir() + "/mount-error"));
  Unmount();
  EXPECT_TRUE(good.Join().ok());
}

TEST_F(ServeTest, OneCacheDirectoryServesOneMountAtATime) {
  Daemon first(Spec("mnt"), Start());
  ASSERT_TRUE(first.Ready().ok());
  Daemon second(Spec("mnt2"), Start());
  Status st = second.Ready();
  EXPECT_NE(st.message().find("in use by another mount"), std::string::npos) << st.message();
  EXPECT_EQ(started_.load(), 1) << "the second mount must not start a core on a shared cache";
  EXPECT_FALSE(Mounted("mnt2"));
  EXPECT_FALSE(std::filesystem::exists(cacheDir() + "/mount-error"))
      << "the refusal is the second mount's, not a failure of the running one";
  Unmount("mnt");
  EXPECT_TRUE(first.Join().ok());
}

TEST_F(ServeTest, ATerminationSignalUnmountsAndClosesTheCore) {
  BlockTerminationSignals();  // before Serve's threads exist, so they inherit it
  {
    SignalWaiter waiter;
    waiter.Start();
    Daemon d(Spec(), Start(), &waiter);
    ASSERT_TRUE(d.Ready().ok());
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_TRUE(d.Join().ok());
  }
  EXPECT_EQ(closed_.load(), 1);
  EXPECT_FALSE(Mounted());
  UnblockTerminationSignals();
}

// Closing the terminal of a foreground mount sends SIGHUP twice; service
// managers repeat SIGTERM. However many come, while the kernel's mount is
// still attached (a request in flight holds the loop) or while the core
// commits, the mount ends cleanly: unmounted, the core closed once, and the
// process still there to finish.
TEST_F(ServeTest, AnyNumberOfHangUpsAndTerminationsEndInACleanUnmount) {
  struct Case {
    const char* what;
    std::vector<int> whileAttached;  // the first one ends the mount
    std::vector<int> whileClosing;
  } cases[] = {
      {"a closing terminal", {SIGHUP, SIGHUP}, {}},
      {"hang-ups during the commit", {SIGHUP}, {SIGHUP, SIGHUP}},
      {"terminations and hang-ups", {SIGTERM, SIGHUP, SIGTERM}, {SIGTERM, SIGHUP}},
      {"one interrupt, then terminations", {SIGINT}, {SIGTERM}},
  };
  core_.AddFile(1, "f", "x");
  BlockTerminationSignals();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    closed_ = 0;
    Latch listing, closing;
    {
      SignalWaiter waiter;
      waiter.Start();
      Daemon d(Spec(), HeldStart(&listing, &closing), &waiter);
      ASSERT_TRUE(d.Ready().ok());
      pid_t lister = ListRoot();
      listing.AwaitWaiter();
      for (int sig : c.whileAttached) SignalTaken(sig);
      listing.Open();
      closing.AwaitWaiter();
      for (int sig : c.whileClosing) SignalTaken(sig);
      closing.Open();
      EXPECT_TRUE(d.Join().ok());
      waitpid(lister, nullptr, 0);
    }
    EXPECT_EQ(closed_.load(), 1);
    struct stat st {};
    EXPECT_EQ(stat((base_ / "mnt").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_FALSE(Mounted());
    core_.OnReadDirPlus(nullptr);
  }
  UnblockTerminationSignals();
}

// Ctrl-C pressed again leaves at once, while a request still holds the loop:
// the mount point is detached first, so that no dead mount ("Transport
// endpoint is not connected") stays behind.
TEST_F(ServeTest, AnInterruptAgainLeavesAtOnceButLeavesNoDeadMount) {
  core_.AddFile(1, "f", "x");
  // In the child of the death test.
  auto interruptTwice = [this] {
    BlockTerminationSignals();
    Latch listing, closing;
    SignalWaiter waiter;
    waiter.Start();
    Daemon d(Spec(), HeldStart(&listing, &closing), &waiter);
    if (!d.Ready().ok()) _exit(3);
    ListRoot();  // ends with the connection
    listing.AwaitWaiter();
    SignalTaken(SIGINT);
    SignalTaken(SIGINT);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    _exit(4);
  };
  EXPECT_EXIT(interruptTwice(), ::testing::ExitedWithCode(1), "interrupted again: leaving now");
  struct stat st {};
  EXPECT_EQ(stat((base_ / "mnt").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_FALSE(Mounted());
}

// A mount in use is refused with EBUSY, by umount(2) as root and through
// fusermount3 as any other user, and a lazy detach takes it away at once
// while the open file still reads.
TEST_F(ServeTest, DetachRefusesAMountInUseUnlessLazy) {
  core_.AddFile(1, "f", "content");
  for (DetachBy by : {DetachBy::kUmount, DetachBy::kFusermount}) {
    SCOPED_TRACE(by == DetachBy::kUmount ? "umount" : "fusermount3");
    closed_ = 0;
    Daemon d(Spec(), Start());
    ASSERT_TRUE(d.Ready().ok());
    const std::string mnt = (base_ / "mnt").string();
    int fd = open((mnt + "/f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Status busy = DetachMount(mnt, /*lazy=*/false, by);
    EXPECT_EQ(busy.code(), EBUSY) << busy.message();
    EXPECT_TRUE(Mounted());
    EXPECT_TRUE(DetachMount(mnt, /*lazy=*/true, by).ok());
    EXPECT_FALSE(Mounted());
    char buf[16];
    EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 7) << std::strerror(errno);
    EXPECT_EQ(closed_.load(), 0) << "the mount serves its open file to the end";
    close(fd);
    EXPECT_TRUE(d.Join().ok());
    EXPECT_EQ(closed_.load(), 1);
  }
}

}  // namespace
}  // namespace vantrel::fuse
