// One live mount per cache directory. Two mounts over one directory would
// append to one journal, count each other's staged blocks as cached (and
// evict them) and send under one mount number; so a mount holds an
// exclusive lock on "core.lock" in its cache directory from the start of New
// until Close has ended, and a second mount fails at once. The lock is an
// advisory lock of the open file, so it goes with the process if it dies.
#pragma once

#include <memory>
#include <string>

#include "volume/util/status.h"

namespace vantrel::client {

class DirLock {
 public:
  // Takes the lock of the existing directory dir, or fails with "the cache
  // directory <dir> is in use by another mount" (or the reason the lock file
  // cannot be opened).
  static Result<std::unique_ptr<DirLock>> Take(const std::string& dir);
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vantrel::client
