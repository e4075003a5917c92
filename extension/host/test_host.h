// A host that plays the operating system for a unary file system, for tests:
// it probes and loads a resource by URL, activates the volume with option
// strings, sends the volume's operations, receives the kernel-cache changes
// that notices cause, deactivates and unloads.
//
// Every operation is sent with a reply handler that the host counts. start()
// forms return a Pending that a test may wait for later (to keep several
// requests in flight); the plain forms wait for the reply. checkReplies()
// says which handlers did not run exactly once. Waits have no time limit:
// a reply that never comes is the test runner's timeout to catch.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extension/platform/file_system.h"
#include "extension/platform/volume.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::fskit::host {

// What a reply handler received, and how often it ran.
template <class T>
struct Outcome {
  std::optional<T> result;
  FSErrorRef error;
  int err() const { return error ? error->code : 0; }
  bool ok() const { return !error && result.has_value(); }
};

// One reply handler handed out: counts its calls; wait() returns once it ran.
class Tracked {
 public:
  explicit Tracked(std::string what) : what_(std::move(what)) {}
  virtual ~Tracked() = default;
  const std::string& what() const { return what_; }
  int calls();
  void wait();
  // What the request needs until its reply (a buffer, a packer, a request's
  // attributes), kept alive with its handler.
  std::shared_ptr<void> keep;

 protected:
  // Counts a call and, for the first, stores its values (under the lock)
  // before waiters are woken.
  void called(const std::function<void()>& store);

 private:
  const std::string what_;
  std::mutex mu_;  // a leaf
  std::condition_variable repliedCond_;  // calls_ went above 0
  int calls_ GUARDED_BY(mu_) = 0;
};

template <class T>
class Pending : public Tracked {
 public:
  using Tracked::Tracked;
  static FSReply<T> handler(const std::shared_ptr<Pending>& p) {
    return [p](std::optional<T> r, FSErrorRef e) {
      p->called([&] { p->outcome_ = Outcome<T>{std::move(r), std::move(e)}; });
    };
  }
  // Waits for the reply.
  Outcome<T> get() {
    wait();
    return outcome_;
  }

 private:
  Outcome<T> outcome_;  // written once, before waiters wake
};

// A status-only reply (an optional error).
using Status = Outcome<bool>;

// A kernel-cache change a volume asked for.
struct Invalidation {
  std::shared_ptr<FSItem> item;
  FSItemCacheMode mode = 0;
  FSKernelCacheCoherency coherency = 0;
  FSKernelCacheAction action = 0;
};

// Records the cache changes and lets a test wait for them. refuseNext makes
// the next change fail with the given error, as a kernel that holds nothing
// of the item would answer.
class KernelCacheRecorder : public FSKernelCache {
 public:
  FSErrorRef setCacheState(const FSItemRef& item, FSItemCacheMode mode,
                           FSKernelCacheCoherency coherency, FSKernelCacheAction action) override;
  std::vector<Invalidation> taken();
  // Waits until pred holds over everything recorded so far.
  void waitFor(const std::function<bool(const std::vector<Invalidation>&)>& pred);
  void refuseNext(int err);

 private:
  std::mutex mu_;  // a leaf
  std::condition_variable changedCond_;
  std::vector<Invalidation> seen_ GUARDED_BY(mu_);
  int refuse_ GUARDED_BY(mu_) = 0;
};

// An entry as a packer took it.
struct PackedEntry {
  std::string name;
  FSItemType type = FSItemType::unknown;
  uint64_t id = 0;
  FSDirectoryCookie nextCookie = 0;
  std::optional<FSItemAttributes> attributes;
};

// A packer over a buffer of `room` bytes, each entry costing what a kernel
// directory entry costs (a fixed header, the name, padded to 8 bytes; more
// with attributes).
class BufferPacker : public FSDirectoryEntryPacker {
 public:
  explicit BufferPacker(size_t room) : room_(room) {}
  bool packEntryWithName(const FSFileName& name, FSItemType type, uint64_t itemID,
                         FSDirectoryCookie nextCookie, const FSItemAttributes* attributes) override;
  static size_t cost(size_t nameLen, bool withAttributes);
  std::vector<PackedEntry> entries;

 private:
  size_t room_;
  size_t used_ = 0;
};

// One batch of an enumeration.
struct Batch {
  std::vector<PackedEntry> entries;
  FSDirectoryVerifier verifier = 0;
  int err = 0;
};

class TestHost {
 public:
  TestHost(std::shared_ptr<FSUnaryFileSystem> base, std::shared_ptr<FSUnaryFileSystemOperations> fs);
  ~TestHost();

  // ---- The file system ----
  Outcome<FSProbeResult> probe(const std::shared_ptr<FSResource>& r);
  Outcome<FSProbeResult> probe(const std::string& url);
  // Loads and keeps the volume for the operations below; the kernel-cache
  // recorder is installed on it.
  Outcome<std::shared_ptr<FSFullVolume>> load(const std::shared_ptr<FSResource>& r);
  Outcome<std::shared_ptr<FSFullVolume>> load(const std::string& url);
  Status unload();
  FSContainerState containerStatus() const { return base_->containerStatus(); }

  // ---- The volume ----
  const std::shared_ptr<FSFullVolume>& volume() const { return volume_; }
  KernelCacheRecorder& kernel() { return *kernel_; }
  Outcome<FSActivateResult> activate(const std::vector<std::string>& options);
  Status deactivate();
  // The volume's mount and unmount requests (the kernel's attach and detach).
  Status mount();
  Status unmount();
  FSItemRef root() const { return root_; }

  Outcome<FSLookupItemResult> lookup(const FSItemRef& dir, const std::string& name);
  // The item at a path of names from the volume's root ("drive/a/b"); null
  // when a lookup on the way fails (the error in *err).
  FSItemRef walk(const std::string& path, int* err = nullptr);
  Outcome<FSCreateItemResult> create(const FSItemRef& dir, const std::string& name, FSItemType type,
                                     std::optional<uint32_t> mode = std::nullopt,
                                     uint64_t* consumed = nullptr);
  Outcome<FSCreateSymlinkResult> symlink(const FSItemRef& dir, const std::string& name,
                                         const std::string& target);
  Outcome<FSFileName> link(const FSItemRef& item, const FSItemRef& dir, const std::string& name);
  Outcome<FSRenameItemResult> rename(const FSItemRef& item, const FSItemRef& from,
                                     const std::string& name, const FSItemRef& to,
                                     const std::string& newName, const FSItemRef& over = nullptr);
  Outcome<FSRemoveItemResult> remove(const FSItemRef& item, const FSItemRef& dir,
                                     const std::string& name);
  Outcome<FSGetAttributesResult> getattr(const FSItemRef& item);
  // Sends the request; *consumed receives what the volume marked consumed.
  Outcome<FSSetAttributesResult> setattr(const FSItemRef& item, const FSItemSetAttributesRequest& r,
                                         uint64_t* consumed = nullptr);
  Outcome<FSReadSymlinkResult> readlink(const FSItemRef& item);
  Batch enumerate(const FSItemRef& dir, FSDirectoryCookie cookie, size_t room,
                  bool withAttributes);
  // Every entry of a directory, in batches of `room` bytes from cookie 0.
  std::vector<PackedEntry> readdir(const FSItemRef& dir, size_t room = 4096,
                                   bool withAttributes = false, int* err = nullptr);
  Outcome<FSOpenItemResult> open(const FSItemRef& item, FSItemCacheMode mode = 1);
  std::shared_ptr<Pending<FSOpenItemResult>> startOpen(const FSItemRef& item, FSItemCacheMode mode);
  void close(const FSItemRef& item);
  Outcome<FSUpgradeItemResult> upgrade(const FSItemRef& item, FSItemCacheMode mode);
  // Reads into a buffer of `room` bytes (default: len); the result's bytes
  // in *data.
  Outcome<FSReadFileResult> read(const FSItemRef& item, int64_t offset, size_t len,
                                 std::string* data, std::optional<size_t> room = std::nullopt);
  std::shared_ptr<Pending<FSReadFileResult>> startRead(const FSItemRef& item, int64_t offset,
                                                       size_t len);
  Outcome<FSWriteFileResult> write(const FSItemRef& item, int64_t offset, std::string data);
  Status sync();
  Status reclaim(const FSItemRef& item);
  Outcome<FSGetXattrResult> getxattr(const FSItemRef& item, const std::string& name);
  Outcome<FSSetXattrResult> setxattr(const FSItemRef& item, const std::string& name,
                                     const std::optional<std::string>& value, int policy = 0);
  Outcome<FSListXattrsResult> listxattrs(const FSItemRef& item);

  // Every reply handler handed out that did not run exactly once so far, as
  // "what: n calls". Empty when all is well.
  std::vector<std::string> checkReplies();
  size_t handlersIssued();

  // Makes a tracked handler of a request the host has no wrapper for.
  template <class T>
  std::shared_ptr<Pending<T>> track(std::string what) {
    auto p = std::make_shared<Pending<T>>(std::move(what));
    std::lock_guard<std::mutex> l(mu_);
    issued_.push_back(p);
    return p;
  }

 private:
  std::shared_ptr<Pending<bool>> trackStatus(std::string what);
  static FSStatusReply statusHandler(std::shared_ptr<Pending<bool>> p);

  const std::shared_ptr<FSUnaryFileSystem> base_;
  const std::shared_ptr<FSUnaryFileSystemOperations> fs_;
  const std::shared_ptr<KernelCacheRecorder> kernel_ = std::make_shared<KernelCacheRecorder>();
  std::shared_ptr<FSResource> resource_;
  std::shared_ptr<FSFullVolume> volume_;
  FSItemRef root_;
  std::mutex mu_;  // a leaf: guards issued_
  std::vector<std::shared_ptr<Tracked>> issued_ GUARDED_BY(mu_);
};

}  // namespace vantrel::fskit::host
