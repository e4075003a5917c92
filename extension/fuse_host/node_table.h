// The FUSE host's table of the kernel's node ids and the front end's items.
//
// The kernel names a file by a node id and counts the entries it was given
// for it (every lookup, create, mkdir or symlink reply adds one; forget
// takes them back). The front end names it by an item object that it hands
// out and that the operating system gives back when it is done with it
// (reclaimItem). The table joins the two: node id = the item's identifier
// less 100, so that a node id is the core's inode number as the Linux mount
// shows it, and the mount's root (node 1) is the volume's "drive".
//
// It also keeps what the volume cannot tell the kernel in its own terms: the
// opens of each node (the volume's close ends its one open in the core, so
// only the last release may close the item), and the names the kernel was
// given in each directory (the volume invalidates a directory as a whole,
// while the kernel drops its cached names one by one).
//
// Thread-safe: every member takes mu_, a leaf; nothing is called under it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "extension/platform/item.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::fusehost {

// The kernel's node id for a front-end item identifier (the attributes'
// fileID): identifiers above 100 are the core's inode numbers plus 100.
// Others (the volume's synthetic root and its parent) have no node: 0.
uint64_t NodeOf(uint64_t fileID);

class NodeTable {
 public:
  // Enters item as node (counting one kernel reference) and remembers that
  // the kernel knows it as `name` in directory `parent` (0: no name, the
  // mount root). An item that replaces the node's older object (the volume
  // made a new one after reclaiming the old) takes its place and keeps the
  // count; the old object is returned so that it can be reclaimed.
  std::optional<fskit::FSItemRef> Enter(uint64_t node, const fskit::FSItemRef& item,
                                        uint64_t parent, const std::string& name);
  // Takes count references back. When none are left, the node leaves the
  // table and its item is returned: the caller reclaims it.
  std::optional<fskit::FSItemRef> Forget(uint64_t node, uint64_t count);

  // The item of a node, or null when the kernel holds none.
  fskit::FSItemRef Item(uint64_t node);
  // The node of an item the kernel holds, or 0.
  uint64_t NodeOfItem(const fskit::FSItem* item);
  // Whether the table holds this very object (an item a host's own lookup
  // made that the kernel never got must be reclaimed by the host).
  bool Holds(const fskit::FSItemRef& item);

  // Opens of a node: Open counts one; Release takes it back and says whether
  // it was the last one, whose release closes the item.
  void Open(uint64_t node);
  bool Release(uint64_t node);
  int Opens(uint64_t node);

  // The names the kernel was given in directory `node`, for its invalidation.
  std::vector<std::string> Names(uint64_t node);
  // The kernel's reference counts, summed over the table (for tests).
  uint64_t References();
  size_t size();

 private:
  struct Node {
    fskit::FSItemRef item;
    uint64_t refs = 0;
    int opens = 0;
    std::set<std::string> names;  // of entries handed out in this directory
  };
  std::mutex mu_;  // guards everything below; a leaf
  std::map<uint64_t, Node> nodes_ GUARDED_BY(mu_);
  std::unordered_map<const fskit::FSItem*, uint64_t> byItem_ GUARDED_BY(mu_);
};

}  // namespace vantrel::fusehost
