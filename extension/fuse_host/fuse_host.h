// The FUSE host: a program's way of mounting the FSKit front end on Linux.
// It plays the operating system for one volume: every kernel request becomes
// the volume's operation as the macOS kernel sends it, and the volume's
// cache-state changes become the kernel's invalidations. Through it, the
// tools that check the Linux mount run through the code that ships on macOS.
//
// The kernel's requests and the volume's operations:
//   lookup            lookupItemNamed (an entry reply holds one reference)
//   forget            the last reference reclaims the item (reclaimItem)
//   getattr, setattr  getAttributes, setAttributes ("now" as the time it is)
//   mkdir, mknod,     createItemNamed, createSymbolicLinkNamed
//     create, symlink   (create then opens the file it made)
//   unlink, rmdir     lookupItemNamed, then removeItem
//   rename            lookupItemNamed of both names, then renameItem; the
//                       no-replace flag is a lookup of the new name first
//   link              createLinkToItem (which the volume refuses)
//   readlink          readSymbolicLink
//   readdir           enumerateDirectory from the offset as the cookie, with
//                       the last batch's verifier and no attributes: the
//                       rows, dot entries first
//   readdirplus       the same rows, each name looked up (lookupItemNamed),
//                       the lookups of one batch side by side
//   open, release     openItem at every open; closeItem at the last release
//   flush             closeItem and openItem again when the handle wrote
//                       since its last flush: close(2) is where the macOS
//                       kernel closes an item, and its caller relies on what
//                       a close hands over; FUSE sends the release later
//   read, write       readFromFile into a buffer, writeContents
//   fsync, fsyncdir   synchronizeWithFlags (the volume syncs as a whole)
//   statfs            volumeStatistics
//   xattrs            the volume's, under Linux's "user." prefix; the two
//                       status attributes of the volume's root are offered
//                       on the mount's root
//
// The mount's root is the volume's "drive" (the synthetic root above it has
// nothing else and cannot be changed): node ids are the items' identifiers
// less 100, the core's inode numbers as the Linux mount shows them.
//
// The busiest requests (lookup, getattr, open, create, read, release,
// readdir) are answered from the volume's reply handler itself, on the
// volume's work-queue thread (a create's open is asked for from there too):
// the kernel's worker goes back to the device at once and no thread is woken
// to pass the answer on. The others wait for the volume's reply on the kernel's
// worker thread and reply from there. No reply outlives the session: the
// host counts the replies in flight, and the attachment waits for them after
// the loop has joined its workers and before it detaches the mount. A
// request that waits for the service therefore waits for the core's own
// timeout; the volume's operations cannot be interrupted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "extension/fuse_host/node_table.h"
#include "extension/platform/volume.h"
#include "linux/fuse/attach.h"
#include "volume/util/status.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::fusehost {

struct HostOptions {
  // How long the kernel keeps names and attributes; the volume's
  // invalidations drop them sooner.
  std::chrono::nanoseconds ttl = std::chrono::seconds(10);
  // The status record as readers of the mount see it (the daemon adds the
  // mount point and its process id). Empty: as the volume gives it.
  std::function<std::string(std::string)> decorateStatus;
  // Ends the volume's calls that wait for the service, so that an unmount or
  // a signal ends the loop at once (the Linux mount's EndWaits). May be empty.
  std::function<void()> endWaits;
};

class FuseHost : public fskit::FSKernelCache {
 public:
  // A host for an activated volume and the root item its activation gave.
  // Looks up "drive" in the root, which becomes the mount's root, and
  // installs itself as the volume's kernel cache.
  static Result<std::shared_ptr<FuseHost>> Make(std::shared_ptr<fskit::FSFullVolume> volume,
                                                fskit::FSItemRef root, HostOptions opts);
  ~FuseHost() override;

  // Mounts a session whose requests this host answers. The host must outlive
  // the attachment.
  Result<std::unique_ptr<fuse::Attachment>> Mount(fuse::AttachOptions opts);
  // Invalidations go to the kernel through att from now on; null ends them
  // (before att is destroyed) and takes the host off the volume, which held
  // it as its kernel cache.
  void Attach(fuse::Attachment* att);

  // The kernel's open files (fuse_file_info's fh): made at open, gone at
  // release. Those the kernel never released (the session ended first) go
  // with the host.
  struct Handle;
  Handle* NewHandle(uint64_t node, int modes, fskit::FSItemCacheMode cacheMode);
  void DeleteHandle(Handle* h);

  // The volume's cache-state change of an item the kernel holds: its
  // attributes and pages, and for a directory every name of it the kernel
  // was given. An item the kernel does not hold is refused (ENOENT).
  fskit::FSErrorRef setCacheState(const fskit::FSItemRef& item, fskit::FSItemCacheMode mode,
                                  fskit::FSKernelCacheCoherency coherency,
                                  fskit::FSKernelCacheAction action) override;

  // A request whose reply the volume's handler sends: counted from its
  // start to the end of its reply, so that Drain waits for it.
  void BeginReply();
  void EndReply();
  // Returns once no reply is in flight. The attachment calls it after the
  // loop has ended, before the session goes.
  void Drain();

  // Read buffers for replies sent from the volume's thread, kept for reuse
  // (a large allocation each time would map and fault in fresh pages).
  std::vector<char> TakeBuffer(size_t size);
  void GiveBuffer(std::vector<char> buf);

  fskit::FSFullVolume& volume() { return *volume_; }
  const fskit::FSItemRef& root() const { return root_; }
  NodeTable& nodes() { return nodes_; }
  const HostOptions& options() const { return opts_; }

 private:
  FuseHost(std::shared_ptr<fskit::FSFullVolume> volume, fskit::FSItemRef root, HostOptions opts)
      : volume_(std::move(volume)), root_(std::move(root)), opts_(std::move(opts)) {}

  const std::shared_ptr<fskit::FSFullVolume> volume_;
  const fskit::FSItemRef root_;  // the volume's synthetic root
  const HostOptions opts_;
  NodeTable nodes_;
  // Guards att_; held across an invalidation so that Attach(nullptr) waits
  // for one in flight. A leaf apart from the attachment's own lock.
  std::mutex attMu_;
  fuse::Attachment* att_ GUARDED_BY(attMu_) = nullptr;
  std::mutex handleMu_;  // guards handles_; a leaf
  std::set<Handle*> handles_ GUARDED_BY(handleMu_);
  std::mutex flightMu_;  // guards inFlight_ and buffers_; a leaf
  std::condition_variable flightDone_;
  int64_t inFlight_ GUARDED_BY(flightMu_) = 0;
  std::vector<std::vector<char>> buffers_ GUARDED_BY(flightMu_);
};

}  // namespace vantrel::fusehost
