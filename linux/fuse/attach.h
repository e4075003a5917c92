// The FUSE attachment: the mount object's FUSE-style requests offered to the
// Linux kernel through libfuse3's low-level interface.
//
// The attachment is thin. Each kernel request is answered by one handler that
// calls the core's operation of the same name, translates the reply records
// and the error number (macOS numbering in the core, Linux numbers for the
// kernel, errno_map.h), and sends exactly one reply. The kernel's node ids are
// the core's inode numbers with no offset: the mount root is core inode 1.
// The core keeps the lookup counts (every entry it hands out holds one); the
// attachment gives a count back with Forget whenever an entry it got from the
// core does not reach the kernel.
//
// Every change reaches the core, which records it and commits it to the
// service in the background; fsync returns once what was recorded is
// committed. Byte-range locks are never sent to the core: the kernel keeps
// them, so they hold among the processes of this machine only, not across
// the machines that mount the drive.
//
// A request that waits for the service runs under a client::Request of its
// own: the kernel's interrupt of it (its caller got a signal) ends the wait
// and the request answers EINTR; Exit() ends every such wait (EndWaits), so
// that an unmount never waits for the service.
//
// Lifecycle: Mount() makes the session and mounts it; Run() serves requests
// on a multi-threaded loop until the mount is unmounted or Exit() is called,
// then detaches the mount point and destroys the session. Notices from the
// core's notice task reach the kernel through Notify() while the session
// lives and are dropped after it is gone. The caller closes the core only
// after Run() has returned: by then libfuse has joined its workers, so no
// request is in flight any more.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "volume/client/ops.h"
#include "volume/util/status.h"
#include "volume/util/thread_annotations.h"

struct fuse_session;
struct fuse_lowlevel_ops;

namespace vantrel::fuse {

// The largest write the kernel sends. A read reply spliced from a cache file
// must fit, with its header, in the splice pipe, which a daemon without
// CAP_SYS_RESOURCE can grow to 1 MiB at most (fs.pipe-max-size): the kernel
// is asked for reads a little smaller. The session's mount option says
// kMaxRead; handlers of another front end set both in their init.
inline constexpr size_t kMaxWrite = 1 << 20;
inline constexpr size_t kMaxRead = kMaxWrite - (16 << 10);

struct AttachOptions {
  std::string mountpoint;
  // Shown as the source in the mount table. Never holds a token; see FsName.
  std::string fsname = "vantrel";
  bool allowOther = false;  // let other local users in (only when asked for)
  bool debug = false;       // libfuse's request trace on standard error
  int maxThreads = 64;
};

// The status record and the conflict log, for the two attributes of the root.
struct StatusSource {
  std::function<std::string()> status;
  std::function<std::string()> conflicts;
};

// The source text of the mount table for a service address: "vantrel:" and
// the address's host and port, without scheme, user information, path or
// query, so that no secret a user put into the address shows in /proc/mounts.
std::string FsName(std::string_view server);

class Attachment {
 public:
  // Makes the session and mounts it at opts.mountpoint. ops must outlive the
  // attachment. Fails with a message that names what to do.
  static Result<std::unique_ptr<Attachment>> Mount(client::Ops* ops, StatusSource source,
                                                   AttachOptions opts);
  // The same session and loop over request handlers of another front end
  // (the host of the FSKit front end): they find userdata through
  // fuse_req_userdata, and Exit calls endWaits instead of the core's
  // EndWaits. table and userdata must outlive the attachment; ops() is null.
  // Handlers that leave their reply to threads of their own give drain,
  // which Run calls once the loop has joined its workers and before the
  // mount is detached: it returns when no such reply is in flight.
  static Result<std::unique_ptr<Attachment>> MountWith(const struct fuse_lowlevel_ops& table,
                                                       void* userdata,
                                                       std::function<void()> endWaits,
                                                       AttachOptions opts,
                                                       std::function<void()> drain = {});
  ~Attachment();

  // Serves requests until the mount point is unmounted, a termination signal
  // arrives (when InstallSignalHandlers was called) or Exit() is called.
  // Returns after the workers are joined, the mount point is detached and the
  // session is destroyed. Call once.
  Status Run();

  // Makes Run() return soon: requests waiting for the service give up
  // (EndWaits) and the loop ends. Safe from any thread and more than once.
  void Exit();

  // SIGINT, SIGTERM and SIGHUP end Run(). For the mount daemon.
  void InstallSignalHandlers();

  // A change notice of the core: an entry notice (parent, name) or an item
  // notice (ino). Called from the core's notice task holding no core lock;
  // never from a request handler. Does nothing once the session is gone.
  void Notify(uint64_t parent, std::string_view name, uint64_t ino);

  client::Ops* ops() const { return ops_; }
  const std::string& mountpoint() const { return opts_.mountpoint; }
  const StatusSource& source() const { return source_; }

 private:
  Attachment(client::Ops* ops, StatusSource source, AttachOptions opts);
  // Makes the session over table and mounts it; userdata is what handlers get.
  Status MountSession(const struct fuse_lowlevel_ops& table, void* userdata);
  void Teardown();

  client::Ops* const ops_;
  const StatusSource source_;
  const AttachOptions opts_;
  std::function<void()> endWaits_;  // MountWith's; immutable after it
  std::function<void()> drain_;     // MountWith's; immutable after it

  // Guards se_ against its destruction: Notify and Exit hold it shared while
  // they use the session; Teardown takes it exclusively to clear se_ before
  // the session is destroyed. A leaf lock: no core lock is held with it.
  std::shared_mutex seMu_;
  struct fuse_session* se_ GUARDED_BY(seMu_) = nullptr;

  // Immutable after Mount(), then owned by Run().
  struct fuse_session* session_ = nullptr;
  pthread_t loopThread_{};
  std::atomic<bool> running_{false};
  bool signals_ = false;
};

}  // namespace vantrel::fuse
