/*
 * Reads, writes, lists and removes files below one directory that is held open as a descriptor.
 * OpenOsDir makes the root object; its methods check a path with ValidRelPath, split it, and let
 * WalkTo open the directories on the way without following links, so that the last component is
 * acted on relative to its parent's descriptor. Open and Sub hand out objects that own descriptors
 * of their own. System errors become a Status through Errno. A new name is durable only once its
 * directory is synced, which Rename does itself and RenameUnsynced leaves to SyncDir.
 */
#include "volume/util/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel {

const ErrorKind ErrFileNotFound{"file not found"};
const ErrorKind ErrFileExists{"file exists"};

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Takes the error number as an argument, so that a caller can save it before a call that may
// change errno, as ListFd does. Only a missing and an already existing file get a kind to test
// with Is; the others carry the number.
Status Errno(std::string_view what, std::string_view path, int err) {
  std::string msg = std::string(what) + " " + std::string(path) + ": " + std::strerror(err);
  if (err == ENOENT) return Status::Of(ErrFileNotFound, msg);
  if (err == EEXIST) return Status::Of(ErrFileExists, msg);
  return Status::Error(msg, err);
}

#ifdef __linux__
// A file system that keeps its files in memory (tmpfs, ramfs) has no blocks
// to reserve: fallocate there allocates and zeroes every page at once, one
// small page at a time, which costs more than the writes that would have
// made them (a third of the CPU of streaming an object into the cache).
bool InMemory(int fd) {
  struct statfs fs;
  // A failed query counts as an ordinary file system, so Preallocate goes on to try fallocate.
  if (::fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}
#endif

// Splits "a/b/c" into its components; the caller has checked ValidRelPath.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The bound includes path.size() so that a trailing slash yields an empty last component: "a/"
  // gives "a" and "", which ValidName then refuses.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    // release() empties the source before reset() closes the old descriptor, so moving an object
    // onto itself keeps its descriptor.
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int f = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = f;
  }

 private:
  int fd_;
};

class OsFile : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override { (void)Close(); }

  // Writes at the descriptor's own position, or at the end in kAppend mode, and loops because
  // write may take only part of the data. After an error the part already taken stays in the file.
  Status Write(std::string_view data) override {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errno("write", name_, errno);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return Status();
  }

  Status WriteAt(uint64_t off, std::string_view data) override {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(off));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errno("write", name_, errno);
      }
      p += n;
      off += static_cast<uint64_t>(n);
      left -= static_cast<size_t>(n);
    }
    return Status();
  }

  // A range that crosses the end gives a shorter string: asking for 100 bytes when 30 are left
  // returns 30, and none are left at or past the end.
  Result<std::string> ReadAt(uint64_t off, size_t n) override {
    std::string out(n, '\0');
    auto got = ReadInto(off, out.data(), n);
    if (!got.ok()) return got.status();
    out.resize(*got);
    return out;
  }

  // pread may return less than asked, so it is repeated until n bytes are in. Only the end of the
  // file stops it early, so a count below n means the end was reached.
  Result<size_t> ReadInto(uint64_t off, char* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(off + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Errno("read", name_, errno);
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Errno("stat", name_, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  Status Truncate(uint64_t n) override {
    if (::ftruncate(fd_, static_cast<off_t>(n)) != 0) return Errno("truncate", name_, errno);
    return Status();
  }

  Status Sync() override {
    Status st = FullSync(fd_);
    return st.ok() ? st : st.Wrap("sync " + name_);
  }

  int Fd() const override { return fd_; }

  Status Preallocate(uint64_t off, uint64_t n) override {
#ifdef __linux__
    if (n == 0 || InMemory(fd_)) return Status();
    int r;
    do {
      // KEEP_SIZE reserves blocks without moving the end of the file, so Size() and reads still
      // see only what was written.
      r = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off), static_cast<off_t>(n));
    } while (r != 0 && errno == EINTR);
    // A file system that cannot reserve is no error, since the writes work without it, but a full
    // disk is reported.
    if (r != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return Errno("allocate", name_, errno);
#endif
    return Status();
  }

  Status Close() override {
    if (fd_ < 0) return Status();
    int r = ::close(fd_);
    // Cleared whatever close returned: on Linux the number is free again even after EINTR, and a
    // second close could hit a descriptor another thread has just been given. The destructor's
    // Close then does nothing.
    fd_ = -1;
    if (r != 0 && errno != EINTR) return Errno("close", name_, errno);
    return Status();
  }

 private:
  int fd_;
  std::string name_;
};

class OsDir : public Dir {
 public:
  OsDir(Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  Result<std::unique_ptr<File>> Open(std::string_view path, OpenMode mode) override {
    if (!ValidRelPath(path)) return BadPath(path);
    auto parts = Components(path);
    // The walk does not create directories, so even the creating modes fail when a parent is
    // missing; MakeDirs has to come first.
    ASSIGN_OR_RETURN(Fd parent, WalkTo(parts, parts.size() - 1, false));
    int flags = O_CLOEXEC | O_NOFOLLOW;
    switch (mode) {
      case OpenMode::kRead: flags |= O_RDONLY; break;
      case OpenMode::kReadWrite: flags |= O_RDWR; break;
      case OpenMode::kCreate: flags |= O_RDWR | O_CREAT; break;
      case OpenMode::kTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
      case OpenMode::kExclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
      case OpenMode::kAppend: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    }
    std::string leaf(parts.back());
    int fd = ::openat(At(parent), leaf.c_str(), flags, kFileMode);
    if (fd < 0) return Errno("open", Full(path), errno);
    struct stat st;
    // O_RDONLY also opens directories and devices, so the type is checked, and on the descriptor
    // itself, as the name may by now stand for something else.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Status::Error("open " + Full(path) + ": not a regular file");
    }
    return std::unique_ptr<File>(new OsFile(fd, Full(path)));
  }

  Status MakeDirs(std::string_view path) override {
    if (!ValidRelPath(path)) return BadPath(path);
    auto parts = Components(path);
    auto fd = WalkTo(parts, parts.size(), true);
    return fd.ok() ? Status() : fd.status();
  }

  Result<std::unique_ptr<Dir>> Sub(std::string_view path, bool create) override {
    if (!ValidRelPath(path)) return BadPath(path);
    auto parts = Components(path);
    ASSIGN_OR_RETURN(Fd fd, WalkTo(parts, parts.size(), create));
    return std::unique_ptr<Dir>(new OsDir(std::move(fd), Full(path)));
  }

  Status Rename(std::string_view from, std::string_view to) override {
    return renameIn(from, to, true);
  }

  // The new name is visible at once but may be lost in a crash until the directories involved are
  // synced, so a caller can do many renames and then one SyncDir.
  Status RenameUnsynced(std::string_view from, std::string_view to) override {
    return renameIn(from, to, false);
  }

  Status Remove(std::string_view path) override {
    if (!ValidRelPath(path)) return BadPath(path);
    auto parts = Components(path);
    ASSIGN_OR_RETURN(Fd parent, WalkTo(parts, parts.size() - 1, false));
    std::string leaf(parts.back());
    if (::unlinkat(At(parent), leaf.c_str(), 0) != 0) return Errno("remove", Full(path), errno);
    return Status();
  }

  Status RemoveAll(std::string_view path) override {
    if (!ValidRelPath(path)) return BadPath(path);
    auto parts = Components(path);
    ASSIGN_OR_RETURN(Fd parent, WalkTo(parts, parts.size() - 1, false));
    // A missing last component counts as removed, but a missing parent has already failed in the
    // walk.
    return RemoveTree(At(parent), std::string(parts.back()), Full(path), 0);
  }

  Result<std::vector<std::string>> List(std::string_view path) override {
    Fd fd;
    if (path.empty()) {
      // Opens "." anew instead of duplicating fd_: a duplicate would share the read position, and
      // a second listing would start where the first ended.
      fd = Fd(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd.get() < 0) return Errno("open", name_, errno);
    } else {
      if (!ValidRelPath(path)) return BadPath(path);
      auto parts = Components(path);
      ASSIGN_OR_RETURN(fd, WalkTo(parts, parts.size(), false));
    }
    return ListFd(fd.release(), Full(path));
  }

  Result<FileInfo> Stat(std::string_view path) override {
    if (!ValidRelPath(path)) return BadPath(path);
    auto parts = Components(path);
    auto parent = WalkTo(parts, parts.size() - 1, false);
    FileInfo info;
    if (!parent.ok()) {
      // A missing parent means a missing file, which is a successful answer here. A link or a
      // plain file in a parent's place is still an error.
      if (parent.status().Is(ErrFileNotFound)) return info;
      return parent.status();
    }
    std::string leaf(parts.back());
    struct stat st;
    if (::fstatat(At(*parent), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return info;
      return Errno("stat", Full(path), errno);
    }
    info.exists = true;
    info.dir = S_ISDIR(st.st_mode);
    info.regular = S_ISREG(st.st_mode);
    info.size = static_cast<uint64_t>(st.st_size);
    info.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return info;
  }

  Status SyncDir(std::string_view path) override {
    if (path.empty()) return FullSync(fd_.get()).Wrap("sync directory " + name_);
    if (!ValidRelPath(path)) return BadPath(path);
    auto parts = Components(path);
    ASSIGN_OR_RETURN(Fd fd, WalkTo(parts, parts.size(), false));
    return FullSync(fd.get()).Wrap("sync directory " + Full(path));
  }

  Result<uint64_t> FreeBytes() override {
    struct statvfs sv;
    if (::fstatvfs(fd_.get(), &sv) != 0) return Errno("statfs", name_, errno);
    // f_bavail leaves out blocks reserved for the superuser while TotalBytes counts them, so total
    // minus free can exceed the bytes in use. Both count units of f_frsize: 1000 units of 4096
    // give 4096000 bytes.
    return static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
  }

  Result<uint64_t> TotalBytes() override {
    struct statvfs sv;
    if (::fstatvfs(fd_.get(), &sv) != 0) return Errno("statfs", name_, errno);
    return static_cast<uint64_t>(sv.f_blocks) * static_cast<uint64_t>(sv.f_frsize);
  }

  Status Touch(std::string_view path) override {
    if (!ValidRelPath(path)) return BadPath(path);
    auto parts = Components(path);
    ASSIGN_OR_RETURN(Fd parent, WalkTo(parts, parts.size() - 1, false));
    std::string leaf(parts.back());
    // Null times set both the access and the modification time to now; a link is touched itself,
    // not its target.
    if (::utimensat(At(parent), leaf.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0)
      return Errno("touch", Full(path), errno);
    return Status();
  }

 private:
  Status renameIn(std::string_view from, std::string_view to, bool sync) {
    if (!ValidRelPath(from)) return BadPath(from);
    if (!ValidRelPath(to)) return BadPath(to);
    auto fp = Components(from), tp = Components(to);
    ASSIGN_OR_RETURN(Fd fdir, WalkTo(fp, fp.size() - 1, false));
    ASSIGN_OR_RETURN(Fd tdir, WalkTo(tp, tp.size() - 1, false));
    std::string f(fp.back()), t(tp.back());
    if (::renameat(At(fdir), f.c_str(), At(tdir), t.c_str()) != 0)
      return Errno("rename", Full(from), errno);
    if (!sync) return Status();
    // The rename is durable only once the directories holding both names are.
    RETURN_IF_ERROR(FullSync(At(tdir)).Wrap("sync directory of " + Full(to)));
    // Runs after the target's directory is synced, so the new name is durable before the loss of
    // the old one is. "a/x" to "a/y" has one parent and needs one sync; "a/x" to "b/x" syncs b,
    // then a.
    if (From(from) != From(to)) RETURN_IF_ERROR(FullSync(At(fdir)).Wrap("sync directory"));
    return Status();
  }

  // The descriptor for "this directory" when the walk stopped at zero depth.
  int At(const Fd& fd) const { return fd.get() >= 0 ? fd.get() : fd_.get(); }

  // The parent part of a path: "a/b/c" gives "a/b", and "c" gives an empty view, which stands for
  // this directory.
  static std::string_view From(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  }

  // Serves messages only; files are reached through descriptors, so a root that was moved still
  // works under its old name here.
  std::string Full(std::string_view path) const {
    return path.empty() ? name_ : name_ + "/" + std::string(path);
  }

  Status BadPath(std::string_view path) const {
    return Status::Error("a file name that is not below " + name_ + ": " + std::string(path),
                         EINVAL);
  }

  // Opens the first n components as directories, one at a time and never
  // through a symbolic link, making missing ones when create is set. For n = 0
  // returns an empty Fd, which At() reads as this directory.
  Result<Fd> WalkTo(const std::vector<std::string_view>& parts, size_t n, bool create) {
    Fd cur;
    for (size_t i = 0; i < n; ++i) {
      std::string comp(parts[i]);
      int at = At(cur);
      int fd = ::openat(at, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && create) {
        // EEXIST is accepted because another thread or process may have made the directory since
        // the open failed. The second open below still refuses anything that is not a directory.
        if (::mkdirat(at, comp.c_str(), kDirMode) != 0 && errno != EEXIST)
          return Errno("make directory", Full(comp), errno);
        // The new entry must survive a crash before anything is put below it.
        (void)FullSync(at);
        fd = ::openat(at, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        // Systems differ in which of these a link gives under these flags, so both become ENOTDIR.
        if (errno == ELOOP || errno == ENOTDIR)
          return Status::Error("open " + Full(comp) + ": not a directory (links are not followed)",
                               ENOTDIR);
        return Errno("open", Full(comp), errno);
      }
      // Closes the previous level, which `at` may refer to, so it comes last in the step.
      cur = Fd(fd);
    }
    return cur;
  }

  // Takes over fd on success and failure alike: closedir closes it, or the branch below does when
  // no stream could be made. Names come in the file system's order, unsorted.
  static Result<std::vector<std::string>> ListFd(int fd, const std::string& name) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int e = errno;
      ::close(fd);
      return Errno("list", name, e);
    }
    std::vector<std::string> out;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // saved before closedir, which may change it.
    errno = 0;
    while (struct dirent* ent = ::readdir(d)) {
      std::string_view n(ent->d_name);
      if (n != "." && n != "..") out.emplace_back(n);
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return Errno("list", name, e);
    return out;
  }

  static Status RemoveTree(int parent, const std::string& leaf, const std::string& full,
                           int depth) {
    // Each directory level keeps a descriptor open during the recursion, so the limit bounds
    // descriptors as well as stack. The starting item has depth 0; what was removed before the
    // limit was hit stays removed.
    if (depth > 64) return Status::Error("remove " + full + ": too deep");
    struct stat st;
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Status();
      return Errno("stat", full, errno);
    }
    // The type is that of the item itself, so a link to a directory is unlinked here and its
    // target is left alone. ENOENT passes, as the goal is reached whoever removed it.
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(parent, leaf.c_str(), 0) != 0 && errno != ENOENT)
        return Errno("remove", full, errno);
      return Status();
    }
    int fd = ::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Errno("open", full, errno);
    // ListFd closes fd, so a duplicate is kept for reaching the children. It shares the read
    // position, which does not matter as it is not listed again.
    Fd dir(::dup(fd));
    ASSIGN_OR_RETURN(auto names, ListFd(fd, full));
    for (const auto& n : names) RETURN_IF_ERROR(RemoveTree(dir.get(), n, full + "/" + n, depth + 1));
    // Comes after the children, since only an empty directory can be removed; an entry added
    // meanwhile makes this fail.
    if (::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return Errno("remove", full, errno);
    return Status();
  }

  Fd fd_;
  std::string name_;
};

}  // namespace

// One path component, up to 255 bytes. A zero byte is refused because c_str() would end there, and
// "a\0b" would open "a".
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\0') return false;
  return true;
}

bool ValidRelPath(std::string_view path) {
  if (path.empty() || path.size() > 4096) return false;
  // Empty components fail in ValidName, which rules out absolute paths ("/a" splits into "" and
  // "a") as well as "a//b" and "a/". With ".." refused too, no path can climb above its directory.
  for (auto c : Components(path))
    if (!ValidName(c)) return false;
  return true;
}

Status FullSync(int fd) {
#if defined(__APPLE__)
  // On macOS fsync does not make the drive empty its own write cache; this call does.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return Status();
  // Some file systems do not support F_FULLFSYNC; fsync is the nearest.
#endif
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return Status::Error(std::string("fsync: ") + std::strerror(errno), errno);
  }
  return Status();
}

Result<std::unique_ptr<Dir>> OpenOsDir(const std::string& path, bool create) {
  if (path.empty()) return Status::Error("no directory given", EINVAL);
  if (create) {
    // Make missing parents with mode 0700, one level at a time.
    for (size_t i = 1; i <= path.size(); ++i) {
      // The length is tested before path[i] is read. Starting at 1 skips a leading slash, so
      // "/a/b" makes "/a" and then "/a/b".
      if (i == path.size() || path[i] == '/') {
        std::string prefix = path.substr(0, i);
        if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST)
          return Errno("make directory", prefix, errno);
      }
    }
  }
  // Links are followed here, unlike below the root, so the given path may lead through them.
  // O_DIRECTORY refuses a plain file, which mkdir above passes over as EEXIST.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path, errno);
  return std::unique_ptr<Dir>(new OsDir(Fd(fd), path));
}

}  // namespace vantrel
