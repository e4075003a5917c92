// vantrel unmount DIR: ends a mount cleanly. The daemon is asked to stop;
// it unmounts, closes the core (which commits what was recorded) and only
// then says it is done, so that nothing of the mount runs once this returns.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "cli/command.h"
#include "cli/paths.h"
#include "linux/fuse/mount_options.h"
#include "linux/fuse/serve.h"
#include "linux/fuse/status_xattr.h"

namespace vantrel::cli {
namespace {

// True when /proc/mounts lists a mount of ours at dir (names there escape
// blanks as octal, which plain names never need).
bool OurMountAt(const std::string& dir) {
  std::ifstream in("/proc/mounts");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string source, target, type;
    f >> source >> target >> type;
    if (target == dir && type == "fuse.vantrel") return true;
  }
  return false;
}

// fusermount3 -u -z DIR, run without a shell so that no name can change
// the command.
bool LazyUnmount(const std::string& dir) {
  std::string d = dir;
  char prog[] = "fusermount3", u[] = "-u", z[] = "-z";
  char* argv[] = {prog, u, z, d.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0) return false;
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The daemon named by the mount's status record, for a mount made with
// another cache root (another user's, or through sudo); 0 when none.
int64_t DaemonOfStatus(const std::string& dir) {
  std::string value(4096, '\0');
  ssize_t n = getxattr(dir.c_str(), fuse::StatusXattrName().c_str(), value.data(), value.size());
  if (n <= 0) return 0;
  value.resize(static_cast<size_t>(n));
  auto j = nlohmann::json::parse(value, nullptr, false);
  if (!j.is_object() || !j["Pid"].is_number_integer()) return 0;
  int64_t pid = j["Pid"].get<int64_t>();
  return fuse::ProcessAlive(pid) ? pid : 0;
}

int StopDaemonOfStatus(const std::string& dir, int64_t pid) {
  if (kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
    return Fail("cannot stop the mount's daemon (pid " + std::to_string(pid) + ")");
  }
  // Its pid record is in a cache root we do not know: the mount going away
  // and the process ending are what can be seen from here.
  while (OurMountAt(dir)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::printf("vantrel: unmounted %s\n", dir.c_str());
  return 0;
}

int Unmount(const std::string& arg) {
  const std::string dir = AbsolutePath(arg);
  auto cacheRoot = fuse::CacheRoot(Env());
  if (!cacheRoot.ok()) return Fail(cacheRoot.status().message());
  int64_t pid = fuse::FindDaemon(*cacheRoot, dir);
  if (pid == 0 && OurMountAt(dir)) {
    if (int64_t other = DaemonOfStatus(dir); other != 0) return StopDaemonOfStatus(dir, other);
  }
  if (pid == 0) {
    if (!OurMountAt(dir)) return Fail(dir + " is not a vantrel mount");
    // Its daemon has gone (or belongs to another user's cache): take the
    // kernel's mount away so that the directory can be used again.
    if (!LazyUnmount(dir)) {
      return Fail("could not unmount " + dir + "; try `fusermount3 -u -z " + dir + "` as its owner");
    }
    std::printf("vantrel: unmounted %s (its daemon had gone)\n", dir.c_str());
    return 0;
  }
  if (kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
    return Fail("cannot stop the mount's daemon (pid " + std::to_string(pid) + ")");
  }
  // The daemon goes on committing what the mount recorded; say so when it
  // takes a while.
  auto start = std::chrono::steady_clock::now();
  bool told = false;
  while (fuse::FindDaemon(*cacheRoot, dir) == pid) {
    if (!told && std::chrono::steady_clock::now() - start > std::chrono::seconds(3)) {
      std::fprintf(stderr, "vantrel: waiting for the mount at %s to commit its changes...\n",
                   dir.c_str());
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("vantrel: unmounted %s\n", dir.c_str());
  return 0;
}

void SetUp(CLI::App* cmd) {
  auto dir = std::make_shared<std::string>();
  cmd->add_option("DIR", *dir, "The mount point")->required();
  cmd->alias("umount");  // the name of the system's own command
  OnRun(cmd, [dir] { return Unmount(*dir); });
}

const Command kUnmount("unmount", "End a mount cleanly: its changes are committed first", SetUp);

}  // namespace
}  // namespace vantrel::cli
