#include "linux/fuse/daemon.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "linux/fuse/caches.h"
#include "linux/fuse/fuse_log.h"
#include "linux/fuse/local_drive.h"
#include "linux/fuse/mount_options.h"
#include "linux/fuse/serve.h"
#include "volume/http/client.h"
#include "volume/mac/drivecore/mount.h"
#include "volume/util/log.h"
#include "volume/util/progress.h"

namespace vantrel::fuse {
namespace {

// The mount's core through the bridge's starter.
Result<Core> StartBridgeCore(drivecore::MountArgs args, NotifyFn notify) {
  args.notify = std::move(notify);
  auto started = drivecore::Start(args);
  if (!started.ok()) {
    const Status& st = started.status();
    const std::string& m = st.message();
    // A refused token is the one failure a user can mend on the spot.
    bool refused = st.code() == 401 || st.code() == 403 ||
                   m.find(" 401 ") != std::string::npos || m.find(" 403 ") != std::string::npos;
    // So is a certificate that the system's authorities did not sign.
    if (!refused && args.caFile.empty() && m.find("SSL certificate problem") != std::string::npos) {
      return Status::Error(m + "; a service whose certificate comes from an authority of its "
                               "own needs --ca-file FILE (that authority's certificate)",
                           st.code());
    }
    if (!refused) return st;
    return Status::Error(m + "; check the token " +
                             (args.tokenFile.empty() ? "in VANTREL_TOKEN" : "in " + args.tokenFile),
                         st.code());
  }
  return AsCore(std::move(*started));
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A service that does not even accept connections is told apart from one
// that refuses the mount: the core would retry the first for ever.
Status Reachable(const std::string& server) {
  // Several addresses (instances of one service): one that answers will do.
  if (size_t comma = server.find(','); comma != std::string::npos) {
    Status first = Reachable(std::string(TrimSpaces(server.substr(0, comma))));
    if (first.ok()) return first;
    Status rest = Reachable(std::string(TrimSpaces(server.substr(comma + 1))));
    return rest.ok() ? rest : first;
  }
  std::string_view rest = server;
  std::string port = "80";
  if (rest.rfind("https://", 0) == 0) {
    rest.remove_prefix(8);
    port = "443";
  } else if (rest.rfind("http://", 0) == 0) {
    rest.remove_prefix(7);
  } else {
    return Status::Error("--server " + server + " is no http:// or https:// address");
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host(rest);
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return Status::Error("--server " + server + ": a bad address");
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Status::Error("cannot find the service's host " + host + ": " + gai_strerror(rc));
  }
  int last = 0;
  bool ok = false;
  for (struct addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      struct pollfd p {fd, POLLOUT, 0};
      int err = ETIMEDOUT;
      socklen_t len = sizeof err;
      if (poll(&p, 1, 10000) == 1) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ok = err == 0;
      last = err;
    } else {
      last = errno;
    }
    close(fd);
  }
  freeaddrinfo(res);
  if (ok) return Status();
  return Status::Error("cannot reach the service at " + host + ":" + port + ": " +
                       std::strerror(last) + "; is it running?");
}

// A log that has grown past this is moved to "mount.log.1" when a mount starts.
constexpr off_t kLogKeep = off_t{1} << 20;

// Opens the mount log for appending, after moving a long one aside, and
// writes the line that begins this attempt, so that attempts are told apart.
int OpenMountLog(const MountRequest& req, const std::string& log) {
  struct stat st {};
  if (stat(log.c_str(), &st) == 0 && st.st_size > kLogKeep) {
    (void)rename(log.c_str(), (log + ".1").c_str());
  }
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fd;
  std::string shown;  // each address of the list without user information or query
  for (size_t at = 0; at <= req.server.size();) {
    size_t comma = std::min(req.server.find(',', at), req.server.size());
    if (!shown.empty()) shown += ",";
    shown += http::RedactURL(TrimSpaces(std::string_view(req.server).substr(at, comma - at)));
    at = comma + 1;
  }
  std::string what = req.server.empty() ? "the local drive" : "the drive of " + shown;
  std::string head = (st.st_size > 0 ? "\n" : "") + std::string("==== ") + LogTimestamp() +
                     ": mount of " + what + " at " + req.mountpoint + ", pid " +
                     std::to_string(getpid()) + "\n";
  (void)!write(fd, head.data(), head.size());
  return fd;
}

Status Refuse(const MountRequest& req, const std::function<void(const Status&)>& ready,
              Status st) {
  (void)WriteFileAtomically(req.cacheDir, "mount-error", st.message());
  ready(st);
  return st;
}

// The seed's progress as lines for req.seedProgress, at most ten a second.
service::ImportProgress SeedProgress(const MountRequest& req) {
  if (!req.seedProgress) return {};
  auto began = std::chrono::steady_clock::now();
  auto last = std::make_shared<std::chrono::steady_clock::time_point>();
  return [&req, began, last](const service::ImportStats& s) {
    auto now = std::chrono::steady_clock::now();
    if (now - *last < std::chrono::milliseconds(100)) return;
    *last = now;
    req.seedProgress("seed: " + service::ImportProgressText(s, now - began));
  };
}

void ReportLeftOut(const MountRequest& req, const service::ImportStats& s) {
  if (s.complete() || !req.seedWarning) return;
  for (const std::string& r : s.refused) req.seedWarning("seed: not imported: " + r);
  req.seedWarning(fmt::format("the seed is incomplete: {} of {} items not imported",
                              WithThousands(s.notImported), WithThousands(s.totalItems)));
}

// The daemon's side of the pipe to the command that forked it: records of
// one line, "P" progress and "W" warnings, while a seed runs; then the
// answer, "0" (the mount is up) or "1" and why not, up to the end.
void SendRecord(int fd, char kind, const std::string& text) {
  if (fd < 0) return;
  std::string rec = kind + text + "\n";
  (void)!write(fd, rec.data(), rec.size());  // a command that is gone reads none
}

// Termination signals, caught while the command waits for its daemon.
volatile sig_atomic_t gInterrupted = 0;
void OnInterrupt(int) { gInterrupted = 1; }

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
  // waiter is the only one to see them.
  BlockTerminationSignals();
  RouteFuseLog(req.debug);
  SignalWaiter signals;
  signals.Start();
  // The cheap checks first: a seed may take a while, and then fail for nothing.
  if (Status st = CheckFuseDevice(); !st.ok()) return Refuse(req, ready, st);
  if (Status st = CheckMountpoint(req.mountpoint); !st.ok()) return Refuse(req, ready, st);

  drivecore::MountArgs args;
  args.server = req.server;
  args.token = req.token;
  args.tokenFile = req.tokenFile;
  args.label = req.label;
  args.cacheDir = req.cacheDir;
  args.cacheBytes = req.cacheBytes;
  args.caFile = req.caFile;
  args.uid = req.uid;
  args.gid = req.gid;
  args.driveOwners = req.driveOwners;
  args.ttl = kKernelTTL;
  args.maxNodes = req.maxNodes;
  args.timeout = std::chrono::seconds(req.timeoutSeconds);
  std::unique_ptr<LocalDrive> local;
  if (!req.server.empty()) {
    if (Status st = Reachable(req.server); !st.ok()) return Refuse(req, ready, st);
  } else {
    auto l = LocalDrive::Start(req.dataRoot);
    if (!l.ok()) return Refuse(req, ready, l.status().Wrap("the local drive"));
    local = std::move(*l);
    if (!req.seed.empty()) {
      auto seeded = local->Seed(req.seed, SeedProgress(req));
      if (req.seedProgress) req.seedProgress("");
      if (!seeded.ok()) return Refuse(req, ready, seeded.status().Wrap("seed " + req.seed));
      ReportLeftOut(req, *seeded);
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
      spec,
      [&](NotifyFn notify) {
        return req.start ? req.start(args, std::move(notify))
                         : StartBridgeCore(args, std::move(notify));
      },
      ready, &signals);
  if (local) local->Finish();
  return st;
}

Status MountInBackground(const MountRequest& req) {
  const std::string log = req.cacheDir + "/" + kMountLogFile;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Status::Error(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = fork();
  if (pid < 0) return Status::Error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    close(fds[0]);
    setsid();
    // The command may be gone (interrupted) when the daemon writes to it.
    signal(SIGPIPE, SIG_IGN);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = OpenMountLog(req, log);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    SetLogTimestamps(true);  // a file read later: every line says when
    if (chdir("/") != 0) _exit(1);
    int fd = fds[1];
    auto ready = [&fd](const Status& st) {
      if (fd < 0) return;
      std::string msg = st.ok() ? "0" : "1" + st.message();
      (void)!write(fd, msg.data(), msg.size());
      close(fd);
      fd = -1;
    };
    MountRequest daemon = req;
    daemon.seedProgress = [&fd](const std::string& t) { SendRecord(fd, 'P', t); };
    daemon.seedWarning = [&fd](const std::string& t) { SendRecord(fd, 'W', t); };
    Status st = RunDaemon(daemon, ready);
    if (!st.ok()) Logf("{}", st.message());
    _exit(st.ok() ? 0 : 1);
  }
  close(fds[1]);

  // Termination signals are let in only inside the wait, so that none slips
  // between a look at the flag and the wait.
  sigset_t term, before;
  sigemptyset(&term);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&term, sig);
  sigprocmask(SIG_BLOCK, &term, &before);
  struct sigaction catcher {}, old[3];
  catcher.sa_handler = OnInterrupt;
  gInterrupted = 0;
  const int sigs[3] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) sigaction(sigs[i], &catcher, &old[i]);

  ProgressLine line;
  std::string answer;
  char buf[4096];
  bool told = false, interrupted = false;
  for (;;) {
    if (gInterrupted && !interrupted) {
      interrupted = true;
      line.Done();
      std::fprintf(stderr, "vantrel: interrupted: stopping the mount daemon\n");
      kill(pid, SIGTERM);
    }
    struct pollfd p {fds[0], POLLIN, 0};
    struct timespec wait {30, 0};
    int ready = ppoll(&p, 1, told || interrupted ? nullptr : &wait, &before);
    if (ready < 0 && errno == EINTR) continue;  // a signal
    if (ready < 0) break;
    if (ready == 0) {
      line.Done();
      std::fprintf(stderr, "vantrel: still waiting for the mount to come up; its log is %s\n",
                   log.c_str());
      told = true;
      continue;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    while (!answer.empty() && (answer[0] == 'P' || answer[0] == 'W')) {
      size_t end = answer.find('\n');
      if (end == std::string::npos) break;
      std::string text = answer.substr(1, end - 1);
      if (answer[0] == 'W') {
        line.Done();
        std::fprintf(stderr, "vantrel: %s\n", text.c_str());
      } else if (!text.empty()) {
        line.Show([&] { return text; });
      }
      answer.erase(0, end + 1);
    }
  }
  line.Done();
  close(fds[0]);
  for (int i = 0; i < 3; ++i) sigaction(sigs[i], &old[i], nullptr);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (interrupted) {
    waitpid(pid, nullptr, 0);  // it unmounts first when it was up already
    return Status::Error(req.seed.empty()
                             ? "interrupted; nothing is mounted"
                             : "interrupted; nothing is mounted, and what the seed copied so far "
                               "stays in the drive");
  }
  if (!answer.empty() && answer[0] == '0') return Status();
  int wst = 0;
  waitpid(pid, &wst, 0);  // a daemon that failed ends at once
  if (answer.empty()) {
    return Status::Error("the mount daemon ended before the mount answered; its log is " + log);
  }
  return Status::Error(answer.substr(1));
}

}  // namespace vantrel::fuse
