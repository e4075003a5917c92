// The user's own drive: the reference service over a data directory of the
// user's ("$XDG_DATA_HOME/vantrel"), served on a loopback port, for mounts
// that name no service.
//
// One mount daemon serves the drive at a time, inside its own process: it
// holds "service.lock" (flock) for as long as it serves, so that the
// service's database is never served by two processes, and records where it
// listens in "service.json" ({"Url":...,"Pid":N,"Token":id}). The first
// daemon that needs the drive serves it; later daemons use that service and
// say so with a file "users/PID" (holding the id of their token).
//
// No daemon's end breaks the others. An owner whose mount has ended goes on
// serving until no user of its service is alive any more. An owner that dies
// (killed, crashed) loses its lock with its life: every user watches the
// lock, and the first to take it serves the drive from then on, on the same
// address, so that the mounts' service clients find the service where they
// always did and only retry the calls that failed meanwhile. A daemon that
// starts after such a death serves on that address as well.
//
// Every daemon gets an access token of its own, made for it in memory and
// revoked when it finishes; no token is printed or stored, only its id. The
// tokens of daemons that died are revoked by whoever serves next.
//
// The data directory holds, besides those files, "service/" (the service's
// own data directory). The drive is called "home".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/import.h"
#include "volume/util/status.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::fuse {

inline constexpr char kLocalDriveName[] = "home";

// True while daemon pid serves the drive in dataRoot to the mounts of other
// live daemons, which it goes on doing after its own mount has ended; false
// once it has stopped serving or is about to (no live user is left).
bool ServesOtherMounts(const std::string& dataRoot, int64_t pid);

class LocalDrive {
 public:
  // Serves the drive, or joins the daemon that serves it. Makes the data
  // directory, the service's data and the drive on first use.
  static Result<std::unique_ptr<LocalDrive>> Start(const std::string& dataRoot);
  ~LocalDrive();

  // The service's address: the same for the whole life of this object, also
  // when this daemon takes the serving over.
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  // True while this daemon serves the drive; a user becomes the owner when
  // the owner has died.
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
  // Serves the drive; with service.lock and "handoff.lock" held (Handoff in
  // the source), which are taken after mu_.
  Status Own(bool newToken) REQUIRES(mu_);
  // Uses the service of the daemon that serves; takes mu_, then handoff.lock.
  Status Join();
  // The users' watch of the lock; takes the serving over when it is free.
  void Watch();
  void StopWatch();
  bool UsersAlive() REQUIRES(mu_);

  std::string root_;
  int lockFd_ = -1;

  // Guards the service object and the fields below. Taken by Seed, Finish
  // and the watch's take-over; a leaf apart from the file locks, which are
  // taken after it.
  std::mutex mu_;
  std::unique_ptr<service::Service> svc_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
  int64_t tokenId_ = 0;  // set before the watch starts, then only read
  std::atomic<bool> owner_{false};

  std::string url_;    // set before the watch starts, then only read
  std::string token_;  // never logged

  std::mutex watchMu_;  // guards stopWatch_; a leaf
  std::condition_variable watchCv_;
  bool stopWatch_ = false;
  std::thread watch_;
};

}  // namespace vantrel::fuse
