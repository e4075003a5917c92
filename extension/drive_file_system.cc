/*
 * Answers the kit's probe, load and unload requests by handing out one current DriveVolume and
 * retiring it. A load builds a volume over the shared core, stores it in volume_ and marks the
 * container ready before it replies. An unload takes the volume back out, ends it and joins its
 * queues. mu_ covers just the pointer swaps, so teardown runs without it.
 */
#include "extension/drive_file_system.h"

#include "extension/identity.h"
#include "extension/log.h"
#include "extension/resource_claim.h"

namespace vantrel::extension {

using namespace fskit;

DriveFileSystem::DriveFileSystem(Environment env, std::shared_ptr<Core> core)
    : env_(std::move(env)), core_(std::move(core)) {}

std::shared_ptr<DriveVolume> DriveFileSystem::volume() {
  std::lock_guard<std::mutex> l(mu_);
  return volume_;
}

void DriveFileSystem::probeResource(const std::shared_ptr<FSResource>& resource,
                                    FSReply<FSProbeResult> reply) {
  if (!ours(resource)) {
    reply(FSProbeResult::notRecognizedProbeResult(), std::nullopt);
    return;
  }
  // A fresh container identifier at every probe: it is not derived from the URL.
  reply(FSProbeResult::usableProbeResultWithName(
            kDisplayName, FSContainerIdentifier::initWithUUID(UUID::random())),
        std::nullopt);
}

void DriveFileSystem::loadResource(const std::shared_ptr<FSResource>& resource,
                                   const FSTaskOptions&,
                                   FSReply<std::shared_ptr<FSFullVolume>> reply) {
  std::optional<URL> url = ours(resource);
  if (!url) {
    reply(std::nullopt, fs_errorForPOSIXError(kEINVAL));
    return;
  }
  frontLog().info("load %{public}s", {loggableURL(*url)});
  std::shared_ptr<DriveVolume> v = DriveVolume::make(env_, core_);
  std::shared_ptr<DriveVolume> dropped;  // released outside mu_
  {
    std::lock_guard<std::mutex> l(mu_);
    // The old volume's destructor joins both of its queues, which is why its last reference must
    // not go while mu_ is held.
    dropped = std::move(volume_);
    volume_ = v;
  }
  setContainerStatus(FSContainerState::ready);
  reply(std::shared_ptr<FSFullVolume>(v), std::nullopt);
}

void DriveFileSystem::unloadResource(const std::shared_ptr<FSResource>&, const FSTaskOptions&,
                                     FSStatusReply reply) {
  frontLog().info("unload");
  std::shared_ptr<DriveVolume> v;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The move leaves volume_ null, so a second unload finds nothing to end and still succeeds.
    v = std::move(volume_);
  }
  if (v) {
    // end() goes first: the handle is taken and the core's waits are ended before the queues are
    // joined.
    v->end();
    v->shutdown();
  }
  reply(std::nullopt);
}

}  // namespace vantrel::extension
