// Where the service keeps objects: the interface ObjectStore, and its default,
// ObjectFiles, which keeps them as files below the data directory. The other
// store is an S3-compatible bucket (service/s3_objects.h).
//
// Every store keeps the two documented key forms only ("blk/N/M", "seg/N/B")
// and refuses any other text before it reaches the disk or the network. An
// object never changes once it is in place: a put of an existing key compares
// the bytes and reports whether they are the same (the taken-key rule that
// the service's PUT answers with 200 or 412).
//
// ObjectFiles: "objects/<drive>/<key>" below the data directory. A put writes
// a temporary file, syncs it, and links it into place; the name appears only
// once the bytes are on the disk, and the directory is synced after.
//
// Thread-safe: every operation works on its own file descriptors or
// requests.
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

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // One object being written. Destroying it without Finish leaves nothing.
  class Writer {
   public:
    virtual ~Writer() = default;
    virtual Status Write(const char* p, size_t n) = 0;
    // Makes the object durable under its key, or compares with the object
    // the key holds already.
    virtual Result<PutOutcome> Finish() = 0;
  };

  // One object being read, of a size known when it was opened.
  class Reader {
   public:
    virtual ~Reader() = default;
    virtual int64_t size() const = 0;
    // Up to n bytes from offset; fewer only at the end of the object. A
    // failure (the object went away, the store failed) is an error.
    virtual Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) = 0;
  };

  virtual Result<std::unique_ptr<Writer>> Create(int64_t drive, std::string_view key) const = 0;
  virtual Result<PutOutcome> Put(int64_t drive, std::string_view key, std::string_view bytes) const;
  // The size of an object, or nothing when there is none.
  virtual Result<std::optional<int64_t>> Size(int64_t drive, std::string_view key) const = 0;
  // A reader, or null when there is no such object.
  virtual Result<std::unique_ptr<Reader>> OpenReader(int64_t drive, std::string_view key) const = 0;
  // The whole object, at most max bytes (larger objects fail); 404 when
  // there is none.
  virtual Result<std::string> ReadAll(int64_t drive, std::string_view key, int64_t max) const;
  // len bytes from off; a shorter object fails.
  Result<std::string> ReadRange(int64_t drive, std::string_view key, int64_t off, int64_t len) const;
  // Removing an object that is not there succeeds.
  virtual Status Remove(int64_t drive, std::string_view key) const = 0;
  // Calls fn(key, size, mtime in ns) for every object of the drive.
  virtual Status ForEach(
      int64_t drive, const std::function<void(const std::string&, int64_t, int64_t)>& fn) const = 0;

  // A URL of the store itself at which a mount may GET or PUT the object
  // until now + lifetime (seconds since the epoch), with no credentials of
  // its own; "" when the store offers none, and the service signs URLs of
  // its own ("/s/") and serves the bytes itself.
  virtual Result<std::string> Presign(const std::string& method, int64_t drive,
                                      std::string_view key, int64_t now, int64_t lifetime) const {
    return std::string();
  }
  // False when a PUT straight to the store could replace an object in
  // place (a store without conditional writes): mounts then go through the
  // service, which checks a taken key before it stores.
  virtual bool DirectPutsKeepObjects() const { return true; }
  // What the store is, for messages ("files in DIR", "s3://BUCKET at URL"):
  // never a credential.
  virtual std::string Describe() const = 0;
};

class ObjectFiles : public ObjectStore {
 public:
  explicit ObjectFiles(std::string root) : root_(std::move(root)) {}

  class Writer : public ObjectStore::Writer {
   public:
    ~Writer() override;
    Status Write(const char* p, size_t n) override;
    // Syncs, then links into place (or compares with the object in place).
    Result<PutOutcome> Finish() override;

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

  Result<std::unique_ptr<ObjectStore::Writer>> Create(int64_t drive,
                                                      std::string_view key) const override;
  Result<std::optional<int64_t>> Size(int64_t drive, std::string_view key) const override;
  Result<std::unique_ptr<Reader>> OpenReader(int64_t drive, std::string_view key) const override;
  // An open descriptor for reading (the caller closes it) and the size;
  // fd -1 when there is no such object.
  Result<std::pair<int, int64_t>> Open(int64_t drive, std::string_view key) const;
  Status Remove(int64_t drive, std::string_view key) const override;
  Status ForEach(int64_t drive, const std::function<void(const std::string&, int64_t, int64_t)>& fn)
      const override;
  std::string Describe() const override { return "files in " + root_; }

  const std::string& root() const { return root_; }

 private:
  Result<std::string> PathOf(int64_t drive, std::string_view key) const;
  Status MakeDirs(const std::string& dir) const;

  std::string root_;
};

// Syncs a directory, so that a name made or removed in it lasts.
Status SyncDir(const std::string& dir);

}  // namespace vantrel::service
