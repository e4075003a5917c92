// DriveFileSystem: the unary file system the kit asks about resources. It
// claims the resources whose URL scheme is "vantvolume", makes one
// DriveVolume per load, and ends the held volume at unload. Neither probe nor
// load touches the core or the network; the mount happens at activation.
#pragma once

#include <memory>
#include <mutex>

#include "extension/core.h"
#include "extension/drive_volume.h"
#include "extension/platform/environment.h"
#include "extension/platform/file_system.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::extension {

class DriveFileSystem : public fskit::FSUnaryFileSystem, public fskit::FSUnaryFileSystemOperations {
 public:
  // Volumes call the core through `core`, and ask the system through `env`.
  explicit DriveFileSystem(fskit::Environment env = fskit::Environment::current(),
                           std::shared_ptr<Core> core = std::make_shared<DriveCore>());

  void probeResource(const std::shared_ptr<fskit::FSResource>& resource,
                     fskit::FSReply<fskit::FSProbeResult> reply) override;
  // A load replaces a volume held from before without ending it: its mount
  // stays open (and in the registry) until that volume is deactivated.
  void loadResource(const std::shared_ptr<fskit::FSResource>& resource,
                    const fskit::FSTaskOptions& options,
                    fskit::FSReply<std::shared_ptr<fskit::FSFullVolume>> reply) override;
  // Ends the held volume (its core mount is closed before the reply) and
  // joins its queues. Always succeeds.
  void unloadResource(const std::shared_ptr<fskit::FSResource>& resource,
                      const fskit::FSTaskOptions& options, fskit::FSStatusReply reply) override;

  std::shared_ptr<DriveVolume> volume();

 private:
  const fskit::Environment env_;
  const std::shared_ptr<Core> core_;
  // Guards volume_ against a load and an unload that run at once; held only
  // to swap it, never across end() or a reply.
  std::mutex mu_;
  std::shared_ptr<DriveVolume> volume_ GUARDED_BY(mu_);
};

}  // namespace vantrel::extension
