#include "extension/registry.h"

#include <map>
#include <mutex>

#include "extension/drive_volume.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::extension {
namespace {

struct Registry {
  std::mutex volumesLock;  // a leaf: no volume's lock, no core call under it
  std::map<uint64_t, std::shared_ptr<DriveVolume>> volumes GUARDED_BY(volumesLock);
};

Registry& reg() {
  // Made once on first use; never destroyed, so that a notice arriving while
  // the process exits finds it.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

namespace registry {

void enter(uint64_t handle, std::shared_ptr<DriveVolume> v) {
  Registry& r = reg();
  std::lock_guard<std::mutex> l(r.volumesLock);
  r.volumes[handle] = std::move(v);
}

void remove(uint64_t handle) {
  std::shared_ptr<DriveVolume> gone;  // released after the lock
  Registry& r = reg();
  std::lock_guard<std::mutex> l(r.volumesLock);
  auto it = r.volumes.find(handle);
  if (it == r.volumes.end()) return;
  gone = std::move(it->second);
  r.volumes.erase(it);
}

std::shared_ptr<DriveVolume> find(uint64_t handle) {
  Registry& r = reg();
  std::lock_guard<std::mutex> l(r.volumesLock);
  auto it = r.volumes.find(handle);
  return it == r.volumes.end() ? nullptr : it->second;
}

size_t size() {
  Registry& r = reg();
  std::lock_guard<std::mutex> l(r.volumesLock);
  return r.volumes.size();
}

}  // namespace registry

extern "C" void notifyCallback(uint64_t handle, uint64_t parent, uint64_t ino) {
  if (std::shared_ptr<DriveVolume> v = registry::find(handle)) v->notified(parent, ino);
}

}  // namespace vantrel::extension
