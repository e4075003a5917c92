// The FUSE host through the kernel, over the real front end (DriveFileSystem,
// DriveVolume) and the bridge's fake core: what a program does on the mount
// reaches the volume as the operating system's operations, and the volume's
// invalidations reach the kernel's caches.
#include "extension/fuse_host/fuse_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "extension/drive_file_system.h"
#include "extension/fuse_host/answer.h"
#include "volume/mac/drivecore/testing/fake_mount.h"
#include "volume/util/testing/temp_dir.h"

namespace vantrel::fusehost {
namespace {

namespace fs = std::filesystem;

// Passes the volume's cache-state changes on to the host and counts them,
// so that a test waits for the one it caused instead of for a time.
class CountingKernel : public fskit::FSKernelCache {
 public:
  explicit CountingKernel(std::shared_ptr<FuseHost> host) : host_(std::move(host)) {}
  fskit::FSErrorRef setCacheState(const fskit::FSItemRef& item, fskit::FSItemCacheMode mode,
                                  fskit::FSKernelCacheCoherency coherency,
                                  fskit::FSKernelCacheAction action) override {
    fskit::FSErrorRef e = host_->setCacheState(item, mode, coherency, action);
    std::lock_guard<std::mutex> l(mu_);
    ++count_;
    cv_.notify_all();
    return e;
  }
  void WaitFor(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return count_ >= n; });
  }

 private:
  std::shared_ptr<FuseHost> host_;
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class FuseHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) std::exit(77);
    dctest_use_fake();
    cache_ = vantrel::testing::MakeTempDir("vantrel-fusehost-cache");
    mnt_ = vantrel::testing::MakeTempDir("vantrel-fusehost-mnt");
    ASSERT_FALSE(cache_.empty());
    ASSERT_FALSE(mnt_.empty());
    fskit::Environment env = fskit::Environment::current();
    env.cachesDirectories = [c = cache_] { return std::vector<std::string>{c}; };
    fs_ = std::make_shared<extension::DriveFileSystem>(env);
    resource_ = std::make_shared<fskit::FSGenericURLResource>(fskit::URL("vantvolume://test"));
    Answer<std::shared_ptr<fskit::FSFullVolume>> load;
    fs_->loadResource(resource_, {}, load.Reply());
    ASSERT_EQ(load.Wait(), 0);
    volume_ = load.value();
    Answer<fskit::FSActivateResult> act;
    volume_->activateWithOptions({{"-o", "server=http://fake,token=t"}}, act.Reply());
    ASSERT_EQ(act.Wait(), 0);
    HostOptions ho;
    ho.decorateStatus = [](std::string json) { return json + " decorated"; };
    auto h = FuseHost::Make(volume_, act.value().rootItem, ho);
    ASSERT_TRUE(h.ok()) << h.status().message();
    host_ = *h;
    kernel_ = std::make_shared<CountingKernel>(host_);
    volume_->setKernelCache(kernel_);
    fuse::AttachOptions ao;
    ao.mountpoint = mnt_;
    auto att = host_->Mount(ao);
    ASSERT_TRUE(att.ok()) << att.status().message();
    att_ = std::move(*att);
    host_->Attach(att_.get());
    loop_ = std::thread([this] { EXPECT_TRUE(att_->Run().ok()); });
    struct stat st {};
    ASSERT_EQ(stat(mnt_.c_str(), &st), 0);
    ASSERT_EQ(st.st_ino, 1u);  // the volume's drive
  }

  void TearDown() override {
    if (att_) {
      att_->Exit();
      if (loop_.joinable()) loop_.join();
      host_->Attach(nullptr);
    }
    if (volume_) {
      Done d;
      volume_->deactivateWithOptions(0, d.Reply());
      (void)d.Wait();
      Done u;
      fs_->unloadResource(resource_, {}, u.Reply());
      (void)u.Wait();
    }
    att_.reset();
    std::string cmd = "fusermount3 -u -z '" + mnt_ + "' 2>/dev/null";
    (void)!std::system(cmd.c_str());
    std::error_code ec;
    fs::remove_all(mnt_, ec);
    fs::remove_all(cache_, ec);
  }

  std::string Path(const std::string& rel) { return mnt_ + "/" + rel; }

  std::multiset<std::string> List(const std::string& rel) {
    std::multiset<std::string> names;
    DIR* d = opendir(Path(rel).c_str());
    EXPECT_NE(d, nullptr) << rel << ": " << std::strerror(errno);
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
    return names;
  }

  // The file's bytes as the volume has them: direct I/O passes the kernel's
  // page cache by.
  std::string ReadDirect(const std::string& rel) {
    int fd = open(Path(rel).c_str(), O_RDONLY | O_DIRECT);
    EXPECT_GE(fd, 0) << rel << ": " << std::strerror(errno);
    if (fd < 0) return "";
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }

  std::string cache_, mnt_;
  std::shared_ptr<extension::DriveFileSystem> fs_;
  std::shared_ptr<fskit::FSGenericURLResource> resource_;
  std::shared_ptr<fskit::FSFullVolume> volume_;
  std::shared_ptr<FuseHost> host_;
  std::shared_ptr<CountingKernel> kernel_;
  std::unique_ptr<fuse::Attachment> att_;
  std::thread loop_;
};

TEST_F(FuseHostTest, FilesDirectoriesAndLinksGoThroughTheVolume) {
  ASSERT_EQ(mkdir(Path("d").c_str(), 0750), 0);
  int fd = open(Path("d/a.txt").c_str(), O_CREAT | O_WRONLY, 0640);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(write(fd, "hello, ", 7), 7);
  ASSERT_EQ(pwrite(fd, "world", 5, 7), 5);
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(ReadDirect("d/a.txt"), "hello, world");

  struct stat st {};
  ASSERT_EQ(stat(Path("d/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 12);
  EXPECT_EQ(st.st_mode, S_IFREG | 0640);
  ASSERT_EQ(truncate(Path("d/a.txt").c_str(), 5), 0);
  EXPECT_EQ(ReadDirect("d/a.txt"), "hello");

  ASSERT_EQ(rename(Path("d/a.txt").c_str(), Path("b.txt").c_str()), 0);
  ASSERT_EQ(symlink("b.txt", Path("l").c_str()), 0);
  char target[64] = {};
  ASSERT_EQ(readlink(Path("l").c_str(), target, sizeof target - 1), 5);
  EXPECT_STREQ(target, "b.txt");
  EXPECT_EQ(List(""), (std::multiset<std::string>{".", "..", "b.txt", "d", "l"}));
  EXPECT_EQ(List("d"), (std::multiset<std::string>{".", ".."}));
  ASSERT_EQ(unlink(Path("l").c_str()), 0);
  ASSERT_EQ(rmdir(Path("d").c_str()), 0);
  EXPECT_EQ(List(""), (std::multiset<std::string>{".", "..", "b.txt"}));
}

// Kernel readdir buffers hold a few dozen of these names: the listing comes
// in many batches, each continuing at the cookie the last entry gave. Each
// batch hands the kernel its entries' items with their attributes, so that a
// stat of every name afterwards asks the volume nothing.
TEST_F(FuseHostTest, ALargeDirectoryIsListedWholeAcrossBatchesWithItsItems) {
  std::multiset<std::string> want = {".", ".."};
  for (int i = 0; i < 600; i++) {
    char name[96];
    std::snprintf(name, sizeof name, "a-rather-long-name-to-fill-the-kernel-buffer-%04d", i);
    dctest_add_file(1, name, "x");
    want.insert(name);
  }
  EXPECT_EQ(List(""), want);
  EXPECT_EQ(host_->nodes().size(), 601u);  // the root and every entry
  for (const std::string& n : want) {
    struct stat st {};
    ASSERT_EQ(lstat(Path(n).c_str(), &st), 0) << n;
    if (n != "." && n != "..") {
      EXPECT_EQ(st.st_size, 1) << n;
    }
  }
  EXPECT_EQ(host_->nodes().References(), 601u);  // no lookup since
}

// Lookups, attributes and reads are answered from the volume's thread, while
// the kernel's worker goes on. The loop may end with such an answer still
// on its way: the caller gets the volume's answer, and the loop's end
// waits for it (an answer that never counted itself out would hold Run).
TEST_F(FuseHostTest, AnAnswerStillOnItsWayWhenTheLoopEndsReachesTheKernel) {
  ASSERT_EQ(close(open(Path("f").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  EXPECT_EQ(ReadDirect("f"), "");
  dctest_hold_lookups("held");
  int err = 0;
  std::thread caller([&] {
    struct stat st {};
    err = lstat(Path("held").c_str(), &st) == 0 ? 0 : errno;
  });
  dctest_wait_held(1);
  att_->Exit();  // the loop's end: its workers wait for nothing
  dctest_end_waits();
  caller.join();
  EXPECT_EQ(err, EIO);
  loop_.join();
}

// An entry whose lookup fails after the listing named it is left out of
// the batch; the rest of the batch, and the batches after it, still come.
TEST_F(FuseHostTest, AnEntryWhoseLookupFailsIsLeftOutOfTheListing) {
  std::multiset<std::string> want = {".", ".."};
  for (int i = 0; i < 300; i++) {
    char name[96];
    std::snprintf(name, sizeof name, "a-rather-long-name-to-fill-the-kernel-buffer-%04d", i);
    dctest_add_file(1, name, "x");
    if (i != 150) want.insert(name);
  }
  dctest_hold_lookups("a-rather-long-name-to-fill-the-kernel-buffer-0150");
  dctest_end_waits();  // its lookups fail at once (EIO)
  EXPECT_EQ(List(""), want);
  EXPECT_EQ(host_->nodes().size(), 300u);  // the root and every other entry
}

TEST_F(FuseHostTest, RefusalsComeAsLinuxErrorNumbers) {
  ASSERT_EQ(mkdir(Path("full").c_str(), 0755), 0);
  ASSERT_EQ(close(open(Path("full/f").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  ASSERT_EQ(close(open(Path("g").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  struct Case {
    const char* what;
    std::function<int()> call;
    int err;
  } cases[] = {
      {"a hard link", [&] { return link(Path("g").c_str(), Path("h").c_str()); }, EOPNOTSUPP},
      {"a FIFO", [&] { return mkfifo(Path("p").c_str(), 0644); }, EOPNOTSUPP},
      {"a missing name", [&] { return access(Path("none").c_str(), F_OK); }, ENOENT},
      {"a directory that is not empty", [&] { return rmdir(Path("full").c_str()); }, ENOTEMPTY},
      {"a rename that must not replace",
       [&] {
         return renameat2(AT_FDCWD, Path("g").c_str(), AT_FDCWD, Path("full/f").c_str(),
                          RENAME_NOREPLACE);
       },
       EEXIST},
      {"a swap", [&] {
         return renameat2(AT_FDCWD, Path("g").c_str(), AT_FDCWD, Path("full/f").c_str(),
                          RENAME_EXCHANGE);
       },
       EINVAL},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what << ": " << std::strerror(errno);
  }
  // The refused rename left both names as they were.
  EXPECT_EQ(List("full"), (std::multiset<std::string>{".", "..", "f"}));
  EXPECT_EQ(access(Path("g").c_str(), F_OK), 0);
}

TEST_F(FuseHostTest, ExtendedAttributesAreTheVolumesUnderTheUserPrefix) {
  const std::string f = Path("f");
  ASSERT_EQ(close(open(f.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  ASSERT_EQ(setxattr(f.c_str(), "user.b", "2", 1, 0), 0);
  ASSERT_EQ(setxattr(f.c_str(), "user.a", "one", 3, 0), 0);
  char buf[256];
  ASSERT_EQ(getxattr(f.c_str(), "user.a", buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "one");
  EXPECT_EQ(getxattr(f.c_str(), "user.a", nullptr, 0), 3);  // a size probe
  errno = 0;
  EXPECT_EQ(getxattr(f.c_str(), "user.a", buf, 1), -1);
  EXPECT_EQ(errno, ERANGE);
  ssize_t n = listxattr(f.c_str(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), std::string("user.a\0user.b\0", 14));

  struct Case {
    const char* what;
    std::function<int()> call;
    int err;
  } cases[] = {
      {"a create of a name that is set",
       [&] { return setxattr(f.c_str(), "user.a", "x", 1, XATTR_CREATE); }, EEXIST},
      {"a replace of a name that is not set",
       [&] { return setxattr(f.c_str(), "user.c", "x", 1, XATTR_REPLACE); }, ENODATA},
      {"a removal of a name that is not set",
       [&] { return removexattr(f.c_str(), "user.c"); }, ENODATA},
      {"a name outside the user namespace",
       [&] { return setxattr(f.c_str(), "trusted.x", "x", 1, 0); }, EOPNOTSUPP},
      {"the status on the mount's root",
       [&] { return setxattr(mnt_.c_str(), "user.org.vantrel.volume.status", "x", 1, 0); },
       EPERM},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what << ": " << std::strerror(errno);
  }
  ASSERT_EQ(removexattr(f.c_str(), "user.a"), 0);
  errno = 0;
  EXPECT_EQ(getxattr(f.c_str(), "user.a", buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENODATA);

  // The status is the volume root's, read on the mount's root under the
  // Linux mount's name.
  n = getxattr(mnt_.c_str(), "user.org.vantrel.volume.status", buf, sizeof buf);
  ASSERT_GT(n, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), R"({"Drive":"fake"} decorated)");
  n = listxattr(mnt_.c_str(), buf, sizeof buf);
  std::string names(buf, static_cast<size_t>(n));
  EXPECT_NE(names.find("user.org.vantrel.volume.status"), std::string::npos) << names;
  EXPECT_NE(names.find("user.org.vantrel.volume.conflicts"), std::string::npos) << names;
}

// The kernel keeps a directory's listing across opens; another mount's new
// name reaches it only through the core's notice, which the volume turns
// into an invalidation of the directory.
TEST_F(FuseHostTest, ACoreNoticeDropsTheKernelsListingOfTheDirectory) {
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  struct stat st {};
  ASSERT_EQ(stat(Path("d").c_str(), &st), 0);
  const uint64_t dir = st.st_ino;
  EXPECT_EQ(List("d"), (std::multiset<std::string>{".", ".."}));
  dctest_add_file(dir, "late", "from elsewhere");
  EXPECT_EQ(List("d"), (std::multiset<std::string>{".", ".."}));  // the cached listing
  dctest_notice(dir, "late", 0);
  kernel_->WaitFor(1);
  EXPECT_EQ(List("d"), (std::multiset<std::string>{".", "..", "late"}));
  EXPECT_EQ(ReadDirect("d/late"), "from elsewhere");
}

}  // namespace
}  // namespace vantrel::fusehost
