// The dc_* functions: each finds its mount by handle, calls the mount's
// FUSE-style request and turns the reply into the C records. Nothing here
// interprets the file system.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "volume/client/errno.h"
#include "volume/mac/drivecore/drivecore.h"
#include "volume/mac/drivecore/mount.h"
#include "volume/mac/drivecore/table.h"
#include "volume/util/log.h"

static_assert(sizeof(dc_attr) == 56);
static_assert(offsetof(dc_attr, ino) == 0 && offsetof(dc_attr, size) == 8 &&
              offsetof(dc_attr, atime) == 16 && offsetof(dc_attr, mtime) == 24 &&
              offsetof(dc_attr, ctime) == 32 && offsetof(dc_attr, mode) == 40 &&
              offsetof(dc_attr, nlink) == 44 && offsetof(dc_attr, uid) == 48 &&
              offsetof(dc_attr, gid) == 52);
static_assert(DC_ENTRY_LEN(6) == 64 && DC_ENTRY_LEN(7) == 72 && DC_ENTRY_LEN(0) == 64);

namespace vantrel::drivecore {
namespace {

using client::AttrReply;
using client::EntryReply;
using client::FuseAttr;
using client::FuseTime;

MountTable<Mount>& Table() {
  static auto* t = new MountTable<Mount>();  // never destroyed: calls may come at exit
  return *t;
}

// Guards the starter. dc_mount copies it out, so no start runs under it.
std::mutex starterMu;
Starter& TheStarter() {
  static auto* s = new Starter(StartMount);
  return *s;
}

// malloc that never returns null: a failed allocation of a buffer we hand
// out ends the process.
void* MustAlloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) std::abort();
  return p;
}

char* CopyOut(std::string_view s) {
  char* p = static_cast<char*>(MustAlloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

int64_t Nanos(const FuseTime& t) { return t.sec * 1000000000 + static_cast<int64_t>(t.nsec); }

dc_attr ToC(const FuseAttr& a) {
  dc_attr c{};
  c.ino = a.ino;
  c.size = a.size;
  c.atime = Nanos(a.atime);
  c.mtime = Nanos(a.mtime);
  c.ctime = Nanos(a.ctime);
  c.mode = a.mode;
  c.nlink = a.nlink;
  c.uid = a.uid;
  c.gid = a.gid;
  return c;
}

// Fills *out (all zeros on failure) and passes the error number on.
int Answer(int err, const FuseAttr& a, dc_attr* out) {
  if (out != nullptr) *out = err == 0 ? ToC(a) : dc_attr{};
  return err;
}

std::string Trimmed(const char* server) {
  std::string s = server != nullptr ? server : "";
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string Str(const char* s) { return s != nullptr ? s : ""; }

// A mount object that takes no changes yet (ENOSYS) has nothing to hand over
// or to wait for.
int NothingUnsent(int err) { return err == client::kENOSYS ? 0 : err; }

// The mount of a handle for a change: ESTALE for a handle that is not live.
template <typename Lease>
int ForChange(const Lease& m) {
  return m ? 0 : client::kESTALE;
}

// dc_setattr's valid bits: mode, uid, gid, size, atime, mtime. The core reads
// more bits (the times as "now", the set-user-id kill), which the front end
// never means.
constexpr uint32_t kSetAttrBits = client::kSetMode | client::kSetUid | client::kSetGid |
                                  client::kSetSize | client::kSetAtime | client::kSetMtime;
static_assert(kSetAttrBits == 0x3f);

// dc_create's kinds; any other kind makes a symbolic link.
enum Kind { kFile = 0, kDirectory = 1 };

// The shared creation step for dc_create: no umask, no device number and
// the new file is not opened.
int Make(client::Ops& ops, const client::Caller& owner, uint64_t parent, const std::string& name,
         int kind, uint32_t mode, const char* target, EntryReply* e) {
  client::Caller who = owner;
  who.umask = 0;
  switch (kind) {
    case kFile:
      return ops.Mknod(who, parent, name, (mode & 07777) | S_IFREG, 0, e);
    case kDirectory:
      return ops.Mkdir(who, parent, name, mode & 07777, e);
    default:
      if (target == nullptr) return client::kEINVAL;
      return ops.Symlink(who, parent, target, name, e);
  }
}

}  // namespace

void SetStarter(Starter s) {
  std::lock_guard<std::mutex> l(starterMu);
  TheStarter() = std::move(s);
}

Result<std::unique_ptr<Mount>> Start(const MountArgs& args) {
  Starter start;
  {
    std::lock_guard<std::mutex> l(starterMu);
    start = TheStarter();
  }
  return start(args);
}

}  // namespace vantrel::drivecore

using vantrel::drivecore::Table;
namespace client = vantrel::client;
namespace dc = vantrel::drivecore;

extern "C" {

uint64_t dc_mount(const char* server, const char* token, const char* label, const char* cache_dir,
                  uint64_t cache_mib, uint32_t uid, uint32_t gid, dc_notify notify, char** err) {
  const uint64_t h = Table().Reserve();
  dc::MountArgs args;
  args.server = dc::Trimmed(server);
  args.token = dc::Str(token);
  args.label = dc::Str(label);
  args.cacheDir = dc::Str(cache_dir);
  args.cacheBytes = static_cast<int64_t>(cache_mib << 20);
  args.uid = uid;
  args.gid = gid;
  if (notify != nullptr) {
    args.notify = [h, notify](uint64_t parent, const std::string& name, uint64_t ino) {
      dc_call_notify(notify, h, name.empty() ? 0 : parent, ino);
    };
  }
  auto m = dc::Start(args);
  if (!m.ok()) {
    if (err != nullptr) *err = dc::CopyOut(m.status().message());
    return 0;
  }
  (*m)->caller = client::Caller{uid, gid, 0};
  Table().Put(h, std::shared_ptr<dc::Mount>(std::move(*m)));
  return h;
}

void dc_unmount(uint64_t h) {
  // Take waits for the calls that found the mount before it hands it over.
  // The front end is going away, so what those calls wait for (the service,
  // write-back) ends first: they answer EIO at once instead of holding the
  // unmount for up to the mount's timeout. What they recorded stays queued,
  // and Close sends it.
  if (std::shared_ptr<dc::Mount> m = Table().Take(h, [](dc::Mount& m) { m.ops().EndWaits(); }))
    m->Close();
}

void dc_end_waits(uint64_t h) {
  if (auto m = Table().Get(h)) m->ops().EndWaits();
}

int dc_lookup(uint64_t h, uint64_t parent, const char* name, dc_attr* out) {
  auto m = Table().Get(h);
  client::EntryReply e;
  int err = m ? m->ops().Lookup(parent, dc::Str(name), &e) : client::kESTALE;
  return dc::Answer(err, e.attr, out);
}

int dc_getattr(uint64_t h, uint64_t ino, dc_attr* out) {
  auto m = Table().Get(h);
  client::AttrReply a;
  int err = m ? m->ops().GetAttr(ino, &a) : client::kESTALE;
  return dc::Answer(err, a.attr, out);
}

int dc_setattr(uint64_t h, uint64_t ino, uint32_t valid, uint32_t mode, uint32_t uid, uint32_t gid,
               uint64_t size, int64_t atime, int64_t mtime, dc_attr* out) {
  auto m = Table().Get(h);
  client::SetAttrRequest in;
  in.valid = valid & dc::kSetAttrBits;
  in.mode = mode;
  in.uid = uid;
  in.gid = gid;
  in.size = size;
  in.atime = client::SplitNs(atime);
  in.mtime = client::SplitNs(mtime);
  client::AttrReply a;
  int err = dc::ForChange(m);
  if (err == 0) err = m->ops().SetAttr(ino, in, &a);
  return dc::Answer(err, a.attr, out);
}

int dc_create(uint64_t h, uint64_t parent, const char* name, int kind, uint32_t mode,
              const char* target, dc_attr* out) {
  auto m = Table().Get(h);
  client::EntryReply e;
  int err = dc::ForChange(m);
  if (err == 0) err = dc::Make(m->ops(), m->caller, parent, dc::Str(name), kind, mode, target, &e);
  return dc::Answer(err, e.attr, out);
}

int dc_readlink(uint64_t h, uint64_t ino, char** out) {
  auto m = Table().Get(h);
  if (!m) return client::kESTALE;
  std::string target;
  int err = m->ops().Readlink(ino, &target);
  if (err == 0 && out != nullptr) *out = dc::CopyOut(target);
  return err;
}

int dc_remove(uint64_t h, uint64_t parent, const char* name, int is_dir) {
  auto m = Table().Get(h);
  if (int err = dc::ForChange(m)) return err;
  return is_dir ? m->ops().Rmdir(parent, dc::Str(name)) : m->ops().Unlink(parent, dc::Str(name));
}

int dc_rename(uint64_t h, uint64_t parent, const char* name, uint64_t new_parent,
              const char* new_name, int no_replace) {
  auto m = Table().Get(h);
  if (int err = dc::ForChange(m)) return err;
  return m->ops().Rename(parent, dc::Str(name), new_parent, dc::Str(new_name),
                         no_replace ? client::kRenameNoReplace : 0);
}

int dc_readdir(uint64_t h, uint64_t ino, char** buf, uint64_t* len) {
  auto m = Table().Get(h);
  if (!m) return client::kESTALE;
  std::vector<client::Entry> ents;
  if (int err = m->ops().Entries(ino, &ents); err != 0) return err;
  size_t total = 0;
  for (const client::Entry& e : ents) total += DC_ENTRY_LEN(e.Name.size());
  char* out = static_cast<char*>(dc::MustAlloc(total));
  std::memset(out, 0, total == 0 ? 1 : total);  // padding is defined all the same
  char* p = out;
  for (const client::Entry& e : ents) {
    dc_attr a = dc::ToC(e.Attr);
    // Names the core hands out are at most 255 bytes, so the length fits.
    const uint16_t n = static_cast<uint16_t>(e.Name.size());
    std::memcpy(p, &a, sizeof a);
    std::memcpy(p + 56, &n, sizeof n);
    std::memcpy(p + DC_ENTRY_HEADER, e.Name.data(), n);
    p += DC_ENTRY_LEN(n);
  }
  if (buf != nullptr) {
    *buf = out;
  } else {
    std::free(out);
  }
  if (len != nullptr) *len = total;
  return 0;
}

int dc_open(uint64_t h, uint64_t ino) {
  auto m = Table().Get(h);
  if (!m) return client::kESTALE;
  client::OpenReply o;
  return m->ops().Open(ino, 0, &o);
}

int dc_close(uint64_t h, uint64_t ino) {
  auto m = Table().Get(h);
  if (!m) return client::kESTALE;
  int err = m->ops().Flush(ino);
  (void)m->ops().Release(ino);
  return dc::NothingUnsent(err);
}

int dc_read(uint64_t h, uint64_t ino, uint64_t offset, void* buf, int64_t size, int64_t* count) {
  auto m = Table().Get(h);
  if (!m) return client::kESTALE;
  if (size < 0 || (buf == nullptr && size > 0)) return client::kEINVAL;
  // The core reads into the caller's buffer: the bytes are copied once,
  // from where they lie.
  size_t n = 0;
  int err = m->ops().ReadInto(ino, offset, static_cast<size_t>(size), static_cast<char*>(buf), &n);
  if (err != 0) return err;
  if (count != nullptr) *count = static_cast<int64_t>(std::min(n, static_cast<size_t>(size)));
  return 0;
}

// The offset goes to the core unchanged: one past the largest file (a
// negative offset of the front end included) is refused there with EFBIG.
int dc_write(uint64_t h, uint64_t ino, uint64_t offset, const void* buf, int64_t size) {
  auto m = Table().Get(h);
  if (int err = dc::ForChange(m)) return err;
  if (size < 0 || (buf == nullptr && size > 0)) return client::kEINVAL;
  std::string_view data(static_cast<const char*>(buf), static_cast<size_t>(size));
  client::WriteReply w;
  return m->ops().Write(m->caller, ino, offset, data, &w);
}

int dc_fsync(uint64_t h, uint64_t ino) {
  auto m = Table().Get(h);
  if (!m) return client::kESTALE;
  return dc::NothingUnsent(ino != 0 ? m->ops().Fsync(ino) : m->ops().FsyncDir(1));
}

int dc_statfs(uint64_t h, uint64_t* bsize, uint64_t* blocks, uint64_t* bfree, uint64_t* files,
              uint64_t* ffree) {
  auto m = Table().Get(h);
  if (!m) return client::kESTALE;
  client::StatFsReply s = m->ops().StatFs();
  if (bsize != nullptr) *bsize = s.bsize;
  if (blocks != nullptr) *blocks = s.blocks;
  if (bfree != nullptr) *bfree = s.bfree;
  if (files != nullptr) *files = s.files;
  if (ffree != nullptr) *ffree = s.ffree;
  return 0;
}

char* dc_status(uint64_t h) {
  auto m = Table().Get(h);
  return dc::CopyOut(m ? m->Status() : "{}");
}

char* dc_conflicts(uint64_t h) {
  auto m = Table().Get(h);
  return dc::CopyOut(m ? m->Conflicts(dc::kConflictsLimit) : "");
}

}  // extern "C"
