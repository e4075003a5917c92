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
#include <thread>

#include "linux/fuse/mount_options.h"
#include "linux/fuse/serve.h"
#include "service/import.h"
#include "service/server.h"
#include "volume/util/log.h"

namespace vantrel::fuse {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// "handoff.lock", held while a daemon joins the serving one and while the
// serving one decides to stop: a daemon that joins is either seen by the
// owner's last look at its users, or finds no service to join and serves
// the drive itself once the owner has let go of it.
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
  // so a short wait turns a race with its end into ownership.
  for (int attempt = 0;; attempt++) {
    if (flock(d->lockFd_, LOCK_EX | LOCK_NB) == 0) {
      RETURN_IF_ERROR(d->Own(dataRoot));
      return d;
    }
    if (Status st = d->Join(dataRoot); st.ok() || attempt == 20) {
      if (!st.ok()) return st;
      return d;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

Status LocalDrive::Own(const std::string& dataRoot) {
  owner_ = true;
  service::Options o;
  o.dataDir = dataRoot + "/service";
  o.create = true;
  // Imports by another process (`vantrel service import`) do not wake this
  // service's held polls; a short hold lets the mounts see them within a
  // second. Polls over loopback cost next to nothing.
  o.pollHold = std::chrono::seconds(1);
  ASSIGN_OR_RETURN(svc_, service::Service::Open(o));
  if (!svc_->Drive(kLocalDriveName).ok()) {
    ASSIGN_OR_RETURN(auto drive, svc_->CreateDrive(kLocalDriveName));
    (void)drive;
  }
  ASSIGN_OR_RETURN(auto tok, svc_->AddToken(kLocalDriveName));
  tokenId_ = tok.id;
  token_ = std::move(tok.token);
  ASSIGN_OR_RETURN(int port, svc_->Start("127.0.0.1:0"));
  url_ = "http://127.0.0.1:" + std::to_string(port);
  nlohmann::json rec = {{"Url", url_}, {"Pid", getpid()}};
  return WriteFileAtomically(dataRoot, "service.json", rec.dump() + "\n");
}

Status LocalDrive::Join(const std::string& dataRoot) {
  {
    Handoff h(dataRoot);
    auto rec = nlohmann::json::parse(ReadFile(dataRoot + "/service.json"), nullptr, false);
    if (!rec.is_object() || !rec["Url"].is_string() || !rec["Pid"].is_number_integer() ||
        !ProcessAlive(rec["Pid"].get<int64_t>())) {
      return Status::Error("the local drive's service in " + dataRoot +
                           " is locked by a process that does not serve it; try again");
    }
    url_ = rec["Url"].get<std::string>();
    // Announced before the token is made, so that the owner keeps serving.
    RETURN_IF_ERROR(WriteFileAtomically(dataRoot + "/users", std::to_string(getpid()), ""));
  }
  service::Options o;
  o.dataDir = dataRoot + "/service";
  ASSIGN_OR_RETURN(svc_, service::Service::Open(o));
  ASSIGN_OR_RETURN(auto tok, svc_->AddToken(kLocalDriveName));
  tokenId_ = tok.id;
  token_ = std::move(tok.token);
  return Status();
}

Result<service::ImportStats> LocalDrive::Seed(const std::string& dir,
                                              const service::ImportProgress& progress) {
  if (!owner_) {
    return Status::Error("--seed needs the first mount of the local drive; another mount serves "
                         "it now (unmount it, or use `vantrel service import home DIR`)");
  }
  ASSIGN_OR_RETURN(auto stats, service::Import(*svc_, kLocalDriveName, dir, progress));
  Logf("seeded the local drive from {}: {}", dir, service::ImportSummary(stats));
  for (const std::string& r : stats.refused) Logf("seed: not imported: {}", r);
  return stats;
}

bool LocalDrive::UsersAlive() const {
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
    } else {
      unlink((root_ + "/users/" + e->d_name).c_str());  // a user that ended without saying so
    }
  }
  closedir(d);
  return alive;
}

void LocalDrive::Finish() {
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
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (svc_) svc_->Stop();
    svc_.reset();
  }
  if (lockFd_ >= 0) close(lockFd_);
  lockFd_ = -1;
}

LocalDrive::~LocalDrive() { Finish(); }

}  // namespace vantrel::fuse
