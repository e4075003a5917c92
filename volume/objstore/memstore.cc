/*
 * Keeps objects in a map and counts the calls and bytes served. Objects are held as shared
 * pointers to constant strings: Find takes the pointer under mu_, and Get and GetRange copy the
 * bytes after the lock is gone. A Set or Remove in between swaps or drops the pointer and leaves
 * the reader's bytes intact.
 */
#include "volume/objstore/memstore.h"

#include <algorithm>

namespace vantrel::objstore {

std::shared_ptr<const std::string> MemStore::Find(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(key);
  return it == objects_.end() ? nullptr : it->second;
}

Result<std::string> MemStore::Get(const std::string& key) {
  // Counted before the lookup, so misses count too; bytesOut_ grows on success alone.
  ++gets_;
  auto obj = Find(key);
  if (!obj) return NotFound(key);
  bytesOut_ += static_cast<int64_t>(obj->size());
  return *obj;
}

Status MemStore::Put(const std::string& key, std::string_view bytes) {
  ++puts_;
  // Lookup and insertion share one lock, so of two racing writers the second sees the first one's
  // bytes.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(key);
  if (it != objects_.end()) return *it->second == bytes ? Status() : Exists(key);
  objects_.emplace(key, std::make_shared<const std::string>(bytes));
  return Status();
}

Result<RangeReply> MemStore::GetRange(const std::string& key, int64_t offset, int64_t length) {
  ++ranges_;
  auto obj = Find(key);
  if (!obj) return NotFound(key);
  RangeReply r;
  if (ignoreRanges_) {
    r.bytes = *obj;
    r.whole = true;
  } else {
    int64_t size = static_cast<int64_t>(obj->size());
    int64_t from = std::clamp<int64_t>(offset, 0, size);
    // With 11 bytes, offset 6 and length 10 give 6 to 11, five bytes; offset 20 gives 11 to 11, an
    // empty reply.
    int64_t to = std::clamp<int64_t>(offset + length, from, size);
    r.bytes = obj->substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
  }
  bytesOut_ += static_cast<int64_t>(r.bytes.size());
  return r;
}

void MemStore::Set(const std::string& key, std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  objects_[key] = std::make_shared<const std::string>(std::move(bytes));
}

void MemStore::Remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  objects_.erase(key);
}

bool MemStore::Has(const std::string& key) { return Find(key) != nullptr; }

}  // namespace vantrel::objstore
