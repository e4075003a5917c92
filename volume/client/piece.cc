/*
 * Keeps blocks in a recency list with a map of iterators into it; moving or adding list entries
 * leaves those iterators valid, so the map needs no update on a hit.
 */
#include "volume/client/piece.h"

namespace vantrel::client {

void pieces::put(const std::string& key, int64_t off, std::shared_ptr<const std::string> bytes) {
  pieceKey at{key, off};
  if (have.count(at) || static_cast<int64_t>(bytes->size()) > kPiecesBound) return;
  size += static_cast<int64_t>(bytes->size());
  used.push_front(piece{at, std::move(bytes)});
  have[at] = used.begin();
  while (size > kPiecesBound) {
    const piece& last = used.back();
    size -= static_cast<int64_t>(last.data->size());
    // Must come before pop_back, which destroys the entry `last` refers to.
    have.erase(last.at);
    used.pop_back();
  }
}

std::shared_ptr<const std::string> pieces::find(const std::string& key, int64_t off) {
  auto it = have.find(pieceKey{key, off});
  if (it == have.end()) return nullptr;
  used.splice(used.begin(), used, it->second);
  return it->second->data;
}

}  // namespace vantrel::client
