// vantrel unmount DIR: ends a mount cleanly. The kernel's mount is taken
// away (refused while it is in use, unless --lazy); the daemon then closes
// the core, which commits what was recorded, and this returns once it has,
// so that nothing of the mount runs any more.
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "cli/command.h"
#include "cli/paths.h"
#include "linux/fuse/caches.h"
#include "linux/fuse/local_drive.h"
#include "linux/fuse/mount_options.h"
#include "linux/fuse/serve.h"
#include "linux/fuse/status_xattr.h"

namespace vantrel::cli {
namespace {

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

// What the mount's status record says is not yet committed, as the words
// of the wait below ("3 changes, 40 MiB"); empty when nothing is or the
// record cannot be read. Read before the kernel's mount goes, with it the
// record.
std::string UnsentOf(const std::string& dir) {
  std::string value(65536, '\0');
  ssize_t n = getxattr(dir.c_str(), fuse::StatusXattrName().c_str(), value.data(), value.size());
  if (n <= 0) return "";
  value.resize(static_cast<size_t>(n));
  auto j = nlohmann::json::parse(value, nullptr, false);
  if (!j.is_object() || !j["Unsent"].is_number_integer()) return "";
  int64_t ops = j["Unsent"].get<int64_t>();
  if (ops <= 0) return "";
  std::string what = std::to_string(ops) + (ops == 1 ? " change" : " changes");
  if (j["UnsentBytes"].is_number_integer() && j["UnsentBytes"].get<int64_t>() > 0) {
    what += ", " + fuse::HumanBytes(j["UnsentBytes"].get<int64_t>());
  }
  return what;
}

// The directory of a file a running daemon holds open by that name: its
// cache directory ("mount.lock") or the local drive's data directory
// ("service.lock"). Empty when it cannot be seen (another user's process).
std::string DirOfDaemonFile(int64_t pid, const std::string& name) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    std::filesystem::path target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.filename() == name) return target.parent_path().string();
  }
  return "";
}

// Set by SIGINT and SIGTERM while an unmount waits for the commit.
volatile sig_atomic_t gInterrupted = 0;
void OnInterrupt(int) { gInterrupted = 1; }

// Waits until the daemon has closed its core, which commits everything the
// mount recorded: its "pid" record goes then. A daemon that serves the local
// drive then stops serving it, unless other mounts use it, and ends; this
// waits for that too, so that a mount made next serves the drive itself
// instead of joining a service that is about to go (and a --seed, which only
// the serving daemon can do, is not refused).
//
// Returns false when an interrupt (Ctrl-C) or termination ended the wait,
// having said that the daemon goes on: the kernel's mount is gone already,
// and the daemon commits what was recorded, or leaves it in its journal.
//
// The daemon's cache directory and the local drive's data are found through
// the files it holds open, else (its /proc entry cannot be read) through this
// user's caches and data: without them, a daemon that goes on serving the
// local drive to other mounts would be waited for until they all end.
bool AwaitCommitted(const std::string& dir, int64_t pid, const std::string& unsent,
                    const std::string& cacheOfMount) {
  std::string cacheDir = DirOfDaemonFile(pid, "mount.lock");
  if (cacheDir.empty()) cacheDir = cacheOfMount;
  std::string dataRoot = DirOfDaemonFile(pid, "service.lock");
  if (dataRoot.empty()) {
    if (auto data = fuse::DataRoot(Env()); data.ok()) dataRoot = *data;
  }
  auto running = [&] {
    if (!fuse::ProcessAlive(pid)) return false;
    if (cacheDir.empty() || std::filesystem::exists(cacheDir + "/pid")) return true;
    return !dataRoot.empty() && !fuse::ServesOtherMounts(dataRoot, pid);
  };
  struct sigaction catcher {};
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  catcher.sa_handler = OnInterrupt;
  gInterrupted = 0;
  sigaction(SIGINT, &catcher, &oldInt);
  sigaction(SIGTERM, &catcher, &oldTerm);
  auto start = std::chrono::steady_clock::now();
  bool told = false;
  while (running()) {
    if (gInterrupted) {
      std::string log =
          cacheDir.empty() ? "" : "; its log is " + cacheDir + "/" + fuse::kMountLogFile;
      std::fprintf(stderr,
                   "\nvantrel: interrupted: %s is unmounted, and its daemon (pid %lld) goes on "
                   "committing its changes%s in the background; what it cannot send stays in its "
                   "journal for the next mount of the same --id%s\n",
                   dir.c_str(), static_cast<long long>(pid),
                   unsent.empty() ? "" : (" (" + unsent + " at the unmount)").c_str(), log.c_str());
      sigaction(SIGINT, &oldInt, nullptr);
      sigaction(SIGTERM, &oldTerm, nullptr);
      return false;
    }
    if (!told && std::chrono::steady_clock::now() - start > std::chrono::seconds(3)) {
      std::string what = unsent.empty() ? "" : " (" + unsent + " unsent at the unmount)";
      if (!cacheDir.empty()) what += "; its log is " + cacheDir + "/" + fuse::kMountLogFile;
      std::fprintf(stderr, "vantrel: waiting for the mount at %s to commit its changes%s...\n",
                   dir.c_str(), what.c_str());
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  return true;
}

int Unmount(const std::string& arg, bool lazy) {
  const std::string dir = AbsolutePath(arg);
  auto cacheRoot = fuse::CacheRoot(Env());
  if (!cacheRoot.ok()) return Fail(cacheRoot.status().message());
  if (!fuse::VantrelMountAt(dir)) return Fail(dir + " is not a vantrel mount");
  int64_t pid = fuse::FindDaemon(*cacheRoot, dir);
  if (pid == 0) pid = DaemonOfStatus(dir);
  if (pid == 0) {
    // Its daemon has gone: nothing can be sent any more, and the kernel's
    // mount only stands in the way of the directory.
    if (Status st = fuse::DetachMount(dir, /*lazy=*/true); !st.ok()) {
      return Fail("could not unmount " + dir + ": " + st.message());
    }
    std::printf("vantrel: unmounted %s (its daemon had gone)\n", dir.c_str());
    return 0;
  }
  const std::string unsent = UnsentOf(dir);
  std::string cacheOfMount;
  if (auto c = fuse::CacheOfMount(*cacheRoot, dir); c.ok() && c->pid == pid) cacheOfMount = c->dir;
  // The kernel's mount is taken away first, as umount does: the daemon then
  // sees its mount end, commits what was recorded and stops. A mount in use
  // is refused rather than pulled from under the files open in it.
  if (Status st = fuse::DetachMount(dir, lazy); !st.ok()) {
    if (st.code() == EBUSY) {
      Fail(dir + " is busy (" + std::strerror(EBUSY) +
           "): a file is open in it or a process works inside it (`fuser -vm " + dir +
           "` shows which). Close them, or detach it now with `" + CommandName() + " unmount --lazy " + dir +
           "`: the mount then ends when they are done");
      return EBUSY;
    }
    return Fail("could not unmount " + dir + ": " + st.message());
  }
  if (lazy) {
    std::printf("vantrel: detached %s; the mount ends, its changes committed, once the last file "
                "open in it is closed\n",
                dir.c_str());
    return 0;
  }
  if (!AwaitCommitted(dir, pid, unsent, cacheOfMount)) return 128 + SIGINT;
  std::printf("vantrel: unmounted %s\n", dir.c_str());
  return 0;
}

void SetUp(CLI::App* cmd) {
  auto dir = std::make_shared<std::string>();
  auto lazy = std::make_shared<bool>(false);
  cmd->add_option("DIR", *dir, "The mount point")->required();
  cmd->add_flag("-l,--lazy", *lazy,
                "Detach the mount point now even when files are open in it; the mount ends, its "
                "changes committed, once the last of them is closed (a busy mount is refused "
                "without it, with exit status 16)");
  cmd->alias("umount");  // the name of the system's own command
  OnRun(cmd, [dir, lazy] { return Unmount(*dir, *lazy); });
}

const Command kUnmount("unmount", "End a mount cleanly: its changes are committed first", SetUp);

}  // namespace
}  // namespace vantrel::cli
