// The records the mount object's FUSE-style requests answer with: the
// attribute, entry, directory-entry and statfs records of the published FUSE
// protocol, in the core's own types (no FUSE header is included here). The
// FUSE attachment copies them into libfuse's records; the C interface turns
// them into its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vantrel::client {

// A point in time or a validity split as FUSE carries it: whole seconds and a
// nanosecond part in [0, 1e9). Times before 1970 have negative seconds and a
// positive nanosecond part (floor division), so that sec * 1e9 + nsec gives
// the time back exactly.
struct FuseTime {
  int64_t sec = 0;
  uint32_t nsec = 0;
  bool operator==(const FuseTime&) const = default;
};
FuseTime SplitNs(int64_t ns);

// fuse_attr.
struct FuseAttr {
  uint64_t ino = 0;
  uint64_t size = 0;
  uint64_t blocks = 0;  // 512-byte units
  FuseTime atime, mtime, ctime;
  uint32_t mode = 0;  // type bits included
  uint32_t nlink = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t rdev = 0;
  uint32_t blksize = 0;
};

// fuse_attr_out: an attribute reply and how long it may be cached.
struct AttrReply {
  FuseAttr attr;
  FuseTime attrValid;
};

// fuse_entry_out. A record with nodeid 0 is empty: it names nothing and holds
// no lookup count (the "." and ".." of a readdirplus reply).
struct EntryReply {
  uint64_t nodeid = 0;
  uint64_t generation = 0;
  FuseTime entryValid;
  FuseTime attrValid;
  FuseAttr attr;
};

// One entry of a readdir reply. `off` is the offset of the next entry.
struct DirEntry {
  std::string name;
  uint64_t ino = 0;
  uint32_t typ = 0;  // file type bits, the mode of the reply
  uint64_t off = 0;
};

// One entry of a readdirplus reply. When `entry.nodeid` is not 0 the entry
// holds one lookup count, which the attachment gives back with Forget(ino, 1)
// if it cannot pass the entry on to the kernel.
struct DirEntryPlus {
  DirEntry dirent;
  EntryReply entry;
};

// Open flags the core reads, in the macOS numbering whatever the host (a
// front end translates its own flags; on Linux 0x400 is O_APPEND).
inline constexpr uint32_t kOpenTrunc = 0x400;  // O_TRUNC: truncate a regular file to 0
inline constexpr uint32_t kOpenExcl = 0x800;   // O_EXCL: Create fails on an existing name

// Rename flags the core reads (the FUSE protocol's values). Any other bit,
// RENAME_EXCHANGE (2) included, is refused with EINVAL.
inline constexpr uint32_t kRenameNoReplace = 1;  // fail with EEXIST when the new name exists

// The modes of Fallocate (the Linux numbering, which the FUSE protocol
// carries): keep the size, punch a hole (with kFallocKeepSize), zero a range.
inline constexpr uint32_t kFallocKeepSize = 0x01;
inline constexpr uint32_t kFallocPunchHole = 0x02;
inline constexpr uint32_t kFallocZeroRange = 0x10;

// Who sent a request that makes or writes an item (a FUSE request's context).
// uid and gid own a new item unless the mount maps every owner to the drive's;
// the uid of a write decides whether set-user-id bits are cleared.
struct Caller {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t umask = 0;  // the caller's umask, applied to a new item's mode
};

// The attribute-change bits of SetAttrRequest::valid (the FUSE protocol's
// values; a front end maps its own mask explicitly).
inline constexpr uint32_t kSetMode = 0x1;
inline constexpr uint32_t kSetUid = 0x2;
inline constexpr uint32_t kSetGid = 0x4;
inline constexpr uint32_t kSetSize = 0x8;
inline constexpr uint32_t kSetAtime = 0x10;
inline constexpr uint32_t kSetMtime = 0x20;
inline constexpr uint32_t kSetAtimeNow = 0x80;   // with kSetAtime: the time is now
inline constexpr uint32_t kSetMtimeNow = 0x100;  // with kSetMtime: the time is now
inline constexpr uint32_t kSetKillSuid = 0x800;  // clear S_ISUID, and S_ISGID when S_IXGRP is set

// fuse_setattr_in: the attributes SetAttr changes. Only the fields whose bit
// is in `valid` are read; other bits of `valid` are ignored.
struct SetAttrRequest {
  uint32_t valid = 0;
  uint32_t mode = 0;  // permission bits; the type stays the item's own
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  FuseTime atime;  // read when kSetAtime is set without kSetAtimeNow
  FuseTime mtime;  // likewise with kSetMtime
};

// fuse_open_out's flags that the core sets.
inline constexpr uint32_t kOpenKeepCache = 2;  // FOPEN_KEEP_CACHE: keep the pages of earlier opens

// fuse_open_out: the reply to Open.
struct OpenReply {
  uint32_t flags = 0;
};

// The reply to Create: the new (or opened existing) item's entry, holding one
// lookup count, and the reply of its open.
struct CreateReply {
  EntryReply entry;
  OpenReply open;
};

// fuse_write_out: the bytes written, always the whole request on success.
struct WriteReply {
  uint64_t size = 0;
};

// fuse_kstatfs.
struct StatFsReply {
  uint64_t blocks = 0;
  uint64_t bfree = 0;
  uint64_t bavail = 0;
  uint64_t files = 0;
  uint64_t ffree = 0;
  uint32_t bsize = 0;
  uint32_t namelen = 0;
  uint32_t frsize = 0;
};

// One entry of Entries: a name and its attributes ("." and ".." excluded).
struct Entry {
  std::string Name;
  FuseAttr Attr;
};

// Reply sizes of the FUSE protocol, by which ReadDir and ReadDirPlus fill the
// room they are given: a fuse_dirent is 24 bytes plus the name, padded to 8; a
// fuse_direntplus adds a 128-byte fuse_entry_out in front. These equal the
// sizes libfuse's fuse_add_direntry and fuse_add_direntry_plus use.
inline constexpr size_t DirentSize(size_t nameLen) { return (24 + nameLen + 7) & ~size_t(7); }
inline constexpr size_t DirentPlusSize(size_t nameLen) { return 128 + DirentSize(nameLen); }

}  // namespace vantrel::client
