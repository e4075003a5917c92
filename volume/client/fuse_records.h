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

// fuse_open_out's flags that the core sets.
inline constexpr uint32_t kOpenKeepCache = 2;  // FOPEN_KEEP_CACHE: keep the pages of earlier opens

// fuse_open_out: the reply to Open.
struct OpenReply {
  uint32_t flags = 0;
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
