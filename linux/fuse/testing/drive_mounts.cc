/*
 * Runs a service and several kernel mounts of its one drive inside the test's process. Start
 * prepares the directories, the service and the token; Mount then runs Serve on a thread per mount
 * and waits for its first answer, and Unmount detaches and joins that thread. Whether a thread is
 * joinable is the only record of a mount being up, so each path that ends a mount has to join it.
 */
#include "linux/fuse/testing/drive_mounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>

#include "linux/fuse/daemon.h"
#include "linux/fuse/mount_options.h"
#include "linux/fuse/serve.h"
#include "volume/mac/drivecore/mount.h"

namespace vantrel::fuse::testing {

namespace fs = std::filesystem;

Result<std::unique_ptr<DriveMounts>> DriveMounts::Start(const fs::path& base, DriveOptions o) {
  // The constructor is private, so std::make_unique could not call it. From here on an early
  // return destroys d, whose destructor also copes with a service that was never opened.
  std::unique_ptr<DriveMounts> d(new DriveMounts());
  d->base_ = base;
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::create_directories(base, ec);
  if (ec) return Status::Error(base.string() + ": " + ec.message());
  service::Options so;
  so.dataDir = (base / "service").string();
  so.create = true;
  so.pollHold = std::chrono::milliseconds(500);  // an unmount waits for a held Poll no longer
  so.testFaults = true;                          // service().faults(): loopback only
  ASSIGN_OR_RETURN(d->svc_, service::Service::Open(so));
  ASSIGN_OR_RETURN(auto drive, d->svc_->CreateDrive("home", o.quota, o.fileQuota));
  (void)drive;
  ASSIGN_OR_RETURN(auto tok, d->svc_->AddToken("home"));
  d->token_ = tok.token;
  ASSIGN_OR_RETURN(int port, d->svc_->Start("127.0.0.1:0"));
  (void)port;
  d->opts_ = o;
  // Sized once and not resized later: each serving thread holds a reference to its element, which
  // a reallocation would leave dangling.
  d->mounts_.resize(static_cast<size_t>(o.mounts));
  for (int i = 0; i < o.mounts; i++) {
    fs::create_directories(d->mnt(i), ec);
    RETURN_IF_ERROR(MakePrivateDir(d->cacheDir(i).string()));
  }
  return d;
}

DriveMounts::~DriveMounts() {
  for (size_t i = 0; i < mounts_.size(); i++) {
    int n = static_cast<int>(i);
    if (!mounted(n) || Unmount(n).ok()) continue;
    // In use still (a test that failed half-way): detached at once, so
    // that its daemon ends.
    (void)DetachMount(mnt(n).string(), /*lazy=*/true, DetachBy::kFusermount);
    // Unmount may have joined the thread and still returned Serve's error, so joinable is checked
    // again; joining twice would throw.
    if (mounts_[i].serving.joinable()) mounts_[i].serving.join();
  }
  for (size_t i = 0; i < mounts_.size(); i++) {
    // Whatever happened, leave no mount behind.
    std::string cmd = "fusermount3 -u -z '" + mnt(static_cast<int>(i)).string() + "' 2>/dev/null";
    (void)!std::system(cmd.c_str());
  }
  // Stopped only after the mounts are gone, because their daemons talk to it over HTTP.
  if (svc_) svc_->Stop();
  std::error_code ec;
  fs::remove_all(base_, ec);
}

fs::path DriveMounts::mnt(int i) const { return base_ / ("mnt" + std::to_string(i)); }
fs::path DriveMounts::cacheDir(int i) const { return base_ / ("cache" + std::to_string(i)); }

Status DriveMounts::Mount(int i) {
  One& m = mounts_.at(static_cast<size_t>(i));
  if (m.serving.joinable()) return Status::Error("mount " + std::to_string(i) + " is mounted");
  drivecore::MountArgs args;
  args.server = svc_->url();
  args.token = token_;
  args.label = "mount" + std::to_string(i);
  args.cacheDir = cacheDir(i).string();
  args.uid = getuid();
  args.gid = getgid();
  args.driveOwners = opts_.driveOwners;
  args.ttl = opts_.ttl.count() > 0 ? opts_.ttl : kKernelTTL;  // as `vantrel mount` asks
  MountSpec spec;
  spec.mountpoint = mnt(i).string();
  spec.server = args.server;
  spec.cacheDir = args.cacheDir;
  spec.allowOther = opts_.allowOther;
  StartCore start = [args](NotifyFn notify) -> Result<Core> {
    // The lambda's captured args are const, so the notify function goes into a copy.
    drivecore::MountArgs a = args;
    a.notify = std::move(notify);
    ASSIGN_OR_RETURN(auto mount, drivecore::StartMount(a));
    return AsCore(std::move(mount));
  };
  // Shared because the callback is copied with its captures and a promise cannot be copied. It
  // must be set exactly once: a second set_value throws, and with none the get below would wait
  // forever.
  auto ready = std::make_shared<std::promise<Status>>();
  auto answered = ready->get_future();
  m.ended.reset();
  m.serving = std::thread([spec, start, ready, &m] {
    m.ended = Serve(
        spec, start, [ready](const Status& st) { ready->set_value(st); }, nullptr);
  });
  Status st = answered.get();
  // Joining after a failed start makes mounted(i) false again, so the same mount can be tried once
  // more.
  if (!st.ok()) m.serving.join();
  return st;
}

Status DriveMounts::Unmount(int i) {
  One& m = mounts_.at(static_cast<size_t>(i));
  if (!m.serving.joinable()) return Status::Error("mount " + std::to_string(i) + " is not mounted");
  // Not lazily: a test that still holds a file open there is told so.
  Status detached = DetachMount(mnt(i).string(), /*lazy=*/false, DetachBy::kFusermount);
  if (!detached.ok()) return detached;
  // The thread writes ended just before it finishes, so it may be read only after this join.
  m.serving.join();
  return m.ended.value_or(Status::Error("the mount ended without a status"));
}

int FsyncMount(const fs::path& mnt) {
  int fd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // errno is saved before close, which could overwrite it.
  int rc = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Tested before the clock, so pred runs at least once even with a deadline of zero.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vantrel::fuse::testing
