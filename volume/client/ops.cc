// The read-only namespace requests of the mount: lookups, attributes,
// listings, directory handles, forget and volume statistics.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "volume/client/fs.h"

namespace vantrel::client {

// Tries the table under a shared lock first, so that lookups answered there can run side by side.
// Only a negative result goes on to doStep; zero and positive error numbers are returned as they
// are.
int FS::Lookup(uint64_t parent, std::string_view name, EntryReply* out) {
  if (name.size() > kNameMax) return kENAMETOOLONG;
  {
    std::shared_lock<SpreadLock> lk(mu);
    int e = table.lookupShared(parent, name, out);
    if (e >= 0) return e;
  }
  return doStep([&] { return table.lookupStep(parent, name, out); });
}

int FS::GetAttr(uint64_t ino, AttrReply* out) {
  {
    std::shared_lock<SpreadLock> lk(mu);
    if (table.getAttrShared(ino, out)) return kOK;
  }
  // A false from getAttrShared is not an error yet: the step repeats the request and decides the
  // result.
  return doStep([&] { return table.getAttrStep(ino, out); });
}

int FS::Readlink(uint64_t ino, std::string* out) {
  return doStep([&] { return table.readlinkStep(ino, out); });
}

int FS::Entries(uint64_t ino, std::vector<Entry>* out) {
  int e = doStep([&] { return table.entriesStep(ino, out); });
  if (e) return e;
  std::sort(out->begin(), out->end(),
            [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  return kOK;
}

int FS::OpenDir(uint64_t ino, uint64_t* handle) {
  std::vector<dirent> list;
  int e = doStep([&] { return table.dirListStep(ino, &list); });
  if (e) return e;
  // Locked only once the listing is complete, so waiting for it does not hold up requests on other
  // handles.
  std::lock_guard<std::mutex> lk(dirMu);
  *handle = ++dirNext;
  dirs[*handle] = dirHandle{ino, std::move(list)};
  return kOK;
}

namespace {

// A fresh listing for a handle read from the start; a failure keeps the old.
void refreshHandle(FS& fs, uint64_t handle) {
  uint64_t dir = 0;
  {
    std::lock_guard<std::mutex> lk(fs.dirMu);
    auto it = fs.dirs.find(handle);
    if (it == fs.dirs.end()) return;
    dir = it->second.dir;
  }
  std::vector<dirent> list;
  if (fs.doStep([&] { return fs.table.dirListStep(dir, &list); })) return;
  // dirMu was free during the step, so ReleaseDir may have erased the handle; it is looked up
  // again rather than reusing the old iterator.
  std::lock_guard<std::mutex> lk(fs.dirMu);
  auto it = fs.dirs.find(handle);
  if (it != fs.dirs.end()) it->second.list = std::move(list);
}

}  // namespace

// Offsets are indexes into the handle's list, and each entry carries the index after its own. With
// five entries, offset 2 and room for two, the reply holds entries 2 and 3 with offsets 3 and 4,
// and the next call passes 4. An offset at or past the end gives an empty reply and kOK.
int FS::ReadDir(uint64_t handle, uint64_t offset, size_t room, std::vector<DirEntry>* out) {
  // Must come before dirMu is taken below, since refreshHandle locks that same non-recursive
  // mutex.
  if (offset == 0) refreshHandle(*this, handle);
  out->clear();
  std::lock_guard<std::mutex> lk(dirMu);
  auto it = dirs.find(handle);
  if (it == dirs.end()) return kEBADF;
  const std::vector<dirent>& list = it->second.list;
  for (uint64_t i = offset; i < list.size(); ++i) {
    size_t need = DirentSize(list[i].name.size());
    if (need > room) break;
    room -= need;
    out->push_back(DirEntry{list[i].name, list[i].ino, list[i].typ, i + 1});
  }
  return kOK;
}

int FS::ReadDirPlus(uint64_t handle, uint64_t offset, size_t room,
                    std::vector<DirEntryPlus>* out) {
  if (offset == 0) refreshHandle(*this, handle);
  out->clear();
  uint64_t dir = 0;
  std::vector<dirent> slice;  // the entries that fit, copied out of dirMu
  {
    std::lock_guard<std::mutex> lk(dirMu);
    auto it = dirs.find(handle);
    if (it == dirs.end()) return kEBADF;
    dir = it->second.dir;
    const std::vector<dirent>& list = it->second.list;
    for (uint64_t i = offset; i < list.size(); ++i) {
      size_t need = DirentPlusSize(list[i].name.size());
      if (need > room) break;
      room -= need;
      slice.push_back(list[i]);
    }
  }
  // dirMu is released by now and mu is taken anew for each entry, so the two are never held
  // together here.
  for (size_t k = 0; k < slice.size(); ++k) {
    uint64_t index = offset + k;
    DirEntryPlus e;
    e.dirent = DirEntry{slice[k].name, slice[k].ino, slice[k].typ, index + 1};
    // Indexes 0 and 1 are "." and "..", which go out with an empty record and so no lookup count.
    if (index >= 2) {
      // The entry's lookup record, when the listing still names the item.
      std::shared_lock<SpreadLock> lk(mu);
      node* d = table.find(dir);
      if (d && d->ds().known && d->ds().entries) {
        auto it = d->ds().entries->find(slice[k].name);
        // The number must match as well: a name reused since the listing was taken would otherwise
        // pair the old ino with another item's record.
        node* n = it != d->ds().entries->end() && it->second == slice[k].ino
                      ? table.find(it->second)
                      : nullptr;
        if (n) {
          d->markUsed(table.now());
          table.fillEntry(*n, &e.entry);
        }
      }
    }
    out->push_back(std::move(e));
  }
  return kOK;
}

int FS::ReleaseDir(uint64_t handle) {
  std::lock_guard<std::mutex> lk(dirMu);
  // Erasing an unknown handle does nothing, so a repeated release also returns kOK.
  dirs.erase(handle);
  return kOK;
}

void FS::Forget(uint64_t ino, uint64_t count) {
  std::unique_lock<SpreadLock> lk(mu);
  table.forget(ino, count);
}

StatFsReply FS::StatFs() {
  std::shared_lock<SpreadLock> lk(mu);
  return StatFsOf(table.usage);
}

std::string FS::path(uint64_t ino) {
  std::shared_lock<SpreadLock> lk(mu);
  return table.path(ino);
}

}  // namespace vantrel::client
