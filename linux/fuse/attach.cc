#include "linux/fuse/attach.h"

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "linux/fuse/errno_map.h"
#include "linux/fuse/kernel_bits.h"
#include "linux/fuse/status_xattr.h"
#include "volume/client/request.h"
#include "volume/util/log.h"

namespace vantrel::fuse {
namespace {

using client::AttrReply;
using client::DirEntry;
using client::DirEntryPlus;
using client::EntryReply;
using client::FuseAttr;
using client::FuseTime;

Attachment* Of(fuse_req_t req) { return static_cast<Attachment*>(fuse_req_userdata(req)); }
client::Ops* OpsOf(fuse_req_t req) { return Of(req)->ops(); }

double Seconds(const FuseTime& t) { return static_cast<double>(t.sec) + t.nsec / 1e9; }

struct timespec Timespec(const FuseTime& t) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(t.sec);
  ts.tv_nsec = static_cast<long>(t.nsec);
  return ts;
}

struct stat Stat(const FuseAttr& a) {
  struct stat st {};
  st.st_ino = a.ino;
  st.st_size = static_cast<off_t>(a.size);
  st.st_blocks = static_cast<blkcnt_t>(a.blocks);
  st.st_atim = Timespec(a.atime);
  st.st_mtim = Timespec(a.mtime);
  st.st_ctim = Timespec(a.ctime);
  st.st_mode = a.mode;
  st.st_nlink = a.nlink;
  st.st_uid = a.uid;
  st.st_gid = a.gid;
  st.st_rdev = a.rdev;
  st.st_blksize = a.blksize;
  return st;
}

struct fuse_entry_param Param(const EntryReply& e) {
  struct fuse_entry_param p {};
  p.ino = e.nodeid;
  p.generation = e.generation;
  p.attr = Stat(e.attr);
  p.attr_timeout = Seconds(e.attrValid);
  p.entry_timeout = Seconds(e.entryValid);
  return p;
}

// Runs call, a core request, as the kernel's request req: the kernel's
// interrupt (sent when the calling process gets a signal, SIGKILL included)
// ends the core's waits for the service at once, and the request answers
// EINTR instead of leaving its caller in uninterruptible sleep. The interrupt
// function is taken back before the reply, which frees req.
template <class Call>
auto Interruptible(fuse_req_t req, Call&& call) {
  client::Request r;
  client::RequestScope scope(&r);
  fuse_req_interrupt_func(
      req, [](fuse_req_t, void* data) { static_cast<client::Request*>(data)->interrupt(); }, &r);
  auto result = call();
  // Waits for an interrupt being delivered now: libfuse runs it under the
  // request's lock, which this takes.
  fuse_req_interrupt_func(req, nullptr, nullptr);
  return result;
}

void ReplyLinux(fuse_req_t req, int linuxErr) { fuse_reply_err(req, linuxErr); }
void ReplyErr(fuse_req_t req, int macErr) { fuse_reply_err(req, LinuxErrno(macErr)); }

// Who sent the request: the process in the kernel's request, never this
// daemon (which may run as root for everyone's mounts).
client::Caller CallerOf(fuse_req_t req) {
  const struct fuse_ctx* c = fuse_req_ctx(req);
  return client::Caller{static_cast<uint32_t>(c->uid), static_cast<uint32_t>(c->gid),
                        static_cast<uint32_t>(c->umask)};
}

// Replies with an entry the core made or found; the lookup count it holds
// goes back when the kernel does not take the reply. A reply frees the
// request whether it reached the kernel or not, so whatever the undo needs
// is taken from the request before it.
void ReplyEntry(fuse_req_t req, int err, const EntryReply& e) {
  if (err != 0) return ReplyErr(req, err);
  client::Ops* ops = OpsOf(req);
  struct fuse_entry_param p = Param(e);
  if (fuse_reply_entry(req, &p) != 0) ops->Forget(e.nodeid, 1);
}

// The core counted one lookup for the entry; if the kernel never gets it
// (the request was interrupted), the count goes back. A name the core's
// fresh listing lacks is answered as an entry without an inode, which the
// kernel keeps for the validity the core gave: the next lookups of a missing
// name (a compiler's include paths, a create's check before it makes the
// file) ask nobody. The core's entry notices drop such a miss when the name
// appears through another mount.
void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  EntryReply e;
  int err = Interruptible(req, [&] { return OpsOf(req)->Lookup(parent, name, &e); });
  if (err == client::kENOENT && (e.entryValid.sec > 0 || e.entryValid.nsec > 0)) {
    struct fuse_entry_param p {};
    p.ino = 0;
    p.entry_timeout = Seconds(e.entryValid);
    fuse_reply_entry(req, &p);
    return;
  }
  ReplyEntry(req, err, e);
}

void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  OpsOf(req)->Forget(ino, nlookup);
  fuse_reply_none(req);
}

void ForgetMulti(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; i++) OpsOf(req)->Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
  AttrReply a;
  int err = Interruptible(req, [&] { return OpsOf(req)->GetAttr(ino, &a); });
  if (err != 0) return ReplyErr(req, err);
  struct stat st = Stat(a.attr);
  fuse_reply_attr(req, &st, Seconds(a.attrValid));
}

client::FuseTime TimeOf(const struct timespec& ts) {
  return client::FuseTime{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

// chmod, chown, truncate and utimensat. The kernel's mask is mapped bit by
// bit (kernel_bits.h); the times come from st_atim and st_mtim.
void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet,
             struct fuse_file_info*) {
  client::SetAttrRequest in;
  in.valid = CoreSetAttrMask(toSet);
  in.mode = attr->st_mode & 07777;
  in.uid = attr->st_uid;
  in.gid = attr->st_gid;
  if ((in.valid & client::kSetSize) && attr->st_size < 0) return ReplyLinux(req, EINVAL);
  in.size = static_cast<uint64_t>(attr->st_size);
  in.atime = TimeOf(attr->st_atim);
  in.mtime = TimeOf(attr->st_mtim);
  AttrReply a;
  int err = Interruptible(req, [&] { return OpsOf(req)->SetAttr(ino, in, &a); });
  if (err != 0) return ReplyErr(req, err);
  struct stat st = Stat(a.attr);
  fuse_reply_attr(req, &st, Seconds(a.attrValid));
}

void Readlink(fuse_req_t req, fuse_ino_t ino) {
  std::string target;
  int err = Interruptible(req, [&] { return OpsOf(req)->Readlink(ino, &target); });
  if (err != 0) return ReplyErr(req, err);
  fuse_reply_readlink(req, target.c_str());
}

void Mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  EntryReply e;
  int err = Interruptible(req, [&] {
    return OpsOf(req)->Mknod(CallerOf(req), parent, name, mode, static_cast<uint32_t>(rdev), &e);
  });
  ReplyEntry(req, err, e);
}

void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  EntryReply e;
  ReplyEntry(req,
             Interruptible(req, [&] { return OpsOf(req)->Mkdir(CallerOf(req), parent, name, mode, &e); }),
             e);
}

void Symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  EntryReply e;
  ReplyEntry(req, Interruptible(req, [&] {
               return OpsOf(req)->Symlink(CallerOf(req), parent, target, name, &e);
             }),
             e);
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  ReplyErr(req, Interruptible(req, [&] { return OpsOf(req)->Unlink(parent, name); }));
}

void Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  ReplyErr(req, Interruptible(req, [&] { return OpsOf(req)->Rmdir(parent, name); }));
}

// The kernel's rename flags are the FUSE protocol's, which the core reads:
// RENAME_NOREPLACE passes as it is, and the core refuses RENAME_EXCHANGE and
// RENAME_WHITEOUT with EINVAL.
static_assert(RENAME_NOREPLACE == client::kRenameNoReplace);

void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
            const char* newName, unsigned int flags) {
  ReplyErr(req, Interruptible(req, [&] {
             return OpsOf(req)->Rename(parent, name, newParent, newName, flags);
           }));
}

// Hard links are not supported by the drive (the core answers EPERM).
void Link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
  EntryReply e;
  ReplyEntry(req, OpsOf(req)->Link(ino, newParent, newName, &e), e);
}

// The kernel keeps the file's cached pages from the last open when the core
// says the content did not change since; a change notice of the item drops
// them (Notify).
void SetKeepCache(const client::OpenReply& o, struct fuse_file_info* fi) {
  fi->keep_cache = (o.flags & client::kOpenKeepCache) ? 1 : 0;
}

void Open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  client::OpenReply o;
  // Never fi->flags itself: the core reads macOS bit values. O_APPEND needs
  // nothing of the core: the kernel writes at the size it knows.
  int err = Interruptible(req, [&] { return OpsOf(req)->Open(ino, CoreOpenFlags(fi->flags), &o); });
  if (err != 0) return ReplyErr(req, err);
  SetKeepCache(o, fi);
  client::Ops* ops = OpsOf(req);  // the reply frees req
  if (fuse_reply_open(req, fi) != 0) ops->Release(ino);
}

// An open of a name that the kernel did not find (O_CREAT). The reply holds a
// lookup count and an open; when the kernel does not take it, both go back.
void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
            struct fuse_file_info* fi) {
  client::CreateReply c;
  int err = Interruptible(req, [&] {
    return OpsOf(req)->Create(CallerOf(req), parent, name, mode, CoreOpenFlags(fi->flags), &c);
  });
  if (err != 0) return ReplyErr(req, err);
  SetKeepCache(c.open, fi);
  struct fuse_entry_param p = Param(c.entry);
  client::Ops* ops = OpsOf(req);  // the reply frees req
  if (fuse_reply_create(req, &p, fi) != 0) {
    ops->Release(c.entry.nodeid);
    ops->Forget(c.entry.nodeid, 1);
  }
}

// Bytes that lie whole in a cached object file go to the kernel from that
// file's descriptor (spliced when the kernel allows it), with no copy in
// this process; any other read is copied into a buffer first.
void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info*) {
  if (off < 0) return ReplyLinux(req, EINVAL);
  std::string data;
  client::FileSpan span;
  int err = Interruptible(req, [&] {
    return OpsOf(req)->ReadSpan(ino, static_cast<uint64_t>(off), size, &span, &data);
  });
  if (err != 0) return ReplyErr(req, err);
  if (span.fd < 0) {
    fuse_reply_buf(req, data.data(), data.size());
    return;
  }
  struct fuse_bufvec bv = FUSE_BUFVEC_INIT(span.len);
  bv.buf[0].flags = static_cast<enum fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  bv.buf[0].fd = span.fd;
  bv.buf[0].pos = span.off;
  // span.hold keeps the descriptor open until the reply has been sent.
  fuse_reply_data(req, &bv, FUSE_BUF_SPLICE_MOVE);
}

void Write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
           struct fuse_file_info*) {
  if (off < 0) return ReplyLinux(req, EINVAL);
  client::WriteReply w;
  int err = Interruptible(req, [&] {
    return OpsOf(req)->Write(CallerOf(req), ino, static_cast<uint64_t>(off),
                             std::string_view(buf, size), &w);
  });
  if (err != 0) return ReplyErr(req, err);
  fuse_reply_write(req, static_cast<size_t>(w.size));
}

// The modes of fallocate the core does (allocate, keep size, punch hole,
// zero range); any other bit is answered EOPNOTSUPP here.
void Fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
               struct fuse_file_info*) {
  if (offset < 0 || length <= 0) return ReplyLinux(req, EINVAL);
  uint32_t core = 0;
  if (!CoreFallocMode(mode, &core)) return ReplyLinux(req, EOPNOTSUPP);
  ReplyErr(req, Interruptible(req, [&] {
             return OpsOf(req)->Fallocate(CallerOf(req), ino, core, static_cast<uint64_t>(offset),
                                          static_cast<uint64_t>(length));
           }));
}

void Flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
  ReplyErr(req, OpsOf(req)->Flush(ino));
}

void Release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
  ReplyErr(req, OpsOf(req)->Release(ino));
}

// The data-only flag changes nothing: the core commits a file's content and
// attributes together.
void Fsync(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info*) {
  ReplyErr(req, Interruptible(req, [&] { return OpsOf(req)->Fsync(ino); }));
}

void OpenDir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  uint64_t handle = 0;
  int err = Interruptible(req, [&] { return OpsOf(req)->OpenDir(ino, &handle); });
  if (err != 0) return ReplyErr(req, err);
  fi->fh = handle;
  // The kernel keeps the listing across opens. The core's notices drop it:
  // an item notice of the directory when another mount changed it, and an
  // entry notice for each name its refresh finds changed.
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  client::Ops* ops = OpsOf(req);  // the reply frees req
  if (fuse_reply_open(req, fi) != 0) ops->ReleaseDir(handle);
}

void ReadDir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi) {
  if (off < 0) return ReplyLinux(req, EINVAL);
  std::vector<DirEntry> ents;
  int err = Interruptible(
      req, [&] { return OpsOf(req)->ReadDir(fi->fh, static_cast<uint64_t>(off), size, &ents); });
  if (err != 0) return ReplyErr(req, err);
  std::vector<char> buf(size);
  size_t used = 0;
  for (const DirEntry& d : ents) {
    struct stat st {};
    st.st_ino = d.ino;
    st.st_mode = d.typ;
    size_t n = fuse_add_direntry(req, buf.data() + used, size - used, d.name.c_str(), &st,
                                 static_cast<off_t>(d.off));
    if (n > size - used) break;
    used += n;
  }
  fuse_reply_buf(req, buf.data(), used);
}

bool IsDot(const std::string& n) { return n == "." || n == ".."; }

// A readdirplus batch never ends the listing early: an entry that vanished
// between the listing and its lookup (an empty record) is left out rather
// than failing the batch, and when every entry of a batch was left out the
// next batch is asked for, because the kernel takes an empty reply as the end
// of the directory.
void ReadDirPlus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi) {
  if (off < 0) return ReplyLinux(req, EINVAL);
  client::Ops* ops = OpsOf(req);
  std::vector<char> buf(size);
  size_t used = 0;
  uint64_t next = static_cast<uint64_t>(off);
  std::vector<uint64_t> packed;  // node ids whose lookup count is in buf
  for (;;) {
    std::vector<DirEntryPlus> ents;
    int err = Interruptible(req, [&] { return ops->ReadDirPlus(fi->fh, next, size, &ents); });
    if (err != 0) return ReplyErr(req, err);
    if (ents.empty()) break;  // the real end
    bool full = false;
    for (const DirEntryPlus& d : ents) {
      const EntryReply& e = d.entry;
      if (full) {
        if (e.nodeid != 0) ops->Forget(e.nodeid, 1);
        continue;
      }
      if (e.nodeid == 0 && !IsDot(d.dirent.name)) {
        next = d.dirent.off;  // vanished: skip it, keep the position
        continue;
      }
      struct fuse_entry_param p {};
      if (e.nodeid != 0) {
        p = Param(e);
      } else {
        p.attr.st_ino = d.dirent.ino;
        p.attr.st_mode = d.dirent.typ;
      }
      size_t n = fuse_add_direntry_plus(req, buf.data() + used, size - used,
                                        d.dirent.name.c_str(), &p,
                                        static_cast<off_t>(d.dirent.off));
      if (n > size - used) {
        // Did not fit: this entry and the rest give their counts back and
        // come again in the next batch.
        full = true;
        if (e.nodeid != 0) ops->Forget(e.nodeid, 1);
        continue;
      }
      used += n;
      next = d.dirent.off;
      if (e.nodeid != 0) packed.push_back(e.nodeid);
    }
    if (used > 0 || full) break;
  }
  if (fuse_reply_buf(req, buf.data(), used) != 0) {
    // The kernel did not take the batch: every lookup record in it goes back.
    for (uint64_t id : packed) ops->Forget(id, 1);
  }
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  ReplyErr(req, OpsOf(req)->ReleaseDir(fi->fh));
}

void FsyncDir(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info*) {
  ReplyErr(req, Interruptible(req, [&] { return OpsOf(req)->FsyncDir(ino); }));
}

void StatFs(fuse_req_t req, fuse_ino_t) {
  client::StatFsReply s = OpsOf(req)->StatFs();
  struct statvfs v {};
  v.f_bsize = s.bsize;
  v.f_frsize = s.frsize;
  v.f_blocks = s.blocks;
  v.f_bfree = s.bfree;
  v.f_bavail = s.bavail;
  v.f_files = s.files;
  v.f_ffree = s.ffree;
  v.f_favail = s.ffree;
  v.f_namemax = s.namelen;
  fuse_reply_statfs(req, &v);
}

// The status attributes are built once per request, so that a size probe and
// the read that follows it may see different lengths only across requests;
// a caller whose buffer became too small gets ERANGE and probes again.
void GetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  const StatusSource& src = Of(req)->source();
  std::string value;
  switch (WhichReserved(ino, name)) {
    case Reserved::kStatus:
      value = src.status ? src.status() : "{}";
      break;
    case Reserved::kConflicts:
      value = src.conflicts ? src.conflicts() : "";
      break;
    case Reserved::kNone:
      return ReplyLinux(req, ENODATA);
  }
  XattrAnswer a = AnswerValue(std::move(value), size);
  if (a.err != 0) return ReplyLinux(req, a.err);
  if (size == 0) {
    fuse_reply_xattr(req, a.length);
    return;
  }
  fuse_reply_buf(req, a.value.data(), a.value.size());
}

void ListXattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  XattrAnswer a = AnswerValue(ListedNames(ino), size);
  if (a.err != 0) return ReplyLinux(req, a.err);
  if (size == 0) {
    fuse_reply_xattr(req, a.length);
    return;
  }
  fuse_reply_buf(req, a.value.data(), a.value.size());
}

// Items carry no extended attributes of their own; see XattrChangeRefusal.
void SetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char*, size_t, int) {
  ReplyLinux(req, XattrChangeRefusal(ino, name, false));
}
void RemoveXattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  ReplyLinux(req, XattrChangeRefusal(ino, name, true));
}

void Access(fuse_req_t req, fuse_ino_t ino, int mask) {
  ReplyErr(req, OpsOf(req)->Access(ino, mask));
}

void Init(void*, struct fuse_conn_info* conn) {
  conn->max_write = kMaxWrite;
  conn->max_read = kMaxRead;  // as the mount option says: libfuse wants both
  conn->max_readahead = kMaxRead;
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  // Always readdirplus: the core has the attributes at hand, and one batch
  // saves a lookup per entry for `ls -l` and `find`.
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // The core decides sizes and times; a kernel writeback cache would take
  // that over (and lose the writer's identity).
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // Pages are kept across opens by keep_cache and dropped by the core's
  // notices; the kernel must not drop them on every attribute refresh.
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  // Reads from cached object files are spliced from their descriptors into
  // the kernel's pipe, not copied through this process.
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
}

const struct fuse_lowlevel_ops kOps = [] {
  struct fuse_lowlevel_ops o {};
  o.init = Init;
  o.lookup = Lookup;
  o.forget = Forget;
  o.forget_multi = ForgetMulti;
  o.getattr = GetAttr;
  o.setattr = SetAttr;
  o.readlink = Readlink;
  o.mknod = Mknod;
  o.mkdir = Mkdir;
  o.unlink = Unlink;
  o.rmdir = Rmdir;
  o.symlink = Symlink;
  o.rename = Rename;
  o.link = Link;
  o.open = Open;
  o.read = Read;
  o.write = Write;
  o.flush = Flush;
  o.release = Release;
  o.fsync = Fsync;
  o.opendir = OpenDir;
  o.readdir = ReadDir;
  o.readdirplus = ReadDirPlus;
  o.releasedir = ReleaseDir;
  o.fsyncdir = FsyncDir;
  o.statfs = StatFs;
  o.setxattr = SetXattr;
  o.getxattr = GetXattr;
  o.listxattr = ListXattr;
  o.removexattr = RemoveXattr;
  o.access = Access;
  o.create = Create;
  o.fallocate = Fallocate;
  return o;
}();

void WakeLoop(int) {}

// "host[:port]" of an address, with anything that could hold a secret or
// break the mount table's format left out.
std::string Authority(std::string_view server) {
  size_t s = server.find("://");
  if (s != std::string_view::npos) server.remove_prefix(s + 3);
  server = server.substr(0, server.find_first_of("/?#"));
  size_t at = server.rfind('@');
  if (at != std::string_view::npos) server.remove_prefix(at + 1);
  std::string out;
  for (char c : server) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
        c == '[' || c == ']' || c == '_') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string FsName(std::string_view server) {
  // Of several addresses (instances of one service) the first names the mount.
  std::string a = Authority(server.substr(0, server.find(',')));
  return a.empty() ? "vantrel" : "vantrel:" + a;
}

Attachment::Attachment(client::Ops* ops, StatusSource source, AttachOptions opts)
    : ops_(ops), source_(std::move(source)), opts_(std::move(opts)) {}

Result<std::unique_ptr<Attachment>> Attachment::Mount(client::Ops* ops, StatusSource source,
                                                      AttachOptions opts) {
  std::unique_ptr<Attachment> a(new Attachment(ops, std::move(source), std::move(opts)));
  if (Status st = a->MountSession(kOps, a.get()); !st.ok()) return st;
  return a;
}

Result<std::unique_ptr<Attachment>> Attachment::MountWith(const struct fuse_lowlevel_ops& table,
                                                          void* userdata,
                                                          std::function<void()> endWaits,
                                                          AttachOptions opts,
                                                          std::function<void()> drain) {
  std::unique_ptr<Attachment> a(new Attachment(nullptr, StatusSource(), std::move(opts)));
  a->endWaits_ = std::move(endWaits);
  a->drain_ = std::move(drain);
  if (Status st = a->MountSession(table, userdata); !st.ok()) return st;
  return a;
}

Status Attachment::MountSession(const struct fuse_lowlevel_ops& table, void* userdata) {
  // The kernel checks permissions from the modes the core reports
  // (default_permissions); the mount is for its owner only unless asked;
  // set-user-id bits and device nodes from other machines mean nothing here.
  std::string o = "default_permissions,nosuid,nodev,subtype=vantrel,fsname=" + opts_.fsname +
                  ",max_read=" + std::to_string(kMaxRead);
  if (opts_.allowOther) o += ",allow_other";
  std::vector<std::string> argv = {"vantrel", "-o", o};
  if (opts_.debug) argv.push_back("-d");
  std::vector<char*> cargv;
  for (auto& s : argv) cargv.push_back(s.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(cargv.size()), cargv.data());
  struct fuse_session* se = fuse_session_new(&args, &table, sizeof table, userdata);
  fuse_opt_free_args(&args);  // the copies libfuse made while parsing
  if (se == nullptr) return Status::Error("the FUSE session could not be made (see above)");
  if (fuse_session_mount(se, opts_.mountpoint.c_str()) != 0) {
    fuse_session_destroy(se);
    return Status::Error(opts_.mountpoint +
                         ": the kernel refused the FUSE mount (is /dev/fuse there, and "
                         "fusermount3 installed?)");
  }
  session_ = se;
  std::unique_lock<std::shared_mutex> l(seMu_);
  se_ = se;
  return Status();
}

Attachment::~Attachment() { Teardown(); }

void Attachment::InstallSignalHandlers() {
  if (fuse_set_signal_handlers(session_) == 0) signals_ = true;
}

Status Attachment::Run() {
  if (session_ == nullptr) return Status::Error("the attachment is not mounted");
  // Exit() interrupts the loop's wait with this signal; the handler does
  // nothing, and the loop then sees the session's exit flag.
  struct sigaction sa {};
  sa.sa_handler = WakeLoop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR2, &sa, nullptr);
  loopThread_ = pthread_self();
  running_ = true;
  struct fuse_loop_config* cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_clone_fd(cfg, 1);
  fuse_loop_cfg_set_max_threads(cfg, static_cast<unsigned>(opts_.maxThreads));
  fuse_loop_cfg_set_idle_threads(cfg, 8);
  int rc = fuse_session_loop_mt(session_, cfg);
  fuse_loop_cfg_destroy(cfg);
  running_ = false;
  // Replies still on their way go to the session's device: before it closes.
  if (drain_) drain_();
  Teardown();
  // The kernel ends the connection when the mount goes away. Most often a
  // read of the device then says ENODEV (which the loop takes as its end),
  // but after a lazy detach whose last open file closes, or a cut through
  // the connection's abort file, it says ECONNABORTED: the same end.
  if (rc == -ECONNABORTED) rc = 0;
  if (rc < 0) return Status::Error(std::string("the FUSE loop failed: ") + std::strerror(-rc));
  return Status();
}

void Attachment::Exit() {
  // Requests stuck on the service would keep the loop from ending (it joins
  // its workers): they give up now. What the mount recorded stays for Close.
  if (ops_ != nullptr) {
    ops_->EndWaits();
  } else if (endWaits_) {
    endWaits_();
  }
  // Through se_: a signal's Exit may come while Run tears the session down.
  std::shared_lock<std::shared_mutex> l(seMu_);
  if (se_ == nullptr) return;
  fuse_session_exit(se_);
  if (running_) pthread_kill(loopThread_, SIGUSR2);
}

void Attachment::Teardown() {
  if (session_ == nullptr) return;
  struct fuse_session* se = session_;
  session_ = nullptr;
  if (signals_) fuse_remove_signal_handlers(se);
  {
    // Before the unmount, which closes the device: a notice written then
    // would go to a closed descriptor, or to whatever file took its number.
    std::unique_lock<std::shared_mutex> l(seMu_);
    se_ = nullptr;
  }
  // Detaches the mount point (lazily when files are still open); closing the
  // device then ends the kernel's connection, so readers still holding files
  // get ENOTCONN instead of waiting for a daemon that is gone.
  fuse_session_unmount(se);
  fuse_session_destroy(se);
}

void Attachment::Notify(uint64_t parent, std::string_view name, uint64_t ino) {
  std::shared_lock<std::shared_mutex> l(seMu_);
  if (se_ == nullptr) return;
  int rc;
  if (!name.empty()) {
    std::string n(name);  // libfuse sends the terminating NUL too
    rc = fuse_lowlevel_notify_inval_entry(se_, parent, n.c_str(), n.size());
  } else {
    // Attributes and all cached pages: opens keep pages across opens.
    rc = fuse_lowlevel_notify_inval_inode(se_, ino, 0, 0);
  }
  // ENOENT: the kernel did not know the name or inode; nothing to drop.
  // ENOSYS: the kernel's INIT has not been answered yet, so it caches nothing.
  if (rc != 0 && rc != -ENOENT && rc != -ENOTCONN && rc != -ENOSYS) {
    Logf("invalidate {}: {}", name.empty() ? ino : parent, std::strerror(-rc));
  }
}

}  // namespace vantrel::fuse
