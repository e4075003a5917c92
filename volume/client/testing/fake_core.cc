/*
 * Keeps a small file tree in memory and answers file system requests from it, so that client code
 * can be tested without a real volume. Nodes live in a table keyed by number, and a directory maps
 * names to those numbers, so removing a name leaves its node readable by number. The test side
 * builds the tree, sets hooks and reads counters, while the request side returns 0 or an error
 * code. Methods ending in Locked expect the mutex to be held already, and hooks run with it
 * released. A filled entry reply counts as one held lookup until Forget gives it back.
 */
#include "volume/client/testing/fake_core.h"

#include "volume/client/request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "volume/client/errno.h"

namespace vantrel::client::testing {

using namespace client;

namespace {

// In nanoseconds, like the node times. Being 5 ns past a whole second, it shows up code that drops
// the nanosecond part.
constexpr int64_t kSetUpTime = 1700000000LL * 1000000000 + 5;  // items added by a test
// Largest file size and largest end of a write, in bytes; SetAttr and Write answer kEFBIG above
// it.
constexpr uint64_t kLargest = uint64_t(1) << 56;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Joins both parts into the single count that nodes store: {2, 5} gives 2000000005.
int64_t Ns(const FuseTime& t) { return t.sec * 1000000000 + t.nsec; }

}  // namespace

// The root is put in by hand because AddLocked would also link it under a parent, and it has none.
FakeCore::FakeCore() {
  std::lock_guard<std::mutex> l(mu_);
  Node root;
  root.ino = 1;
  root.mode = S_IFDIR | 0755;
  root.uid = getuid();
  root.gid = getgid();
  root.atime = root.mtime = root.ctime = kSetUpTime;
  nodes_[1] = root;
}

// Does no checks: a name already present is pointed at the new node, so MakeLocked tests for that
// first. The owner is this process and the time is the fixed one; MakeLocked overwrites both for
// nodes made by a request. The parent's times are left alone.
uint64_t FakeCore::AddLocked(uint64_t parent, const std::string& name, uint32_t mode,
                             std::string content) {
  uint64_t ino = nextIno_++;
  Node n;
  n.ino = ino;
  n.mode = mode;
  n.content = std::move(content);
  n.parent = parent;
  n.uid = getuid();
  n.gid = getgid();
  n.atime = n.mtime = n.ctime = kSetUpTime;
  nodes_[ino] = std::move(n);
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

// Drops the name only. Unlike Unlink it leaves the parent's times as they were and reports nothing
// when the name is absent.
void FakeCore::Remove(uint64_t parent, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  nodes_[parent].children.erase(name);
}

// Leaves the times unchanged, so a reader that compares only mtime won't notice the new bytes
// unless the size differs.
void FakeCore::SetContent(uint64_t ino, std::string content) {
  std::lock_guard<std::mutex> l(mu_);
  nodes_[ino].content = std::move(content);
}

// The hook runs inside ReadDirPlus, after the names are picked and before their entries are
// filled, which lets a test change the directory in between. An empty function turns it off.
void FakeCore::OnReadDirPlus(std::function<void()> f) {
  std::lock_guard<std::mutex> l(mu_);
  onPlus_ = std::move(f);
}

void FakeCore::OnMake(std::function<void()> f) {
  std::lock_guard<std::mutex> l(mu_);
  onMake_ = std::move(f);
}

// Copies the hook under the mutex and calls it after release, because a hook that uses AddFile or
// the like locks the same mutex. For the same reason callers must run this before taking the lock
// themselves.
void FakeCore::RunOnMake() {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> l(mu_);
    f = onMake_;
  }
  if (f) f();
}

// Lookups handed out for this node minus those forgotten; an unknown number gives 0.
int64_t FakeCore::HeldLookups(uint64_t ino) {
  std::lock_guard<std::mutex> l(mu_);
  auto n = nodes_.find(ino);
  return n == nodes_.end() ? 0 : n->second.kref;
}

// A node forgotten too often goes negative and can hide another's surplus: counts of 1 and -1 sum
// to 0.
int64_t FakeCore::HeldLookups() {
  std::lock_guard<std::mutex> l(mu_);
  int64_t sum = 0;
  for (auto& [ino, n] : nodes_) sum += n.kref;
  return sum;
}

FuseAttr FakeCore::AttrLocked(const Node& n) {
  FuseAttr a;
  a.ino = n.ino;
  a.mode = n.mode;
  a.size = S_ISDIR(n.mode) ? 4096 : n.content.size();
  // Rounds up to units of 512 bytes: 513 bytes give 2, an empty file 0, a directory 8.
  a.blocks = (a.size + 511) / 512;
  a.nlink = 1;
  if (S_ISDIR(n.mode)) {
    // Two links for a directory's own name and its ".", plus one for the ".." of each
    // subdirectory: three subdirectories and two files give 5.
    a.nlink = 2;
    for (auto& [name, c] : n.children) a.nlink += S_ISDIR(nodes_[c].mode) ? 1 : 0;
  }
  a.uid = n.uid;
  a.gid = n.gid;
  a.atime = SplitNs(n.atime);
  a.mtime = SplitNs(n.mtime);
  a.ctime = SplitNs(n.ctime);
  a.blksize = 4096;
  return a;
}

// Raises the lookup count, so call it only when the request is sure to succeed; otherwise the
// caller never learns of a lookup it has to forget. The attributes are copied here, so changes to
// the node must come first.
void FakeCore::FillEntryLocked(Node& n, EntryReply* out) {
  n.kref++;
  out->nodeid = n.ino;
  out->generation = 1;
  out->entryValid = FuseTime{1, 0};
  out->attrValid = FuseTime{1, 0};
  out->attr = AttrLocked(n);
}

// Lookups of this name, in whichever directory, wait from now on. An empty name stops new ones
// from waiting but doesn't wake those already held.
void FakeCore::HoldLookups(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  hold_ = name;
}

int FakeCore::held() {
  std::lock_guard<std::mutex> l(mu_);
  return held_;
}

// Returns once at least n lookups are waiting at the same time. There is no timeout.
void FakeCore::WaitHeld(int n) {
  std::unique_lock<std::mutex> l(mu_);
  holdCv_.wait(l, [&] { return held_ >= n; });
}

// The flag stays set, so a later lookup of the held name returns at once, though still with an
// error.
void FakeCore::EndWaits() {
  std::lock_guard<std::mutex> l(mu_);
  ended_ = true;
  holdCv_.notify_all();
}

int FakeCore::Lookup(uint64_t parent, std::string_view name, EntryReply* out) {
  if (name.size() > 255) return kENAMETOOLONG;
  std::unique_lock<std::mutex> l(mu_);
  if (!hold_.empty() && name == hold_) {
    // The request's stop token lets an interrupt end the wait. With no current request the token
    // is empty, and only EndWaits ends it.
    client::Request* r = client::CurrentRequest();
    std::stop_token st = r ? r->token() : std::stop_token{};
    held_ += 1;
    holdCv_.notify_all();  // for WaitHeld
    holdCv_.wait(l, st, [&] { return ended_; });
    held_ -= 1;
    // A held lookup never yields an entry, even after EndWaits, so it adds nothing to the lookup
    // counts.
    return r && r->interrupted() ? client::kEINTR : client::kEIO;
  }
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

// Unlike ReadDirPlus, this counts no lookups and leaves out "." and "..".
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
  // Each offset names the position to resume from, not the entry's own. For ".", ".." and "a" they
  // are 1, 2 and 3, so a reader that stopped after ".." passes 2 and gets index 2, "a".
  for (size_t i = 0; i < ents.size(); i++) ents[i].off = i + 1;
  return ents;
}

int FakeCore::OpenDir(uint64_t ino, uint64_t* handle) {
  std::lock_guard<std::mutex> l(mu_);
  auto n = nodes_.find(ino);
  if (n == nodes_.end()) return kESTALE;
  if (!S_ISDIR(n->second.mode)) return kENOTDIR;
  *handle = ++nextHandle_;
  // The listing is a snapshot kept with the handle, so offsets stay steady while the directory
  // changes.
  handles_[*handle] = Listing{ino, ListLocked(n->second)};
  return 0;
}

int FakeCore::ReadDir(uint64_t handle, uint64_t offset, size_t room, std::vector<DirEntry>* out) {
  std::lock_guard<std::mutex> l(mu_);
  auto h = handles_.find(handle);
  if (h == handles_.end()) return kEIO;
  // Reading from the start takes a new snapshot, so names made since OpenDir appear after a
  // rewind.
  if (offset == 0) h->second.ents = ListLocked(nodes_[h->second.dir]);
  size_t used = 0;
  for (size_t i = offset; i < h->second.ents.size(); i++) {
    size_t n = DirentSize(h->second.ents[i].name.size());
    // Stops at the first entry that doesn't fit. An empty result thus means either the end of the
    // listing or too little room for the next entry.
    if (used + n > room) break;
    used += n;
    out->push_back(h->second.ents[i]);
  }
  return 0;
}

// Works in two locked steps with the hook between them: first it picks the names that fit, then it
// fills in their entries from the tree as it stands by then.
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
    // Makes the reply larger than the caller allowed, up to twice the room.
    if (overfill_) room *= 2;
    for (size_t i = offset; i < h->second.ents.size(); i++) {
      size_t n = DirentPlusSize(h->second.ents[i].name.size());
      if (used + n > room) break;
      used += n;
      taken.push_back(h->second.ents[i]);
    }
    hook = onPlus_;
  }
  if (hook) hook();
  std::lock_guard<std::mutex> l(mu_);
  for (const DirEntry& d : taken) {
    DirEntryPlus p;
    p.dirent = d;
    if (d.name != "." && d.name != "..") {
      auto& kids = nodes_[dir].children;
      auto c = kids.find(d.name);
      // The name must still lead to the same node. If the hook removed "a" and added a new "a",
      // the number differs, so the entry keeps its initial values and no lookup is counted. The
      // same goes for "." and "..".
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
  // The count is signed, so forgetting too much shows as a negative number: 1 held and 3 forgotten
  // leave -2. The node stays in the table even at zero.
  nodes_[ino].kref -= static_cast<int64_t>(count);
}

// Fixed figures that ignore the tree: 4 GiB in all, half of it free. The name length matches the
// limit that Lookup, MakeLocked and Rename enforce.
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

void FakeCore::OpenLocked(Node& n, uint32_t flags, OpenReply* out) {
  // Truncating a file that is already empty leaves its times alone.
  if ((flags & kOpenTrunc) && S_ISREG(n.mode) && !n.content.empty()) {
    n.content.clear();
    n.mtime = n.ctime = NowNs();
  }
  // The pages cached at an earlier open stay valid as long as every change
  // came through this mount, whose writes the kernel saw.
  out->flags = kOpenKeepCache;
  opens_++;
}

int FakeCore::Open(uint64_t ino, uint32_t flags, OpenReply* out) {
  std::lock_guard<std::mutex> l(mu_);
  auto n = nodes_.find(ino);
  if (n == nodes_.end()) return kESTALE;
  OpenLocked(n->second, flags, out);
  return 0;
}

int FakeCore::Read(uint64_t ino, uint64_t off, size_t size, std::string* out) {
  std::lock_guard<std::mutex> l(mu_);
  auto n = nodes_.find(ino);
  if (n == nodes_.end()) return kESTALE;
  const std::string& c = n->second.content;
  // The test is needed because substr throws when the offset lies past the end. A read there
  // leaves *out untouched and returns 0. Near the end the result is short: offset 8, size 4 in a
  // file of 10 bytes gives 2 bytes.
  if (off < c.size()) *out = c.substr(off, size);
  return 0;
}

// Write changes the content at once, so nothing is left to flush.
int FakeCore::Flush(uint64_t) { return 0; }

int FakeCore::Release(uint64_t) {
  opens_--;
  return 0;
}

}  // namespace vantrel::client::testing

namespace vantrel::client::testing {

// Returns a copy, and works for unlinked files too. An empty result can mean an empty file or an
// unknown number.
std::string FakeCore::Content(uint64_t ino) {
  std::lock_guard<std::mutex> l(mu_);
  auto n = nodes_.find(ino);
  return n == nodes_.end() ? "" : n->second.content;
}

uint64_t FakeCore::Child(uint64_t parent, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  auto& kids = nodes_[parent].children;
  auto c = kids.find(name);
  return c == kids.end() ? 0 : c->second;
}

// The pointer leads into the node table, so use it only while the mutex is held. It is set only
// when the result is 0.
int FakeCore::DirLocked(uint64_t ino, Node** out) {
  auto d = nodes_.find(ino);
  if (d == nodes_.end()) return kESTALE;
  if (!S_ISDIR(d->second.mode)) return kENOTDIR;
  *out = &d->second;
  return 0;
}

// Shared by the four make requests; mode must already carry the file type. All checks come before
// AddLocked, which would replace an existing name.
int FakeCore::MakeLocked(const Caller& who, uint64_t parent, std::string_view name, uint32_t mode,
                         std::string target, EntryReply* out) {
  if (name.size() > 255) return kENAMETOOLONG;
  Node* d = nullptr;
  if (int e = DirLocked(parent, &d)) return e;
  if (d->children.count(std::string(name))) return kEEXIST;
  uint64_t ino = AddLocked(parent, std::string(name), mode, std::move(target));
  Node& n = nodes_[ino];
  n.uid = who.uid;
  n.gid = who.gid;
  n.atime = n.mtime = n.ctime = NowNs();
  Node& p = nodes_[parent];
  p.mtime = p.ctime = n.mtime;
  // Comes last so that the reply carries the caller's ids and the new times.
  FillEntryLocked(n, out);
  return 0;
}

int FakeCore::Create(const Caller& who, uint64_t parent, std::string_view name, uint32_t mode,
                     uint32_t flags, CreateReply* out) {
  // A hook that adds this same name here makes the create find an existing item, as if another
  // client had won the race.
  RunOnMake();
  std::lock_guard<std::mutex> l(mu_);
  // Mode 0666 with umask 022 gives 0644.
  int e = MakeLocked(who, parent, name, S_IFREG | (mode & ~who.umask & 07777), "", &out->entry);
  if (e != kEEXIST || (flags & kOpenExcl)) {
    if (e == 0) OpenLocked(nodes_[out->entry.nodeid], 0, &out->open);
    return e;
  }
  // An existing name without O_EXCL: open (and maybe truncate) that item.
  Node& n = nodes_[nodes_[parent].children[std::string(name)]];
  // Checked before the open and the entry, so a failure changes neither the open count nor the
  // lookup count.
  if (S_ISDIR(n.mode)) return kEISDIR;
  // Opening first lets the reply show size 0 after a truncation.
  OpenLocked(n, flags, &out->open);
  FillEntryLocked(n, &out->entry);
  return 0;
}

int FakeCore::Mknod(const Caller& who, uint64_t parent, std::string_view name, uint32_t mode,
                    uint32_t, EntryReply* out) {
  RunOnMake();
  std::lock_guard<std::mutex> l(mu_);
  // The type bits come from the caller here, so only the umask is taken off.
  return MakeLocked(who, parent, name, mode & ~who.umask, "", out);
}

int FakeCore::Mkdir(const Caller& who, uint64_t parent, std::string_view name, uint32_t mode,
                    EntryReply* out) {
  RunOnMake();
  std::lock_guard<std::mutex> l(mu_);
  return MakeLocked(who, parent, name, S_IFDIR | (mode & ~who.umask & 07777), "", out);
}

int FakeCore::Symlink(const Caller& who, uint64_t parent, std::string_view target,
                      std::string_view name, EntryReply* out) {
  RunOnMake();
  std::lock_guard<std::mutex> l(mu_);
  // The target is stored as content, so Readlink returns it and its length is the link's size. The
  // umask doesn't apply.
  return MakeLocked(who, parent, name, S_IFLNK | 0777, std::string(target), out);
}

// With dir set this follows the rules of rmdir, otherwise those of unlink; a link counts as a
// non-directory.
int FakeCore::RemoveLocked(uint64_t parent, std::string_view name, bool dir) {
  Node* d = nullptr;
  if (int e = DirLocked(parent, &d)) return e;
  auto c = d->children.find(std::string(name));
  if (c == d->children.end()) return kENOENT;
  const Node& n = nodes_[c->second];
  if (dir && !S_ISDIR(n.mode)) return kENOTDIR;
  if (dir && !n.children.empty()) return kENOTEMPTY;
  if (!dir && S_ISDIR(n.mode)) return kEISDIR;
  // The node stays: an open file is still read through its number.
  d->children.erase(c);
  d->mtime = d->ctime = NowNs();
  return 0;
}

int FakeCore::Unlink(uint64_t parent, std::string_view name) {
  std::lock_guard<std::mutex> l(mu_);
  return RemoveLocked(parent, name, false);
}

int FakeCore::Rmdir(uint64_t parent, std::string_view name) {
  std::lock_guard<std::mutex> l(mu_);
  return RemoveLocked(parent, name, true);
}

int FakeCore::Rename(uint64_t parent, std::string_view name, uint64_t newParent,
                     std::string_view newName, uint32_t flags) {
  // No other rename flag is supported, so an exchange is refused.
  if (flags & ~kRenameNoReplace) return kEINVAL;
  if (newName.size() > 255) return kENAMETOOLONG;
  std::lock_guard<std::mutex> l(mu_);
  Node* from = nullptr;
  Node* to = nullptr;
  if (int e = DirLocked(parent, &from)) return e;
  if (int e = DirLocked(newParent, &to)) return e;
  auto c = from->children.find(std::string(name));
  if (c == from->children.end()) return kENOENT;
  const uint64_t moved = c->second;
  auto t = to->children.find(std::string(newName));
  if (t != to->children.end()) {
    // Source and target are the same item, so nothing changes, even with kRenameNoReplace. Without
    // this a full directory renamed to itself would give kENOTEMPTY.
    if (t->second == moved) return 0;
    if (flags & kRenameNoReplace) return kEEXIST;
    const Node& old = nodes_[t->second];
    const bool movedDir = S_ISDIR(nodes_[moved].mode);
    if (movedDir && !S_ISDIR(old.mode)) return kENOTDIR;
    if (!movedDir && S_ISDIR(old.mode)) return kEISDIR;
    // Files have no children, so this stops only directories that still hold names.
    if (!old.children.empty()) return kENOTEMPTY;
  }
  // Erase before inserting: both directories may be the same map, where an insert could invalidate
  // the iterator. The number was copied earlier for use after the erase.
  from->children.erase(c);
  to->children[std::string(newName)] = moved;
  const int64_t now = NowNs();
  // ListLocked takes the number for ".." from this field.
  nodes_[moved].parent = newParent;
  nodes_[moved].ctime = now;
  from->mtime = from->ctime = to->mtime = to->ctime = now;
  return 0;
}

// The only errors after the node is found come from the size, which is handled first, so a failed
// call changes nothing. Later steps build on earlier ones: the suid step sees the new mode, and a
// given mtime replaces the one set by the resize.
int FakeCore::SetAttr(uint64_t ino, const SetAttrRequest& in, AttrReply* out) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return kESTALE;
  Node& n = it->second;
  const int64_t now = NowNs();
  if (in.valid & kSetSize) {
    if (!S_ISREG(n.mode)) return kEINVAL;
    if (in.size > kLargest) return kEFBIG;
    // Growing a file fills the new part with zero bytes.
    n.content.resize(in.size);
    n.mtime = n.ctime = now;
  }
  if (in.valid & kSetMode) n.mode = (n.mode & S_IFMT) | (in.mode & 07777);
  if (in.valid & kSetKillSuid) {
    n.mode &= ~S_ISUID;
    // The setgid bit goes only when the group may execute: 02755 becomes 0755, but 02644 stays.
    if (n.mode & S_IXGRP) n.mode &= ~S_ISGID;
  }
  if (in.valid & kSetUid) n.uid = in.uid;
  if (in.valid & kSetGid) n.gid = in.gid;
  // The "now" flag counts only together with kSetAtime; alone it does nothing. The same holds for
  // mtime below.
  if (in.valid & kSetAtime) n.atime = (in.valid & kSetAtimeNow) ? now : Ns(in.atime);
  if (in.valid & kSetMtime) n.mtime = (in.valid & kSetMtimeNow) ? now : Ns(in.mtime);
  if (in.valid & (kSetMode | kSetKillSuid | kSetUid | kSetGid | kSetAtime | kSetMtime)) {
    n.ctime = now;
  }
  out->attr = AttrLocked(n);
  out->attrValid = FuseTime{1, 0};
  return 0;
}

int FakeCore::Write(const Caller& who, uint64_t ino, uint64_t offset, std::string_view data,
                    WriteReply* out) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return kESTALE;
  // Testing the offset first keeps the subtraction from wrapping. At offset kLargest - 1, one byte
  // fits and two don't.
  if (offset > kLargest || data.size() > kLargest - offset) return kEFBIG;
  Node& n = it->second;
  // Writing past the end leaves a gap of zero bytes: 2 bytes at offset 5 of a 3-byte file make it
  // 7 long, with bytes 3 and 4 zero. The replace below would throw if the offset lay past the end.
  if (n.content.size() < offset + data.size()) n.content.resize(offset + data.size());
  n.content.replace(offset, data.size(), data);
  n.mtime = n.ctime = NowNs();
  // A write by anyone but root clears both bits, whether or not the group may execute, unlike
  // kSetKillSuid in SetAttr.
  if (who.uid != 0) n.mode &= ~(S_ISUID | S_ISGID);
  out->size = data.size();
  return 0;
}

// Only counted, as there is no storage behind the tree; FsyncDir adds to the same counter.
int FakeCore::Fsync(uint64_t) {
  syncs_++;
  return 0;
}

int FakeCore::FsyncDir(uint64_t) {
  syncs_++;
  return 0;
}

}  // namespace vantrel::client::testing
