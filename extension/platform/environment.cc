/*
 * Fills an Environment with this process's own answers and provides the two file helpers,
 * directory creation and atomic replacement. Each member is a function that asks the system when
 * called, so a later change to a variable such as TMPDIR is seen. The helpers report failure as
 * false and do not throw errno on.
 */
#include "extension/platform/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace vantrel::fskit {

Environment Environment::current() {
  Environment e;
  e.cachesDirectories = [] {
    std::vector<std::string> out;
    // A relative path is ignored as if unset, and the list stays empty when HOME does not serve
    // either.
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && x[0] == '/') {
      out.push_back(x);
    } else if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
      out.push_back(std::string(h) + "/.cache");
    }
    return out;
  };
  e.temporaryDirectory = [] {
    const char* t = std::getenv("TMPDIR");
    return std::string(t != nullptr && t[0] == '/' ? t : "/tmp");
  };
  e.localizedHostName = []() -> std::optional<std::string> {
    char b[256] = {};
    // One byte is held back so that a truncated name still ends in NUL.
    if (gethostname(b, sizeof b - 1) != 0 || b[0] == '\0') return std::nullopt;
    return std::string(b);
  };
  e.realUserID = [] { return static_cast<uint32_t>(getuid()); };
  e.realGroupID = [] { return static_cast<uint32_t>(getgid()); };
  e.nowNanoseconds = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return e;
}

bool createDirectoryWithIntermediates(const std::string& path) {
  if (path.empty()) return false;
  // Starting at 1 skips the leading slash: "/a/b" makes "/a", then "/a/b".
  for (size_t at = 1; at <= path.size(); at++) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what a plain file in the way gives, so the final check must confirm a
  // directory.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeAtomically(const std::string& path, const std::string& bytes) {
  // In the same directory, because rename cannot cross file systems.
  const std::string aside = path + ".new." + std::to_string(getpid());
  int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t at = 0; ok && at < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<size_t>(n);
  }
  // Synced before the rename, so the new name does not appear ahead of its data.
  ok = ok && fsync(fd) == 0;
  // close comes first in the expression so that it runs even after a failed write.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(aside.c_str(), path.c_str()) == 0;
  if (!ok) unlink(aside.c_str());
  return ok;
}

}  // namespace vantrel::fskit
