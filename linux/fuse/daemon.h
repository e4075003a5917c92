// The mount daemon behind `vantrel mount`: one process per mount that serves
// the kernel's requests, with the reference service embedded when the mount
// names no service.
//
// In the background (the default) the command forks the daemon, which leaves
// the terminal's session and writes its log to "mount.log" in the mount's
// cache directory; the command returns once the mount answers, or prints why
// it did not come up. Nothing is left mounted after a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "linux/fuse/mount_options.h"
#include "linux/fuse/serve.h"
#include "volume/util/status.h"

namespace vantrel::drivecore {
class Mount;
struct MountArgs;
}

namespace vantrel::fuse {

// A started mount of the bridge as Serve holds it; the mount is closed by
// the core's close.
Core AsCore(std::unique_ptr<drivecore::Mount> mount);

// How long the kernel keeps names and attributes. Long enough that a warm
// walk or listing never reaches the mount, short enough to bound what a
// missed notice can hide (a mount that cannot poll): other mounts' changes
// arrive as notices within a Poll.
inline constexpr std::chrono::seconds kKernelTTL{10};

// The node table's limit unless --max-nodes says otherwise: a walk of a large
// drive stays within about 250 MiB of nodes (about 1.2 KiB each with its
// name), which a laptop can spare, while a working set of that many items
// is never evicted. Directories idle for the kernel's validity may go.
inline constexpr int64_t kDefaultMaxNodes = 200000;

struct MountRequest {
  std::string mountpoint;  // absolute
  std::string server;      // empty: the user's local drive (local_drive.h)
  std::string token;       // for a named service
  std::string tokenFile;   // re-read before every call when set
  std::string label;
  std::string caFile;      // the service's certificate authorities (PEM); empty: the system's
  std::string cacheDir;    // made by the caller
  std::string dataRoot;    // the local drive's data
  int64_t cacheBytes = kDefaultCacheBytes;
  int64_t maxNodes = kDefaultMaxNodes;  // 0: nodes are never evicted
  // Seconds a request may wait for the service before it fails with EIO;
  // 0: for ever.
  uint64_t timeoutSeconds = 60;
  uint32_t uid = 0;        // shown as every item's owner
  uint32_t gid = 0;
  // --owners drive: items show the owners the drive keeps; chown changes
  // them (uid and gid above are then unused).
  bool driveOwners = false;
  std::string seed;        // a local tree imported into the local drive first
  // What the seed tells the user, one line each: its progress (an empty
  // line when it is done) and the items it left out. Either may be empty.
  std::function<void(const std::string&)> seedProgress;
  std::function<void(const std::string&)> seedWarning;
  bool debug = false;
  bool allowOther = false;
  // Starts the core and what answers the kernel, from the bridge's arguments
  // as the daemon made them (the local drive's address and token filled in).
  // Empty: the bridge's mount under the Linux attachment. `vantrel mount
  // --front-end fskit` puts the FSKit front end's host here.
  std::function<Result<Core>(const drivecore::MountArgs&, NotifyFn)> start;
};

// The whole life of a mount in this process: the local drive when needed,
// the core, the kernel's mount, until it is unmounted or a termination
// signal arrives. ready is called once, as Serve says. For the foreground
// and for the forked daemon alike.
Status RunDaemon(const MountRequest& req, const std::function<void(const Status&)>& ready);

// Forks the daemon and waits until its mount answers (Ok) or it has failed
// (its message). The daemon's log goes to cacheDir + "/mount.log". A seed's
// progress is shown on standard error when that is a terminal, the items it
// left out always. A termination signal while it waits (Ctrl-C) stops the
// daemon, seed and all, and fails once the daemon has ended: nothing is left
// mounted, and what the seed copied so far stays in the drive.
Status MountInBackground(const MountRequest& req);

}  // namespace vantrel::fuse
