// The requests that change the namespace or an item's attributes: making
// items (make and its callers), removing them, renaming, and SetAttr. Each
// change is made to the node table in one step under mu, so every later
// request sees it, and is queued as one operation for the service.
#include <mutex>
#include <shared_mutex>

#include "volume/client/data.h"
#include "volume/client/fs.h"
#include "volume/util/clock.h"

namespace vantrel::client {

namespace {

constexpr uint32_t kSetUidBit = 04000;
constexpr uint32_t kSetGidBit = 02000;
constexpr uint32_t kGroupExec = 0010;

// A name that a request may make: not ".", "..", empty, or with "/" or NUL.
int CheckName(std::string_view name) {
  if (name.size() > kNameMax) return kENAMETOOLONG;
  return GoodName(name) ? kOK : kEINVAL;
}

}  // namespace

// What make needs besides the parent and the name.
struct FS::makeArgs {
  uint32_t mode = 0;
  uint32_t rdev = 0;
  std::string_view target;
  bool open = false;
  NodeRef* existing = nullptr;  // receives a pinned existing node
  Caller who;
};

int FS::make(uint64_t parent, std::string_view name, const makeArgs& a, EntryReply* out) {
  // Every wait of a change (write-back's back-pressure, listings, the block
  // map) is bound from here, or from the front end's start of the request,
  // and ends when the mount ends its requests.
  InRequest scope(*this);
  if (int e = CheckName(name)) return e;
  if (int e = throttle()) return e;
  // The name that exists already, handed out pinned when the caller asks.
  auto existing = [&](node& d) -> bool {
    auto it = d.ds().entries->find(name);
    if (it == d.ds().entries->end()) return false;
    if (a.existing) {
      if (NodeRef ex = table.ref(it->second)) {
        ex->pins += 1;
        *a.existing = std::move(ex);
      }
    }
    return true;
  };
  Room r;
  if (!roomForFile(&r)) {
    // A full drive still opens a file that exists.
    return doStep([&]() {
      Step st;
      node* d = table.dir(parent, &st);
      if (!d) return st;
      return Step::Err(existing(*d) ? kEEXIST : kENOSPC);
    });
  }
  uint64_t ino = 0;
  if (int e = newIno(&ino)) return e;
  return doStep([&]() {
    Step st;
    node* d = table.dir(parent, &st);
    if (!d) return st;
    if (existing(*d)) return Step::Err(kEEXIST);
    const int64_t now = NowNs();
    auto n = std::make_shared<node>();
    n->ino = ino;
    n->typ = a.mode & kTypeMask;
    n->parent = parent;
    n->name = std::string(name);
    n->setTarget(a.target);
    n->loaded = true;
    n->attr.Mode = a.mode;
    n->attr.Uid = conf.MapOwner ? conf.DriveUID : a.who.uid;
    n->attr.Gid = conf.MapOwner ? conf.DriveGID : a.who.gid;
    n->attr.Rdev = a.rdev;
    n->attr.Nlink = 1;
    n->attr.Size = a.target.size();
    n->attr.Atime = n->attr.Mtime = n->attr.Ctime = now;
    n->ver = table.newVersion(num.load());
    if (d->attr.Mode & kSetGidBit) {
      n->attr.Gid = d->attr.Gid;
      if (n->isDir()) n->attr.Mode |= kSetGidBit;
    }
    if (n->isDir()) {
      n->attr.Nlink = 2;
      n->attr.Size = 0;
      dstate& dst = n->dsMake();
      dst.known = true;
      dst.entries = std::make_unique<EntryMap>();
      dst.checkedAt = table.now();
      d->attr.Nlink += 1;
    }
    if (a.open) n->opens += 1;
    table.nodes[ino] = n;
    (*d->ds().entries)[std::string(name)] = ino;
    d->attr.Mtime = d->attr.Ctime = now;
    pend p;
    p.op.Kind = kOpCreate;
    p.op.Dir = parent;
    p.op.Name = std::string(name);
    p.op.Ino = ino;
    p.op.Attr = n->attr;
    p.op.Target = n->target();
    p.op.Time = now;
    p.op.IsDir = n->isDir();
    p.op.New = n->ver;
    record({n}, std::move(p));
    table.fillEntry(*n, out);
    return Step{};
  });
}

int FS::Mknod(const Caller& who, uint64_t parent, std::string_view name, uint32_t mode,
              uint32_t rdev, EntryReply* out) {
  makeArgs a;
  a.mode = mode & ~who.umask;
  a.rdev = rdev;
  a.who = who;
  // A mode without a type makes a regular file, as mknod(2) does.
  if ((a.mode & kTypeMask) == 0) a.mode |= kTypeFile;
  if ((a.mode & kTypeMask) == kTypeDir || (a.mode & kTypeMask) == kTypeLink) return kEINVAL;
  return make(parent, name, a, out);
}

int FS::Mkdir(const Caller& who, uint64_t parent, std::string_view name, uint32_t mode,
              EntryReply* out) {
  makeArgs a;
  a.mode = (mode & ~who.umask & 07777) | kTypeDir;
  a.who = who;
  return make(parent, name, a, out);
}

int FS::Symlink(const Caller& who, uint64_t parent, std::string_view target,
                std::string_view name, EntryReply* out) {
  // A link must lead somewhere; its mode is always 0777.
  if (target.empty()) return kEINVAL;
  if (target.size() > 4095) return kENAMETOOLONG;
  makeArgs a;
  a.mode = kTypeLink | 0777;
  a.target = target;
  a.who = who;
  return make(parent, name, a, out);
}

int FS::Create(const Caller& who, uint64_t parent, std::string_view name, uint32_t mode,
               uint32_t flags, CreateReply* reply) {
  EntryReply* out = &reply->entry;
  OpenReply* open = &reply->open;
  NodeRef ex;
  makeArgs a;
  a.mode = (mode & ~who.umask & 07777) | kTypeFile;
  a.open = true;
  a.existing = &ex;
  a.who = who;
  int e = make(parent, name, a, out);
  if (e == kOK) open->flags = conf.DropPages ? 0 : kOpenKeepCache;
  if (e == kEEXIST && ex && !(flags & kOpenExcl)) {
    if (ex->isDir()) {
      e = kEISDIR;
    } else if ((e = Open(ex->ino, flags, open)) == kOK) {
      e = doStep([&]() {
        Step st = table.gov(*ex);
        if (!st.asks() && !st.err) table.fillEntry(*ex, out);
        return st;
      });
      if (e) Release(ex->ino);
    }
  }
  if (ex) unpin(*ex);
  return e;
}

int FS::Link(uint64_t, uint64_t, std::string_view, EntryReply*) { return kEPERM; }

void FS::preload(uint64_t parent, std::string_view name) {
  NodeRef n;
  {
    std::unique_lock<SpreadLock> lk(mu);
    node* d = table.find(parent);
    if (!d || !d->ds().entries) return;
    auto it = d->ds().entries->find(name);
    if (it == d->ds().entries->end()) return;
    n = table.ref(it->second);
    if (!n || n->isDir() || n->opens == 0 || n->loaded) return;
  }
  // So that an open file stays readable after its name is gone.
  std::unique_lock<RWLock> content(n->dmu);
  (void)loadBlocks(readHost, *n);
}

int FS::remove(uint64_t parent, std::string_view name, bool dir) {
  InRequest scope(*this);  // bound as make is
  if (name.size() > kNameMax) return kENAMETOOLONG;
  if (int e = throttle()) return e;
  preload(parent, name);
  return doStep([&]() {
    Step st;
    node* d = table.dir(parent, &st);
    if (!d) return st;
    auto it = d->ds().entries->find(name);
    if (it == d->ds().entries->end()) return Step::Err(kENOENT);
    NodeRef n = table.ref(it->second);
    if (!n) return table.lost(it->second);
    if (dir) {
      if (!n->isDir()) return Step::Err(kENOTDIR);
      if (table.wants(*n)) return Step::Ask(n->ino);
      if (n->ds().entries && !n->ds().entries->empty()) return Step::Err(kENOTEMPTY);
      d->attr.Nlink -= 1;
    } else if (n->isDir()) {
      return Step::Err(kEISDIR);
    }
    const int64_t now = NowNs();
    d->ds().entries->erase(it);
    d->attr.Mtime = d->attr.Ctime = now;
    table.drop(*n);
    pend p;
    p.op.Kind = kOpRemove;
    p.op.Dir = parent;
    p.op.Name = std::string(name);
    p.op.Ino = n->ino;
    p.op.Time = now;
    p.op.IsDir = dir;
    record({n}, std::move(p));
    return Step{};
  });
}

int FS::Unlink(uint64_t parent, std::string_view name) { return remove(parent, name, false); }
int FS::Rmdir(uint64_t parent, std::string_view name) { return remove(parent, name, true); }

int FS::Rename(uint64_t parent, std::string_view name, uint64_t newParent,
               std::string_view newName, uint32_t flags) {
  InRequest scope(*this);  // bound as make is
  // Swapping two names (RENAME_EXCHANGE) has no operation at the service,
  // and three renames through a third name would show that name to other
  // mounts: it is refused with every other flag.
  if (flags & ~kRenameNoReplace) return kEINVAL;
  if (name.size() > kNameMax) return kENAMETOOLONG;
  if (int e = CheckName(newName)) return e;
  if (int e = throttle()) return e;
  preload(newParent, newName);
  return doStep([&]() {
    Step st;
    node* d1 = table.dir(parent, &st);
    if (!d1) return st;
    node* d2 = table.dir(newParent, &st);
    if (!d2) return st;
    auto it = d1->ds().entries->find(name);
    if (it == d1->ds().entries->end()) return Step::Err(kENOENT);
    NodeRef n = table.ref(it->second);
    if (!n) return table.lost(it->second);
    NodeRef old;
    if (auto o = d2->ds().entries->find(newName); o != d2->ds().entries->end()) {
      old = table.ref(o->second);
      if (!old) return table.lost(o->second);
    }
    if (old == n) return Step{};  // the same item: nothing changes
    // A directory cannot move below itself.
    if (n->isDir()) {
      uint64_t cur = newParent;
      for (int i = 0; i < 4096 && cur != kRootIno; ++i) {
        if (cur == n->ino) return Step::Err(kEINVAL);
        node* a = table.find(cur);
        if (!a) break;
        cur = a->parent;
      }
      if (newParent == n->ino) return Step::Err(kEINVAL);
    }
    if (old) {
      if (flags & kRenameNoReplace) return Step::Err(kEEXIST);
      if (n->isDir() && !old->isDir()) return Step::Err(kENOTDIR);
      if (!n->isDir() && old->isDir()) return Step::Err(kEISDIR);
      if (old->isDir()) {
        if (table.wants(*old)) return Step::Ask(old->ino);
        if (old->ds().entries && !old->ds().entries->empty()) return Step::Err(kENOTEMPTY);
      }
    }
    pend p;
    p.op.Kind = kOpRename;
    p.op.Dir = parent;
    p.op.Name = std::string(name);
    p.op.Dir2 = newParent;
    p.op.Name2 = std::string(newName);
    p.op.Ino = n->ino;
    p.op.IsDir = n->isDir();
    if (old) {
      if (old->isDir()) d2->attr.Nlink -= 1;
      p.op.Replaced = old->ino;
      p.op.ReplacedDir = old->isDir();
      table.drop(*old);
    }
    const int64_t now = NowNs();
    p.op.Time = now;
    d1->ds().entries->erase(it);
    (*d2->ds().entries)[std::string(newName)] = n->ino;
    n->parent = newParent;
    n->name = std::string(newName);
    n->attr.Ctime = now;
    if (n->isDir()) {
      d1->attr.Nlink -= 1;
      d2->attr.Nlink += 1;
    }
    d1->attr.Mtime = d1->attr.Ctime = d2->attr.Mtime = d2->attr.Ctime = now;
    record({n, old}, std::move(p));
    return Step{};
  });
}

int FS::SetAttr(uint64_t ino, const SetAttrRequest& req, AttrReply* out) {
  InRequest scope(*this);  // bound as make is
  if (int e = throttle()) return e;
  NodeRef n = pin(ino);
  if (!n) return kESTALE;
  int e = setAttr(n, req, out);
  unpin(*n);
  return e;
}

int FS::setAttr(const NodeRef& n, const SetAttrRequest& req, AttrReply* out) {
  const bool file = n->typ == kTypeFile;
  if (req.valid & kSetSize) {
    if (!file) return n->isDir() ? kEISDIR : kEINVAL;
    if (req.size > static_cast<uint64_t>(kMaxFileSize)) return kEFBIG;
    bool same = false;
    {
      std::shared_lock<SpreadLock> lk(mu);
      same = n->attr.Size == req.size;
    }
    // Setting the size a file has changes nothing, not even its times.
    Room r;
    if (!same && !roomFor(*n, req.size, &r)) return kENOSPC;
    if (!same) {
      if (int e = truncate(n, req.size)) return e;
    }
  }
  constexpr uint32_t kAttrBits =
      kSetMode | kSetUid | kSetGid | kSetAtime | kSetMtime | kSetKillSuid;
  if ((req.valid & kAttrBits) && file) flushContent(*n);
  return doStep([&]() {
    Step st = table.gov(*n);
    if (st.asks() || st.err) return st;
    const int64_t now = NowNs();
    proto::Attr a = n->attr;
    if (req.valid & kSetMode) a.Mode = (req.mode & 07777) | n->typ;
    if (req.valid & kSetKillSuid) {
      a.Mode &= ~kSetUidBit;
      if (a.Mode & kGroupExec) a.Mode &= ~kSetGidBit;
    }
    if (!conf.MapOwner) {
      if (req.valid & kSetUid) a.Uid = req.uid;
      if (req.valid & kSetGid) a.Gid = req.gid;
    }
    auto ns = [](FuseTime t) { return t.sec * 1'000'000'000 + int64_t{t.nsec}; };
    if (req.valid & kSetAtime) a.Atime = (req.valid & kSetAtimeNow) ? now : ns(req.atime);
    if (req.valid & kSetMtime) a.Mtime = (req.valid & kSetMtimeNow) ? now : ns(req.mtime);
    const bool changed = a.Mode != n->attr.Mode || a.Uid != n->attr.Uid ||
                         a.Gid != n->attr.Gid || a.Atime != n->attr.Atime ||
                         a.Mtime != n->attr.Mtime;
    if (changed) {
      a.Ctime = now;
      n->attr = a;
      if (!n->gone) {
        pend p;
        p.op.Kind = kOpAttr;
        p.op.Dir = n->isDir() ? n->ino : n->parent;
        p.op.Ino = n->ino;
        p.op.Attr = n->attr;
        p.op.IsDir = n->isDir();
        p.op.Time = now;
        if (!fold(*n, p)) {
          p.op.Base = n->ver;
          p.op.New = table.newVersion(num.load());
          n->ver = p.op.New;
          record({n}, std::move(p));
        }
      }
    }
    out->attrValid = table.ttl();
    out->attr = table.fillAttr(*n);
    return Step{};
  });
}

}  // namespace vantrel::client
