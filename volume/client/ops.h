// The FUSE-style requests of a mount: what a front end (the FUSE attachment,
// the C interface) calls. The mount object FS implements them; a front end's
// tests may implement them with a fake.
//
// Every request returns 0 or one of the error numbers of errno.h (macOS
// numbering) and fills its reply record only on 0. Requests may be called from
// any number of threads at once. They may block on the service (a directory
// listing that must be fetched first) but hold no lock while they do; none
// calls back into the front end. A request waits for the service no longer
// than the mount's Timeout and ends with EINTR as soon as the Request the
// front end installed for it (request.h) is interrupted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "volume/client/errno.h"
#include "volume/client/fuse_records.h"

namespace vantrel::client {

// Bytes of a file on the local disk: len bytes at off of the open descriptor
// fd, kept open by hold while the span lives.
struct FileSpan {
  std::shared_ptr<const void> hold;
  int fd = -1;
  int64_t off = 0;
  size_t len = 0;
};

class Ops {
 public:
  virtual ~Ops() = default;

  // The item `name` in the directory `parent`. Success hands out one lookup
  // count on the item (given back by Forget). ENAMETOOLONG for a name over
  // 255 bytes, ENOENT when the fresh listing lacks it (always for "." and
  // ".."), ENOTDIR when parent is no directory, ESTALE for an unknown parent.
  // An ENOENT of a fresh listing that lacks the name also sets
  // out->entryValid (nodeid 0): a kernel may keep the miss that long. Every
  // later appearance of the name that the kernel did not make itself (a
  // listing refreshed with another mount's change, a refused removal undone)
  // comes with an entry notice of (parent, name), which drops it.
  virtual int Lookup(uint64_t parent, std::string_view name, EntryReply* out) = 0;

  // The attributes of an item, valid for the mount's TTL. ESTALE when the
  // mount no longer knows the number or its directory no longer names it.
  virtual int GetAttr(uint64_t ino, AttrReply* out) = 0;

  // Every entry of a directory with its attributes, sorted by name in byte
  // order, without "." and "..".
  virtual int Entries(uint64_t ino, std::vector<Entry>* out) = 0;

  // Opens a directory handle holding the listing as it is now ("." and ".."
  // first, then the names in byte order).
  virtual int OpenDir(uint64_t ino, uint64_t* handle) = 0;

  // Entries of the handle's listing from `offset` on, as many as fit into
  // `room` bytes of a FUSE reply. Reading from offset 0 takes a fresh listing
  // first. Each entry's `off` is the offset to continue from.
  virtual int ReadDir(uint64_t handle, uint64_t offset, size_t room,
                      std::vector<DirEntry>* out) = 0;

  // The same with lookup records; each non-empty record holds one lookup count.
  virtual int ReadDirPlus(uint64_t handle, uint64_t offset, size_t room,
                          std::vector<DirEntryPlus>* out) = 0;

  virtual int ReleaseDir(uint64_t handle) = 0;

  // Gives back `count` lookup counts of an item.
  virtual void Forget(uint64_t ino, uint64_t count) = 0;

  // Volume statistics from the drive's usage; always succeeds.
  virtual StatFsReply StatFs() = 0;

  // The read side of files and links. They answer ENOSYS until the mount
  // object implements them, so that a front end can be built against the
  // whole set now.

  // The target of a symbolic link.
  virtual int Readlink(uint64_t /*ino*/, std::string* /*out*/) { return kENOSYS; }

  // Opens a file; `flags` are open flags in the macOS numbering (kOpenTrunc,
  // kOpenExcl), never a host's raw flags. kOpenTrunc truncates a regular file
  // to 0 (a failed truncation undoes the open). The reply says whether the
  // kernel may keep the pages it cached at an earlier open.
  virtual int Open(uint64_t /*ino*/, uint32_t /*flags*/, OpenReply* /*out*/) { return kENOSYS; }

  // Up to `size` bytes at `offset`; fewer only at the end of the file.
  virtual int Read(uint64_t /*ino*/, uint64_t /*offset*/, size_t /*size*/, std::string* /*out*/) {
    return kENOSYS;
  }

  // Read for a front end that can reply from a file descriptor: when the
  // bytes lie whole in one verified object file of the local cache, *span
  // names them there (span->fd ≥ 0, out stays empty); otherwise they are
  // copied into out as Read does. The span's hold keeps the descriptor open
  // until the caller drops it, even if the cache lets the file go meanwhile.
  virtual int ReadSpan(uint64_t ino, uint64_t offset, size_t size, FileSpan* span,
                       std::string* out) {
    span->fd = -1;
    return Read(ino, offset, size, out);
  }

  // Read for a front end that owns the reply's memory: *count bytes at
  // offset into buf, which has room for size; fewer only at the end of the
  // file. The bytes go there from where they lie (an unsent buffer, the
  // object cache) without a copy in between. Bytes of buf past *count are
  // left as they were.
  virtual int ReadInto(uint64_t ino, uint64_t offset, size_t size, char* buf, size_t* count) {
    *count = 0;
    std::string data;
    if (int e = Read(ino, offset, size, &data)) return e;
    *count = std::min(data.size(), size);  // never more than asked for
    if (*count > 0) std::memcpy(buf, data.data(), *count);
    return 0;
  }

  // Hands the file's unsent content to write-back (the close of one
  // descriptor); EIO when the file's changes were refused.
  virtual int Flush(uint64_t /*ino*/) { return kENOSYS; }

  // The last close of one open: balances one successful Open.
  virtual int Release(uint64_t /*ino*/) { return kENOSYS; }

  // Permissions are not checked by the core: always 0.
  virtual int Access(uint64_t /*ino*/, int /*mask*/) { return 0; }

  // The write side. Each change applies to the namespace at once (every
  // later request sees it) and is queued for the service; none waits for the
  // service except Fsync and FsyncDir. They answer ENOSYS until the mount
  // object implements them. A failed request changes nothing.
  //
  // Errors common to the requests that make or rename an item: ENAMETOOLONG
  // for a name over 255 bytes, ENOTDIR or ESTALE for a parent that is no
  // directory or unknown, ENOSPC when the drive's item or byte quota is
  // reached, EEXIST for a name that exists already. Every entry they reply
  // with holds one lookup count, as Lookup's does.

  // Makes a regular file with (mode & ~umask & 07777) and opens it. On an
  // existing name without kOpenExcl in `flags`: EISDIR for a directory, else
  // opens that item with `flags` (truncating it with kOpenTrunc) and replies
  // with it. The open is balanced by Release, as Open's is.
  virtual int Create(const Caller& /*who*/, uint64_t /*parent*/, std::string_view /*name*/,
                     uint32_t /*mode*/, uint32_t /*flags*/, CreateReply* /*out*/) {
    return kENOSYS;
  }

  // Makes an item of the type in `mode` (type bits included) with the
  // permission bits (mode & ~umask) and the device number rdev.
  virtual int Mknod(const Caller& /*who*/, uint64_t /*parent*/, std::string_view /*name*/,
                    uint32_t /*mode*/, uint32_t /*rdev*/, EntryReply* /*out*/) {
    return kENOSYS;
  }

  // Makes an empty directory with (mode & ~umask & 07777); the parent's link
  // count rises by one. Inside a set-group-id directory the new item takes
  // the directory's group (and a new directory the bit), for every request
  // that makes an item.
  virtual int Mkdir(const Caller& /*who*/, uint64_t /*parent*/, std::string_view /*name*/,
                    uint32_t /*mode*/, EntryReply* /*out*/) {
    return kENOSYS;
  }

  // Makes the symbolic link `name` to `target`, mode 0120777, whose size is
  // the target's length.
  virtual int Symlink(const Caller& /*who*/, uint64_t /*parent*/, std::string_view /*target*/,
                      std::string_view /*name*/, EntryReply* /*out*/) {
    return kENOSYS;
  }

  // Hard links are not supported by the drive: always EPERM.
  virtual int Link(uint64_t /*ino*/, uint64_t /*newParent*/, std::string_view /*newName*/,
                   EntryReply* /*out*/) {
    return kEPERM;
  }

  // Removes the non-directory `name`: ENOENT when missing, EISDIR for a
  // directory. A file that is open stays readable through its number until
  // its last Release.
  virtual int Unlink(uint64_t /*parent*/, std::string_view /*name*/) { return kENOSYS; }

  // Removes the empty directory `name`: ENOENT when missing, ENOTDIR for a
  // non-directory, ENOTEMPTY when it has entries (its listing is loaded
  // first when it never was).
  virtual int Rmdir(uint64_t /*parent*/, std::string_view /*name*/) { return kENOSYS; }

  // Moves `name` of `parent` to `newName` of `newParent`, replacing what is
  // there: EEXIST instead with kRenameNoReplace in `flags`; EINVAL for any
  // other flag (RENAME_EXCHANGE is not supported); ENOTDIR for a directory
  // onto a non-directory, EISDIR the other way round, ENOTEMPTY onto a
  // directory with entries. A name renamed onto itself succeeds unchanged.
  virtual int Rename(uint64_t /*parent*/, std::string_view /*name*/, uint64_t /*newParent*/,
                     std::string_view /*newName*/, uint32_t /*flags*/) {
    return kENOSYS;
  }

  // Changes the attributes `in.valid` names and replies with all of them;
  // with no bit set it replies with the current ones. A size change is a
  // truncation or extension of a regular file (EINVAL for other types,
  // ENOSPC over the quota, EFBIG past 2^56 bytes, the largest file). An
  // owner change while the mount maps owners succeeds and changes nothing.
  // ESTALE for an unknown item.
  virtual int SetAttr(uint64_t /*ino*/, const SetAttrRequest& /*in*/, AttrReply* /*out*/) {
    return kENOSYS;
  }

  // Writes all of `data` at `offset` or nothing: ENOSPC over the quota,
  // EFBIG when offset + size passes 2^56 bytes, ESTALE for an unknown
  // item. A write by a caller other than root clears the set-user-id and
  // set-group-id bits. Readers see the bytes at once.
  virtual int Write(const Caller& /*who*/, uint64_t /*ino*/, uint64_t /*offset*/,
                    std::string_view /*data*/, WriteReply* /*out*/) {
    return kENOSYS;
  }

  // Hands the file's unsent content to write-back and waits until every
  // change recorded so far is committed; EIO when the file's changes were
  // refused. An unknown item only waits.
  virtual int Fsync(uint64_t /*ino*/) { return kENOSYS; }

  // Hands every file's unsent content to write-back and waits until every
  // change recorded so far is committed; the number is not looked at.
  virtual int FsyncDir(uint64_t /*ino*/) { return kENOSYS; }

  // Space of a regular file (fallocate). The drive keeps no allocation of
  // its own, so mode 0 makes the file at least offset + length long (as a
  // truncation upwards: new bytes read as zeros, none are sent) and
  // kFallocKeepSize only checks that the quota has room for the bytes past
  // the size; kFallocPunchHole (with kFallocKeepSize) and kFallocZeroRange
  // make the range read as zeros, written as zeros where it lies inside the
  // file, and zero range without kFallocKeepSize grows the file to its end.
  // ENOTSUP for any other mode bit or combination, EINVAL for an empty
  // range, EFBIG past 2^56 bytes, ENOSPC over the quota, EISDIR or EINVAL
  // for an item that is no regular file, ESTALE for an unknown item.
  virtual int Fallocate(const Caller& /*who*/, uint64_t /*ino*/, uint32_t /*mode*/,
                        uint64_t /*offset*/, uint64_t /*length*/) {
    return kENOTSUP;
  }

  // Not supported, answered ENOSYS by the front ends without asking the
  // core: copy of a file range, seek for data or holes,
  // extended stat, extended attributes of items (the volume's two status
  // attributes are the front end's own). Byte-range locks are not the
  // core's either: a front end leaves them to the host kernel, where they
  // hold among the processes of this machine only.

  // The front end is going away (an unmount): every request that waits for
  // the service now fails at once (EIO), and later ones do not wait. What
  // was recorded is not touched; Close still sends it. Safe from any thread.
  virtual void EndWaits() {}
};

}  // namespace vantrel::client
