// Objects as files: "objects/<drive>/<key>" below the data directory, where the
// key is one of the two documented forms ("blk/N/M", "seg/N/B"); any other text
// is refused before it touches the disk, so no key can name a path outside.
//
// A put writes a temporary file, syncs it, and links it into place; the name
// appears only once the bytes are on the disk, and the directory is synced
// after. An object never changes once it is in place: a put of an existing key
// compares the bytes and reports whether they are the same.
//
// Thread-safe: every operation works on its own file descriptors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "volume/util/status.h"

namespace vantrel::service {

enum class PutOutcome {
  kStored,  // a new object
  kSame,    // the key held exactly these bytes already
  kOther,   // the key holds other bytes; nothing changed
};

class ObjectFiles {
 public:
  explicit ObjectFiles(std::string root) : root_(std::move(root)) {}

  // One object being written. Destroying it without Finish leaves nothing.
  class Writer {
   public:
    ~Writer();
    Status Write(const char* p, size_t n);
    // Syncs, then links into place (or compares with the object in place).
    Result<PutOutcome> Finish();

   private:
    friend class ObjectFiles;
    Writer() = default;
    Status Flush();
    Status WriteAll(const char* p, size_t n);

    std::string tmp_, final_;
    std::string buf_;  // bytes not yet written: the body comes in small pieces
    int fd_ = -1;
    int64_t written_ = 0;
    const ObjectFiles* files_ = nullptr;
  };

  Result<std::unique_ptr<Writer>> Create(int64_t drive, std::string_view key) const;
  Result<PutOutcome> Put(int64_t drive, std::string_view key, std::string_view bytes) const;

  // The size of an object, or nothing when there is none.
  Result<std::optional<int64_t>> Size(int64_t drive, std::string_view key) const;
  // An open descriptor for reading (the caller closes it) and the size;
  // fd -1 when there is no such object.
  Result<std::pair<int, int64_t>> Open(int64_t drive, std::string_view key) const;
  // The whole object, at most max bytes (larger objects fail).
  Result<std::string> ReadAll(int64_t drive, std::string_view key, int64_t max) const;
  Status Remove(int64_t drive, std::string_view key) const;

  // Calls fn(key, size, mtime in ns) for every object of the drive.
  Status ForEach(int64_t drive,
                 const std::function<void(const std::string&, int64_t, int64_t)>& fn) const;

  const std::string& root() const { return root_; }

 private:
  Result<std::string> PathOf(int64_t drive, std::string_view key) const;
  Status MakeDirs(const std::string& dir) const;

  std::string root_;
};

// Syncs a directory, so that a name made or removed in it lasts.
Status SyncDir(const std::string& dir);

}  // namespace vantrel::service
