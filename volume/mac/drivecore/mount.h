// What the C interface needs of a started mount, and how it starts one.
//
// The bridge turns each dc_* call into the mount object's FUSE-style request
// (client::Ops) and back; it keeps no state of its own besides the mount
// table. Starting a mount goes through a Starter so that the bridge can be
// tested over a fake core; the library's own starter makes the mount object.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "volume/client/config.h"
#include "volume/client/ops.h"
#include "volume/util/status.h"

namespace vantrel::client {
class FS;
}

namespace vantrel::drivecore {

// A started mount as the bridge holds it from dc_mount to dc_unmount.
class Mount {
 public:
  virtual ~Mount() = default;
  virtual client::Ops& ops() = 0;
  // The status record as compact JSON.
  virtual std::string Status() = 0;
  // The last at most limit bytes of the conflict log, "" when there is none.
  virtual std::string Conflicts(size_t limit) = 0;
  // Ends the mount; returns when everything recorded has been committed and
  // nothing of the mount runs any more. Called once, with no call in flight.
  virtual void Close() = 0;

  // The user of the front end (dc_mount's uid and gid): the caller of every
  // change made through the C interface. Set before the mount is entered in
  // the table, read-only after.
  client::Caller caller;
};

// Receives the core's change notices: (parent, name, ino).
using NoticeFn = std::function<void(uint64_t, const std::string&, uint64_t)>;

// dc_mount's arguments as the core takes them.
struct MountArgs {
  std::string server;  // without trailing "/"
  std::string token;
  std::string tokenFile;  // when set, the token is read from it before every call
  std::string label;
  std::string caFile;  // the service's certificate authorities; empty: the system's
  std::string cacheDir;
  int64_t cacheBytes = 0;  // the cache size in MiB shifted left by 20
  uint32_t uid = 0;  // the owner every item shows, unless driveOwners
  uint32_t gid = 0;
  // Items show the owners the drive keeps for them, those made here are
  // owned by their maker, and owner changes are made (instead of every item
  // shown as uid:gid and owner changes ignored).
  bool driveOwners = false;
  // How long a request may wait for the service; 0 or less: for ever.
  std::chrono::nanoseconds timeout = client::kDefaultTimeout;
  NoticeFn notify;  // empty when the front end gave no callback
  // How long the kernel may keep names and attributes; 0: 1 s. A longer
  // validity also has the listings that other mounts change refreshed at
  // once, so that their notices reach the kernel (Config::RefreshChanged).
  std::chrono::nanoseconds ttl{0};
  // Nodes above which idle directories' listings are evicted; 0: never.
  int64_t maxNodes = 0;
};

using Starter = std::function<Result<std::unique_ptr<Mount>>(const MountArgs&)>;

// Replaces the starter dc_mount uses (tests install a fake core). Not to be
// called while a dc_mount runs.
void SetStarter(Starter s);

// Starts a mount with the starter dc_mount uses now. For front ends of our
// own that call the mount's requests directly (the FUSE attachment).
Result<std::unique_ptr<Mount>> Start(const MountArgs& args);

// The limit of the conflict log text the front ends show.
inline constexpr size_t kConflictsLimit = 61440;

// The starter of the library: the mount object over the service.
Result<std::unique_ptr<Mount>> StartMount(const MountArgs& args);

// The mount object's configuration for dc_mount's arguments, for StartMount
// and for tests that put a service of their own in front of a mount.
client::Config ConfigFor(const MountArgs& args);

// Wraps a started mount object for the bridge.
std::unique_ptr<Mount> Wrap(std::unique_ptr<client::FS> fs);

// Buffers of a mount's size class (16 MiB blocks, unsent buffers, objects)
// get memory of their own from the C allocator from now on, which goes back
// to the system when they are freed. The allocator otherwise learns from
// the first such buffer freed to keep the next ones in its heaps, which
// then hold on to them: a process whose written blocks could not be stored
// for a while kept three times their bound in memory once they were.
// Process-wide; StartMount calls it once. Nothing where the allocator is
// not glibc's.
void ReturnLargeBuffers();
inline constexpr size_t kLargeBuffer = size_t{4} << 20;

}  // namespace vantrel::drivecore
