#include "linux/fuse/serve.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "linux/fuse/mount_options.h"
#include "volume/util/log.h"

namespace vantrel::fuse {
namespace {

// Holds the cache directory's lock file for the life of the mount.
class DirLock {
 public:
  ~DirLock() {
    if (fd_ >= 0) close(fd_);
  }
  Status Take(const std::string& dir) {
    std::string path = dir + "/mount.lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return Status::Error(path + ": " + std::strerror(errno));
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      return Status::Error("the cache directory " + dir +
                           " is in use by another mount; give this one another --id");
    }
    return Status();
  }

 private:
  int fd_ = -1;
};

// Where notices go: the attachment once it exists. Notices that come before
// (none reach the kernel's caches then) are dropped.
class NoticeSink {
 public:
  void Set(Attachment* a) {
    std::lock_guard<std::mutex> l(mu_);
    att_ = a;
  }
  void Deliver(uint64_t parent, const std::string& name, uint64_t ino) {
    std::lock_guard<std::mutex> l(mu_);
    if (att_ != nullptr) att_->Notify(parent, name, ino);
  }

 private:
  // Guards att_; held across the notice so that Set(nullptr) waits for a
  // notice in flight. A leaf apart from the attachment's own lock.
  std::mutex mu_;
  Attachment* att_ = nullptr;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}


}  // namespace

bool ProcessAlive(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A daemon that has ended but was not yet reaped (its parent is gone and
  // nothing reaps in this container) is no daemon any more.
  // Read with plain read(2): a process that ends meanwhile fails the read
  // with ESRCH, which a stream turns into an exception.
  std::string stat;
  int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  stat.assign(buf, static_cast<size_t>(n));
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

std::string FuseDeviceMessage(const std::string& device, int err) {
  std::string what = device + " cannot be opened: " + std::strerror(err) + " (errno " +
                     std::to_string(err) + "); ";
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return what + "install fuse3 (`./scripts/setup`) and load the module (`modprobe fuse`)";
    case EACCES:
    case EPERM:
      return what + "this user may not use it: check its owner and mode (`ls -l " + device +
             "`), or in a container give it the device (`--device " + device + "`)";
    default:
      return what + "check that the fuse module is loaded (`modprobe fuse`)";
  }
}

Status CheckFuseDevice(const std::string& device) {
  int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Status::Error(FuseDeviceMessage(device, errno));
  close(fd);
  return Status();
}

Status CheckMountpoint(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    if (errno == ENOTCONN) {
      return Status::Error(dir + " is a mount whose daemon has gone; run `" + CommandName() +
                           " unmount " + dir + "` first");
    }
    return Status::Error(dir + " does not exist; make it with `mkdir -p " + dir + "`");
  }
  if (!S_ISDIR(st.st_mode)) return Status::Error(dir + " is not a directory");
  struct stat parent {};
  if (stat((dir + "/..").c_str(), &parent) == 0 && parent.st_dev != st.st_dev) {
    return Status::Error(dir + " is a mount point already; unmount it first");
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Status::Error(dir + ": " + std::strerror(errno));
  bool empty = true;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(d);
  if (!empty) {
    return Status::Error(dir + " is not empty; mount on an empty directory so that nothing in it "
                               "is hidden");
  }
  return Status();
}

std::string WithMountFields(const std::string& statusJson, const std::string& mountpoint,
                            int64_t pid) {
  auto j = nlohmann::ordered_json::parse(statusJson, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return statusJson;
  j["Mountpoint"] = mountpoint;
  j["Pid"] = pid;
  return j.dump();
}

int64_t FindDaemon(const std::string& cacheRoot, const std::string& mountpoint) {
  std::string mounts = cacheRoot + "/mounts";
  DIR* d = opendir(mounts.c_str());
  if (d == nullptr) return 0;
  int64_t found = 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto j = nlohmann::json::parse(ReadFile(mounts + "/" + e->d_name + "/pid"), nullptr, false);
    if (!j.is_object() || !j.contains("Pid") || !j.contains("Mountpoint")) continue;
    if (!j["Pid"].is_number_integer() || !j["Mountpoint"].is_string()) continue;
    if (j["Mountpoint"].get<std::string>() != mountpoint) continue;
    int64_t pid = j["Pid"].get<int64_t>();
    if (ProcessAlive(pid)) {
      found = pid;
      break;
    }
  }
  closedir(d);
  return found;
}

Status DetachMount(const std::string& dir, bool lazy) {
  return DetachMount(dir, lazy, geteuid() == 0 ? DetachBy::kUmount : DetachBy::kFusermount);
}

Status DetachMount(const std::string& dir, bool lazy, DetachBy by) {
  if (by == DetachBy::kUmount) {
    if (umount2(dir.c_str(), lazy ? MNT_DETACH : 0) == 0) return Status();
    int err = errno;
    return Status::Error(dir + ": " + std::strerror(err), err);
  }
  // fusermount3 says why on its standard error; busy is the one failure
  // that callers tell apart.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Status::Error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string d = dir;
  char prog[] = "fusermount3", u[] = "-u", z[] = "-z";
  std::vector<char*> argv = {prog, u};
  if (lazy) argv.push_back(z);
  argv.push_back(d.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (rc != 0) return Status::Error(std::string("fusermount3: ") + std::strerror(rc), rc);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return Status();
  while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
  int err = said.find(std::strerror(EBUSY)) != std::string::npos ? EBUSY : EPERM;
  return Status::Error(said.empty() ? dir + ": fusermount3 failed" : said, err);
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SignalWaiter::Start() {
  thread_ = std::thread([this] {
    sigset_t set = TerminationSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (done_) return;
      Handle(sig);
    }
  });
}

void SignalWaiter::Handle(int sig) {
  std::lock_guard<std::mutex> l(mu_);
  if (!attached_) {
    // Nothing is mounted yet and a start cannot be undone half-way: the
    // process ends here, which the mount's journal is made to survive.
    Logf("signal {} before the mount was up: leaving", sig);
    _exit(1);
  }
  if (!ending_) {  // so the attachment is there: its end sets ending_
    ending_ = true;
    Logf("signal {}: unmounting", sig);
    att_->Exit();
    return;
  }
  if (sig != SIGINT) {
    Logf("signal {} again: still ending the mount; what was recorded is committed first "
         "(interrupt again to leave at once)",
         sig);
    return;
  }
  if (att_ != nullptr) {
    if (Status st = DetachMount(mountpoint_, /*lazy=*/true); !st.ok()) Logf("{}", st.message());
  }
  Logf("interrupted again: leaving now; changes not yet committed stay in the journal for the "
       "next mount of the drive");
  _exit(1);
}

void SignalWaiter::Attach(Attachment* att) {
  std::lock_guard<std::mutex> l(mu_);
  att_ = att;
  if (att == nullptr) {
    ending_ = true;  // the mount has ended, by a signal or by an unmount
    return;
  }
  attached_ = true;
  mountpoint_ = att->mountpoint();
}

void SignalWaiter::Stop() {
  if (!thread_.joinable()) return;
  done_ = true;
  pthread_kill(thread_.native_handle(), SIGHUP);  // its own wake-up
  thread_.join();
}

SignalWaiter::~SignalWaiter() { Stop(); }

Status Serve(const MountSpec& spec, const StartCore& start,
             const std::function<void(const Status&)>& ready, SignalWaiter* signals) {
  auto fail = [&](Status st) {
    // The text stays in the cache directory for whoever looks later.
    (void)WriteFileAtomically(spec.cacheDir, "mount-error", st.message());
    ready(st);
    return st;
  };
  if (Status st = CheckFuseDevice(); !st.ok()) return fail(st);
  if (Status st = CheckMountpoint(spec.mountpoint); !st.ok()) return fail(st);
  struct stat before {};
  if (stat(spec.mountpoint.c_str(), &before) != 0) {
    return fail(Status::Error(spec.mountpoint + ": " + std::strerror(errno)));
  }
  DirLock lock;
  if (Status st = lock.Take(spec.cacheDir); !st.ok()) {
    // The directory is another mount's: its record of failures is not ours.
    ready(st);
    return st;
  }

  NoticeSink sink;
  auto core = start([&sink](uint64_t p, const std::string& n, uint64_t i) { sink.Deliver(p, n, i); });
  if (!core.ok()) return fail(core.status());

  const int64_t pid = getpid();
  StatusSource src = core->source;
  src.status = [inner = core->source.status, mp = spec.mountpoint, pid] {
    return WithMountFields(inner ? inner() : "{}", mp, pid);
  };
  AttachOptions ao;
  ao.mountpoint = spec.mountpoint;
  ao.fsname = FsName(spec.server);
  ao.allowOther = spec.allowOther;
  ao.debug = spec.debug;
  auto att = core->attach ? core->attach(ao) : Attachment::Mount(core->ops, src, ao);
  if (!att.ok()) {
    core->close();
    return fail(att.status());
  }
  // At once: a signal from here on must end the mount it finds, not leave it dead.
  if (signals != nullptr) signals->Attach(att->get());
  sink.Set(att->get());

  nlohmann::json pidRec = {{"Pid", pid}, {"Mountpoint", spec.mountpoint}};
  (void)WriteFileAtomically(spec.cacheDir, "pid", pidRec.dump() + "\n");
  // A failure of an earlier start no longer describes this cache.
  unlink((spec.cacheDir + "/mount-error").c_str());

  // The mount answers once the kernel's first request has been served; the
  // loop must run for that, so the check runs beside it. Our root is inode 1
  // on a device of its own, which tells the mount from the directory below.
  std::thread probe([&] {
    struct stat st {};
    int rc = stat(spec.mountpoint.c_str(), &st);
    if (rc == 0 && st.st_dev != before.st_dev && st.st_ino == 1) {
      ready(Status());
    } else {
      ready(Status::Error(spec.mountpoint + ": the new mount does not answer" +
                          (rc != 0 ? std::string(": ") + std::strerror(errno) : "")));
      (*att)->Exit();
    }
  });
  Status ran = (*att)->Run();
  probe.join();
  // A signal from here on finds the kernel's mount gone and the core closing.
  if (signals != nullptr) signals->Attach(nullptr);
  core->close();  // notices during close reach a session that is gone: dropped
  sink.Set(nullptr);
  // Gone only now: `vantrel unmount` waits for this, so that it returns when
  // nothing of the mount runs any more.
  unlink((spec.cacheDir + "/pid").c_str());
  return ran;
}

}  // namespace vantrel::fuse
