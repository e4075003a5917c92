#include "volume/client/staged.h"

#include <algorithm>
#include <optional>

#include "volume/util/clock.h"
#include "volume/util/log.h"

namespace vantrel::client {
namespace {

constexpr int64_t kTrailer = 4;

}  // namespace

Staged::Staged(Cache& cache) : cache_(cache) {
  std::lock_guard<SpreadLock> lock(cache_.mu);
  for (const auto& k : cache_.held_) unsynced_.push_back(k.name);
  unnamed_ = !unsynced_.empty();
}

bool Staged::stage(const std::string& key, std::string_view bytes) {
  auto name = CacheName(key);
  if (!name) return false;
  const int64_t need = static_cast<int64_t>(bytes.size()) + kTrailer;
  uint64_t counter = 0;
  std::string refusal;
  {
    std::lock_guard<SpreadLock> lock(cache_.mu);
    if (cache_.have_.count(*name)) return false;
    // Cached objects keep the disk's reserve and go first. The block itself
    // may use the reserve down to the floor: it has nowhere else to go but
    // memory, where a killed mount loses it, and the cache's maximum is for
    // what it may drop.
    while (cache_.shortOfSpace(need)) {
      if (!cache_.evict()) break;
    }
    std::optional<int64_t> left = cache_.freeAfter(need);
    if (cache_.floor_ > 0 && left && *left < cache_.floor_) {
      refusal = fmt::format("the disk has less free than staged blocks leave ({} MiB)",
                            cache_.floor_ >> 20);
    } else {
      counter = ++cache_.tmp_;
      cache_.writing_ += need;
    }
  }
  if (!refusal.empty()) {
    refused(refusal);
    return false;
  }

  Status st;
  const std::string tmp = Cache::TempName(*name, counter);
  for (int attempt = 0; attempt < kCachePutAttempts; ++attempt) {
    st = cache_.write(key, tmp, bytes);
    if (st.ok()) break;
    std::lock_guard<SpreadLock> lock(cache_.mu);
    if (!cache_.evict()) break;
  }

  {
    std::lock_guard<SpreadLock> lock(cache_.mu);
    cache_.writing_ -= need;
    // A put or fill of the same key that finished meanwhile holds the same
    // bytes under a cached entry; the block is then not staged.
    if (st.ok() && cache_.have_.count(*name)) {
      (void)cache_.root_->Remove(tmp);
      return false;
    }
    if (st.ok()) st = cache_.install(tmp, *name);
    if (st.ok()) {
      cache_.held_.push_front(Cache::Kept{*name, need, NowNs(), true, true});
      cache_.have_[*name] = cache_.held_.begin();
      cache_.staged_ += need;
      unsynced_.push_back(*name);
      unnamed_ = true;
      return true;
    }
  }
  refused(std::string(st.message()));
  return false;
}

void Staged::refused(const std::string& why) {
  if (!refusedWarned_.Allow()) return;
  Logf("the disk of {} cannot take a block that waits to be stored ({}); it stays in memory",
       cache_.dir_, why);
}

bool Staged::holds(const std::string& key) {
  auto name = CacheName(key);
  if (!name) return false;
  std::lock_guard<SpreadLock> lock(cache_.mu);
  auto it = cache_.have_.find(*name);
  return it != cache_.have_.end() && it->second->held;
}

bool Staged::syncStaged() {
  std::vector<std::string> names;
  {
    std::lock_guard<SpreadLock> lock(cache_.mu);
    for (auto& n : unsynced_) {
      auto it = cache_.have_.find(n);
      if (it != cache_.have_.end() && it->second->held) names.push_back(std::move(n));
    }
    unsynced_.clear();
  }

  std::vector<std::string> failed;
  Status last;
  for (const auto& n : names) {
    auto f = cache_.root_->Open(n, OpenMode::kRead);
    Status st = f.ok() ? (*f)->Sync() : f.status();
    if (f.ok()) (void)(*f)->Close();
    // A file unstaged since the list was taken is no longer wanted.
    if (!st.ok() && !st.Is(ErrFileNotFound)) {
      failed.push_back(n);
      last = st;
    }
  }

  if (failed.empty()) {
    bool unnamed;
    {
      std::lock_guard<SpreadLock> lock(cache_.mu);
      unnamed = unnamed_;
      unnamed_ = false;
    }
    if (!unnamed) return true;
    last = cache_.root_->SyncDir("");
    if (last.ok()) return true;
  }

  // When the directory failed, the names of all these files may not have
  // reached the disk: they are synced again with it next time.
  if (failed.empty()) failed = std::move(names);
  std::lock_guard<SpreadLock> lock(cache_.mu);
  unnamed_ = true;
  unsynced_.insert(unsynced_.begin(), failed.begin(), failed.end());
  if (cache_.warned_.Allow()) {
    Logf("{} blocks that wait to be stored cannot be synced to the disk ({}); tried again, and "
         "the log on the disk is not synced until they are",
         failed.size(), last.message());
  }
  return false;
}

Result<std::string> Staged::stagedBlock(const std::string& key) {
  auto name = CacheName(key);
  std::optional<Cache::Kept> copy;
  if (name) {
    std::lock_guard<SpreadLock> lock(cache_.mu);
    auto it = cache_.have_.find(*name);
    if (it != cache_.have_.end()) copy = *it->second;
  }
  if (!copy) return Status::Error("it is not on the disk");
  // Read as never checked, so that the length and the checksum are verified
  // every time: the bytes are about to become the drive's content.
  copy->checked = false;
  std::string out(static_cast<size_t>(copy->size - kTrailer), '\0');
  RETURN_IF_ERROR(cache_.readFile(key, *copy, 0, copy->size - kTrailer, out.data()));
  return out;
}

void Staged::unstage(const std::string& key, bool keep) {
  auto name = CacheName(key);
  if (!name) return;
  std::lock_guard<SpreadLock> lock(cache_.mu);
  auto it = cache_.have_.find(*name);
  if (it == cache_.have_.end() || !it->second->held) return;
  Cache::Elem e = it->second;
  if (!keep) {
    cache_.drop(e);
    return;
  }
  e->held = false;
  cache_.staged_ -= e->size;
  cache_.size_ += e->size;
  cache_.used_.splice(cache_.used_.begin(), cache_.held_, e);
  e->lastUse = NowNs();  // a cached file now, the newest
  // As a cached object it keeps the reserve like any other: on a disk the
  // staged blocks took below it, the oldest cached objects go.
  while (cache_.size_ > cache_.max_ || cache_.shortOfSpace(0)) {
    if (!cache_.evict()) break;
  }
}

void Staged::forget(const std::set<std::string>& keys) {
  std::lock_guard<SpreadLock> lock(cache_.mu);
  for (const std::string& key : keys) {
    auto name = CacheName(key);
    if (!name) continue;
    auto it = cache_.have_.find(*name);
    if (it == cache_.have_.end() || !it->second->held) continue;
    Cache::Elem e = it->second;
    cache_.staged_ -= e->size;
    cache_.open_.erase(*name);
    cache_.have_.erase(it);
    cache_.held_.erase(e);
  }
  std::erase_if(unsynced_, [&](const std::string& n) {
    return std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& k) { return CacheName(k) == n; });
  });
}

}  // namespace vantrel::client
