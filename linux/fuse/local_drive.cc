#include "linux/fuse/local_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "linux/fuse/mount_options.h"
#include "linux/fuse/serve.h"
#include "service/import.h"
#include "service/server.h"
#include "volume/util/log.h"

namespace vantrel::fuse {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// "handoff.lock", held while a daemon joins the serving one, while one
// starts serving, and while the serving one decides to stop: a daemon that
// joins is either seen by the owner's last look at its users, or finds no
// service to join and serves the drive itself once the owner has let go of
// it; and it never reads a record that is being replaced.
class Handoff {
 public:
  explicit Handoff(const std::string& root) {
    fd_ = open((root + "/handoff.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~Handoff() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
};

// "service.json": where the serving daemon listens, who it is, and the id of
// its token (revoked by the next owner when it died without doing so).
struct ServiceRecord {
  std::string url;
  int64_t pid = 0;
  int64_t token = 0;
};

std::optional<ServiceRecord> ReadRecord(const std::string& root) {
  auto j = nlohmann::json::parse(ReadFile(root + "/service.json"), nullptr, false);
  if (!j.is_object() || !j["Url"].is_string() || !j["Pid"].is_number_integer()) return std::nullopt;
  ServiceRecord r;
  r.url = j["Url"].get<std::string>();
  r.pid = j["Pid"].get<int64_t>();
  if (j["Token"].is_number_integer()) r.token = j["Token"].get<int64_t>();
  return r;
}

Status WriteRecord(const std::string& root, const ServiceRecord& r) {
  nlohmann::json j = {{"Url", r.url}, {"Pid", r.pid}, {"Token", r.token}};
  return WriteFileAtomically(root, "service.json", j.dump() + "\n");
}

// The port of a loopback address "http://127.0.0.1:N"; 0 when it has none.
int PortOf(const std::string& url) {
  size_t colon = url.rfind(':');
  if (colon == std::string::npos) return 0;
  char* end = nullptr;
  long port = std::strtol(url.c_str() + colon + 1, &end, 10);
  return (*end == '\0' && port > 0 && port < 65536) ? static_cast<int>(port) : 0;
}

service::Options ServingOptions(const std::string& root) {
  service::Options o;
  o.dataDir = root + "/service";
  o.create = true;
  // Imports by another process (`vantrel service import`) do not wake this
  // service's held polls; a short hold lets the mounts see them within a
  // second. Polls over loopback cost next to nothing.
  o.pollHold = 1s;
  return o;
}

// Listens on the port the drive was served on before, so that the mounts'
// address stays valid; a port of 0, or one that stays taken by another
// program, gives a new one.
Result<int> Listen(service::Service& svc, int port) {
  if (port == 0) return svc.Start("127.0.0.1:0");
  Status last;
  // The dead owner's connections may still be closing.
  for (int attempt = 0; attempt < 20; attempt++) {
    auto bound = svc.Start("127.0.0.1:" + std::to_string(port));
    if (bound.ok()) return bound;
    last = bound.status();
    std::this_thread::sleep_for(100ms);
  }
  ASSIGN_OR_RETURN(int bound, svc.Start("127.0.0.1:0"));
  Logf("the local drive's service cannot listen on its port {} again ({}); it listens on port {} "
       "now, and the mounts made before this one must be mounted again",
       port, last.message(), bound);
  return bound;
}

}  // namespace

Result<std::unique_ptr<LocalDrive>> LocalDrive::Start(const std::string& dataRoot) {
  RETURN_IF_ERROR(MakePrivateDir(dataRoot));
  RETURN_IF_ERROR(MakePrivateDir(dataRoot + "/users"));
  std::unique_ptr<LocalDrive> d(new LocalDrive());
  d->root_ = dataRoot;
  std::string lock = dataRoot + "/service.lock";
  d->lockFd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (d->lockFd_ < 0) return Status::Error(lock + ": " + std::strerror(errno));
  // A daemon that is finishing holds the lock until it has stopped serving,
  // and one that takes over from a dead owner holds it before it serves, so
  // a short wait turns a race with either into ownership or a service.
  for (int attempt = 0;; attempt++) {
    if (flock(d->lockFd_, LOCK_EX | LOCK_NB) == 0) {
      std::lock_guard<std::mutex> l(d->mu_);
      Handoff h(dataRoot);
      RETURN_IF_ERROR(d->Own(/*newToken=*/true));
      return d;
    }
    if (Status st = d->Join(); st.ok() || attempt == 20) {
      if (!st.ok()) return st;
      d->watch_ = std::thread([p = d.get()] { p->Watch(); });
      return d;
    }
    std::this_thread::sleep_for(250ms);
  }
}

Status LocalDrive::Own(bool newToken) {
  // A user's handle of the service's data does not serve; the one that
  // serves is opened afresh.
  svc_.reset();
  ASSIGN_OR_RETURN(svc_, service::Service::Open(ServingOptions(root_)));
  if (!svc_->Drive(kLocalDriveName).ok()) {
    ASSIGN_OR_RETURN(auto drive, svc_->CreateDrive(kLocalDriveName));
    (void)drive;
  }
  if (newToken) {
    ASSIGN_OR_RETURN(auto tok, svc_->AddToken(kLocalDriveName));
    tokenId_ = tok.id;
    token_ = std::move(tok.token);
  }
  // A record left behind is the one of an owner that died: nobody else could
  // take the lock we hold. Its mounts' users know its address.
  std::optional<ServiceRecord> left = ReadRecord(root_);
  ASSIGN_OR_RETURN(int port, Listen(*svc_, left ? PortOf(left->url) : 0));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  if (url_.empty()) url_ = url;
  if (left && left->token != 0 && left->token != tokenId_) {
    if (Status st = svc_->RevokeToken(left->token); !st.ok()) {
      Logf("revoke the token of the daemon that served before: {}", st.message());
    }
  }
  RETURN_IF_ERROR(WriteRecord(root_, ServiceRecord{url, getpid(), tokenId_}));
  unlink((root_ + "/users/" + std::to_string(getpid())).c_str());  // no user of itself
  owner_ = true;
  return Status();
}

Status LocalDrive::Join() {
  std::lock_guard<std::mutex> l(mu_);
  Handoff h(root_);
  std::optional<ServiceRecord> rec = ReadRecord(root_);
  if (!rec || !ProcessAlive(rec->pid)) {
    return Status::Error("the local drive's service in " + root_ +
                         " is locked by a process that does not serve it; try again");
  }
  url_ = rec->url;
  // Announced before the token is made, so that the owner keeps serving.
  const std::string me = std::to_string(getpid());
  RETURN_IF_ERROR(WriteFileAtomically(root_ + "/users", me, ""));
  service::Options o;
  o.dataDir = root_ + "/service";
  ASSIGN_OR_RETURN(svc_, service::Service::Open(o));
  ASSIGN_OR_RETURN(auto tok, svc_->AddToken(kLocalDriveName));
  tokenId_ = tok.id;
  token_ = std::move(tok.token);
  // The token's id, for the owner to revoke should this daemon die.
  return WriteFileAtomically(root_ + "/users", me, std::to_string(tokenId_));
}

void LocalDrive::Watch() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(watchMu_);
      if (watchCv_.wait_for(l, 200ms, [this] { return stopWatch_; })) return;
    }
    // The owner holds the lock for as long as it serves, and gives it up
    // only when no user is left, so a free lock means it has died.
    if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) continue;
    std::lock_guard<std::mutex> l(mu_);
    if (finished_) return;
    Handoff h(root_);
    std::optional<ServiceRecord> gone = ReadRecord(root_);
    if (Status st = Own(/*newToken=*/false); !st.ok()) {
      Logf("the local drive's service has gone, and serving it here failed: {}", st.message());
      svc_.reset();
      flock(lockFd_, LOCK_UN);  // another daemon may do better
      continue;
    }
    Logf("the daemon that served the local drive (pid {}) has gone; this one serves it now",
         gone ? gone->pid : 0);
    return;
  }
}

void LocalDrive::StopWatch() {
  {
    std::lock_guard<std::mutex> l(watchMu_);
    stopWatch_ = true;
  }
  watchCv_.notify_all();
  if (watch_.joinable()) watch_.join();
}

Result<service::ImportStats> LocalDrive::Seed(const std::string& dir,
                                              const service::ImportProgress& progress) {
  std::lock_guard<std::mutex> l(mu_);
  if (!owner_) {
    return Status::Error("--seed needs the first mount of the local drive; another mount serves "
                         "it now (unmount it, or use `" + CommandName() +
                         " service import home DIR`)");
  }
  ASSIGN_OR_RETURN(auto stats, service::Import(*svc_, kLocalDriveName, dir, progress));
  Logf("seeded the local drive from {}: {}", dir, service::ImportSummary(stats));
  for (const std::string& r : stats.refused) Logf("seed: not imported: {}", r);
  return stats;
}

bool ServesOtherMounts(const std::string& dataRoot, int64_t pid) {
  std::optional<ServiceRecord> rec = ReadRecord(dataRoot);
  if (!rec || rec->pid != pid) return false;
  DIR* d = opendir((dataRoot + "/users").c_str());
  if (d == nullptr) return false;
  bool served = false;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long user = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || user == pid) continue;
    if (ProcessAlive(user)) served = true;
  }
  closedir(d);
  return served;
}

bool LocalDrive::UsersAlive() {
  DIR* d = opendir((root_ + "/users").c_str());
  if (d == nullptr) return false;
  bool alive = false;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    if (ProcessAlive(pid)) {
      alive = true;
      continue;
    }
    // A user that ended without saying so: its token goes with it.
    const std::string path = root_ + "/users/" + e->d_name;
    int64_t token = std::strtoll(ReadFile(path).c_str(), nullptr, 10);
    if (token > 0 && svc_) (void)svc_->RevokeToken(token);
    unlink(path.c_str());
  }
  closedir(d);
  return alive;
}

void LocalDrive::Finish() {
  StopWatch();
  std::lock_guard<std::mutex> l(mu_);
  if (finished_) return;
  finished_ = true;
  if (svc_ && tokenId_ != 0) {
    if (Status st = svc_->RevokeToken(tokenId_); !st.ok()) Logf("revoke token: {}", st.message());
  }
  if (!owner_) {
    unlink((root_ + "/users/" + std::to_string(getpid())).c_str());
    svc_.reset();
  } else {
    bool told = false;
    for (;;) {
      {
        Handoff h(root_);
        if (!UsersAlive()) {
          unlink((root_ + "/service.json").c_str());
          break;
        }
      }
      if (!told) Logf("other mounts use the local drive; serving it until they end");
      told = true;
      std::this_thread::sleep_for(500ms);
    }
    if (svc_) svc_->Stop();
    svc_.reset();
  }
  if (lockFd_ >= 0) close(lockFd_);
  lockFd_ = -1;
}

LocalDrive::~LocalDrive() { Finish(); }

}  // namespace vantrel::fuse
