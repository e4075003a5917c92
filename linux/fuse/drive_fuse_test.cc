// A drive of the reference service mounted through the kernel: the service
// in this process on a loopback port, the mount object over it, the
// attachment in front. Needs /dev/fuse; exits with the skip code 77 where it
// is missing.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "linux/fuse/daemon.h"
#include "linux/fuse/mount_options.h"
#include "linux/fuse/serve.h"
#include "linux/fuse/status_xattr.h"
#include "service/import.h"
#include "service/server.h"
#include "service/testing/client.h"
#include "service/testing/fixture.h"
#include "volume/client/fs.h"
#include "volume/mac/drivecore/mount.h"

namespace vantrel::fuse {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void WriteFile(const fs::path& p, const std::string& content, mode_t mode, int64_t mtime) {
  std::ofstream(p, std::ios::binary) << content;
  chmod(p.c_str(), mode);
  struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
  utimes(p.c_str(), tv);
}

// What a walk sees of one item: enough to tell a wrong type, size, mode or
// time, and a missing or extra name.
struct Seen {
  mode_t mode = 0;
  off_t size = 0;
  int64_t mtime = 0;
  bool operator==(const Seen&) const = default;
};

// Walks with lstat only: a link is never followed.
void WalkInto(const fs::path& root, const std::string& rel, std::map<std::string, Seen>* out) {
  DIR* d = opendir((root / rel).c_str());
  ASSERT_NE(d, nullptr) << (root / rel);
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    EXPECT_EQ(lstat((root / path).c_str(), &st), 0) << path;
    (*out)[path] = Seen{st.st_mode, S_ISDIR(st.st_mode) ? 0 : st.st_size, st.st_mtim.tv_sec};
    if (S_ISDIR(st.st_mode)) WalkInto(root, path, out);
  }
  closedir(d);
}

std::map<std::string, Seen> Walk(const fs::path& root) {
  std::map<std::string, Seen> out;
  WalkInto(root, "", &out);
  return out;
}

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) std::exit(77);
    base_ = fs::temp_directory_path() /
            ("vantrel-drive-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    for (const char* d : {"seed", "mnt", "later"}) fs::create_directories(base_ / d);
    ASSERT_TRUE(MakePrivateDir((base_ / "cache").string()).ok());
    service::Options o;
    o.dataDir = (base_ / "service").string();
    o.create = true;
    o.pollHold = std::chrono::milliseconds(500);  // Close waits for a held Poll no longer
    auto svc = service::Service::Open(o);
    ASSERT_TRUE(svc.ok()) << svc.status().message();
    svc_ = std::move(*svc);
    ASSERT_TRUE(svc_->CreateDrive("home").ok());
    auto tok = svc_->AddToken("home");
    ASSERT_TRUE(tok.ok());
    token_ = tok->token;
    auto port = svc_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.status().message();
  }

  void TearDown() override {
    Unmount();
    std::string cmd = "fusermount3 -u -z '" + (base_ / "mnt").string() + "' 2>/dev/null";
    (void)!std::system(cmd.c_str());
    if (svc_) svc_->Stop();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // A tree with what tends to go wrong: nesting, a large directory, empty
  // and one-byte files, modes, times, links (one dangling).
  void MakeSeed(int many) {
    const fs::path s = base_ / "seed";
    fs::create_directories(s / "a/b/c");
    fs::create_directories(s / "many");
    WriteFile(s / "empty", "", 0644, 1600000000);
    WriteFile(s / "one", "x", 0600, 1600000001);
    WriteFile(s / "a/b/c/deep.txt", "deep\n", 0755, 1600000002);
    for (int i = 0; i < many; i++) WriteFile(s / "many" / ("f" + std::to_string(i)), "", 0644, 1600000003);
    fs::create_symlink("a/b/c/deep.txt", s / "link");
    fs::create_symlink("nowhere", s / "a/dangling");
  }

  void Import(const fs::path& dir) {
    auto st = service::Import(*svc_, "home", dir.string());
    ASSERT_TRUE(st.ok()) << st.status().message();
    ASSERT_TRUE(st->refused.empty()) << st->refused.front();
  }

  // Each exchange on a connection of its own, so that a held Poll never
  // holds up a listing.
  client::Exchange Exchange() {
    return [url = svc_->url(), token = token_](const std::string& method, const std::string& body,
                                                std::stop_token) -> Result<std::string> {
      service::testing::TestClient c(url, token);
      auto r = c.Post(method, body);
      if (r.status == 0) return Status::Error(method + ": no reply");
      if (r.status != 200) return Status::Error(method + ": " + r.body, r.status);
      return r.body;
    };
  }

  void Mount() {
    drivecore::MountArgs args;
    args.server = svc_->url();
    args.token = token_;
    args.label = "test";
    args.cacheDir = (base_ / "cache").string();
    args.uid = getuid();
    args.gid = getgid();
    args.ttl = kKernelTTL;  // as `vantrel mount` asks
    MountSpec spec;
    spec.mountpoint = (base_ / "mnt").string();
    spec.server = svc_->url();
    spec.cacheDir = args.cacheDir;
    StartCore start = [this, args](NotifyFn notify) -> Result<Core> {
      drivecore::MountArgs a = args;
      a.notify = std::move(notify);
      client::Config c = drivecore::ConfigFor(a);
      c.exchange = Exchange();
      ASSIGN_OR_RETURN(auto fs, client::FS::New(std::move(c)));
      return AsCore(drivecore::Wrap(std::move(fs)));
    };
    auto ready = std::make_shared<std::promise<Status>>();
    auto answered = ready->get_future();
    daemon_ = std::thread([=, this] {
      ended_ = Serve(spec, start, [ready](const Status& st) { ready->set_value(st); }, nullptr);
    });
    Status st = answered.get();
    ASSERT_TRUE(st.ok()) << st.message();
  }

  void Unmount() {
    if (!daemon_.joinable()) return;
    std::string cmd = "fusermount3 -u '" + (base_ / "mnt").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    daemon_.join();
    EXPECT_TRUE(ended_.has_value() && ended_->ok());
  }

  fs::path mnt() const { return base_ / "mnt"; }

  fs::path base_;
  std::unique_ptr<service::Service> svc_;
  std::string token_;
  std::thread daemon_;
  std::optional<Status> ended_;
};

TEST_F(DriveTest, TheImportedTreeIsWhatTheMountShows) {
  MakeSeed(5000);
  Import(base_ / "seed");
  Mount();
  auto want = Walk(base_ / "seed");
  auto got = Walk(mnt());
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [path, w] : want) {
    auto g = got.find(path);
    if (g == got.end()) {
      ADD_FAILURE() << path << " is missing from the mount";
      continue;
    }
    EXPECT_EQ(g->second.mode, w.mode) << path;
    EXPECT_EQ(g->second.size, w.size) << path;
    // A directory's time is the drive's: each change inside it sets it.
    if (S_ISREG(w.mode)) {
      EXPECT_EQ(g->second.mtime, w.mtime) << path;
    }
  }
  // Everything the mount shows belongs to the user who mounted it.
  struct stat st {};
  ASSERT_EQ(stat((mnt() / "one").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_gid, getgid());
}

// Files read through the kernel hold the bytes of the source, across block
// boundaries and from the kernel's cache on a second read.
TEST_F(DriveTest, FilesReadBackByteForByte) {
  const fs::path s = base_ / "seed";
  std::mt19937 gen(7);
  const size_t kBlock = 16 << 20;
  std::map<std::string, std::string> files = {{"empty", ""}, {"one", "1"}};
  for (auto [name, size] : {std::pair<const char*, size_t>{"block-1", kBlock - 1},
                            {"block", kBlock}, {"block+1", kBlock + 1}, {"three", 3 * kBlock + 5}}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    files[name] = std::move(bytes);
  }
  for (const auto& [name, bytes] : files) WriteFile(s / name, bytes, 0644, 1600000000);
  Import(s);
  Mount();
  for (int pass = 0; pass < 2; pass++) {
    for (const auto& [name, bytes] : files) {
      std::ifstream in(mnt() / name, std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(got.size(), bytes.size()) << name << " pass " << pass;
      EXPECT_TRUE(got == bytes) << name << " differs, pass " << pass;
    }
  }
  // A read that starts inside one block and ends in the next.
  int fd = open((mnt() / "three").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string part(1 << 20, '\0');
  ASSERT_EQ(pread(fd, part.data(), part.size(), kBlock - 4096), static_cast<ssize_t>(part.size()));
  close(fd);
  EXPECT_TRUE(part == files["three"].substr(kBlock - 4096, part.size()));

  // With the kernel's pages dropped, reads come from the object cache's
  // files, most of them handed to the kernel from the files' descriptors:
  // the same bytes, at the objects' edges too.
  fd = open((mnt() / "three").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  const std::string& three = files["three"];
  for (size_t off : {size_t{0}, kBlock - 4096, kBlock, 2 * kBlock + 12345, 3 * kBlock}) {
    std::string got(64 << 10, '\0');
    ssize_t n = pread(fd, got.data(), got.size(), static_cast<off_t>(off));
    size_t want = std::min(got.size(), three.size() - off);
    ASSERT_EQ(n, static_cast<ssize_t>(want)) << off;
    got.resize(want);
    EXPECT_TRUE(got == three.substr(off, want)) << "bytes at " << off << " differ";
  }
  close(fd);
}

// Another mount's change (here the service's own import) reaches a running
// mount through Poll, without a remount.
TEST_F(DriveTest, AChangeOnTheServiceAppearsInTheMount) {
  MakeSeed(0);
  Import(base_ / "seed");
  Mount();
  ASSERT_FALSE(fs::exists(mnt() / "later.txt"));  // the kernel may now cache that it is absent
  ASSERT_EQ(fs::directory_entry(mnt() / "a/b/c/deep.txt").file_size(), 5u);
  WriteFile(base_ / "later/later.txt", "later\n", 0644, 1600000009);
  WriteFile(base_ / "later/later2.txt", "", 0644, 1600000009);
  auto began = Clock::now();
  Import(base_ / "later");
  // Generous for a loaded machine; the time it took is printed.
  auto deadline = began + std::chrono::seconds(20);
  bool seen = false;
  while (Clock::now() < deadline) {
    if (fs::exists(mnt() / "later.txt") && fs::exists(mnt() / "later2.txt")) {
      seen = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(seen) << "the service's change never reached the mount";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  std::printf("a change on the service was visible in the mount after %lld ms\n",
              static_cast<long long>(ms));
  EXPECT_EQ(fs::file_size(mnt() / "later.txt"), 6u);
}

// The conflicts attribute of the root: size probe, then the text.
std::string ConflictsAttr(const fs::path& mnt) {
  const std::string name = ConflictsXattrName();
  ssize_t n = getxattr(mnt.c_str(), name.c_str(), nullptr, 0);
  EXPECT_GE(n, 0) << std::strerror(errno);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n), '\0');
  n = getxattr(mnt.c_str(), name.c_str(), out.data(), out.size());
  EXPECT_GE(n, 0) << std::strerror(errno);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// The mount's conflict log as the volume shows it: all of a short one, the
// last 60 KiB from a line of a long one.
TEST_F(DriveTest, TheConflictLogShowsThroughTheRootsAttribute) {
  Mount();
  EXPECT_EQ(ConflictsAttr(mnt()), "") << "no log yet";
  std::string log;
  for (int i = 0; log.size() < 100 * 1024; ++i) {
    log += "2026-03-01T14:05:09Z  write /d/f" + std::to_string(i) + "  the drive is full\n";
    if (i == 2) {
      std::ofstream(base_ / "cache/conflicts.log", std::ios::binary) << log;
      EXPECT_EQ(ConflictsAttr(mnt()), log);
    }
  }
  std::ofstream(base_ / "cache/conflicts.log", std::ios::binary) << log;
  std::string tail = ConflictsAttr(mnt());
  ASSERT_FALSE(tail.empty());
  EXPECT_LT(tail.size(), 61440u);
  ASSERT_EQ(log.compare(log.size() - tail.size(), tail.size(), tail), 0) << "the log's end";
  EXPECT_EQ(log[log.size() - tail.size() - 1], '\n') << "from a line";
}

std::optional<proto::Entry> Find(const proto::DirSnap& s, const std::string& name) {
  for (const auto& e : s.Entries)
    if (e.Name == name) return e;
  return std::nullopt;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The kernel keeps names, attributes and listings for kKernelTTL; another
// mount's change must still show long before that, because Poll's report
// turns into notices that drop what the kernel holds. Every kind of change
// at once, in a directory the kernel has listed and whose items it has
// looked at.
TEST_F(DriveTest, AnotherMountsChangeShowsThroughTheKernelsCaches) {
  const fs::path s = base_ / "seed";
  fs::create_directories(s / "d");
  for (const char* n : {"keep", "gone", "old", "grow"}) WriteFile(s / "d" / n, "12345", 0644, 1600000000);
  Import(s);
  Mount();
  const fs::path d = mnt() / "d";
  for (int pass = 0; pass < 2; pass++) {  // the second pass is served by the kernel
    EXPECT_EQ(Names(d), (std::set<std::string>{"keep", "gone", "old", "grow"}));
    for (const char* n : {"keep", "gone", "old", "grow"}) EXPECT_TRUE(fs::exists(d / n)) << n;
  }
  EXPECT_FALSE(fs::exists(d / "new"));
  const int keep = open((d / "keep").c_str(), O_RDONLY);
  ASSERT_GE(keep, 0);

  // The other mount: a client of the service's own, changing d in one batch.
  namespace st = service::testing;
  st::TestClient other(svc_->url(), token_);
  ASSERT_TRUE(other.Hello("other").ok());
  proto::WatchResp w;
  ASSERT_TRUE(other.Call(proto::kWatch, proto::WatchReq{{proto::WatchDir{1, 0}}}, &w).ok());
  auto dirEntry = Find(w.Dirs.at(0), "d");
  ASSERT_TRUE(dirEntry);
  const uint64_t dino = dirEntry->Ino;
  ASSERT_TRUE(other.Call(proto::kWatch, proto::WatchReq{{proto::WatchDir{dino, 0}}}, &w).ok());
  const proto::DirSnap snap = w.Dirs.at(0);
  auto entry = [&](const char* n) { return *Find(snap, n); };
  proto::AllocResp alloc;
  ASSERT_TRUE(other.Call(proto::kAlloc, proto::Empty{}, &alloc).ok());
  proto::CommitReq req;
  req.Batch = 1;
  req.Nonce = 7;
  req.LastWins = true;
  req.Ops.push_back(st::Create(dino, alloc.Start, "new", st::FileAttr(), st::Ver(other.client, 1)));
  req.Ops.push_back(st::Remove(dino, entry("gone").Ino, "gone"));
  req.Ops.push_back(st::Rename(dino, "old", dino, "renamed", entry("old").Ino));
  proto::Attr a = entry("keep").Attr;
  a.Mode = S_IFREG | 0600;
  req.Ops.push_back(st::SetAttr(dino, entry("keep").Ino, a, entry("keep").Ver, st::Ver(other.client, 2)));
  proto::CommitResp resp;
  const auto began = Clock::now();
  ASSERT_TRUE(other.Call(proto::kCommit, req, &resp).ok());

  const std::set<std::string> want = {"keep", "new", "renamed", "grow"};
  // An open file's attributes first: fstat walks no path, so nothing but a
  // notice can make the kernel ask for them again (a path through d checks
  // d's permissions, which refreshes d, and so does a listing).
  const auto shows = [&] {
    struct stat kst {};
    return fstat(keep, &kst) == 0 && (kst.st_mode & 07777) == 0600 &&
           !fs::exists(d / "gone") && !fs::exists(d / "old") && fs::exists(d / "renamed") &&
           Names(d) == want;
  };
  // Half the kernel's validity: what shows by then was announced, not
  // found out by the kernel's caches running out.
  const auto deadline = began + kKernelTTL / 2;
  bool seen = false;
  while (!(seen = shows()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(keep);
  ASSERT_TRUE(seen) << "the other mount's change did not show through the kernel in time";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  std::printf("another mount's change showed through the kernel after %lld ms\n",
              static_cast<long long>(ms));
}

}  // namespace
}  // namespace vantrel::fuse
