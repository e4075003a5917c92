// vantrel mount DIR: mounts a drive at DIR, the user's local drive unless a
// service is named.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "cli/command.h"
#include "cli/paths.h"
#include "extension/fuse_host/start.h"
#include "linux/fuse/caches.h"
#include "linux/fuse/daemon.h"
#include "linux/fuse/mount_options.h"
#include "linux/fuse/serve.h"
#include "volume/util/progress.h"

namespace vantrel::cli {
namespace {

struct MountFlags {
  std::string dir;
  std::string server;
  std::string tokenFile;
  std::string label;
  std::string id = fuse::kDefaultId;
  std::string cache = "2G";  // kDefaultCacheBytes as the help shows it
  std::string caFile;
  std::string token;  // only to say that it is not taken
  bool insecureHttp = false;
  uint64_t timeout = 60;  // seconds; 0: for ever
  std::string seed;
  bool foreground = false;
  bool debug = false;
  bool allowOther = false;
  int64_t maxNodes = fuse::kDefaultMaxNodes;
  int64_t uid = -1;  // -1: the user who runs the command
  int64_t gid = -1;
  std::string frontEnd = "fuse";
  std::string owners = "mine";  // or "drive"
};

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// The token of a named service: from the token file, else from
// VANTREL_TOKEN. Never from the command line, where every local user can
// read it.
Result<std::string> TokenFor(const MountFlags& f) {
  if (!f.tokenFile.empty()) {
    std::ifstream in(f.tokenFile);
    if (!in) return Status::Error("cannot read the token file " + f.tokenFile);
    if (std::string w = fuse::TokenFileWarning(f.tokenFile); !w.empty()) {
      std::fprintf(stderr, "vantrel: %s\n", w.c_str());
    }
    std::stringstream buf;
    buf << in.rdbuf();
    std::string tok = Trim(buf.str());
    if (tok.empty()) return Status::Error("the token file " + f.tokenFile + " is empty");
    return tok;
  }
  if (const char* t = std::getenv("VANTREL_TOKEN"); t != nullptr && *t != '\0') return Trim(t);
  return Status::Error("--server needs an access token: give --token-file FILE (or set "
                       "VANTREL_TOKEN)");
}

// A mount at dir whose daemon died (killed, crashed) left the kernel's mount
// behind, which answers "Transport endpoint is not connected". Of the same
// --id, it is detached here, so that mounting again is one step and the
// journal it left sends what it had not sent; of another --id, the user is
// told which. Anything else is left to the daemon's check of the mount point.
Status DetachDeadMount(const std::string& dir, const std::string& id) {
  // Not by the error of a stat: for a while after the daemon's death the
  // kernel still answers it from the attributes it keeps.
  if (!fuse::VantrelMountAt(dir)) return Status();
  auto root = fuse::CacheRoot(Env());
  if (!root.ok()) return Status();
  std::optional<fuse::CacheInfo> dead = fuse::DeadMountAt(*root, dir);
  if (!dead) return Status();
  if (dead->id != id) {
    return Status::Error(dir + " is a dead mount of --id " + dead->id +
                         " (its daemon has gone); `" + CommandName() + " mount --id " + dead->id +
                         " " + dir + "` mounts it again, `" + CommandName() + " unmount " + dir +
                         "` takes it away");
  }
  RETURN_IF_ERROR(fuse::DetachMount(dir, /*lazy=*/true));
  std::printf(
      "vantrel: the mount at %s had lost its daemon (pid %lld); detached it to mount it "
      "again\n",
      dir.c_str(), static_cast<long long>(dead->deadPid));
  std::fflush(stdout);
  return Status();
}

int Mount(const MountFlags& f) {
  if (!f.token.empty()) {
    Fail("--token: tokens are never taken on the command line, where every local user can "
         "read them; put the token in a file only you can read and give --token-file FILE, "
         "or set VANTREL_TOKEN");
    return 2;
  }
  // Bad values of options: exit status 2, like usage errors.
  auto cacheBytes = fuse::ParseCacheSize(f.cache);
  if (!cacheBytes.ok()) {
    Fail(cacheBytes.status().message());
    return 2;
  }
  if (!f.server.empty()) {
    if (Status st = fuse::CheckServer(f.server, f.insecureHttp); !st.ok()) {
      Fail(st.message());
      return 2;
    }
  }
  if (!f.caFile.empty() && access(f.caFile.c_str(), R_OK) != 0) {
    Fail("--ca-file " + f.caFile + ": cannot be read");
    return 2;
  }
  if (Status st = fuse::CheckId(f.id); !st.ok()) {
    Fail("--id " + f.id + ": " + st.message());
    return 2;
  }
  std::string label = f.label.empty() ? fuse::DefaultLabel() : f.label;
  if (Status st = fuse::CheckLabel(label); !st.ok()) {
    Fail("--label: " + st.message());
    return 2;
  }
  if (f.owners == "drive" && (f.uid >= 0 || f.gid >= 0)) {
    Fail("--uid and --gid name the owner every item shows; with --owners drive items show "
         "their own owners");
    return 2;
  }
  if (!f.seed.empty() && !f.server.empty()) {
    Fail("--seed fills the local drive; a named service is filled with `vantrel-service import`");
    return 2;
  }

  fuse::MountRequest req;
  req.mountpoint = AbsolutePath(f.dir);
  req.server = f.server;
  req.label = label;
  req.cacheBytes = *cacheBytes;
  req.maxNodes = f.maxNodes;
  if (!f.caFile.empty()) req.caFile = AbsolutePath(f.caFile);
  req.timeoutSeconds = f.timeout;
  req.debug = f.debug;
  req.allowOther = f.allowOther;
  req.uid = f.uid >= 0 ? static_cast<uint32_t>(f.uid) : getuid();
  req.gid = f.gid >= 0 ? static_cast<uint32_t>(f.gid) : getgid();
  req.driveOwners = f.owners == "drive";
  if (!f.server.empty()) {
    auto tok = TokenFor(f);
    if (!tok.ok()) return Fail(tok.status().message());
    req.token = *tok;
    if (!f.tokenFile.empty()) req.tokenFile = AbsolutePath(f.tokenFile);
  }
  if (!f.seed.empty()) {
    req.seed = AbsolutePath(f.seed);
    if (!std::filesystem::is_directory(req.seed)) return Fail("--seed " + f.seed + " is not a directory");
  }
  if (f.frontEnd == "fskit") {
    // The macOS front end, its requests from the kernel as that system
    // sends them (extension/fuse_host): for checking it with the Linux tools.
    req.start = [mp = req.mountpoint](const drivecore::MountArgs& args, fuse::NotifyFn) {
      return fusehost::StartFskit(args, mp);
    };
  }
  auto cacheDir = fuse::CacheDirFor(Env(), f.id);
  if (!cacheDir.ok()) return Fail(cacheDir.status().message());
  req.cacheDir = *cacheDir;
  // Refused here rather than by the daemon, which would write its attempt
  // into the running mount's log.
  if (auto root = fuse::CacheRoot(Env()); root.ok()) {
    fuse::CacheInfo running = fuse::ReadCache(*root, f.id);
    if (running.pid != 0) {
      return Fail("the cache directory " + req.cacheDir + " is in use by the mount at " +
                  running.mountpoint + "; give this one another --id");
    }
  }
  if (Status st = DetachDeadMount(req.mountpoint, f.id); !st.ok()) return Fail(st.message());
  std::error_code ec;
  const bool freshCache = !std::filesystem::exists(req.cacheDir, ec);
  if (Status st = fuse::MakePrivateDir(req.cacheDir); !st.ok()) return Fail(st.message());
  // A first attempt with a new --id that fails leaves no cache directory
  // behind: its message is on the terminal. One whose message sends the
  // user to its log, or whose journal holds anything, is kept.
  auto failed = [&](const Status& st) {
    auto root = fuse::CacheRoot(Env());
    if (freshCache && root.ok() && st.message().find(req.cacheDir) == std::string::npos) {
      (void)fuse::ClearCache(*root, f.id);
    }
    return Fail(st.message());
  };
  auto data = fuse::DataRoot(Env());
  if (!data.ok()) return Fail(data.status().message());
  req.dataRoot = *data;

  const std::string what = f.server.empty() ? "the local drive" : "the drive of " + f.server;
  auto announce = [&](const Status& st) {
    if (!st.ok()) return;
    std::printf("vantrel: mounted %s at %s\n", what.c_str(), req.mountpoint.c_str());
    std::printf("vantrel: `%s unmount %s` ends the mount\n", CommandName().c_str(),
                req.mountpoint.c_str());
    std::fflush(stdout);
  };
  if (f.foreground || f.debug) {
    auto line = std::make_shared<ProgressLine>();
    req.seedProgress = [line](const std::string& text) {
      if (text.empty()) return line->Done();
      line->Show([&] { return text; });
    };
    req.seedWarning = [line](const std::string& text) {
      line->Done();
      std::fprintf(stderr, "vantrel: %s\n", text.c_str());
    };
    Status st = fuse::RunDaemon(req, announce);
    return st.ok() ? 0 : failed(st);
  }
  Status st = fuse::MountInBackground(req);
  if (!st.ok()) return failed(st);
  announce(st);
  return 0;
}

void SetUp(CLI::App* cmd) {
  auto f = std::make_shared<MountFlags>();
  cmd->add_option("DIR", f->dir, "An empty directory to mount the drive at")->required();
  cmd->add_option("--server", f->server,
                  "The service's address (https://host:port; http:// only to this machine "
                  "unless --insecure-http), or several separated by commas (processes of one "
                  "service: the mount moves to the next when one is out of reach); without it, "
                  "the local drive kept in "
                  "$XDG_DATA_HOME/vantrel (~/.local/share/vantrel) is served on a loopback port");
  cmd->add_option("--token-file", f->tokenFile,
                  "A file holding the access token of --server (else $VANTREL_TOKEN); read "
                  "again before every call");
  cmd->add_option("--token", f->token, "Not taken: see --token-file")->group("");
  cmd->add_option("--ca-file", f->caFile,
                  "A PEM file of the certificate authorities that the service's HTTPS "
                  "certificate is checked against (default: the system's, or $CURL_CA_BUNDLE)");
  cmd->add_flag("--insecure-http", f->insecureHttp,
                "Allow a plain http:// --server on another machine: the token then crosses "
                "the network unencrypted");
  cmd->add_option("--label", f->label,
                  "The name this machine gives the mount (default: the host name)");
  cmd->add_option("--id", f->id,
                  "The name of the mount's cache directory in $XDG_CACHE_HOME/vantrel/mounts "
                  "(~/.cache/vantrel/mounts); each mount running at once needs its own")
      ->capture_default_str();
  cmd->add_option("--cache", f->cache,
                  "The local cache's size, with a unit (2G, 512M; a plain number is MiB); at "
                  "least 64M")
      ->capture_default_str();
  cmd->add_option("--max-nodes", f->maxNodes,
                  "Items kept in memory before the listings of idle directories are dropped "
                  "(0: never)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cmd->add_option("--timeout", f->timeout,
                  "Seconds a request (a lookup, a read) waits for an unreachable or failing "
                  "service before it fails with an I/O error; 0: wait for ever")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{0}, uint64_t{86400 * 365}));
  cmd->add_option("--seed", f->seed, "Copy this local tree into the local drive before mounting");
  cmd->add_flag("-f,--foreground", f->foreground, "Stay in the foreground until unmounted");
  cmd->add_flag("-d,--debug", f->debug, "Print libfuse's request trace (implies --foreground)");
  cmd->add_option("--uid", f->uid, "The owner every item shows (default: your user)")
      ->check(CLI::Range(int64_t{0}, int64_t{UINT32_MAX - 1}));
  cmd->add_option("--gid", f->gid, "The group every item shows (default: your group)")
      ->check(CLI::Range(int64_t{0}, int64_t{UINT32_MAX - 1}));
  cmd->add_option("--owners", f->owners,
                  "Whose items show as whose: \"mine\" shows every item as yours (--uid, "
                  "--gid) and ignores chown, for a personal drive seen from several machines; "
                  "\"drive\" shows the owner and group the drive keeps for each item, gives new "
                  "items their maker's, lets chown change them and has the kernel check "
                  "permissions against them (for --allow-other mounts shared by local users)")
      ->capture_default_str()
      ->check(CLI::IsMember({"mine", "drive"}));
  cmd->add_flag("--allow-other", f->allowOther,
                "Let other local users in (needs user_allow_other in /etc/fuse.conf)");
  cmd->add_option("--front-end", f->frontEnd,
                  "What answers the kernel: fuse (the Linux mount) or fskit (the macOS front end "
                  "through a FUSE host, to check it with the Linux tools)")
      ->capture_default_str()
      ->check(CLI::IsMember({"fuse", "fskit"}));
  OnRun(cmd, [f] { return Mount(*f); });
}

const Command kMount("mount", "Mount a drive at a directory", SetUp);
// The spelling the host application's window shows.
const Command kVolume("volume", "The mount commands as the host application names them");
const Command kVolumeMount("volume mount", "Mount a drive at a directory (as `vantrel mount`)",
                           SetUp);

}  // namespace
}  // namespace vantrel::cli
