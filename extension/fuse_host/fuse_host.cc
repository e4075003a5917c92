#include "extension/fuse_host/fuse_host.h"

#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "extension/fuse_host/answer.h"
#include "extension/xattrs.h"
#include "linux/fuse/errno_map.h"
#include "linux/fuse/status_xattr.h"

namespace vantrel::fusehost {

// An open file of the kernel.
struct FuseHost::Handle {
  uint64_t node = 0;
  int modes = 0;
  fskit::FSItemCacheMode cacheMode = 0;
  std::atomic<bool> wrote{false};  // since the last flush
};

namespace {

using Handle = FuseHost::Handle;

using fskit::FSErrorRef;
using fskit::FSFileName;
using fskit::FSItemAttributes;
using fskit::FSItemRef;
using fskit::FSItemType;

// FSKit's open modes (FREAD, FWRITE) and the data-cache mode asked for: the
// kernel keeps pages unless the file is opened for direct I/O.
constexpr int kFRead = 1;
constexpr int kFWrite = 2;
constexpr fskit::FSItemCacheMode kCached = 1;

int ModesOf(int flags) {
  switch (flags & O_ACCMODE) {
    case O_RDONLY: return kFRead;
    case O_WRONLY: return kFWrite;
    default: return kFRead | kFWrite;
  }
}

FuseHost* HostOf(fuse_req_t req) { return static_cast<FuseHost*>(fuse_req_userdata(req)); }

void ReplyErr(fuse_req_t req, int darwin) { fuse_reply_err(req, fuse::LinuxErrno(darwin)); }
void ReplyLinux(fuse_req_t req, int linuxErr) { fuse_reply_err(req, linuxErr); }

// A request the volume's reply handler answers, on whichever thread the
// volume replies: shared by the copies of the handler, it is counted in the
// host's replies in flight until it goes. A handler the volume dropped
// without calling it still answers the kernel (EIO), which would otherwise
// wait for the request for ever.
struct InFlight {
  explicit InFlight(fuse_req_t r) : req(r), host(HostOf(r)) { host->BeginReply(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    if (!replied) fuse_reply_err(req, EIO);
    host->EndReply();
  }
  // The Darwin error number of the volume's answer (EIO for neither result
  // nor error).
  template <class T>
  static int ErrorOf(const std::optional<T>& r, const FSErrorRef& e) {
    if (e) return e->code != 0 ? e->code : fskit::kEIO;
    return r ? 0 : fskit::kEIO;
  }
  // The same, marking the request as answered, which the caller then does.
  template <class T>
  int Answered(const std::optional<T>& r, const FSErrorRef& e) {
    replied = true;
    return ErrorOf(r, e);
  }
  const fuse_req_t req;
  FuseHost* const host;
  bool replied = false;  // one handler call at a time: the volume replies once
};

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

mode_t TypeBits(FSItemType t) {
  switch (t) {
    case FSItemType::directory: return S_IFDIR;
    case FSItemType::symlink: return S_IFLNK;
    case FSItemType::fifo: return S_IFIFO;
    case FSItemType::charDevice: return S_IFCHR;
    case FSItemType::blockDevice: return S_IFBLK;
    case FSItemType::socket: return S_IFSOCK;
    default: return S_IFREG;
  }
}

struct timespec Timespec(const fskit::FSTime& t) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(t.sec);
  ts.tv_nsec = static_cast<long>(t.nsec);
  // A time before 1970 comes with a negative nanosecond part; the kernel
  // wants 0 to 999999999.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

struct stat StatOf(const FSItemAttributes& a) {
  struct stat st {};
  st.st_ino = NodeOf(a.fileID());
  st.st_mode = TypeBits(a.type()) | (a.mode() & 07777);
  st.st_nlink = a.linkCount();
  st.st_uid = a.uid();
  st.st_gid = a.gid();
  st.st_size = static_cast<off_t>(a.size());
  st.st_blocks = static_cast<blkcnt_t>(a.allocSize() / 512);
  st.st_blksize = 4096;
  st.st_atim = Timespec(a.accessTime());
  st.st_mtim = Timespec(a.modifyTime());
  st.st_ctim = Timespec(a.changeTime());
  return st;
}

// The item of a node the kernel names; its requests never name one it
// forgot, so a miss is a stale node.
FSItemRef ItemOr(fuse_req_t req, fuse_ino_t ino) {
  FSItemRef item = HostOf(req)->nodes().Item(ino);
  if (!item) ReplyErr(req, fskit::kESTALE);
  return item;
}

// Reclaims an item that a host's own lookup made and the kernel never got.
void Drop(FuseHost* h, const FSItemRef& item) {
  if (item && !h->nodes().Holds(item)) h->volume().reclaimItem(item, [](FSErrorRef) {});
}

// Enters the item of an entry reply and replies with it; the reference goes
// back when the kernel does not take the reply.
void ReplyEntry(fuse_req_t req, fuse_ino_t parent, const std::string& name, const FSItemRef& item,
                const FSItemAttributes& attrs) {
  FuseHost* h = HostOf(req);
  uint64_t node = NodeOf(attrs.fileID());
  if (node == 0) return ReplyErr(req, fskit::kEIO);
  if (auto old = h->nodes().Enter(node, item, parent, name)) Drop(h, *old);
  struct fuse_entry_param p {};
  p.ino = node;
  p.attr = StatOf(attrs);
  p.attr_timeout = Seconds(h->options().ttl);
  p.entry_timeout = p.attr_timeout;
  if (fuse_reply_entry(req, &p) != 0) {
    if (auto gone = h->nodes().Forget(node, 1)) h->volume().reclaimItem(*gone, [](FSErrorRef) {});
  }
}

// The item named `name` in dir, as a fresh lookup finds it.
int LookUp(FuseHost* h, const FSItemRef& dir, const char* name, FSItemRef* item,
           FSItemAttributes* attrs = nullptr) {
  Answer<fskit::FSLookupItemResult> a;
  h->volume().lookupItemNamed(FSFileName(name), dir, a.Reply());
  int err = a.Wait();
  if (err != 0) return err;
  *item = a.value().item;
  if (attrs != nullptr) *attrs = a.value().attributes;
  return 0;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  FSItemRef dir = ItemOr(req, parent);
  if (!dir) return;
  auto f = std::make_shared<InFlight>(req);
  HostOf(req)->volume().lookupItemNamed(
      FSFileName(name), dir,
      [f, parent, n = std::string(name)](std::optional<fskit::FSLookupItemResult> r,
                                         FSErrorRef e) {
        if (int err = f->Answered(r, e); err != 0) return ReplyErr(f->req, err);
        ReplyEntry(f->req, parent, n, r->item, r->attributes);
      });
}

void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  FuseHost* h = HostOf(req);
  if (auto gone = h->nodes().Forget(ino, nlookup)) h->volume().reclaimItem(*gone, [](FSErrorRef) {});
  fuse_reply_none(req);
}

void ForgetMulti(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
  FuseHost* h = HostOf(req);
  for (size_t i = 0; i < count; i++) {
    if (auto gone = h->nodes().Forget(forgets[i].ino, forgets[i].nlookup)) {
      h->volume().reclaimItem(*gone, [](FSErrorRef) {});
    }
  }
  fuse_reply_none(req);
}

void ReplyAttr(fuse_req_t req, const FSItemAttributes& a) {
  struct stat st = StatOf(a);
  fuse_reply_attr(req, &st, Seconds(HostOf(req)->options().ttl));
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
  FSItemRef item = ItemOr(req, ino);
  if (!item) return;
  fskit::FSItemGetAttributesRequest want{~uint64_t{0}};
  auto f = std::make_shared<InFlight>(req);
  HostOf(req)->volume().getAttributes(
      want, item, [f](std::optional<fskit::FSGetAttributesResult> r, FSErrorRef e) {
        if (int err = f->Answered(r, e); err != 0) return ReplyErr(f->req, err);
        ReplyAttr(f->req, r->attributes);
      });
}

fskit::FSTime TimeOf(const struct timespec& ts) { return {ts.tv_sec, ts.tv_nsec}; }

fskit::FSTime Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimeOf(ts);
}

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet,
             struct fuse_file_info* fi) {
  FSItemRef item = ItemOr(req, ino);
  if (!item) return;
  fskit::FSItemSetAttributesRequest r;
  if (toSet & FUSE_SET_ATTR_MODE) r.setMode(attr->st_mode & 07777);
  if (toSet & FUSE_SET_ATTR_UID) r.setUid(attr->st_uid);
  if (toSet & FUSE_SET_ATTR_GID) r.setGid(attr->st_gid);
  if (toSet & FUSE_SET_ATTR_SIZE) {
    if (attr->st_size < 0) return ReplyLinux(req, EINVAL);
    r.setSize(static_cast<uint64_t>(attr->st_size));
  }
  // The macOS kernel passes the time it is; FSKit has no "now" of its own.
  if (toSet & FUSE_SET_ATTR_ATIME_NOW) {
    r.setAccessTime(Now());
  } else if (toSet & FUSE_SET_ATTR_ATIME) {
    r.setAccessTime(TimeOf(attr->st_atim));
  }
  if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
    r.setModifyTime(Now());
  } else if (toSet & FUSE_SET_ATTR_MTIME) {
    r.setModifyTime(TimeOf(attr->st_mtim));
  }
  Answer<fskit::FSSetAttributesResult> a;
  HostOf(req)->volume().setAttributes(r, item, a.Reply());
  if (int err = a.Wait(); err != 0) return ReplyErr(req, err);
  // A size set through an open file (ftruncate) changes its content as a
  // write does: its close must hand it over too, or a close that returned
  // would leave it to the release, which the kernel sends after.
  if ((toSet & FUSE_SET_ATTR_SIZE) && fi) reinterpret_cast<Handle*>(fi->fh)->wrote = true;
  ReplyAttr(req, a.value().attributes);
}

void Readlink(fuse_req_t req, fuse_ino_t ino) {
  FSItemRef item = ItemOr(req, ino);
  if (!item) return;
  Answer<fskit::FSReadSymlinkResult> a;
  HostOf(req)->volume().readSymbolicLink(item, a.Reply());
  if (int err = a.Wait(); err != 0) return ReplyErr(req, err);
  fuse_reply_readlink(req, a.value().contents.data().c_str());
}

// Makes a file or directory; fills what the entry reply needs.
int Make(fuse_req_t req, fuse_ino_t parent, const char* name, FSItemType type, mode_t mode,
         FSItemRef* item, FSItemAttributes* attrs) {
  FSItemRef dir = HostOf(req)->nodes().Item(parent);
  if (!dir) return fskit::kESTALE;
  fskit::FSItemSetAttributesRequest r;
  r.setMode(mode & 07777);
  Answer<fskit::FSCreateItemResult> a;
  HostOf(req)->volume().createItemNamed(FSFileName(name), type, dir, r, a.Reply());
  if (int err = a.Wait(); err != 0) return err;
  *item = a.value().item;
  *attrs = a.value().attributes;
  return 0;
}

void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  FSItemRef item;
  FSItemAttributes attrs;
  int err = Make(req, parent, name, FSItemType::directory, mode, &item, &attrs);
  if (err != 0) return ReplyErr(req, err);
  ReplyEntry(req, parent, name, item, attrs);
}

// Regular files only: the volume refuses every other type (ENOTSUP).
void Mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  FSItemType type = S_ISREG(mode) ? FSItemType::file
                    : S_ISFIFO(mode) ? FSItemType::fifo
                    : S_ISSOCK(mode) ? FSItemType::socket
                    : S_ISCHR(mode)  ? FSItemType::charDevice
                                     : FSItemType::blockDevice;
  FSItemRef item;
  FSItemAttributes attrs;
  int err = Make(req, parent, name, type, mode, &item, &attrs);
  if (err != 0) return ReplyErr(req, err);
  ReplyEntry(req, parent, name, item, attrs);
}

void Symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  FSItemRef dir = ItemOr(req, parent);
  if (!dir) return;
  fskit::FSItemSetAttributesRequest r;
  Answer<fskit::FSCreateSymlinkResult> a;
  HostOf(req)->volume().createSymbolicLinkNamed(FSFileName(name), dir, r, FSFileName(target),
                                               a.Reply());
  if (int err = a.Wait(); err != 0) return ReplyErr(req, err);
  ReplyEntry(req, parent, name, a.value().item, a.value().attributes);
}

void Link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
  FSItemRef item = ItemOr(req, ino);
  if (!item) return;
  FSItemRef dir = ItemOr(req, newParent);
  if (!dir) return;
  Answer<FSFileName> a;
  HostOf(req)->volume().createLinkToItem(item, FSFileName(newName), dir, a.Reply());
  int err = a.Wait();
  // A link the volume made would need its item: it makes none.
  ReplyErr(req, err != 0 ? err : fskit::kENOTSUP);
}

void Remove(fuse_req_t req, fuse_ino_t parent, const char* name) {
  FuseHost* h = HostOf(req);
  FSItemRef dir = ItemOr(req, parent);
  if (!dir) return;
  FSItemRef item;
  if (int err = LookUp(h, dir, name, &item); err != 0) return ReplyErr(req, err);
  Answer<fskit::FSRemoveItemResult> a;
  h->volume().removeItem(item, FSFileName(name), dir, a.Reply());
  int err = a.Wait();
  Drop(h, item);
  ReplyErr(req, err);
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) { Remove(req, parent, name); }
void Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { Remove(req, parent, name); }

void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
            const char* newName, unsigned int flags) {
  // FSKit's rename replaces; swapping and whiteouts have no form in it.
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return ReplyLinux(req, EINVAL);
  FuseHost* h = HostOf(req);
  FSItemRef from = ItemOr(req, parent);
  if (!from) return;
  FSItemRef to = ItemOr(req, newParent);
  if (!to) return;
  FSItemRef item, over;
  if (int err = LookUp(h, from, name, &item); err != 0) return ReplyErr(req, err);
  int err = LookUp(h, to, newName, &over);
  if (err == 0 && (flags & RENAME_NOREPLACE)) {
    Drop(h, item);
    Drop(h, over);
    return ReplyLinux(req, EEXIST);
  }
  if (err != 0 && err != fskit::kENOENT) {
    Drop(h, item);
    return ReplyErr(req, err);
  }
  Answer<fskit::FSRenameItemResult> a;
  h->volume().renameItem(item, from, FSFileName(name), FSFileName(newName), to, over, a.Reply());
  err = a.Wait();
  Drop(h, item);
  Drop(h, over);
  ReplyErr(req, err);
}

void CloseItem(FuseHost* h, const FSItemRef& item) {
  Done d;
  h->volume().closeItem(item, d.Plain());
  (void)d.Wait();
}

// Opens the item for a kernel open, answered on the volume's thread:
// done(err, fi) runs there, with fi (a copy of the kernel's) filled on
// success.
template <class Done>
void OpenItemThen(FuseHost* h, uint64_t node, const FSItemRef& item, struct fuse_file_info fi,
                  Done done) {
  Handle* hd = h->NewHandle(node, ModesOf(fi.flags), (fi.flags & O_DIRECT) ? 0 : kCached);
  h->volume().openItem(
      item, hd->modes, hd->cacheMode,
      [h, hd, node, fi, done](std::optional<fskit::FSOpenItemResult> r, FSErrorRef e) mutable {
        if (int err = InFlight::ErrorOf(r, e); err != 0) {
          h->DeleteHandle(hd);
          return done(err, fi);
        }
        fi.keep_cache = r->coherency != 0 ? 1 : 0;
        fi.direct_io = hd->cacheMode == 0 ? 1 : 0;
        fi.fh = reinterpret_cast<uint64_t>(hd);
        h->nodes().Open(node);
        done(0, fi);
      });
}

// Undoes an open whose reply the kernel did not take. On the volume's
// thread, so it waits for no other task of the volume.
void UnopenThere(FuseHost* h, const FSItemRef& item, struct fuse_file_info* fi) {
  auto* hd = reinterpret_cast<Handle*>(fi->fh);
  if (h->nodes().Release(hd->node)) h->volume().closeItem(item, [] {});
  h->DeleteHandle(hd);
}

void Open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  FuseHost* h = HostOf(req);
  FSItemRef item = ItemOr(req, ino);
  if (!item) return;
  auto f = std::make_shared<InFlight>(req);
  OpenItemThen(h, ino, item, *fi, [f, item](int err, struct fuse_file_info& got) {
    f->replied = true;
    if (err != 0) return ReplyErr(f->req, err);
    if (fuse_reply_open(f->req, &got) != 0) UnopenThere(f->host, item, &got);
  });
}

// The volume makes the file, then opens it; the kernel gets the answer of
// the open from the volume's thread.
void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
            struct fuse_file_info* fi) {
  FuseHost* h = HostOf(req);
  FSItemRef dir = h->nodes().Item(parent);
  if (!dir) return ReplyErr(req, fskit::kESTALE);
  fskit::FSItemSetAttributesRequest r;
  r.setMode(mode & 07777);
  auto f = std::make_shared<InFlight>(req);
  h->volume().createItemNamed(
      FSFileName(name), FSItemType::file, dir, r,
      [f, parent, n = std::string(name), in = *fi](std::optional<fskit::FSCreateItemResult> c,
                                                   FSErrorRef e) {
        FuseHost* h = f->host;
        if (int err = InFlight::ErrorOf(c, e); err != 0) {
          f->replied = true;
          return ReplyErr(f->req, err);
        }
        const FSItemRef item = c->item;
        const FSItemAttributes attrs = c->attributes;
        const uint64_t node = NodeOf(attrs.fileID());
        if (node == 0) {
          f->replied = true;
          return ReplyErr(f->req, fskit::kEIO);
        }
        if (auto old = h->nodes().Enter(node, item, parent, n)) Drop(h, *old);
        OpenItemThen(h, node, item, in, [f, node, item, attrs](int err, struct fuse_file_info& got) {
          FuseHost* h = f->host;
          f->replied = true;
          auto forget = [&] {
            if (auto gone = h->nodes().Forget(node, 1)) {
              h->volume().reclaimItem(*gone, [](FSErrorRef) {});
            }
          };
          if (err != 0) {
            forget();
            return ReplyErr(f->req, err);
          }
          struct fuse_entry_param p {};
          p.ino = node;
          p.attr = StatOf(attrs);
          p.attr_timeout = Seconds(h->options().ttl);
          p.entry_timeout = p.attr_timeout;
          if (fuse_reply_create(f->req, &p, &got) != 0) {
            UnopenThere(h, item, &got);
            forget();
          }
        });
      });
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info*) {
  FSItemRef item = ItemOr(req, ino);
  if (!item) return;
  // The kernel's buffer on macOS; here one of the host's, which the reply
  // gives back.
  struct ReadFlight : InFlight {
    ReadFlight(fuse_req_t r, size_t size)
        : InFlight(r), buf(host->TakeBuffer(size)), b(buf.data(), size) {}
    ~ReadFlight() { host->GiveBuffer(std::move(buf)); }
    std::vector<char> buf;
    fskit::FSMutableFileDataBuffer b;
  };
  auto f = std::make_shared<ReadFlight>(req, size);
  HostOf(req)->volume().readFromFile(
      item, off, size, f->b,
      [f, size](std::optional<fskit::FSReadFileResult> r, FSErrorRef e) {
        if (int err = f->Answered(r, e); err != 0) return ReplyErr(f->req, err);
        fuse_reply_buf(f->req, f->buf.data(), std::min(r->bytesRead, size));
      });
}

void Write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t off,
           struct fuse_file_info* fi) {
  FSItemRef item = ItemOr(req, ino);
  if (!item) return;
  Answer<fskit::FSWriteFileResult> a;
  fskit::Data contents(data, size);
  HostOf(req)->volume().writeContents(contents, item, off, a.Reply());
  if (int err = a.Wait(); err != 0) return ReplyErr(req, err);
  reinterpret_cast<Handle*>(fi->fh)->wrote = true;
  fuse_reply_write(req, a.value().bytesWritten);
}

void Flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  FuseHost* h = HostOf(req);
  auto* hd = reinterpret_cast<Handle*>(fi->fh);
  if (hd->wrote.exchange(false)) {
    FSItemRef item = ItemOr(req, ino);
    if (!item) return;
    // The close hands what was written over; the file stays open for the
    // kernel's other users of it until its last release.
    CloseItem(h, item);
    Answer<fskit::FSOpenItemResult> a;
    h->volume().openItem(item, hd->modes, hd->cacheMode, a.Reply());
    if (int err = a.Wait(); err != 0) return ReplyErr(req, err);
  }
  fuse_reply_err(req, 0);
}

void Release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  FuseHost* h = HostOf(req);
  h->DeleteHandle(reinterpret_cast<Handle*>(fi->fh));
  if (h->nodes().Release(ino)) {
    if (FSItemRef item = h->nodes().Item(ino)) {
      // Answered once the volume has closed the item, from its thread.
      auto f = std::make_shared<InFlight>(req);
      h->volume().closeItem(item, [f] {
        f->replied = true;
        fuse_reply_err(f->req, 0);
      });
      return;
    }
  }
  fuse_reply_err(req, 0);
}

void Fsync(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info*) {
  Done d;
  HostOf(req)->volume().synchronizeWithFlags(0, d.Reply());
  ReplyErr(req, d.Wait());
}

// An open directory of the kernel (fuse_file_info's fh): the verifier the
// volume gave with the last batch, passed back with the next as the macOS
// kernel does.
struct DirHandle {
  std::atomic<fskit::FSDirectoryVerifier> verifier{fskit::kFSDirectoryVerifierInitial};
};

void OpenDir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  if (!ItemOr(req, ino)) return;
  // The kernel keeps the listing across opens; the volume's invalidation of
  // the directory drops it.
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  auto* d = new DirHandle;
  fi->fh = reinterpret_cast<uint64_t>(d);
  if (fuse_reply_open(req, fi) != 0) delete d;
}

// Packs the volume's rows into the kernel's buffer. The kernel's offset of
// an entry is the row's next cookie.
class Packer : public fskit::FSDirectoryEntryPacker {
 public:
  Packer(fuse_req_t req, size_t size) : req_(req), buf_(size) {}
  bool packEntryWithName(const FSFileName& name, FSItemType type, uint64_t itemID,
                         fskit::FSDirectoryCookie nextCookie,
                         const FSItemAttributes*) override {
    struct stat st {};
    // The dot entries of the mount's root name the volume's synthetic root
    // and its parent, which have no node here: the kernel shows 1 for both.
    st.st_ino = itemID > 100 ? itemID - 100 : 1;
    st.st_mode = TypeBits(type);
    size_t room = buf_.size() - used_;
    size_t n = fuse_add_direntry(req_, buf_.data() + used_, room, name.data().c_str(), &st,
                                 static_cast<off_t>(nextCookie));
    if (n > room) return false;
    used_ += n;
    return true;
  }
  const char* data() const { return buf_.data(); }
  size_t used() const { return used_; }

 private:
  fuse_req_t req_;
  std::vector<char> buf_;
  size_t used_ = 0;
};

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
  if (off < 0) return ReplyLinux(req, EINVAL);
  FSItemRef dir = ItemOr(req, ino);
  if (!dir) return;
  auto* d = reinterpret_cast<DirHandle*>(fi->fh);
  // A listing begun again starts from the volume's state, not the last one.
  fskit::FSDirectoryVerifier v =
      off == 0 ? fskit::kFSDirectoryVerifierInitial : d->verifier.load();
  // The packer lives until the reply, which the volume's thread sends.
  struct DirFlight : InFlight {
    DirFlight(fuse_req_t r, size_t size) : InFlight(r), packer(r, size) {}
    Packer packer;
  };
  auto f = std::make_shared<DirFlight>(req, size);
  HostOf(req)->volume().enumerateDirectory(
      dir, static_cast<uint64_t>(off), v, nullptr, f->packer,
      [f, d](std::optional<fskit::FSEnumerateDirectoryResult> r, FSErrorRef e) {
        if (int err = f->Answered(r, e); err != 0) return ReplyErr(f->req, err);
        d->verifier = r->verifier;
        fuse_reply_buf(f->req, f->packer.data(), f->packer.used());
      });
}

// The volume's rows that fit into the room of a readdirplus reply, without
// their attributes: the batch's items come by lookup.
class PlusRows : public fskit::FSDirectoryEntryPacker {
 public:
  struct Row {
    std::string name;
    FSItemType type;
    uint64_t id;
    fskit::FSDirectoryCookie next;
  };
  PlusRows(fuse_req_t req, size_t room) : req_(req), room_(room) {}
  bool packEntryWithName(const FSFileName& name, FSItemType type, uint64_t itemID,
                         fskit::FSDirectoryCookie nextCookie,
                         const FSItemAttributes*) override {
    // With no buffer, libfuse says how much room the entry takes.
    size_t need = fuse_add_direntry_plus(req_, nullptr, 0, name.data().c_str(), nullptr, 0);
    if (need > room_) return false;
    room_ -= need;
    rows.push_back({name.data(), type, itemID, nextCookie});
    return true;
  }
  std::vector<Row> rows;

 private:
  fuse_req_t req_;
  size_t room_;
};

bool IsDot(const std::string& n) { return n == "." || n == ".."; }

// A listing with the entries' attributes, as `ls -l` and a stat walk want
// it. The volume enumerates without making items, so the host looks each
// name of the batch up, all at once (the volume answers them side by side on
// its work queue), and the kernel gets real items: the volume's
// invalidations reach every one of them. An entry that vanished between the
// listing and its lookup is left out, and a batch of which every entry
// vanished asks for the next, because the kernel takes an empty reply as the
// end of the directory. Each step runs where the volume's answer arrives:
// the enumeration's reply asks for the lookups, and the last lookup's reply
// packs the batch and answers the kernel.
class PlusFlight : public InFlight, public std::enable_shared_from_this<PlusFlight> {
 public:
  PlusFlight(fuse_req_t r, fuse_ino_t ino, FSItemRef dir, DirHandle* d, size_t size, off_t off)
      : InFlight(r), ino_(ino), dir_(std::move(dir)), d_(d), size_(size), buf_(size),
        next_(static_cast<uint64_t>(off)) {}

  // Enumerates the batch from next_ on.
  void Enumerate() {
    fskit::FSDirectoryVerifier v =
        next_ == 0 ? fskit::kFSDirectoryVerifierInitial : d_->verifier.load();
    rows_ = std::make_unique<PlusRows>(req, size_);
    host->volume().enumerateDirectory(
        dir_, next_, v, nullptr, *rows_,
        [self = shared_from_this()](std::optional<fskit::FSEnumerateDirectoryResult> r,
                                    FSErrorRef e) { self->Listed(r, e); });
  }

 private:
  void Listed(const std::optional<fskit::FSEnumerateDirectoryResult>& r, const FSErrorRef& e) {
    if (int err = ErrorOf(r, e); err != 0) {
      replied = true;
      return ReplyErr(req, err);
    }
    d_->verifier = r->verifier;
    const auto& rows = rows_->rows;
    if (rows.empty()) return Reply();  // the end
    found_.assign(rows.size(), {});
    // The last lookup's answer may pack the batch, and go on to the next,
    // before this loop has ended: the loop reads nothing of the batch then.
    std::vector<std::pair<size_t, std::string>> ask;
    for (size_t i = 0; i < rows.size(); i++) {
      if (!IsDot(rows[i].name)) ask.emplace_back(i, rows[i].name);
    }
    pending_ = ask.size();
    if (ask.empty()) return Pack();
    for (const auto& [i, name] : ask) {
      host->volume().lookupItemNamed(
          FSFileName(name), dir_,
          [self = shared_from_this(), at = i](std::optional<fskit::FSLookupItemResult> got,
                                              FSErrorRef err) {
            if (InFlight::ErrorOf(got, err) == 0) self->found_[at] = std::move(got);
            // The last answer packs; the others' stores happen before it.
            if (self->pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) self->Pack();
          });
    }
  }

  void Pack() {
    const auto& rows = rows_->rows;
    for (size_t i = 0; i < rows.size(); i++) {
      const PlusRows::Row& r = rows[i];
      struct fuse_entry_param p {};
      FSItemRef item;
      if (IsDot(r.name)) {
        p.attr.st_ino = r.id > 100 ? r.id - 100 : 1;
        p.attr.st_mode = TypeBits(r.type);
      } else {
        if (!found_[i]) {
          next_ = r.next;  // vanished: left out
          continue;
        }
        item = found_[i]->item;
        const FSItemAttributes& attrs = found_[i]->attributes;
        p.ino = NodeOf(attrs.fileID());
        if (p.ino == 0) {
          Drop(host, item);
          next_ = r.next;
          continue;
        }
        p.attr = StatOf(attrs);
        p.attr_timeout = Seconds(host->options().ttl);
        p.entry_timeout = p.attr_timeout;
      }
      size_t n = fuse_add_direntry_plus(req, buf_.data() + used_, size_ - used_, r.name.c_str(),
                                        &p, static_cast<off_t>(r.next));
      if (n > size_ - used_) {  // cannot happen: the rows were chosen to fit
        Drop(host, item);
        break;
      }
      used_ += n;
      next_ = r.next;
      if (item) {
        if (auto old = host->nodes().Enter(p.ino, item, ino_, r.name)) Drop(host, *old);
        entered_.push_back(p.ino);
      }
    }
    found_.clear();
    if (used_ == 0) return Enumerate();  // every entry vanished: the next batch
    Reply();
  }

  void Reply() {
    replied = true;
    if (fuse_reply_buf(req, buf_.data(), used_) != 0) {
      // The kernel did not take the batch: every reference in it goes back.
      for (uint64_t node : entered_) {
        if (auto gone = host->nodes().Forget(node, 1)) {
          host->volume().reclaimItem(*gone, [](FSErrorRef) {});
        }
      }
    }
  }

  const fuse_ino_t ino_;
  const FSItemRef dir_;
  DirHandle* const d_;  // the kernel releases it only after this request
  const size_t size_;
  std::vector<char> buf_;
  size_t used_ = 0;
  uint64_t next_;
  std::vector<uint64_t> entered_;  // nodes whose reference is in buf_
  // One step at a time: each is started by the one before.
  std::unique_ptr<PlusRows> rows_;
  std::vector<std::optional<fskit::FSLookupItemResult>> found_;
  std::atomic<size_t> pending_{0};
};

void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                 struct fuse_file_info* fi) {
  if (off < 0) return ReplyLinux(req, EINVAL);
  FSItemRef dir = ItemOr(req, ino);
  if (!dir) return;
  auto* d = reinterpret_cast<DirHandle*>(fi->fh);
  std::make_shared<PlusFlight>(req, ino, std::move(dir), d, size, off)->Enumerate();
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  delete reinterpret_cast<DirHandle*>(fi->fh);
  fuse_reply_err(req, 0);
}

void StatFs(fuse_req_t req, fuse_ino_t) {
  fskit::FSFullVolume& v = HostOf(req)->volume();
  fskit::FSStatFSResult s = v.volumeStatistics();
  struct statvfs st {};
  st.f_bsize = s.blockSize;
  st.f_frsize = s.blockSize;
  st.f_blocks = s.totalBlocks;
  st.f_bfree = s.freeBlocks;
  st.f_bavail = s.availableBlocks;
  st.f_files = s.totalFiles;
  st.f_ffree = s.freeFiles;
  st.f_favail = s.freeFiles;
  st.f_namemax = static_cast<unsigned long>(v.maximumNameLength());
  fuse_reply_statfs(req, &st);
}

// Linux takes only prefixed names from users; the volume's names have none.
constexpr std::string_view kUser = "user.";

std::optional<std::string> VolumeName(const char* linuxName) {
  std::string_view n = linuxName;
  if (n.substr(0, kUser.size()) != kUser) return std::nullopt;
  return std::string(n.substr(kUser.size()));
}

// On the mount's root, the two status attributes are the volume root's.
bool Reserved(fuse_ino_t ino, const char* linuxName) {
  return fuse::WhichReserved(ino, linuxName) != fuse::Reserved::kNone;
}

void ReplyValue(fuse_req_t req, std::string value, size_t size) {
  fuse::XattrAnswer a = fuse::AnswerValue(std::move(value), size);
  if (a.err != 0) return ReplyLinux(req, a.err);
  if (size == 0) {
    fuse_reply_xattr(req, a.length);
    return;
  }
  fuse_reply_buf(req, a.value.data(), a.value.size());
}

void GetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  FuseHost* h = HostOf(req);
  std::optional<std::string> vname = VolumeName(name);
  if (!vname) return ReplyLinux(req, ENODATA);
  // The Linux names of the two status attributes are the Linux mount's, so
  // that the same tools read both; the volume's own names may differ.
  const fuse::Reserved which = fuse::WhichReserved(ino, name);
  const bool reserved = which != fuse::Reserved::kNone;
  if (which == fuse::Reserved::kStatus) vname = extension::statusXattrName();
  if (which == fuse::Reserved::kConflicts) vname = extension::conflictsXattrName();
  FSItemRef item = reserved ? h->root() : ItemOr(req, ino);
  if (!item) return;
  Answer<fskit::FSGetXattrResult> a;
  h->volume().getXattrNamed(FSFileName(*vname), item, a.Reply());
  if (int err = a.Wait(); err != 0) return ReplyErr(req, err);
  std::string value = std::move(a.value().value);
  if (which == fuse::Reserved::kStatus && h->options().decorateStatus) {
    value = h->options().decorateStatus(std::move(value));
  }
  ReplyValue(req, std::move(value), size);
}

void ListXattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  FuseHost* h = HostOf(req);
  FSItemRef item = ItemOr(req, ino);
  if (!item) return;
  Answer<fskit::FSListXattrsResult> a;
  h->volume().listXattrsOfItem(item, a.Reply());
  if (int err = a.Wait(); err != 0) return ReplyErr(req, err);
  std::string names = ino == FUSE_ROOT_ID ? fuse::ListedNames(ino) : "";
  for (const FSFileName& n : a.value().names) {
    std::string linuxName = std::string(kUser) + n.data();
    // Listed above; a value stored under a status name is not read there.
    if (Reserved(ino, linuxName.c_str())) continue;
    names += linuxName;
    names.push_back('\0');
  }
  ReplyValue(req, std::move(names), size);
}

// A set or (value null) a removal, by the volume's policies.
void ChangeXattr(fuse_req_t req, fuse_ino_t ino, const char* name, const fskit::Data* value,
                 int policy) {
  FuseHost* h = HostOf(req);
  if (Reserved(ino, name)) return ReplyLinux(req, EPERM);  // the mount's own
  std::optional<std::string> vname = VolumeName(name);
  if (!vname) return ReplyLinux(req, value != nullptr ? EOPNOTSUPP : ENODATA);
  FSItemRef item = ItemOr(req, ino);
  if (!item) return;
  Answer<fskit::FSSetXattrResult> a;
  h->volume().setXattrNamed(FSFileName(*vname), value, item, policy, a.Reply());
  ReplyErr(req, a.Wait());
}

void SetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
              int flags) {
  int policy = (flags & XATTR_CREATE)    ? fskit::kFSSetXattrPolicyMustCreate
               : (flags & XATTR_REPLACE) ? fskit::kFSSetXattrPolicyMustReplace
                                         : fskit::kFSSetXattrPolicyAlwaysSet;
  fskit::Data v(value, size);
  ChangeXattr(req, ino, name, &v, policy);
}

void RemoveXattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  ChangeXattr(req, ino, name, nullptr, fskit::kFSSetXattrPolicyDelete);
}

void Init(void*, struct fuse_conn_info* conn) {
  conn->max_write = fuse::kMaxWrite;
  conn->max_read = fuse::kMaxRead;  // as the session's mount option says
  conn->max_readahead = fuse::kMaxRead;
  // Always readdirplus: one batch looks its names up together, where a
  // stat walk would otherwise send a lookup per name.
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  // The volume decides sizes and times, and drops pages by its invalidations.
  conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_AUTO_INVAL_DATA);
  // An open with O_TRUNC comes as a size change first, as on macOS.
  conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
}

const struct fuse_lowlevel_ops kHostOps = [] {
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
  o.fsyncdir = Fsync;
  o.statfs = StatFs;
  o.setxattr = SetXattr;
  o.getxattr = GetXattr;
  o.listxattr = ListXattr;
  o.removexattr = RemoveXattr;
  o.create = Create;
  return o;
}();

}  // namespace

Result<std::shared_ptr<FuseHost>> FuseHost::Make(std::shared_ptr<fskit::FSFullVolume> volume,
                                                 fskit::FSItemRef root, HostOptions opts) {
  std::shared_ptr<FuseHost> h(new FuseHost(std::move(volume), std::move(root), std::move(opts)));
  FSItemRef drive;
  FSItemAttributes attrs;
  if (int err = LookUp(h.get(), h->root_, "drive", &drive, &attrs); err != 0) {
    return Status::Error("the volume has no drive: error " + std::to_string(err), err);
  }
  // The kernel never forgets its root: this reference stays.
  (void)h->nodes_.Enter(FUSE_ROOT_ID, drive, 0, "");
  h->volume_->setKernelCache(h);
  return h;
}

FuseHost::~FuseHost() {
  std::lock_guard<std::mutex> l(handleMu_);
  for (Handle* h : handles_) delete h;
}

FuseHost::Handle* FuseHost::NewHandle(uint64_t node, int modes,
                                      fskit::FSItemCacheMode cacheMode) {
  auto* h = new Handle;
  h->node = node;
  h->modes = modes;
  h->cacheMode = cacheMode;
  std::lock_guard<std::mutex> l(handleMu_);
  handles_.insert(h);
  return h;
}

void FuseHost::DeleteHandle(Handle* h) {
  {
    std::lock_guard<std::mutex> l(handleMu_);
    handles_.erase(h);
  }
  delete h;
}

Result<std::unique_ptr<fuse::Attachment>> FuseHost::Mount(fuse::AttachOptions opts) {
  return fuse::Attachment::MountWith(kHostOps, this, opts_.endWaits, std::move(opts),
                                     [this] { Drain(); });
}

void FuseHost::BeginReply() {
  std::lock_guard<std::mutex> l(flightMu_);
  ++inFlight_;
}

void FuseHost::EndReply() {
  std::lock_guard<std::mutex> l(flightMu_);
  if (--inFlight_ == 0) flightDone_.notify_all();
}

void FuseHost::Drain() {
  std::unique_lock<std::mutex> l(flightMu_);
  flightDone_.wait(l, [&] { return inFlight_ == 0; });
}

namespace {
// Read buffers kept for reuse: as many as requests commonly overlap.
constexpr size_t kKeptBuffers = 16;
}  // namespace

std::vector<char> FuseHost::TakeBuffer(size_t size) {
  std::vector<char> buf;
  {
    std::lock_guard<std::mutex> l(flightMu_);
    if (!buffers_.empty()) {
      buf = std::move(buffers_.back());
      buffers_.pop_back();
    }
  }
  if (buf.size() < size) buf.resize(size);
  return buf;
}

void FuseHost::GiveBuffer(std::vector<char> buf) {
  std::lock_guard<std::mutex> l(flightMu_);
  if (buffers_.size() < kKeptBuffers) buffers_.push_back(std::move(buf));
}

void FuseHost::Attach(fuse::Attachment* att) {
  {
    std::lock_guard<std::mutex> l(attMu_);
    att_ = att;
  }
  // The volume holds its kernel cache, which holds the volume.
  if (att == nullptr) volume_->setKernelCache(nullptr);
}

fskit::FSErrorRef FuseHost::setCacheState(const fskit::FSItemRef& item, fskit::FSItemCacheMode,
                                          fskit::FSKernelCacheCoherency,
                                          fskit::FSKernelCacheAction) {
  uint64_t node = nodes_.NodeOfItem(item.get());
  if (node == 0) return fskit::fs_errorForPOSIXError(fskit::kENOENT);
  std::vector<std::string> names = nodes_.Names(node);
  std::lock_guard<std::mutex> l(attMu_);
  if (att_ == nullptr) return fskit::fs_errorForPOSIXError(fskit::kENOENT);
  // The names first: a lookup between the two then finds the new entry
  // rather than a listing the kernel still holds.
  for (const std::string& n : names) att_->Notify(node, n, 0);
  att_->Notify(0, "", node);
  return std::nullopt;
}

}  // namespace vantrel::fusehost
