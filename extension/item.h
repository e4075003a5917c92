// The volume's item: one core inode as the kit holds it (or the synthetic
// root, inode 0), with the front end's per-item state.
#pragma once

#include <cstdint>
#include <memory>

#include "extension/listing.h"
#include "extension/platform/item.h"
#include "extension/platform/volume.h"
#include "extension/xattrs.h"

namespace vantrel::extension {

class Item : public fskit::FSItem {
 public:
  Item(uint64_t ino, uint64_t parent, bool isDir) : ino(ino), parent(parent), isDir(isDir) {}

  const uint64_t ino;  // the core's inode number; 0 only for the synthetic root

  // Everything below is read and written under the owning volume's `lock`.
  uint64_t parent;  // the directory it was last seen in (0: the synthetic root)
  bool isDir;
  bool opened = false;  // the front end holds one open of the inode in the core
  fskit::FSItemCacheMode cacheMode = 0;  // asked for at the last open or upgrade
  fskit::FSKernelCacheCoherency coherency = 0;  // granted at the last open or upgrade
  Xattrs xattrs;  // kept in memory only
  // The entries cached between the batches of one enumeration; null when
  // none is in progress. Shared, never changed once made: a batch takes a
  // reference under the lock and reads it without.
  std::shared_ptr<const Listing> listing;
};

}  // namespace vantrel::extension
