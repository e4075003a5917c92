// Changes made through the kernel on one mount of a drive of the reference
// service, looked at through a second mount of the same drive and again after
// both were mounted anew. Needs /dev/fuse; exits with the skip code 77 where
// it is missing.
#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "linux/fuse/status_xattr.h"
#include "linux/fuse/testing/drive_mounts.h"
#include "volume/util/testing/shell.h"

namespace vantrel::fuse {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DriveMounts;
using testing::Eventually;
using testing::FsyncMount;
using vantrel::testing::Sh;

// How long another mount may take to show a committed change here. A mount
// learns of changes within a Poll; this is only the bound of a loaded
// machine, and the time it took is printed (the 2 s of the design are the
// write benchmark's to measure).
constexpr auto kSeenWithin = 60s;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kBlock = 16 * kMiB;

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string b(n, '\0');
  for (char& c : b) c = static_cast<char>(gen());
  return b;
}

// What a walk sees of one item: enough to tell a wrong type, size, mode or
// time, a wrong link target, and a missing or extra name.
struct Seen {
  mode_t mode = 0;
  off_t size = 0;
  int64_t mtime = 0;
  std::string target;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << std::oct << s.mode << std::dec << " " << s.size << " bytes, mtime " << s.mtime
           << (s.target.empty() ? "" : " -> " + s.target);
}

// Walks with lstat only; a directory's time is the drive's own (each change
// inside sets it), so only files and links carry theirs.
void WalkInto(const fs::path& root, const std::string& rel, std::map<std::string, Seen>* out) {
  DIR* d = opendir((root / rel).c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (lstat((root / path).c_str(), &st) != 0) continue;
    Seen s{st.st_mode, S_ISDIR(st.st_mode) ? 0 : st.st_size,
           S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_mtim.tv_sec), ""};
    if (S_ISLNK(st.st_mode)) s.target = fs::read_symlink(root / path).string();
    (*out)[path] = s;
    if (S_ISDIR(st.st_mode)) WalkInto(root, path, out);
  }
  closedir(d);
}

// With times false, every time is left out: for trees changed by the same
// commands at different moments.
std::map<std::string, Seen> Walk(const fs::path& root, bool times = true) {
  std::map<std::string, Seen> out;
  WalkInto(root, "", &out);
  if (!times)
    for (auto& [path, seen] : out) seen.mtime = 0;
  return out;
}

// The names on which two walks differ, for a failure message.
std::string WalkDifference(const std::map<std::string, Seen>& want,
                           const std::map<std::string, Seen>& got) {
  std::ostringstream s;
  for (const auto& [p, w] : want) {
    auto g = got.find(p);
    if (g == got.end()) {
      s << "\n  missing: " << p;
    } else if (!(g->second == w)) {
      s << "\n  " << p << ": " << g->second << " where " << w;
    }
  }
  for (const auto& [p, g] : got)
    if (!want.count(p)) s << "\n  extra: " << p;
  return s.str();
}

// Same names, types, sizes, modes, times (unless left out) and bytes (links
// compared by target).
bool SameTree(const fs::path& want, const fs::path& got, bool times = true) {
  if (Walk(want, times) != Walk(got, times)) return false;
  return Sh("diff -r --no-dereference " + Quote(want) + " " + Quote(got)).code == 0;
}

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(testing::DriveOptions o) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) std::exit(77);
    drive_.reset();
    auto d =
        DriveMounts::Start(fs::temp_directory_path() /
                               ("vantrel-write-" + std::to_string(getpid()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name()),
                           o);
    ASSERT_TRUE(d.ok()) << d.status().message();
    drive_ = std::move(*d);
    for (int i = 0; i < o.mounts; i++) {
      Status st = drive_->Mount(i);
      ASSERT_TRUE(st.ok()) << st.message();
    }
  }

  fs::path mnt(int i) const { return drive_->mnt(i); }
  fs::path base() const { return drive_->base(); }

  // Commits everything mount 0 recorded, then waits until mount 1 shows
  // `want` (a local tree) at `rel`, printing how long that took.
  void ExpectSeenByTheOther(const fs::path& want, const std::string& rel, const std::string& what) {
    ASSERT_EQ(FsyncMount(mnt(0)), 0);
    const auto synced = Clock::now();
    bool same = Eventually([&] { return SameTree(want, mnt(1) / rel); }, kSeenWithin);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - synced).count();
    ASSERT_TRUE(same)
        << what << ": the other mount differs:" << WalkDifference(Walk(want), Walk(mnt(1) / rel))
        << "\n"
        << Sh("diff -r --no-dereference " + Quote(want) + " " + Quote(mnt(1) / rel)).output;
    std::printf("%s: the other mount showed it %lld ms after the fsync\n", what.c_str(),
                static_cast<long long>(ms));
  }

  void Remount(int i) {
    Status st = drive_->Unmount(i);
    ASSERT_TRUE(st.ok()) << st.message();
    st = drive_->Mount(i);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  std::unique_ptr<DriveMounts> drive_;
};

// A tree copied in with cp -a: files on either side of the inline limit
// (1 MiB) and of the block size (16 MiB), a large one, an empty one, a
// symbolic link and nested directories. The other mount shows it byte for
// byte soon after the fsync, and both show it again once mounted anew.
TEST_F(WriteTest, ACopiedTreeReachesTheOtherMountAndOutlivesBothMounts) {
  const fs::path src = base() / "src";
  fs::create_directories(src / "nested/deeper/deepest");
  const size_t sizes[] = {0, 1, kMiB - 1, kMiB, kMiB + 1, kBlock - 1, kBlock, kBlock + 1};
  uint32_t seed = 1;
  for (size_t n : sizes) {
    WriteFile(src / ("f" + std::to_string(n)), RandomBytes(n, seed++));
  }
  // 100 MiB made cheaply: one random MiB, each copy of it stamped with its
  // index, so that a block put at the wrong place still shows.
  {
    std::string mib = RandomBytes(kMiB, 99);
    std::ofstream big(src / "nested/big", std::ios::binary);
    for (uint32_t i = 0; i < 100; i++) {
      std::memcpy(mib.data(), &i, sizeof i);
      big.write(mib.data(), static_cast<std::streamsize>(mib.size()));
    }
  }
  WriteFile(src / "nested/deeper/deepest/leaf", "leaf\n");
  chmod((src / "nested/deeper/deepest/leaf").c_str(), 0600);
  fs::create_symlink("nested/deeper/deepest/leaf", src / "link");
  fs::create_symlink("nowhere", src / "nested/dangling");

  auto cp = Sh("cp -a " + Quote(src) + " " + Quote(mnt(0) / "tree"));
  ASSERT_EQ(cp.code, 0) << cp.output;
  ASSERT_TRUE(SameTree(src, mnt(0) / "tree")) << WalkDifference(Walk(src), Walk(mnt(0) / "tree"));
  ExpectSeenByTheOther(src, "tree", "cp -a of a 148 MiB tree");

  Remount(0);
  Remount(1);
  for (int i : {0, 1}) {
    EXPECT_TRUE(SameTree(src, mnt(i) / "tree"))
        << "mount " << i
        << " after a new mount:" << WalkDifference(Walk(src), Walk(mnt(i) / "tree"));
    auto sums = Sh("cd " + Quote(src) +
                   " && find . -type f -print0 | sort -z | xargs -0 sha256sum"
                   " | (cd " +
                   Quote(mnt(i) / "tree") + " && sha256sum --quiet -c -)");
    EXPECT_EQ(sums.code, 0) << "mount " << i << ": " << sums.output;
  }
}

// An editor's save: the new text goes to a temporary file, which is synced
// and renamed over the old one. The other mount only ever shows the old text
// or the new one, whole, and ends with the new one.
TEST_F(WriteTest, AnEditorsSaveReplacesTheFileWhole) {
  const std::string before = "first version\n" + RandomBytes(3000, 1);
  const std::string after = "second version, longer\n" + RandomBytes(2 * kMiB + 7, 2);
  WriteFile(mnt(0) / "doc.txt", before);
  ASSERT_EQ(FsyncMount(mnt(0)), 0);
  ASSERT_TRUE(Eventually([&] { return Slurp(mnt(1) / "doc.txt") == before; }, kSeenWithin));

  const fs::path tmp = mnt(0) / ".doc.txt.swp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(write(fd, after.data(), after.size()), static_cast<ssize_t>(after.size()));
  ASSERT_EQ(fsync(fd), 0) << std::strerror(errno);
  ASSERT_EQ(close(fd), 0);
  ASSERT_EQ(rename(tmp.c_str(), (mnt(0) / "doc.txt").c_str()), 0) << std::strerror(errno);
  int dir = open(mnt(0).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(fsync(dir), 0) << std::strerror(errno);
  close(dir);
  EXPECT_EQ(Slurp(mnt(0) / "doc.txt"), after);

  int looks = 0;
  bool mixed = false;
  bool seen = Eventually(
      [&] {
        ++looks;
        std::string got = Slurp(mnt(1) / "doc.txt");
        if (got != before && got != after) mixed = true;
        return got == after;
      },
      kSeenWithin);
  EXPECT_TRUE(seen) << "the other mount never showed the saved text";
  EXPECT_FALSE(mixed) << "the other mount showed a text that was never saved (" << looks
                      << " looks)";
  EXPECT_FALSE(fs::exists(mnt(1) / ".doc.txt.swp"));
}

// The common commands that change a tree, one after the other on mount 0:
// after each, mount 0 shows what the same command made of a local copy, and
// mount 1 soon shows just what mount 0 shows, times included.
TEST_F(WriteTest, CommandsThatChangeATreeReachTheOtherMount) {
  const fs::path local = base() / "local";
  const fs::path tree = mnt(0) / "t";
  fs::create_directories(local);
  fs::create_directories(tree);
  struct Step {
    const char* what;
    std::string command;               // run in the tree's directory, on both copies
    std::vector<std::string> timed{};  // items whose times the command sets
  };
  const Step steps[] = {
      {"a tree made",
       "mkdir -p a/b/c moved && echo one >a/one && echo two >a/b/two && "
       "head -c 3000000 /dev/zero | tr '\\0' x >big && echo deep >a/b/c/deep && "
       "ln -s a/one ln"},
      {"mv of a file and a directory", "mv a/one a/renamed && mv a/b moved/b"},
      {"rm -r", "rm -r moved/b/c"},
      {"chmod", "chmod 600 a/renamed && chmod 700 moved && chmod 755 big"},
      {"truncate down, up and to a block's end",
       "truncate -s 5 big && truncate -s 20M sparse && truncate -s 16M moved/b/two"},
      {"touch -d",
       "touch -d '2001-02-03 04:05:06' a/renamed big && touch -h -d '2002-01-01' ln",
       {"a/renamed", "big", "ln"}},
      {"a file overwritten in place and appended to",
       "printf XY | dd of=a/renamed bs=1 seek=2 conv=notrunc status=none && echo more >>a/renamed"},
  };
  for (const Step& s : steps) {
    for (const fs::path& dir : {local, tree}) {
      auto r = Sh("cd " + Quote(dir) + " && " + s.command);
      ASSERT_EQ(r.code, 0) << s.what << " in " << dir << ": " << r.output;
    }
    ASSERT_TRUE(SameTree(local, tree, /*times=*/false))
        << s.what << ": " << WalkDifference(Walk(local, false), Walk(tree, false));
    auto want = Walk(local), got = Walk(tree);
    for (const std::string& t : s.timed)
      EXPECT_EQ(got[t].mtime, want[t].mtime) << s.what << ": " << t;
    ExpectSeenByTheOther(tree, "t", s.what);
  }
  Remount(1);
  EXPECT_TRUE(SameTree(tree, mnt(1) / "t")) << WalkDifference(Walk(tree), Walk(mnt(1) / "t"));
}

// The data-integrity exerciser through the mount, with the other mount as
// its second directory: random writes, truncates, reads, mmap writes,
// fsyncs and fallocate in each mode on files that cross a block boundary,
// checked after every step and through the other mount after the final
// fsync. It runs as a process of its
// own, as a user's program would: an mmap write's page write-back waits for
// the daemon, which must not need that process's memory map. The seed is
// printed (set VANTREL_INTEGRITY_SEED to replay one).
TEST_F(WriteTest, TheIntegrityExerciserPassesThroughTwoMounts) {
  const char* seed = std::getenv("VANTREL_INTEGRITY_SEED");
  auto r =
      Sh(std::string(INTEGRITY_BIN) + (seed != nullptr ? " --seed " + std::string(seed) : "") +
         " --ops 200 --files 3 --max-size 20M --max-write 2M --fallocate --settle " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSeenWithin).count()) +
         " " + Quote(mnt(0)) + " " + Quote(mnt(1)));
  std::printf("%s", r.output.c_str());
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("200 steps on 3 files passed"), std::string::npos) << r.output;
}

// A change the service refuses: mount 0 writes to a file it holds open,
// which mount 1 has removed before mount 0 learned of it (the service's
// Poll replies are held back meanwhile, so that the race goes this way every
// time). The write is taken at once; its fsync fails with EIO once the
// refusal is back, and so does the close, the conflict log says what was
// refused and why, and the next file is sound again.
TEST_F(WriteTest, ARefusedWriteFailsAtFsyncAndCloseAndIsLogged) {
  WriteFile(mnt(0) / "victim", "before\n");
  ASSERT_EQ(FsyncMount(mnt(0)), 0);
  ASSERT_TRUE(Eventually([&] { return Slurp(mnt(1) / "victim") == "before\n"; }, kSeenWithin));

  int fd = open((mnt(0) / "victim").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  drive_->service().faults()->DelayCalls("Poll", 5s);
  ASSERT_EQ(unlink((mnt(1) / "victim").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(FsyncMount(mnt(1)), 0);
  const std::string after = "written after the other mount removed it\n";
  ASSERT_EQ(pwrite(fd, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()))
      << "a write is taken before the service has a say: " << std::strerror(errno);
  errno = 0;
  EXPECT_NE(fsync(fd), 0);
  EXPECT_EQ(errno, EIO);
  errno = 0;
  EXPECT_NE(close(fd), 0);
  EXPECT_EQ(errno, EIO);

  char buf[4096];
  ssize_t n = getxattr(mnt(0).c_str(), ConflictsXattrName().c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0) << std::strerror(errno);
  const std::string log(buf, static_cast<size_t>(n));
  EXPECT_NE(log.find("  write "), std::string::npos) << log;
  EXPECT_NE(log.find("does not exist"), std::string::npos) << log;
  drive_->service().faults()->Clear();
  EXPECT_TRUE(Eventually([&] { return !fs::exists(mnt(0) / "victim"); }, kSeenWithin))
      << "the mount shows the service's state again";

  WriteFile(mnt(0) / "next", "fine\n");
  fd = open((mnt(0) / "next").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fsync(fd), 0) << std::strerror(errno);
  EXPECT_EQ(close(fd), 0);
}

// fallocate in each mode the drive does, on a file of a little over 2 MiB:
// what the file reads and how long it is afterwards, here and (once
// committed) on the other mount. Sizes are kept or grown as the mode says;
// holes and zeroed ranges read as zeros; no mode leaves the file short.
TEST_F(WriteTest, FallocateSizesAndZeroesFilesAsTheModeSays) {
  const size_t kInit = 2 * kMiB + 100;
  const std::string init = RandomBytes(kInit, 7);
  struct Case {
    const char* name;
    int mode;
    off_t off, len;
    size_t size;            // the size afterwards
    size_t zeroFrom, zeroTo;  // the range that reads as zeros (beyond init's end too)
  };
  const Case cases[] = {
      {"allocate inside", 0, 0, kMiB, kInit, 0, 0},
      {"allocate past the end", 0, 2 * kMiB, 3 * kMiB, 5 * kMiB, kInit, 5 * kMiB},
      {"keep size past the end", FALLOC_FL_KEEP_SIZE, kMiB, 10 * kMiB, kInit, 0, 0},
      {"punch a hole", FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 1000, 5000, kInit, 1000, 6000},
      {"punch past the end", FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 2 * kMiB, kMiB, kInit,
       2 * kMiB, kInit},
      {"zero a range", FALLOC_FL_ZERO_RANGE, 4096, kMiB, kInit, 4096, 4096 + kMiB},
      {"zero past the end", FALLOC_FL_ZERO_RANGE, 2 * kMiB, 2 * kMiB, 4 * kMiB, 2 * kMiB,
       4 * kMiB},
      {"zero past the end, size kept", FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 2 * kMiB,
       2 * kMiB, kInit, 2 * kMiB, kInit},
  };
  std::map<std::string, std::string> want;
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "f" + std::to_string(i++);
    WriteFile(mnt(0) / name, init);
    int fd = open((mnt(0) / name).c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(fallocate(fd, c.mode, c.off, c.len), 0) << c.name << ": " << std::strerror(errno);
    close(fd);
    std::string w = init;
    w.resize(c.size, '\0');
    for (size_t b = c.zeroFrom; b < std::min(c.zeroTo, w.size()); b++) w[b] = '\0';
    EXPECT_EQ(fs::file_size(mnt(0) / name), c.size) << c.name;
    EXPECT_TRUE(Slurp(mnt(0) / name) == w) << c.name << ": the bytes differ";
    want[name] = w;
  }

  // What the kernel's FUSE client passes on and the drive does not do.
  int fd = open((mnt(0) / "f0").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_NE(fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, 4096), 0);
  EXPECT_EQ(errno, EOPNOTSUPP);
  close(fd);

  ASSERT_EQ(FsyncMount(mnt(0)), 0);
  for (const auto& entry : want) {
    const auto& name = entry.first;  // a lambda of clang 14 cannot capture a binding
    const auto& w = entry.second;
    EXPECT_TRUE(Eventually([&] { return Slurp(mnt(1) / name) == w; }, kSeenWithin))
        << name << " on the other mount";
  }
}

class QuotaTest : public WriteTest {
 protected:
  void SetUp() override {}
};

// A drive's quota: a write, a size increase or a new name past it fails with
// ENOSPC (nothing of it taken), and what was taken before stays and reaches
// the other mount.
TEST_F(QuotaTest, AFullDriveAnswersENOSPC) {
  Start({.quota = 8 * kMiB, .fileQuota = 20, .mounts = 2});
  const std::string first = RandomBytes(6 * kMiB, 5);
  WriteFile(mnt(0) / "first", first);
  ASSERT_EQ(FsyncMount(mnt(0)), 0);

  struct Case {
    const char* what;
    std::function<int()> change;  // 0 or the errno of the change
  };
  auto errnoOf = [](bool ok) { return ok ? 0 : errno; };
  const Case cases[] = {
      {"writes past the quota",
       [&] {
         // In pieces of the kernel's largest write: the ones within the
         // quota are taken, the first past it fails whole.
         int fd = open((mnt(0) / "second").c_str(), O_WRONLY | O_CREAT, 0644);
         if (fd < 0) return errno;
         std::string b = RandomBytes(kMiB, 6);
         int err = 0;
         for (int i = 0; i < 4 && err == 0; i++) {
           err = errnoOf(write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()));
         }
         close(fd);
         return err;
       }},
      {"a size increase past the quota",
       [&] { return errnoOf(truncate((mnt(0) / "first").c_str(), 16 * kMiB) == 0); }},
      {"room kept past the quota",
       [&] {
         int fd = open((mnt(0) / "first").c_str(), O_RDWR);
         if (fd < 0) return errno;
         int err = errnoOf(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 16 * kMiB) == 0);
         close(fd);
         return err;
       }},
      {"names past the item quota",
       [&] {
         for (int i = 0; i < 40; i++) {
           int fd = open((mnt(0) / ("n" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0644);
           if (fd < 0) return errno;
           close(fd);
         }
         return 0;
       }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.change(), ENOSPC) << c.what;

  EXPECT_EQ(fs::file_size(mnt(0) / "first"), first.size())
      << "the refused size increase took nothing";
  EXPECT_LE(fs::file_size(mnt(0) / "second"), 2 * kMiB) << "the refused write took nothing";
  ASSERT_EQ(FsyncMount(mnt(0)), 0);
  EXPECT_TRUE(Eventually([&] { return Slurp(mnt(1) / "first") == first; }, kSeenWithin));
}

class MissingNameTest : public WriteTest {
 protected:
  void SetUp() override {}
};

// The kernel keeps a lookup's miss (here for the mounts' ten-minute TTL, so
// that only a notice can drop it). A name made afterwards shows at once when
// this mount made it, and soon when the other mount did: the refresh that
// brings the other mount's change drops the kept miss.
TEST_F(MissingNameTest, AMissedNameShowsOnceEitherMountMakesIt) {
  Start({.mounts = 2, .ttl = std::chrono::seconds(600)});
  ASSERT_EQ(mkdir((mnt(0) / "sub").c_str(), 0755), 0);
  ASSERT_EQ(FsyncMount(mnt(0)), 0);
  ASSERT_TRUE(Eventually([&] { return fs::is_directory(mnt(1) / "sub"); }, kSeenWithin));
  const std::string names[] = {"here-file", "here-dir", "there-file", "there-dir",
                               "sub/there-file", "there-link"};
  for (const std::string& n : names) {
    for (int i = 0; i < 2; i++) {  // the second from what the kernel kept
      struct stat st {};
      errno = 0;
      EXPECT_NE(lstat((mnt(0) / n).c_str(), &st), 0) << n;
      EXPECT_EQ(errno, ENOENT) << n;
    }
  }

  WriteFile(mnt(0) / "here-file", "made here\n");
  ASSERT_EQ(mkdir((mnt(0) / "here-dir").c_str(), 0755), 0);
  EXPECT_EQ(Slurp(mnt(0) / "here-file"), "made here\n");
  EXPECT_TRUE(fs::is_directory(mnt(0) / "here-dir"));

  WriteFile(mnt(1) / "there-file", "made there\n");
  WriteFile(mnt(1) / "sub/there-file", "made there too\n");
  ASSERT_EQ(mkdir((mnt(1) / "there-dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("there-file", (mnt(1) / "there-link").c_str()), 0);
  ASSERT_EQ(FsyncMount(mnt(1)), 0);
  EXPECT_TRUE(Eventually([&] { return Slurp(mnt(0) / "there-file") == "made there\n"; },
                         kSeenWithin));
  EXPECT_TRUE(Eventually([&] { return Slurp(mnt(0) / "sub/there-file") == "made there too\n"; },
                         kSeenWithin));
  EXPECT_TRUE(Eventually([&] { return fs::is_directory(mnt(0) / "there-dir"); }, kSeenWithin));
  EXPECT_TRUE(Eventually([&] { return fs::is_symlink(mnt(0) / "there-link"); }, kSeenWithin));
}

// Runs fn in a child process as uid:gid (no other groups); fn's errno, 0
// for success.
int AsUser(uid_t uid, gid_t gid, const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(200);
    _exit(fn());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 201;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 202;
}

int ErrnoOf(int rc) { return rc == 0 ? 0 : errno; }

class OwnersTest : public WriteTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    Start({.mounts = 2, .driveOwners = true, .allowOther = true});
  }
};

// --owners drive on a mount that local users share: an item belongs to the
// user who made it, only its owner changes its mode, chown changes the
// owner (here and on the drive), and a sticky directory keeps users from
// removing each other's files.
TEST_F(OwnersTest, ItemsKeepTheirMakersAndTheKernelChecksThem) {
  const fs::path shared = mnt(0) / "shared", sticky = mnt(0) / "sticky";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  const uid_t alice = 2001, bob = 2002;
  const fs::path file = shared / "alices";
  auto make = [](const fs::path& p) {
    return [p] {
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) return errno;
      close(fd);
      return 0;
    };
  };
  ASSERT_EQ(AsUser(alice, alice, make(file)), 0);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, alice);
  EXPECT_EQ(st.st_gid, alice);

  EXPECT_EQ(AsUser(alice, alice, [&] { return ErrnoOf(chmod(file.c_str(), 0600)); }), 0);
  EXPECT_EQ(AsUser(bob, bob, [&] { return ErrnoOf(chmod(file.c_str(), 0666)); }), EPERM);
  EXPECT_EQ(AsUser(bob, bob, [&] { return ErrnoOf(chown(file.c_str(), bob, bob)); }), EPERM);
  EXPECT_EQ(AsUser(bob, bob, [&] { return ErrnoOf(access(file.c_str(), R_OK)); }), EACCES);
  ASSERT_EQ(chown(file.c_str(), 3003, 3004), 0);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 3003u);
  EXPECT_EQ(st.st_gid, 3004u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const fs::path kept = sticky / "alices";
  ASSERT_EQ(AsUser(alice, alice, make(kept)), 0);
  EXPECT_EQ(AsUser(bob, bob, [&] { return ErrnoOf(unlink(kept.c_str())); }), EPERM);
  EXPECT_EQ(AsUser(bob, bob, [&] {
              return ErrnoOf(rename(kept.c_str(), (sticky / "bobs").c_str()));
            }),
            EPERM);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(AsUser(alice, alice, [&] { return ErrnoOf(unlink(kept.c_str())); }), 0);

  ASSERT_EQ(FsyncMount(mnt(0)), 0);
  EXPECT_TRUE(Eventually(
      [&] {
        struct stat o {};
        return stat((mnt(1) / "shared/alices").c_str(), &o) == 0 && o.st_uid == 3003 &&
               o.st_gid == 3004 && (o.st_mode & 07777) == 0600;
      },
      kSeenWithin))
      << "the other mount shows the drive's owner";
}

}  // namespace
}  // namespace vantrel::fuse
