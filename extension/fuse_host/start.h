// The start of a mount through the FSKit front end, for the mount daemon
// (`vantrel mount --front-end fskit`): the host plays the operating system
// from the resource to the kernel's mount.
//
//  1. The mount's arguments become the volume's option strings (server,
//     token, id, label, cache in MiB), and the front end's caches directory
//     is the one above the daemon's "mounts", so that the volume's cache
//     directory is the one the daemon made and locked.
//  2. What the C interface cannot carry (a token file re-read before every
//     call, certificate authorities, the request timeout, the kernel's
//     validity, the node limit, the owner shown) is added by the starter the
//     bridge's dc_mount uses in this process, as the bridge's fixed values.
//  3. DriveFileSystem probes and loads a "vantvolume" resource; the volume
//     is activated (its dc_mount) and mounted; a FuseHost is made over it.
//  4. The daemon's Serve mounts the kernel's session through the host, and
//     at the end closes: the host stops invalidating, the volume is
//     unmounted and deactivated (dc_unmount, which commits what was
//     recorded), and the resource unloaded.
#pragma once

#include <string>

#include "extension/platform/resource.h"
#include "linux/fuse/serve.h"
#include "volume/mac/drivecore/mount.h"
#include "volume/util/status.h"

namespace vantrel::fusehost {

// The volume's option strings for the daemon's arguments: "-o" and one
// string of key=value pieces. A value holding "," cannot be passed (the
// option form has no escape) and is refused with a message naming it.
Result<fskit::FSTaskOptions> TaskOptions(const drivecore::MountArgs& args);

// The caches directory whose "mounts/<id>" is cacheDir, and that id.
struct CacheLayout {
  std::string base;
  std::string id;
};
Result<CacheLayout> SplitCacheDir(const std::string& cacheDir);

// Starts the mount as above. mountpoint goes into the status record.
Result<fuse::Core> StartFskit(const drivecore::MountArgs& args, const std::string& mountpoint);

}  // namespace vantrel::fusehost
