/*
 * Keeps two maps in step under one mutex: nodes_ from node id to item, counts and names, and
 * byItem_ from the item's address back to its id. Enter adds to both and Forget removes from both.
 * An item that leaves the table is returned rather than reclaimed here, so the caller can act on
 * it after the lock is released.
 */
#include "extension/fuse_host/node_table.h"

namespace vantrel::fusehost {

// The test comes before the unsigned subtraction, which would wrap for small identifiers: 107
// gives 7, while 100 and 2 give 0.
uint64_t NodeOf(uint64_t fileID) { return fileID > 100 ? fileID - 100 : 0; }

std::optional<fskit::FSItemRef> NodeTable::Enter(uint64_t node, const fskit::FSItemRef& item,
                                                 uint64_t parent, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  std::optional<fskit::FSItemRef> old;
  Node& n = nodes_[node];
  if (n.item != item) {
    if (n.item) {
      byItem_.erase(n.item.get());
      old = n.item;
    }
    n.item = item;
    byItem_[item.get()] = node;
  }
  ++n.refs;
  if (parent != 0) {
    // A find, not operator[], which would add an itemless node for an unknown parent.
    auto p = nodes_.find(parent);
    if (p != nodes_.end()) p->second.names.insert(name);
  }
  return old;
}

std::optional<fskit::FSItemRef> NodeTable::Forget(uint64_t node, uint64_t count) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return std::nullopt;
  Node& n = it->second;
  // Clamped so that the unsigned count cannot wrap: forgetting 5 of 1 leaves 0.
  n.refs = count >= n.refs ? 0 : n.refs - count;
  if (n.refs > 0) return std::nullopt;
  fskit::FSItemRef item = std::move(n.item);
  byItem_.erase(item.get());
  nodes_.erase(it);
  return item;
}

fskit::FSItemRef NodeTable::Item(uint64_t node) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(node);
  return it == nodes_.end() ? nullptr : it->second.item;
}

uint64_t NodeTable::NodeOfItem(const fskit::FSItem* item) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = byItem_.find(item);
  return it == byItem_.end() ? 0 : it->second;
}

bool NodeTable::Holds(const fskit::FSItemRef& item) {
  std::lock_guard<std::mutex> l(mu_);
  return byItem_.count(item.get()) > 0;
}

void NodeTable::Open(uint64_t node) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(node);
  if (it != nodes_.end()) ++it->second.opens;
}

bool NodeTable::Release(uint64_t node) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(node);
  // The zero check keeps an extra release from taking the count to -1. After two opens, three
  // releases return false, true, false.
  if (it == nodes_.end() || it->second.opens == 0) return false;
  return --it->second.opens == 0;
}

int NodeTable::Opens(uint64_t node) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(node);
  return it == nodes_.end() ? 0 : it->second.opens;
}

std::vector<std::string> NodeTable::Names(uint64_t node) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return {};
  // Names leave only with their directory's node, so the copy may include some since unlinked or
  // renamed.
  return {it->second.names.begin(), it->second.names.end()};
}

uint64_t NodeTable::References() {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t sum = 0;
  for (const auto& [id, n] : nodes_) sum += n.refs;
  return sum;
}

size_t NodeTable::size() {
  std::lock_guard<std::mutex> l(mu_);
  return nodes_.size();
}

}  // namespace vantrel::fusehost
