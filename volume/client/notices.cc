/*
 * Queues change notices under imu and passes them to the callback from one loop, which swaps the
 * whole vector out first so callbacks run unlocked.
 */
#include "volume/client/notices.h"

namespace vantrel::client {

void Notices::push(inval n) {
  {
    std::lock_guard<std::mutex> lock(imu);
    ivals.push_back(std::move(n));
  }
  invals.Notify();
}

size_t Notices::queued() {
  std::lock_guard<std::mutex> lock(imu);
  return ivals.size();
}

std::vector<inval> Notices::take() {
  std::vector<inval> batch;
  std::lock_guard<std::mutex> lock(imu);
  batch.swap(ivals);
  return batch;
}

void Notices::deliver(const NotifyFn& notify) {
  std::vector<inval> batch = take();
  // The batch is already taken here, so an unset callback empties the queue too.
  if (!notify) return;
  for (const inval& n : batch) notify(n.parent, n.name, n.ino);
}

void Notices::invalidate(std::stop_token st, const NotifyFn& notify) {
  while (!st.stop_requested()) {
    if (invals.Wait(st)) deliver(notify);
  }
  deliver(notify);  // what was queued before the stop still goes out, in order
}

}  // namespace vantrel::client
