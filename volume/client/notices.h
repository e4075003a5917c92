// The queue of change notices (`inval`) and their delivery.
//
// Whenever the mount's view of a name or an item changes under the front
// end's feet it queues a notice; one task delivers them in the order they were
// queued to the configured Notify function, holding no lock, so that Notify may
// call back into the mount. A burst queued between two wake-ups goes out as one
// batch after one wake-up.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "volume/util/task.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::client {

// One change notice. Entry notice: parent = a directory, name = a name in it,
// ino = 0 (the name may now name another item or none). Item notice: parent =
// 0, name empty, ino = an item (its attributes, content or listing changed).
struct inval {
  uint64_t parent = 0;
  std::string name;
  uint64_t ino = 0;
  bool operator==(const inval&) const = default;
};

using NotifyFn = std::function<void(uint64_t parent, const std::string& name, uint64_t ino)>;

class Notices {
 public:
  // Queues one notice; never blocks. May be called with the mount's `mu` held
  // (the lock order is mu before imu) or without it.
  void entry(uint64_t dir, std::string_view name) { push(inval{dir, std::string(name), 0}); }
  void item(uint64_t ino) { push(inval{0, std::string(), ino}); }
  void push(inval n) EXCLUDES(imu);

  // The delivery task `invalidate`: waits for a wake-up, takes every queued
  // notice and hands them in order to notify (when set; without one they are
  // dropped). When st asks to stop it delivers what is still queued and
  // returns, so that nothing is delivered after the mount has closed.
  void invalidate(std::stop_token st, const NotifyFn& notify) EXCLUDES(imu);

  // Notices queued and not yet taken (for tests and status).
  size_t queued() EXCLUDES(imu);
  // Takes every queued notice without delivering it (for tests).
  std::vector<inval> take() EXCLUDES(imu);

 private:
  void deliver(const NotifyFn& notify) EXCLUDES(imu);

  std::mutex imu;  // guards ivals; taken after mu, never held while delivering
  std::vector<inval> ivals GUARDED_BY(imu);
  Kick invals;  // one-slot wake-up of the delivery task
};

}  // namespace vantrel::client
