// Quota reservations: before a write, a size increase or the creation of a
// name is accepted, the drive's reported usage plus everything this mount
// has accepted and not yet sent must stay within the quota. The reservation
// lasts for the operation (FS::Room).
#include <mutex>
#include <shared_mutex>

#include "volume/client/fs.h"

namespace vantrel::client {

FS::Room::~Room() {
  if (!fs_) return;
  std::unique_lock<SpreadLock> lk(fs_->mu);
  fs_->held -= bytes_;
  fs_->heldCreates -= creates_;
}

bool FS::quotaSet(uint64_t proto::Usage::*limit) {
  std::shared_lock<SpreadLock> lk(mu);
  return table.usage.*limit != 0;
}

int64_t FS::demand() {
  int64_t d = pendBytes + pendKeyed + held;
  for (const auto& [key, n] : table.dirty) d += n->unsentSize.load(std::memory_order_relaxed);
  return d;
}

bool FS::room(int64_t n, Room* r) {
  if (n <= 0 || !quotaSet(&proto::Usage::Quota)) return true;
  std::unique_lock<SpreadLock> lk(mu);
  const proto::Usage& u = table.usage;
  if (u.Quota == 0 || n <= 0) return true;
  int64_t d = n + demand();
  uint64_t want = u.Bytes + static_cast<uint64_t>(d < 0 ? 0 : d);
  if (want > u.Quota || want < u.Bytes) return false;
  held += n;
  r->fs_ = this;
  r->bytes_ = n;
  return true;
}

bool FS::roomFor(node& n, uint64_t size, Room* r) {
  uint64_t cur = 0;
  {
    std::shared_lock<SpreadLock> lk(mu);
    cur = n.attr.Size;
  }
  if (cur >= size) return true;
  uint64_t grow = size - cur;
  if (grow > static_cast<uint64_t>(INT64_MAX)) return false;
  return room(static_cast<int64_t>(grow), r);
}

bool FS::roomForFile(Room* r) {
  if (!quotaSet(&proto::Usage::FileQuota)) return true;
  std::unique_lock<SpreadLock> lk(mu);
  const proto::Usage& u = table.usage;
  if (u.FileQuota == 0) return true;
  if (u.FileQuota < u.Files + static_cast<uint64_t>(pendCreates + heldCreates) + 1) return false;
  heldCreates += 1;
  r->fs_ = this;
  r->creates_ = 1;
  return true;
}

}  // namespace vantrel::client
