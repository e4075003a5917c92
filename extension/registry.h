// The process-wide registry from the core's mount handles to the volumes
// that hold them, and the C callback through which the core's change notices
// reach their volume.
//
// volumesLock guards the map only and is never held together with a
// volume's lock, nor across a call into a volume or the core.
#pragma once

#include <cstdint>
#include <memory>

namespace vantrel::extension {

class DriveVolume;

namespace registry {

void enter(uint64_t handle, std::shared_ptr<DriveVolume> v);
// Removes the handle; the volume's strong reference goes with it.
void remove(uint64_t handle);
std::shared_ptr<DriveVolume> find(uint64_t handle);
size_t size();

}  // namespace registry

// The dc_notify the volume hands to dc_mount: finds the handle's volume and
// passes it the notice; a handle with no volume drops it. Returns at once.
extern "C" void notifyCallback(uint64_t handle, uint64_t parent, uint64_t ino);

}  // namespace vantrel::extension
