// The whole way a user goes, through the vantrel executable: the local drive
// seeded from a generated tree and mounted, compared with diff -r and by
// SHA-256, a second mount of the same drive, a change made on the service
// appearing in both, status, and unmounts while the mount is busy. Needs
// /dev/fuse; exits with the skip code 77 where it is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "linux/fuse/serve.h"
#include "volume/util/testing/shell.h"
#include "service/server.h"
#include "service/testing/test_ca.h"
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using vantrel::testing::Ran;
using vantrel::testing::Sh;

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }
std::string Vantrel(const std::string& args) { return std::string(VANTREL_BIN) + " " + args; }

void WriteRandom(const fs::path& p, size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string chunk(1 << 20, '\0');
  std::ofstream out(p, std::ios::binary);
  for (size_t done = 0; done < size;) {
    for (char& c : chunk) c = static_cast<char>(gen());
    size_t n = std::min(chunk.size(), size - done);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

bool Mounted(const fs::path& dir) {
  std::ifstream in("/proc/mounts");
  for (std::string line; std::getline(in, line);) {
    if (line.find(" " + dir.string() + " fuse.vantrel ") != std::string::npos) return true;
  }
  return false;
}

// Live vantrel processes whose command line names this test's directory:
// the mount daemons.
std::string DaemonsOf(const fs::path& base) {
  std::string found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    std::ifstream st(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(st)), {});
    size_t close = stat.rfind(')');
    bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!zombie && cmd.rfind(VANTREL_BIN, 0) == 0 && cmd.find(base.string() + "/") != std::string::npos) {
      found += e.path().filename().string() + " ";
    }
  }
  return found;
}

template <class F>
bool Within(std::chrono::seconds limit, F cond) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

class MountCliFuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) std::exit(77);
    base_ = fs::temp_directory_path() / ("vantrel-e2e-" + std::to_string(getpid()));
    fs::remove_all(base_);
    for (const char* d : {"seed", "later", "mnt", "mnt2", "mnt3"}) {
      fs::create_directories(base_ / d);
    }
    setenv("XDG_CACHE_HOME", (base_ / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (base_ / "data").c_str(), 1);
  }
  void TearDown() override {
    for (const char* m : {"mnt", "mnt2", "mnt3"}) {
      if (Mounted(base_ / m)) (void)Sh(Vantrel("unmount " + Q(base_ / m)));
      (void)Sh("fusermount3 -u -z " + Q(base_ / m));
    }
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  void MakeSeed() {
    const fs::path s = base_ / "seed";
    fs::create_directories(s / "a/b/c");
    fs::create_directories(s / "many");
    std::ofstream(s / "empty");
    std::ofstream(s / "one") << "1";
    std::ofstream(s / "a/b/c/deep.txt") << "deep\n";
    for (int i = 0; i < 5000; i++) std::ofstream(s / "many" / ("entry-" + std::to_string(i))) << i;
    WriteRandom(s / "block-1", (16 << 20) - 1, 1);
    WriteRandom(s / "block", 16 << 20, 2);
    WriteRandom(s / "block+1", (16 << 20) + 1, 3);
    WriteRandom(s / "big", 100 << 20, 4);
    fs::create_directories(s / "links");
    fs::create_symlink("../a/b/c/deep.txt", s / "links/deep");
    fs::create_symlink("../nowhere", s / "links/dangling");
    chmod((s / "one").c_str(), 0600);
  }

  fs::path base_;
};

TEST_F(MountCliFuseTest, ALocalDriveFromMountToUnmount) {
  MakeSeed();
  const fs::path mnt = base_ / "mnt", mnt2 = base_ / "mnt2", seed = base_ / "seed";

  Ran m = Sh(Vantrel("mount --seed " + Q(seed) + " " + Q(mnt)));
  ASSERT_EQ(m.code, 0) << m.output;
  ASSERT_TRUE(Mounted(mnt));
  EXPECT_EQ(m.output.find("seed:"), std::string::npos) << "progress on no terminal: " << m.output;

  // The same tree, byte for byte. Links are compared as links below.
  Ran diff = Sh("diff -r --no-dereference -x links " + Q(seed) + " " + Q(mnt));
  EXPECT_EQ(diff.code, 0) << diff.output;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(mnt / "links/deep")));
  char target[256];
  ssize_t n = readlink((mnt / "links/deep").c_str(), target, sizeof target);
  if (n < 0 && errno == ENOSYS) {
    std::printf("the mount object does not read links yet: their targets are not compared\n");
  } else {
    EXPECT_EQ(std::string(target, n > 0 ? n : 0), "../a/b/c/deep.txt");
    Ran links = Sh("diff -r --no-dereference " + Q(seed / "links") + " " + Q(mnt / "links"));
    EXPECT_EQ(links.code, 0) << links.output;
  }
  Ran sums = Sh("cd " + Q(seed) + " && sha256sum big block-1 block block+1 > " + Q(base_ / "sums") +
                " && cd " + Q(mnt) + " && sha256sum -c " + Q(base_ / "sums"));
  EXPECT_EQ(sums.code, 0) << sums.output;
  struct stat a {}, b {};
  ASSERT_EQ(lstat((seed / "one").c_str(), &a), 0);
  ASSERT_EQ(lstat((mnt / "one").c_str(), &b), 0);
  EXPECT_EQ(b.st_mode, a.st_mode);
  EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
  // A second mount of the same drive; a change on the service reaches both.
  Ran m2 = Sh(Vantrel("mount --id second " + Q(mnt2)));
  ASSERT_EQ(m2.code, 0) << m2.output;
  EXPECT_EQ(Sh("diff -r --no-dereference -x links " + Q(mnt) + " " + Q(mnt2)).code, 0);
  std::ofstream(base_ / "later/later.txt") << "later\n";
  auto began = Clock::now();
  Ran imp = Sh(Vantrel("service import home " + Q(base_ / "later")));
  ASSERT_EQ(imp.code, 0) << imp.output;
  // Generous for a loaded machine; the time it took is printed.
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
    return fs::exists(mnt / "later.txt") && fs::exists(mnt2 / "later.txt");
  }));
  std::printf("the import was visible in both mounts after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         Clock::now() - began)
                                         .count()));

  // A file written on one mount and synced shows on the other.
  Ran write = Sh("echo written >" + Q(mnt / "new") + " && sync " + Q(mnt / "new"));
  ASSERT_EQ(write.code, 0) << write.output;
  began = Clock::now();
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
    std::ifstream in(mnt2 / "new");
    std::string got((std::istreambuf_iterator<char>(in)), {});
    return got == "written\n";
  }));
  std::printf("a file written on one mount showed on the other after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         Clock::now() - began)
                                         .count()));

  Ran status = Sh(Vantrel("status " + Q(mnt)));
  EXPECT_EQ(status.code, 0) << status.output;
  EXPECT_NE(status.output.find("Mountpoint:   " + mnt.string()), std::string::npos) << status.output;

  // A mount in use is refused, whatever keeps it busy, and goes on serving.
  struct Busy {
    const char* what;
    std::function<std::function<void()>()> hold;  // gives back the release
  } busy[] = {
      {"a file open in it",
       [&] {
         int fd = open((mnt2 / "big").c_str(), O_RDONLY);
         EXPECT_GE(fd, 0);
         return std::function<void()>([fd] { close(fd); });
       }},
      {"a process working inside it",
       [&] {
         const char* inside = mnt2.c_str();
         pid_t p = fork();
         if (p == 0) {
           if (chdir(inside) == 0) pause();
           _exit(0);
         }
         const fs::path cwd = fs::path("/proc") / std::to_string(p) / "cwd";
         EXPECT_TRUE(Within(std::chrono::seconds(10), [&] {
           std::error_code ec;
           return fs::read_symlink(cwd, ec) == mnt2;
         }));
         return std::function<void()>([p] {
           kill(p, SIGKILL);
           waitpid(p, nullptr, 0);
         });
       }},
  };
  for (Busy& b : busy) {
    std::function<void()> release = b.hold();
    Ran r = Sh(Vantrel("unmount " + Q(mnt2)));
    EXPECT_EQ(r.code, EBUSY) << b.what << "\n" << r.output;
    EXPECT_NE(r.output.find(mnt2.string() + " is busy (Device or resource busy)"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(" unmount --lazy " + mnt2.string() + "`"), std::string::npos)
        << r.output;
    EXPECT_TRUE(Mounted(mnt2)) << b.what;
    release();
  }
  EXPECT_EQ(Sh("cat " + Q(mnt2 / "one")).output, "1");

  // --lazy detaches it at once; a file open in it reads on, and the mount
  // ends (its daemon commits and removes its pid record) once it is closed.
  int open2 = open((mnt2 / "one").c_str(), O_RDONLY);
  ASSERT_GE(open2, 0);
  Ran lazy = Sh(Vantrel("unmount --lazy " + Q(mnt2)));
  EXPECT_EQ(lazy.code, 0) << lazy.output;
  EXPECT_FALSE(Mounted(mnt2));
  char c = 0;
  EXPECT_EQ(pread(open2, &c, 1, 0), 1) << std::strerror(errno);
  EXPECT_EQ(c, '1');
  const fs::path pid2 = base_ / "cache/vantrel/mounts/second/pid";
  EXPECT_TRUE(fs::exists(pid2)) << "the daemon must still serve the open file";
  close(open2);
  EXPECT_TRUE(Within(std::chrono::seconds(30), [&] { return !fs::exists(pid2); }));

  // From another cache root (another user's, or through sudo): the daemon is
  // found through the mount's status record.
  Ran u1 = Sh("XDG_CACHE_HOME=" + Q(base_ / "elsewhere") + " " + Vantrel("unmount " + Q(mnt)));
  EXPECT_EQ(u1.code, 0) << u1.output;
  EXPECT_FALSE(Mounted(mnt));
  EXPECT_TRUE(Within(std::chrono::seconds(30), [&] { return DaemonsOf(base_).empty(); }))
      << "daemons left: " << DaemonsOf(base_);
}

// On a terminal (script(1) makes one) the seed shows how far it is, on one
// line that the mount's announcement then replaces. The line's figures are
// those of `vantrel-service import` (service/import_itest.cc).
TEST_F(MountCliFuseTest, ASeedShowsItsProgressOnATerminal) {
  if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1)";
  const fs::path seed = base_ / "seed";
  for (int i = 0; i < 10; i++) std::ofstream(seed / ("small-" + std::to_string(i))) << i;
  const fs::path mnt = base_ / "mnt";
  Ran m = Sh("script -qec \"" + Vantrel("mount --seed " + Q(base_ / "seed") + " " + Q(mnt)) +
             "\" /dev/null");
  ASSERT_EQ(m.code, 0) << m.output;
  EXPECT_TRUE(Mounted(mnt));
  // The first line is shown at once; later ones at most ten times a second.
  EXPECT_NE(m.output.find("\rseed: listing: "), std::string::npos) << m.output;
  EXPECT_NE(m.output.find("\r\33[Kvantrel: mounted the local drive"), std::string::npos) << m.output;
}

// A seed that leaves items out says which and mounts the rest.
TEST_F(MountCliFuseTest, ASeedThatLeavesItemsOutSaysWhich) {
  const fs::path mnt = base_ / "mnt", first = base_ / "seed", second = base_ / "later";
  std::ofstream(first / "x") << "a file";
  fs::create_directories(second / "x");
  std::ofstream(second / "x/in") << "in";
  std::ofstream(second / "y") << "y";
  ASSERT_EQ(Sh(Vantrel("mount --seed " + Q(first) + " " + Q(mnt))).code, 0);
  ASSERT_EQ(Sh(Vantrel("unmount " + Q(mnt))).code, 0);

  Ran m = Sh(Vantrel("mount --seed " + Q(second) + " " + Q(mnt)));
  ASSERT_EQ(m.code, 0) << m.output;
  EXPECT_NE(m.output.find("vantrel: seed: not imported: " + (second / "x").string() +
                          ": a directory, but /x on the drive is a file; the item below it is "
                          "not imported either\n"
                          "vantrel: the seed is incomplete: 2 of 3 items not imported\n"),
            std::string::npos)
      << m.output;
  EXPECT_TRUE(fs::is_regular_file(mnt / "x"));
  EXPECT_TRUE(fs::exists(mnt / "y"));
}

// Ctrl-C while the seed runs: the seed stops, nothing is mounted, no daemon
// is left, and the drive mounts again afterwards.
TEST_F(MountCliFuseTest, AnInterruptedSeedStopsAndLeavesNothingMounted) {
  MakeSeed();
  const fs::path mnt = base_ / "mnt", out = base_ / "out";
  pid_t cmd = fork();
  if (cmd == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::string bin = VANTREL_BIN, seed = (base_ / "seed").string(), at = mnt.string();
    execl(bin.c_str(), bin.c_str(), "mount", "--seed", seed.c_str(), at.c_str(), nullptr);
    _exit(127);
  }
  // The seed runs once its first objects are stored.
  const fs::path objects = base_ / "data/vantrel/service/objects";
  auto storing = [&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(objects, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && it->path().string().find("/blk/") != std::string::npos)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(Within(std::chrono::seconds(60), storing));
  kill(cmd, SIGINT);
  int status = 0;
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return waitpid(cmd, &status, WNOHANG) == cmd; }));
  std::ifstream in(out);
  std::string said((std::istreambuf_iterator<char>(in)), {});
  ASSERT_TRUE(WIFEXITED(status)) << "the command died of its signal: " << said;
  EXPECT_EQ(WEXITSTATUS(status), 1) << said;
  EXPECT_NE(said.find("interrupted; nothing is mounted"), std::string::npos) << said;
  EXPECT_FALSE(Mounted(mnt));
  EXPECT_EQ(DaemonsOf(base_), "") << "the daemon ended before the command";

  Ran again = Sh(Vantrel("mount " + Q(mnt)));
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_TRUE(Mounted(mnt));
  EXPECT_EQ(Sh(Vantrel("unmount " + Q(mnt))).code, 0);
}

// True while a signal sent to pid waits to be taken (its waiter thread
// takes them one by one; two of a kind sent before that arrive as one).
bool SignalPending(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
      if ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) return true;
    }
  }
  return false;
}

// Closing the terminal of a foreground mount sends it SIGHUP twice: the
// mount ends cleanly all the same, and the command exits 0.
TEST_F(MountCliFuseTest, AForegroundMountWhoseTerminalClosesEndsCleanly) {
  const fs::path mnt = base_ / "mnt", out = base_ / "out";
  const std::string bin = VANTREL_BIN, at = mnt.string(), log = out.string();
  pid_t cmd = fork();
  if (cmd == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(bin.c_str(), bin.c_str(), "mount", "-f", at.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return Mounted(mnt); }));
  for (int sig : {SIGHUP, SIGHUP, SIGTERM}) {
    kill(cmd, sig);
    Within(std::chrono::seconds(10), [&] { return !SignalPending(cmd, sig); });
  }
  int status = 0;
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return waitpid(cmd, &status, WNOHANG) == cmd; }));
  std::ifstream in(out);
  std::string said((std::istreambuf_iterator<char>(in)), {});
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  EXPECT_FALSE(Mounted(mnt)) << said;
  struct stat st {};
  EXPECT_EQ(stat(mnt.c_str(), &st), 0) << "a dead mount is left: " << std::strerror(errno);
}

// The mount log: each attempt begins with a line of its own, every line says
// when it was written, and status and cache list say where the log is and
// what the cache holds; a cache in use is not cleared, an idle one is.
TEST_F(MountCliFuseTest, TheMountLogAndTheCacheOfAMount) {
  const fs::path mnt = base_ / "mnt";
  ASSERT_EQ(Sh(Vantrel("mount " + Q(mnt))).code, 0);
  ASSERT_EQ(Sh(Vantrel("unmount " + Q(mnt))).code, 0);
  std::ofstream(mnt / "in-the-way");
  Ran refused = Sh(Vantrel("mount " + Q(mnt)));
  EXPECT_EQ(refused.code, 1) << refused.output;
  fs::remove(mnt / "in-the-way");
  Ran m = Sh(Vantrel("mount " + Q(mnt)));
  ASSERT_EQ(m.code, 0) << m.output;

  const fs::path cache = base_ / "cache/vantrel/mounts/default";
  Ran status = Sh(Vantrel("status " + Q(mnt)));
  EXPECT_NE(status.output.find("Log:          " + (cache / "mount.log").string() + "\n"),
            std::string::npos)
      << status.output;
  Ran all = Sh(Vantrel("status"));
  EXPECT_EQ(all.output.find(mnt.string() + " (id default): drive home, 0 unsent, cache "), 0u)
      << all.output;
  // A journal set aside is counted and found, and left where it is.
  const fs::path aside = cache / "log/journal.broken-1";
  std::ofstream(aside) << "x";
  Ran kept = Sh(Vantrel("status " + Q(mnt)));
  EXPECT_NE(kept.output.find("Set aside:    1 journal in " + (cache / "log").string() + "; `" +
                            std::string(VANTREL_BIN) + " cache show default` lists what they hold\n"),
            std::string::npos)
      << kept.output;
  Ran keptAll = Sh(Vantrel("status"));
  EXPECT_NE(keptAll.output.find("\n  1 journal set aside in " + (cache / "log").string() + "; `"),
            std::string::npos)
      << keptAll.output;
  EXPECT_TRUE(fs::exists(aside));
  fs::remove(aside);
  Ran list = Sh(Vantrel("cache list"));
  EXPECT_NE(list.output.find("mounted at " + mnt.string()), std::string::npos) << list.output;
  Ran busy = Sh(Vantrel("cache clear default"));
  EXPECT_EQ(busy.code, 1);
  EXPECT_NE(busy.output.find("in use by the mount at " + mnt.string()), std::string::npos)
      << busy.output;
  // A second mount of the same --id is refused without a word in this
  // mount's log (the head lines are counted below).
  Ran same = Sh(Vantrel("mount " + Q(base_ / "mnt2")));
  EXPECT_EQ(same.code, 1);
  EXPECT_NE(same.output.find("is in use by the mount at " + mnt.string() +
                             "; give this one another --id"),
            std::string::npos)
      << same.output;

  ASSERT_EQ(Sh(Vantrel("unmount " + Q(mnt))).code, 0);
  // The refused start above is history once a mount has come up.
  Ran idle = Sh(Vantrel("cache list"));
  EXPECT_NE(idle.output.find("  idle\n"), std::string::npos) << idle.output;
  EXPECT_EQ(idle.output.find("last start failed"), std::string::npos) << idle.output;
  std::ifstream in(cache / "mount.log");
  std::vector<std::string> heads;
  int stamped = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line.rfind("==== ", 0) == 0) {
      heads.push_back(line);
      continue;
    }
    // "2026-12-30 11:40:18.123 +0000 volume: ..."
    EXPECT_TRUE(line.size() > 30 && line[4] == '-' && line[10] == ' ' && line[13] == ':' &&
                line[19] == '.' && line[23] == ' ' && (line[24] == '+' || line[24] == '-'))
        << line;
    stamped++;
  }
  ASSERT_EQ(heads.size(), 3u) << "one head line per attempt";
  for (const std::string& h : heads) {
    EXPECT_NE(h.find(": mount of the local drive at " + mnt.string() + ", pid "),
              std::string::npos)
        << h;
  }
  EXPECT_GE(stamped, 1) << "the refused attempt says why";

  Ran cleared = Sh(Vantrel("cache clear default"));
  EXPECT_EQ(cleared.code, 0) << cleared.output;
  EXPECT_FALSE(fs::exists(cache));
}

// A service over HTTPS with a certificate of its own authority: refused
// until --ca-file names that authority, then mounted.
TEST_F(MountCliFuseTest, AnHttpsServiceOfItsOwnAuthorityWithCaFile) {
  const fs::path tls = base_ / "tls";
  fs::create_directories(tls);
  ASSERT_EQ(vantrel::service::testing::MakeTestCA(tls.string()), "");
  vantrel::service::Options o;
  o.dataDir = (base_ / "svc").string();
  o.create = true;
  o.certFile = (tls / "cert.pem").string();
  o.keyFile = (tls / "key.pem").string();
  auto svc = vantrel::service::Service::Open(o);
  ASSERT_TRUE(svc.ok()) << svc.status().message();
  ASSERT_TRUE((*svc)->CreateDrive("home").ok());
  auto tok = (*svc)->AddToken("home");
  ASSERT_TRUE(tok.ok());
  auto port = (*svc)->Start("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.status().message();
  ASSERT_EQ((*svc)->url().rfind("https://", 0), 0u);
  std::ofstream(base_ / "token") << tok->token << "\n";
  fs::permissions(base_ / "token", fs::perms::owner_read | fs::perms::owner_write);
  const std::string mount =
      "mount --server " + (*svc)->url() + " --token-file " + Q(base_ / "token") + " ";

  Ran untrusted = Sh(Vantrel(mount + Q(base_ / "mnt")));
  EXPECT_EQ(untrusted.code, 1) << untrusted.output;
  EXPECT_NE(untrusted.output.find("certificate problem"), std::string::npos) << untrusted.output;
  EXPECT_NE(untrusted.output.find("needs --ca-file FILE"), std::string::npos) << untrusted.output;
  EXPECT_FALSE(Mounted(base_ / "mnt"));

  Ran trusted = Sh(Vantrel(mount + "--ca-file " + Q(tls / "ca.pem") + " " + Q(base_ / "mnt")));
  ASSERT_EQ(trusted.code, 0) << trusted.output;
  EXPECT_TRUE(Mounted(base_ / "mnt"));
  Ran status = Sh(Vantrel("status " + Q(base_ / "mnt")));
  EXPECT_NE(status.output.find("Drive:        home"), std::string::npos) << status.output;
  EXPECT_EQ(Sh(Vantrel("unmount " + Q(base_ / "mnt"))).code, 0);
  (*svc)->Stop();
}

// An unmount that waits for the service says what it waits for and where
// the mount's log is, and returns once the change is committed.
TEST_F(MountCliFuseTest, AnUnmountThatWaitsForTheCommitSaysWhatIsUnsent) {
  vantrel::service::Options o;
  o.dataDir = (base_ / "svc").string();
  o.create = true;
  o.testFaults = true;
  auto svc = vantrel::service::Service::Open(o);
  ASSERT_TRUE(svc.ok()) << svc.status().message();
  ASSERT_TRUE((*svc)->CreateDrive("home").ok());
  auto tok = (*svc)->AddToken("home");
  ASSERT_TRUE(tok.ok());
  ASSERT_TRUE((*svc)->Start("127.0.0.1:0").ok());
  std::ofstream(base_ / "token") << tok->token << "\n";
  fs::permissions(base_ / "token", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path mnt = base_ / "mnt";
  Ran m = Sh(Vantrel("mount --server " + (*svc)->url() + " --token-file " + Q(base_ / "token") +
                     " --id slow " + Q(mnt)));
  ASSERT_EQ(m.code, 0) << m.output;

  (*svc)->faults()->DelayCalls("Commit", std::chrono::seconds(5));
  std::ofstream(mnt / "late.txt") << "committed at the unmount\n";
  Ran u = Sh(Vantrel("unmount " + Q(mnt)));
  EXPECT_EQ(u.code, 0) << u.output;
  const std::string waiting =
      "waiting for the mount at " + mnt.string() + " to commit its changes (1 change";
  EXPECT_NE(u.output.find(waiting), std::string::npos) << u.output;
  EXPECT_NE(u.output.find("its log is " + (base_ / "cache/vantrel/mounts/slow/mount.log").string()),
            std::string::npos)
      << u.output;
  (*svc)->faults()->Clear();

  // Committed: a new mount of the drive has it.
  ASSERT_EQ(Sh(Vantrel("mount --server " + (*svc)->url() + " --token-file " + Q(base_ / "token") +
                       " --id again " + Q(mnt)))
                .code,
            0);
  {
    std::ifstream in(mnt / "late.txt");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "committed at the unmount\n");
  }
  EXPECT_EQ(Sh(Vantrel("unmount " + Q(mnt))).code, 0);
  (*svc)->Stop();
}

// Ctrl-C of an unmount that waits for commits says that the daemon goes on,
// and the daemon does: it commits once the service takes the batch.
TEST_F(MountCliFuseTest, AnInterruptedUnmountSaysTheDaemonGoesOn) {
  vantrel::service::Options o;
  o.dataDir = (base_ / "svc").string();
  o.create = true;
  o.testFaults = true;
  auto svc = vantrel::service::Service::Open(o);
  ASSERT_TRUE(svc.ok()) << svc.status().message();
  ASSERT_TRUE((*svc)->CreateDrive("home").ok());
  auto tok = (*svc)->AddToken("home");
  ASSERT_TRUE(tok.ok());
  ASSERT_TRUE((*svc)->Start("127.0.0.1:0").ok());
  std::ofstream(base_ / "token") << tok->token << "\n";
  fs::permissions(base_ / "token", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path mnt = base_ / "mnt", out = base_ / "unmount.out";
  const std::string mount =
      "mount --server " + (*svc)->url() + " --token-file " + Q(base_ / "token") + " ";
  ASSERT_EQ(Sh(Vantrel(mount + "--id slow " + Q(mnt))).code, 0);
  (*svc)->faults()->FailCalls("Commit", 503, 1 << 30);
  std::ofstream(mnt / "late.txt") << "committed after the interrupt\n";
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
    auto j = nlohmann::json::parse(Sh(Vantrel("status --json " + Q(mnt))).output, nullptr, false);
    return j.is_object() && j["Unsent"].is_number() && j["Unsent"].get<int64_t>() >= 1;
  }));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string cmd = "exec " + Vantrel("unmount " + Q(mnt)) + " >" + Q(out) + " 2>&1";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  auto said = [&] {
    std::ifstream in(out);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
    return said().find("waiting for the mount at") != std::string::npos;
  })) << said();
  ASSERT_EQ(kill(child, SIGINT), 0);
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st)) << said();
  EXPECT_EQ(WEXITSTATUS(st), 128 + SIGINT);
  EXPECT_NE(said().find("interrupted: " + mnt.string() + " is unmounted, and its daemon (pid "),
            std::string::npos)
      << said();
  EXPECT_NE(said().find("goes on committing its changes (1 change"), std::string::npos) << said();
  EXPECT_FALSE(Mounted(mnt));

  (*svc)->faults()->Clear();
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] { return DaemonsOf(base_).empty(); }))
      << "daemons left: " << DaemonsOf(base_);
  ASSERT_EQ(Sh(Vantrel(mount + "--id fresh " + Q(mnt))).code, 0);
  {
    std::ifstream in(mnt / "late.txt");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}),
              "committed after the interrupt\n");
  }
  EXPECT_EQ(Sh(Vantrel("unmount " + Q(mnt))).code, 0);
  (*svc)->Stop();
}

// The daemon of a mount, from its pid record; 0 when it has none.
int64_t DaemonOf(const fs::path& cacheDir) {
  std::ifstream in(cacheDir / "pid");
  auto j = nlohmann::json::parse(in, nullptr, false);
  return j.is_object() && j["Pid"].is_number_integer() ? j["Pid"].get<int64_t>() : 0;
}

// Killing the daemon that serves the local drive breaks none of the other
// mounts: one of them serves it on the same address within seconds, and they
// go on listing, reading and seeing changes; a mount made afterwards joins it.
TEST_F(MountCliFuseTest, KillingTheServingDaemonBreaksNoOtherMount) {
  const fs::path seed = base_ / "seed", mnt = base_ / "mnt", mnt2 = base_ / "mnt2",
                 mnt3 = base_ / "mnt3", mounts = base_ / "cache/vantrel/mounts";
  fs::create_directories(seed / "dir");
  std::ofstream(seed / "one") << "1";
  for (int i = 0; i < 20; i++) std::ofstream(seed / "dir" / ("f" + std::to_string(i))) << i;
  WriteRandom(seed / "big", (16 << 20) + 5, 7);
  Ran m = Sh(Vantrel("mount --seed " + Q(seed) + " " + Q(mnt)));
  ASSERT_EQ(m.code, 0) << m.output;
  Ran m2 = Sh(Vantrel("mount --id second " + Q(mnt2)));
  ASSERT_EQ(m2.code, 0) << m2.output;

  auto record = [&] {
    std::ifstream in(base_ / "data/vantrel/service.json");
    return nlohmann::json::parse(in, nullptr, false);
  };
  const nlohmann::json before = record();
  ASSERT_TRUE(before.is_object());
  const int64_t owner = before["Pid"].get<int64_t>();
  ASSERT_EQ(owner, DaemonOf(mounts / "default")) << "the first mount serves the drive";
  ASSERT_EQ(kill(static_cast<pid_t>(owner), SIGKILL), 0);
  ASSERT_TRUE(Within(std::chrono::seconds(10), [&] { return !vantrel::fuse::ProcessAlive(owner); }));
  auto killed = Clock::now();

  // The survivor goes on listing, and reads a file it never read before,
  // which needs the service.
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
    return Sh("ls " + Q(mnt2 / "dir") + " | wc -l").output == "20\n";
  })) << Sh("ls " + Q(mnt2 / "dir")).output;
  std::printf("the other mount listed again %lld ms after the kill\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         Clock::now() - killed)
                                         .count()));
  EXPECT_TRUE(Within(std::chrono::seconds(30), [&] {
    return Sh("cmp " + Q(seed / "big") + " " + Q(mnt2 / "big")).code == 0;
  }));
  // The record is written once the new owner serves: shortly after the reads
  // may already succeed.
  EXPECT_TRUE(Within(std::chrono::seconds(10), [&] {
    return record()["Pid"] == DaemonOf(mounts / "second");
  })) << record().dump();
  EXPECT_EQ(record()["Url"], before["Url"]) << "the mounts must find the service where it was";

  // A mount made now joins the new owner, and a change reaches both.
  Ran m3 = Sh(Vantrel("mount --id third " + Q(mnt3)));
  ASSERT_EQ(m3.code, 0) << m3.output;
  EXPECT_EQ(Sh("cat " + Q(mnt3 / "one")).output, "1");
  std::ofstream(base_ / "later/later.txt") << "later\n";
  Ran imp = Sh(Vantrel("service import home " + Q(base_ / "later")));
  ASSERT_EQ(imp.code, 0) << imp.output;
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
    return fs::exists(mnt2 / "later.txt") && fs::exists(mnt3 / "later.txt");
  }));

  for (const fs::path& p : {mnt3, mnt2, mnt}) {
    Ran u = Sh(Vantrel("unmount " + Q(p)));
    EXPECT_EQ(u.code, 0) << u.output;
    EXPECT_FALSE(Mounted(p));
  }
  EXPECT_TRUE(Within(std::chrono::seconds(30), [&] { return DaemonsOf(base_).empty(); }))
      << "daemons left: " << DaemonsOf(base_);
}

// A daemon killed with changes unsent leaves a dead mount: status and cache
// list name it with what to do, a mount of another --id over it says which
// id it is, and `vantrel mount` of its own --id detaches it and mounts again
// in one step, its journal sending what the killed daemon had not sent.
TEST_F(MountCliFuseTest, AKilledDaemonsDeadMountIsListedAndMountedAgainInOneStep) {
  vantrel::service::Options o;
  o.dataDir = (base_ / "svc").string();
  o.create = true;
  o.testFaults = true;
  auto svc = vantrel::service::Service::Open(o);
  ASSERT_TRUE(svc.ok()) << svc.status().message();
  ASSERT_TRUE((*svc)->CreateDrive("home").ok());
  auto tok = (*svc)->AddToken("home");
  ASSERT_TRUE(tok.ok());
  ASSERT_TRUE((*svc)->Start("127.0.0.1:0").ok());
  std::ofstream(base_ / "token") << tok->token << "\n";
  fs::permissions(base_ / "token", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path mnt = base_ / "mnt", cache = base_ / "cache/vantrel/mounts/kept";
  const std::string mount =
      "mount --server " + (*svc)->url() + " --token-file " + Q(base_ / "token") + " ";
  ASSERT_EQ(Sh(Vantrel(mount + "--id kept " + Q(mnt))).code, 0);

  // Nothing commits, so the change is in the journal only when the daemon dies.
  (*svc)->faults()->FailCalls("Commit", 503, 1 << 30);
  std::ofstream(mnt / "unsent.txt") << "only in the journal\n";
  // The kernel hands a closed file over after close returns: wait until the
  // mount has recorded its bytes.
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
    auto j = nlohmann::json::parse(Sh(Vantrel("status --json " + Q(mnt))).output, nullptr, false);
    return j.is_object() && j["UnsentBytes"].is_number() && j["UnsentBytes"].get<int64_t>() >= 20;
  }));
  const int64_t daemon = DaemonOf(cache);
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(static_cast<pid_t>(daemon), SIGKILL), 0);
  ASSERT_TRUE(
      Within(std::chrono::seconds(10), [&] { return !vantrel::fuse::ProcessAlive(daemon); }));
  ASSERT_TRUE(Mounted(mnt)) << "a killed daemon leaves the kernel's mount";

  Ran all = Sh(Vantrel("status"));
  EXPECT_NE(all.output.find(mnt.string() + " (id kept): a dead mount: its daemon (pid " +
                            std::to_string(daemon) + ") has gone"),
            std::string::npos)
      << all.output;
  EXPECT_NE(all.output.find("mount --id kept " + mnt.string() + "` mounts it again"),
            std::string::npos)
      << all.output;
  EXPECT_NE(all.output.find("  1 change not yet sent"), std::string::npos) << all.output;
  Ran one = Sh(Vantrel("status " + Q(mnt)));
  EXPECT_EQ(one.code, 1);
  EXPECT_NE(one.output.find("(id kept) is a dead mount"), std::string::npos) << one.output;
  Ran list = Sh(Vantrel("cache list"));
  EXPECT_NE(list.output.find("dead mount at " + mnt.string() + " (1 change not yet sent)"),
            std::string::npos)
      << list.output;

  EXPECT_NE(Sh(Vantrel("cache clear kept")).output.find("left a dead mount"), std::string::npos);
  Ran other = Sh(Vantrel(mount + "--id other " + Q(mnt)));
  EXPECT_EQ(other.code, 1);
  EXPECT_NE(other.output.find("is a dead mount of --id kept"), std::string::npos) << other.output;
  EXPECT_TRUE(Mounted(mnt));

  (*svc)->faults()->Clear();
  Ran again = Sh(Vantrel(mount + "--id kept " + Q(mnt)));
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_NE(again.output.find("had lost its daemon (pid " + std::to_string(daemon) + ")"),
            std::string::npos)
      << again.output;
  // The mount answers while the journal's changes are being sent; the names
  // appear once the service has them.
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
    std::ifstream in(mnt / "unsent.txt");
    return std::string((std::istreambuf_iterator<char>(in)), {}) == "only in the journal\n";
  })) << Sh("cat " + Q(cache / "mount.log")).output;
  Ran after = Sh(Vantrel("status"));
  EXPECT_EQ(after.output.find("dead mount"), std::string::npos) << after.output;
  ASSERT_EQ(Sh(Vantrel("unmount " + Q(mnt))).code, 0);

  // The service has the change: a mount with a fresh cache reads it.
  ASSERT_EQ(Sh(Vantrel(mount + "--id fresh " + Q(mnt))).code, 0);
  {
    std::ifstream in(mnt / "unsent.txt");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "only in the journal\n");
  }
  EXPECT_EQ(Sh(Vantrel("unmount " + Q(mnt))).code, 0);
  (*svc)->Stop();
}

// After the serving daemon was killed and its mount mounted again in one
// step, the mount that took the serving over unmounts at once, with its
// daemon serving on for the remounted one until that one ends too.
TEST_F(MountCliFuseTest, AMountThatTookTheServingOverUnmountsWhileTheRemountedOneRuns) {
  const fs::path mnt = base_ / "mnt", mnt2 = base_ / "mnt2",
                 mounts = base_ / "cache/vantrel/mounts";
  ASSERT_EQ(Sh(Vantrel("mount " + Q(mnt))).code, 0);
  ASSERT_EQ(Sh(Vantrel("mount --id second " + Q(mnt2))).code, 0);
  std::ofstream(mnt2 / "kept.txt") << "kept\n";
  auto record = [&] {
    std::ifstream in(base_ / "data/vantrel/service.json");
    auto j = nlohmann::json::parse(in, nullptr, false);
    return j.is_object() && j["Pid"].is_number_integer() ? j["Pid"].get<int64_t>() : 0;
  };
  const int64_t first = DaemonOf(mounts / "default"), second = DaemonOf(mounts / "second");
  ASSERT_EQ(record(), first);
  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(
      Within(std::chrono::seconds(10), [&] { return !vantrel::fuse::ProcessAlive(first); }));
  ASSERT_TRUE(Within(std::chrono::seconds(30), [&] { return record() == second; }));

  Ran again = Sh(Vantrel("mount " + Q(mnt)));
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
    std::ifstream in(mnt / "kept.txt");
    return std::string((std::istreambuf_iterator<char>(in)), {}) == "kept\n";
  }));
  Ran u = Sh(Vantrel("unmount " + Q(mnt2)));
  EXPECT_EQ(u.code, 0) << u.output;
  EXPECT_FALSE(Mounted(mnt2));
  EXPECT_TRUE(vantrel::fuse::ProcessAlive(second)) << "it serves the remounted mount";
  std::ofstream(mnt / "after.txt") << "after\n";
  EXPECT_EQ(Sh("cat " + Q(mnt / "kept.txt")).output, "kept\n");
  Ran u1 = Sh(Vantrel("unmount " + Q(mnt)));
  EXPECT_EQ(u1.code, 0) << u1.output;
  EXPECT_TRUE(Within(std::chrono::seconds(30), [&] { return DaemonsOf(base_).empty(); }))
      << "daemons left: " << DaemonsOf(base_);
}

// A service that refuses the token: one line that names the token file, and
// nothing mounted.
TEST_F(MountCliFuseTest, ARefusedTokenSaysWhichAndMountsNothing) {
  vantrel::service::Options o;
  o.dataDir = (base_ / "svc").string();
  o.create = true;
  auto svc = vantrel::service::Service::Open(o);
  ASSERT_TRUE(svc.ok()) << svc.status().message();
  ASSERT_TRUE((*svc)->CreateDrive("home").ok());
  auto port = (*svc)->Start("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  std::ofstream(base_ / "bad") << "not-a-token\n";
  std::filesystem::permissions(base_ / "bad", std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write);
  Ran m = Sh(Vantrel("mount --server " + (*svc)->url() + " --token-file " + Q(base_ / "bad") + " " +
                     Q(base_ / "mnt")));
  EXPECT_EQ(m.code, 1);
  EXPECT_NE(m.output.find("401"), std::string::npos) << m.output;
  EXPECT_NE(m.output.find("check the token in " + (base_ / "bad").string()), std::string::npos)
      << m.output;
  EXPECT_EQ(m.output.find('\n'), m.output.size() - 1) << "one line: " << m.output;
  EXPECT_FALSE(Mounted(base_ / "mnt"));
  (*svc)->Stop();
}

// A token revoked while the drive is mounted: `vantrel status`, of the mount
// and of all mounts, says that the service refuses it and which file to check.
TEST_F(MountCliFuseTest, ATokenRevokedUnderARunningMountShowsInItsStatus) {
  vantrel::service::Options o;
  o.dataDir = (base_ / "svc").string();
  o.create = true;  // polls are held as long as a real service holds them
  auto svc = vantrel::service::Service::Open(o);
  ASSERT_TRUE(svc.ok()) << svc.status().message();
  ASSERT_TRUE((*svc)->CreateDrive("home").ok());
  auto tok = (*svc)->AddToken("home");
  ASSERT_TRUE(tok.ok());
  ASSERT_TRUE((*svc)->Start("127.0.0.1:0").ok());
  const fs::path file = base_ / "token", mnt = base_ / "mnt";
  std::ofstream(file) << tok->token << "\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  Ran m = Sh(Vantrel("mount --server " + (*svc)->url() + " --token-file " + Q(file) + " " + Q(mnt)));
  ASSERT_EQ(m.code, 0) << m.output;
  Ran before = Sh(Vantrel("status " + Q(mnt)));
  EXPECT_EQ(before.output.find("Service:"), std::string::npos) << before.output;

  ASSERT_TRUE((*svc)->RevokeToken(tok->id).ok());
  const std::string says = "the service refuses the token";
  Ran status;
  // The held Poll ends with the refusal within a second, not after its hold.
  EXPECT_TRUE(Within(std::chrono::seconds(10), [&] {
    status = Sh(Vantrel("status " + Q(mnt)));
    return status.output.find(says) != std::string::npos;
  })) << status.output;
  EXPECT_NE(status.output.find("check the token file " + file.string()), std::string::npos)
      << status.output;
  Ran all = Sh(Vantrel("status"));
  EXPECT_NE(all.output.find(says), std::string::npos) << all.output;

  EXPECT_EQ(Sh(Vantrel("unmount " + Q(mnt))).code, 0);
  (*svc)->Stop();
}

}  // namespace
