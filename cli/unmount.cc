// vantrel unmount DIR: ends a mount cleanly. The daemon is asked to stop;
// it unmounts, closes the core (which commits what was recorded) and only
// then says it is done, so that nothing of the mount runs once this returns.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "cli/command.h"
#include "cli/paths.h"
#include "linux/fuse/mount_options.h"
#include "linux/fuse/serve.h"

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

int Unmount(const std::string& arg) {
  const std::string dir = AbsolutePath(arg);
  auto cacheRoot = fuse::CacheRoot(Env());
  if (!cacheRoot.ok()) return Fail(cacheRoot.status().message());
  int64_t pid = fuse::FindDaemon(*cacheRoot, dir);
  if (pid == 0) {
    if (!OurMountAt(dir)) return Fail(dir + " is not a vantrel mount");
    // Its daemon has gone (or belongs to another user's cache): take the
    // kernel's mount away so that the directory can be used again.
    std::string cmd = "fusermount3 -u -z -- '" + dir + "'";
    if (dir.find('\'') != std::string::npos || std::system(cmd.c_str()) != 0) {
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
  OnRun(cmd, [dir] { return Unmount(*dir); });
}

const Command kUnmount("unmount", "End a mount cleanly: its changes are committed first", SetUp);

}  // namespace
}  // namespace vantrel::cli
