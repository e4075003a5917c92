// The FUSE-style requests of a mount: what a front end (the FUSE attachment,
// the C interface) calls. The mount object FS implements them; a front end's
// tests may implement them with a fake.
//
// Every request returns 0 or one of the error numbers of errno.h (macOS
// numbering) and fills its reply record only on 0. Requests may be called from
// any number of threads at once. They may block on the service (a directory
// listing that must be fetched first) but hold no lock while they do; none
// calls back into the front end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "volume/client/errno.h"
#include "volume/client/fuse_records.h"

namespace vantrel::client {

class Ops {
 public:
  virtual ~Ops() = default;

  // The item `name` in the directory `parent`. Success hands out one lookup
  // count on the item (given back by Forget). ENAMETOOLONG for a name over
  // 255 bytes, ENOENT when the fresh listing lacks it (always for "." and
  // ".."), ENOTDIR when parent is no directory, ESTALE for an unknown parent.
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

  // Opens a file; `flags` are open flags in the macOS numbering (O_TRUNC
  // 0x400, O_EXCL 0x800), never a host's raw flags. The reply says whether
  // the kernel may keep the pages it cached at an earlier open.
  virtual int Open(uint64_t /*ino*/, uint32_t /*flags*/, OpenReply* /*out*/) { return kENOSYS; }

  // Up to `size` bytes at `offset`; fewer only at the end of the file.
  virtual int Read(uint64_t /*ino*/, uint64_t /*offset*/, size_t /*size*/, std::string* /*out*/) {
    return kENOSYS;
  }

  // Hands the file's unsent content to write-back (the close of one
  // descriptor); EIO when the file's changes were refused.
  virtual int Flush(uint64_t /*ino*/) { return kENOSYS; }

  // The last close of one open: balances one successful Open.
  virtual int Release(uint64_t /*ino*/) { return kENOSYS; }

  // Permissions are not checked by the core: always 0.
  virtual int Access(uint64_t /*ino*/, int /*mask*/) { return 0; }
};

}  // namespace vantrel::client
