// The user's own drive: the reference service over a data directory of the
// user's ("$XDG_DATA_HOME/vantrel"), served on a loopback port, for mounts
// that name no service.
//
// The first mount daemon that needs the drive owns the service: it holds
// "service.lock" (flock) for as long as it serves and records where it
// listens in "service.json" ({"Url":...,"Pid":N}). Later daemons use that
// service and say so with a file "users/PID". Every daemon gets an access
// token of its own, made for it in memory and revoked when it finishes; no
// token is printed or stored. An owner whose mount has ended goes on serving
// until no user of its service is alive any more.
//
// The data directory holds, besides those files, "service/" (the service's
// own data directory). The drive is called "home".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service/import.h"
#include "volume/util/status.h"

namespace vantrel::fuse {

inline constexpr char kLocalDriveName[] = "home";

class LocalDrive {
 public:
  // Serves the drive, or joins the daemon that serves it. Makes the data
  // directory, the service's data and the drive on first use.
  static Result<std::unique_ptr<LocalDrive>> Start(const std::string& dataRoot);
  ~LocalDrive();

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  bool owner() const { return owner_; }

  // Copies a local tree into the drive's root, with progress calls as the
  // import makes them; what it copied and left out. Only the owner can: the
  // service's pollers must learn of the new items.
  Result<service::ImportStats> Seed(const std::string& dir,
                                    const service::ImportProgress& progress = {});

  // Ends this daemon's use of the drive: revokes its token, and for the owner
  // waits until no other daemon uses the service, then stops it. Idempotent.
  void Finish();

 private:
  LocalDrive() = default;
  Status Own(const std::string& dataRoot);
  Status Join(const std::string& dataRoot);
  bool UsersAlive() const;

  std::string root_;
  std::unique_ptr<service::Service> svc_;
  int lockFd_ = -1;
  bool owner_ = false;
  bool finished_ = false;
  int64_t tokenId_ = 0;
  std::string url_;
  std::string token_;  // never logged
};

}  // namespace vantrel::fuse
