/*
 * Takes an exclusive flock on a file in the cache directory and ties it to the object's life:
 * destroying the object closes the descriptor and so releases the lock.
 */
#include "volume/client/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel::client {

Result<std::unique_ptr<DirLock>> DirLock::Take(const std::string& dir) {
  const std::string path = dir + "/core.lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Status::Error(path + ": " + std::strerror(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) return Status::Error("the cache directory " + dir + " is in use by another mount");
    return Status::Error(path + ": " + std::strerror(e));
  }
  return std::unique_ptr<DirLock>(new DirLock(fd));
}

// The file itself stays in the directory for the next Take to open.
DirLock::~DirLock() { close(fd_); }

}  // namespace vantrel::client
