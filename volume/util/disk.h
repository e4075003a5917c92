// Files below a directory handle that no path can leave.
//
// Everything the core writes lies below the mount's cache directory. A Dir is
// an open handle on such a directory; every name given to it is a relative
// path of plain components ("log/journal"): no component may be empty, ".",
// "..", contain NUL, or be longer than 255 bytes, and no absolute path is
// accepted. Components are opened one at a time relative to their parent with
// O_NOFOLLOW, so a symbolic link anywhere below the handle is refused, never
// followed. Directories are made with mode 0700 and files with mode 0600.
//
// Dir and File are interfaces so that tests can put a disk layer underneath
// that drops unsynced writes (a power cut) or fails a write or a sync on
// demand. OsDir is the real one. All calls do blocking I/O; none takes a lock
// of its callers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "volume/util/status.h"

namespace vantrel {

// A file name or relative path that is acceptable below a Dir.
bool ValidRelPath(std::string_view path);
// A single acceptable component (no "/").
bool ValidName(std::string_view name);

struct FileInfo {
  bool exists = false;
  bool dir = false;
  bool regular = false;  // false for links, devices, sockets...
  uint64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since the Unix epoch
};

class File {
 public:
  virtual ~File() = default;
  // Appends at the end of the file (files opened for appending) or writes at
  // the current offset. Short writes are retried; any failure is reported.
  virtual Status Write(std::string_view data) = 0;
  virtual Status WriteAt(uint64_t off, std::string_view data) = 0;
  // Reads up to n bytes at off; fewer only at the end of the file.
  virtual Result<std::string> ReadAt(uint64_t off, size_t n) = 0;
  // Reads into buf (up to n bytes); returns the count read, 0 at the end.
  virtual Result<size_t> ReadInto(uint64_t off, char* buf, size_t n) = 0;
  virtual Result<uint64_t> Size() = 0;
  virtual Status Truncate(uint64_t n) = 0;
  // Makes the file's content and size durable: the platform's full file sync
  // (F_FULLFSYNC on macOS, fsync on Linux). A failure is never swallowed.
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
  // The descriptor of a file of the operating system, for replies that hand
  // the kernel a file range instead of its bytes (valid until Close); -1
  // when the file is no such file.
  virtual int Fd() const { return -1; }
  // Reserves room on the disk for n bytes of the file from off without
  // changing its size, so that writing them later finds their blocks
  // allocated (and cannot run out of room half-way). May read the file
  // system's allocation maps from the disk. A hint: where the file system
  // cannot, nothing happens and no error is reported; a disk that has no
  // room says so.
  virtual Status Preallocate(uint64_t off, uint64_t n) { return Status(); }
};

enum class OpenMode {
  kRead,         // existing file, read only
  kReadWrite,    // existing file
  kCreate,       // create or open, keep content
  kTruncate,     // create or open, empty it
  kExclusive,    // create, fail with ErrFileExists when present
  kAppend,       // create or open, writes go to the end
};

extern const ErrorKind ErrFileNotFound;  // "file not found"
extern const ErrorKind ErrFileExists;    // "file exists"

class Dir {
 public:
  virtual ~Dir() = default;
  virtual Result<std::unique_ptr<File>> Open(std::string_view path, OpenMode mode) = 0;
  // Makes the directory path (and missing parents) with mode 0700.
  virtual Status MakeDirs(std::string_view path) = 0;
  // A handle on the subdirectory path; with create, makes it first.
  virtual Result<std::unique_ptr<Dir>> Sub(std::string_view path, bool create) = 0;
  // Renames within this handle, replacing the target, then syncs the
  // directories involved so that the rename itself is durable.
  virtual Status Rename(std::string_view from, std::string_view to) = 0;
  // Renames within this handle, replacing the target, and syncs nothing: for
  // files that a crash may lose or leave torn without harm, because their
  // reader checks them (the object cache). A directory sync waits for the
  // file system's journal, which costs a cache fill more than its write.
  // Layers that cannot rename without a sync fall back to Rename.
  virtual Status RenameUnsynced(std::string_view from, std::string_view to) {
    return Rename(from, to);
  }
  // Removes a file (ErrFileNotFound when missing).
  virtual Status Remove(std::string_view path) = 0;
  // Removes a file or a whole directory tree below this handle.
  virtual Status RemoveAll(std::string_view path) = 0;
  // Names in the directory path ("" for this one), without "." and "..".
  virtual Result<std::vector<std::string>> List(std::string_view path) = 0;
  // Does not follow a final symbolic link: a link shows as neither dir nor regular.
  virtual Result<FileInfo> Stat(std::string_view path) = 0;
  // Makes the directory's entries durable (after creating or renaming files).
  virtual Status SyncDir(std::string_view path) = 0;
  // Bytes free for an unprivileged user on the file system (f_bavail × f_frsize).
  virtual Result<uint64_t> FreeBytes() = 0;
  // Total bytes of the file system (f_blocks × f_frsize). Layers that cannot
  // tell answer an error and callers fall back to their defaults.
  virtual Result<uint64_t> TotalBytes() { return Status::Error("disk size unknown"); }
  // Sets a file's access and modification times to now without following a
  // final link (the object cache keeps recency in file times).
  virtual Status Touch(std::string_view path) { return Status::Error("touch not supported"); }
};

// Opens the directory at path (an absolute or working-directory path chosen by
// the mount's owner, so links in it are followed), making it and its missing
// parents with mode 0700 when create is set.
Result<std::unique_ptr<Dir>> OpenOsDir(const std::string& path, bool create);

// The platform's full file sync on an open descriptor.
Status FullSync(int fd);

}  // namespace vantrel
