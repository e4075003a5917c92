#include "linux/fuse/daemon.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "linux/fuse/local_drive.h"
#include "linux/fuse/mount_options.h"
#include "linux/fuse/serve.h"
#include "volume/mac/drivecore/mount.h"
#include "volume/util/log.h"

namespace vantrel::fuse {
namespace {

// The mount's core through the bridge's starter.
Result<Core> StartBridgeCore(drivecore::MountArgs args, NotifyFn notify) {
  args.notify = std::move(notify);
  ASSIGN_OR_RETURN(auto started, drivecore::Start(args));
  return AsCore(std::move(started));
}

Status Refuse(const MountRequest& req, const std::function<void(const Status&)>& ready,
              Status st) {
  (void)WriteFileAtomically(req.cacheDir, "mount-error", st.message());
  ready(st);
  return st;
}

}  // namespace

Core AsCore(std::unique_ptr<drivecore::Mount> mount) {
  std::shared_ptr<drivecore::Mount> m(std::move(mount));
  Core c;
  c.ops = &m->ops();
  c.source.status = [m] { return m->Status(); };
  c.source.conflicts = [m] { return m->Conflicts(drivecore::kConflictsLimit); };
  c.close = [m] { m->Close(); };
  return c;
}

Status RunDaemon(const MountRequest& req, const std::function<void(const Status&)>& ready) {
  // Before any thread exists (the embedded service starts many), so that the
  // signal waiter of Serve is the only one to see them.
  BlockTerminationSignals();
  // The cheap checks first: a seed may take a while, and then fail for nothing.
  if (!FuseDeviceUsable()) {
    return Refuse(req, ready,
                  Status::Error("/dev/fuse cannot be opened: install fuse3 (`./scripts/setup`) "
                                "and load the module (`modprobe fuse`)"));
  }
  if (Status st = CheckMountpoint(req.mountpoint); !st.ok()) return Refuse(req, ready, st);

  drivecore::MountArgs args;
  args.server = req.server;
  args.token = req.token;
  args.tokenFile = req.tokenFile;
  args.label = req.label;
  args.cacheDir = req.cacheDir;
  args.cacheBytes = static_cast<int64_t>(req.cacheMiB << 20);
  args.uid = getuid();
  args.gid = getgid();
  std::unique_ptr<LocalDrive> local;
  if (req.server.empty()) {
    auto l = LocalDrive::Start(req.dataRoot);
    if (!l.ok()) return Refuse(req, ready, l.status().Wrap("the local drive"));
    local = std::move(*l);
    if (!req.seed.empty()) {
      if (Status st = local->Seed(req.seed); !st.ok()) {
        return Refuse(req, ready, st.Wrap("seed " + req.seed));
      }
    }
    args.server = local->url();
    args.token = local->token();
  }
  while (!args.server.empty() && args.server.back() == '/') args.server.pop_back();

  MountSpec spec;
  spec.mountpoint = req.mountpoint;
  spec.server = args.server;
  spec.cacheDir = req.cacheDir;
  spec.allowOther = req.allowOther;
  spec.debug = req.debug;
  Status st = Serve(
      spec, [&](NotifyFn notify) { return StartBridgeCore(args, std::move(notify)); }, ready,
      /*signals=*/true);
  if (local) local->Finish();
  return st;
}

Status MountInBackground(const MountRequest& req) {
  const std::string log = req.cacheDir + "/mount.log";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Status::Error(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = fork();
  if (pid < 0) return Status::Error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    close(fds[0]);
    setsid();
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (chdir("/") != 0) _exit(1);
    int fd = fds[1];
    auto ready = [&fd](const Status& st) {
      if (fd < 0) return;
      std::string msg = st.ok() ? "0" : "1" + st.message();
      (void)!write(fd, msg.data(), msg.size());
      close(fd);
      fd = -1;
    };
    Status st = RunDaemon(req, ready);
    if (!st.ok()) Logf("{}", st.message());
    _exit(st.ok() ? 0 : 1);
  }
  close(fds[1]);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (!answer.empty() && answer[0] == '0') return Status();
  int wst = 0;
  waitpid(pid, &wst, 0);  // a daemon that failed ends at once
  if (answer.empty()) {
    return Status::Error("the mount daemon ended before the mount answered; its log is " + log);
  }
  return Status::Error(answer.substr(1));
}

}  // namespace vantrel::fuse
