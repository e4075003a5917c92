/*
 * An in-memory file tree that answers the calls a FUSE session makes, with hooks for tests to
 * disturb it. Nodes live in a map by inode number, and directories hold only name-to-inode
 * entries, so a name can go while its node stays. Lookup and ReadDirPlus raise a node's lookup
 * count and Forget lowers it, which lets a test check through HeldLookups that the counts balance.
 * Helpers ending in Locked expect mu_ to be held by the caller; taking it again would deadlock.
 */
#include "linux/fuse/testing/fake_core.h"

#include <sys/stat.h>
#include <unistd.h>

#include "volume/client/errno.h"

namespace vantrel::fuse::testing {

using namespace client;

FakeCore::FakeCore() {
  std::lock_guard<std::mutex> l(mu_);
  Node root;
  root.ino = 1;
  root.mode = S_IFDIR | 0755;
  nodes_[1] = root;
}

uint64_t FakeCore::AddLocked(uint64_t parent, const std::string& name, uint32_t mode,
                             std::string content) {
  uint64_t ino = nextIno_++;
  Node n;
  n.ino = ino;
  n.mode = mode;
  n.content = std::move(content);
  n.parent = parent;
  nodes_[ino] = std::move(n);
  // Adding a name that exists already repoints it to the new node; the old node stays in nodes_
  // under its own number.
  nodes_[parent].children[name] = ino;
  return ino;
}

uint64_t FakeCore::AddDir(uint64_t parent, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  return AddLocked(parent, name, S_IFDIR | 0755, "");
}

uint64_t FakeCore::AddFile(uint64_t parent, const std::string& name, std::string content) {
  std::lock_guard<std::mutex> l(mu_);
  return AddLocked(parent, name, S_IFREG | 0644, std::move(content));
}

uint64_t FakeCore::AddLink(uint64_t parent, const std::string& name, const std::string& target) {
  std::lock_guard<std::mutex> l(mu_);
  return AddLocked(parent, name, S_IFLNK | 0777, target);
}

void FakeCore::Remove(uint64_t parent, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  // Only the name goes. The node and its lookup count remain, so GetAttr and Read by inode number
  // still work, as for an unlinked file that is still in use.
  nodes_[parent].children.erase(name);
}

void FakeCore::SetContent(uint64_t ino, std::string content) {
  std::lock_guard<std::mutex> l(mu_);
  nodes_[ino].content = std::move(content);
}

void FakeCore::OnReadDirPlus(std::function<void()> f) {
  std::lock_guard<std::mutex> l(mu_);
  onPlus_ = std::move(f);
}

int64_t FakeCore::HeldLookups() {
  std::lock_guard<std::mutex> l(mu_);
  // Counts are signed, so a Forget of more than was handed out shows up as a negative number
  // instead of wrapping.
  int64_t sum = 0;
  for (auto& [ino, n] : nodes_) sum += n.kref;
  return sum;
}

FuseAttr FakeCore::AttrLocked(const Node& n) {
  FuseAttr a;
  a.ino = n.ino;
  a.mode = n.mode;
  a.size = S_ISDIR(n.mode) ? 4096 : n.content.size();
  // Rounded up to 512-byte units: 513 bytes make 2 blocks, 512 make 1 and an empty file 0.
  a.blocks = (a.size + 511) / 512;
  a.nlink = S_ISDIR(n.mode) ? 2 : 1;
  a.uid = getuid();
  a.gid = getgid();
  a.mtime = FuseTime{1700000000, 5};
  a.atime = a.ctime = a.mtime;
  a.blksize = 4096;
  return a;
}

void FakeCore::FillEntryLocked(Node& n, EntryReply* out) {
  // One count for each entry handed out, to be given back through Forget.
  n.kref++;
  out->nodeid = n.ino;
  out->generation = 1;
  out->entryValid = FuseTime{1, 0};
  out->attrValid = FuseTime{1, 0};
  out->attr = AttrLocked(n);
}

int FakeCore::Lookup(uint64_t parent, std::string_view name, EntryReply* out) {
  // Measured in bytes, and checked before the parent, so a long name under an unknown parent is
  // also ENAMETOOLONG.
  if (name.size() > 255) return kENAMETOOLONG;
  std::lock_guard<std::mutex> l(mu_);
  auto p = nodes_.find(parent);
  if (p == nodes_.end()) return kESTALE;
  auto c = p->second.children.find(std::string(name));
  if (c == p->second.children.end()) return kENOENT;
  FillEntryLocked(nodes_[c->second], out);
  return 0;
}

int FakeCore::GetAttr(uint64_t ino, AttrReply* out) {
  std::lock_guard<std::mutex> l(mu_);
  auto n = nodes_.find(ino);
  if (n == nodes_.end()) return kESTALE;
  out->attr = AttrLocked(n->second);
  out->attrValid = FuseTime{1, 0};
  return 0;
}

int FakeCore::Entries(uint64_t ino, std::vector<Entry>* out) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [name, c] : nodes_[ino].children) out->push_back(Entry{name, AttrLocked(nodes_[c])});
  return 0;
}

std::vector<DirEntry> FakeCore::ListLocked(const Node& d) {
  std::vector<DirEntry> ents;
  ents.push_back(DirEntry{".", d.ino, S_IFDIR, 0});
  ents.push_back(DirEntry{"..", d.parent, S_IFDIR, 0});
  for (auto& [name, c] : d.children) ents.push_back(DirEntry{name, c, nodes_[c].mode & S_IFMT, 0});
  // An entry's off is the index of the one after it, so passing back the last off received resumes
  // there: after "." (off 1) the next read starts at "..", index 1.
  for (size_t i = 0; i < ents.size(); i++) ents[i].off = i + 1;
  return ents;
}

int FakeCore::OpenDir(uint64_t ino, uint64_t* handle) {
  std::lock_guard<std::mutex> l(mu_);
  auto n = nodes_.find(ino);
  if (n == nodes_.end()) return kESTALE;
  if (!S_ISDIR(n->second.mode)) return kENOTDIR;
  *handle = ++nextHandle_;
  // The listing is a snapshot: names added or removed later do not shift the offsets of a read in
  // progress.
  handles_[*handle] = Listing{ino, ListLocked(n->second)};
  return 0;
}

int FakeCore::ReadDir(uint64_t handle, uint64_t offset, size_t room, std::vector<DirEntry>* out) {
  std::lock_guard<std::mutex> l(mu_);
  auto h = handles_.find(handle);
  if (h == handles_.end()) return kEIO;
  // Offset 0 is a rewind and takes a fresh snapshot, so a reader that starts over sees the current
  // names.
  if (offset == 0) h->second.ents = ListLocked(nodes_[h->second.dir]);
  size_t used = 0;
  for (size_t i = offset; i < h->second.ents.size(); i++) {
    size_t n = DirentSize(h->second.ents[i].name.size());
    // Stops at the first entry that does not fit rather than skipping to a smaller one, since a
    // resumed read would miss the skipped entry.
    if (used + n > room) break;
    used += n;
    out->push_back(h->second.ents[i]);
  }
  return 0;
}

int FakeCore::ReadDirPlus(uint64_t handle, uint64_t offset, size_t room,
                          std::vector<DirEntryPlus>* out) {
  std::function<void()> hook;
  std::vector<DirEntry> taken;
  uint64_t dir = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto h = handles_.find(handle);
    if (h == handles_.end()) return kEIO;
    dir = h->second.dir;
    if (offset == 0) h->second.ents = ListLocked(nodes_[dir]);
    size_t used = 0;
    // Lets a test receive more than it asked for: with a room of 1000, entries totalling up to
    // 2000 bytes are returned.
    if (overfill_) room *= 2;
    for (size_t i = offset; i < h->second.ents.size(); i++) {
      size_t n = DirentPlusSize(h->second.ents[i].name.size());
      if (used + n > room) break;
      used += n;
      taken.push_back(h->second.ents[i]);
    }
    // Copied under the lock and called after it is released, so the hook may itself call Remove or
    // AddFile, which take mu_.
    hook = onPlus_;
  }
  if (hook) hook();
  std::lock_guard<std::mutex> l(mu_);
  for (const DirEntry& d : taken) {
    DirEntryPlus p;
    p.dirent = d;
    // The two dot entries carry no lookup count, so no Forget is due for them.
    if (d.name != "." && d.name != "..") {
      auto& kids = nodes_[dir].children;
      auto c = kids.find(d.name);
      // The hook may have removed the name or given it to another inode since the snapshot. Such
      // an entry is still listed, but its entry part stays unfilled and no lookup is counted.
      if (c != kids.end() && c->second == d.ino) FillEntryLocked(nodes_[d.ino], &p.entry);
    }
    out->push_back(std::move(p));
  }
  return 0;
}

int FakeCore::ReleaseDir(uint64_t handle) {
  std::lock_guard<std::mutex> l(mu_);
  handles_.erase(handle);
  return 0;
}

void FakeCore::Forget(uint64_t ino, uint64_t count) {
  std::lock_guard<std::mutex> l(mu_);
  nodes_[ino].kref -= static_cast<int64_t>(count);
}

StatFsReply FakeCore::StatFs() {
  StatFsReply s;
  s.bsize = s.frsize = 4096;
  s.blocks = 1 << 20;
  s.bfree = s.bavail = 1 << 19;
  s.files = 1 << 20;
  s.ffree = 1 << 19;
  s.namelen = 255;
  return s;
}

int FakeCore::Readlink(uint64_t ino, std::string* out) {
  std::lock_guard<std::mutex> l(mu_);
  auto n = nodes_.find(ino);
  if (n == nodes_.end()) return kESTALE;
  if (!S_ISLNK(n->second.mode)) return kEINVAL;
  *out = n->second.content;
  return 0;
}

int FakeCore::Open(uint64_t ino, uint32_t, OpenReply* out) {
  std::lock_guard<std::mutex> l(mu_);
  if (!nodes_.count(ino)) return kESTALE;
  out->flags = kOpenKeepCache;
  opens_++;
  return 0;
}

int FakeCore::Read(uint64_t ino, uint64_t off, size_t size, std::string* out) {
  std::lock_guard<std::mutex> l(mu_);
  auto n = nodes_.find(ino);
  if (n == nodes_.end()) return kESTALE;
  const std::string& c = n->second.content;
  // A read at or past the end leaves out as it was; the test also keeps substr from throwing for
  // an offset beyond the size. A read that crosses the end is cut short: offset 3, size 10 of
  // "hello" gives "lo".
  if (off < c.size()) *out = c.substr(off, size);
  return 0;
}

int FakeCore::Flush(uint64_t) { return 0; }

int FakeCore::Release(uint64_t) {
  opens_--;
  return 0;
}

}  // namespace vantrel::fuse::testing
