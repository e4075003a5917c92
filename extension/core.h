// The core library's C interface as the volume calls it. DriveCore passes
// every call to the dc_* function of the same name; tests derive from it to
// count calls or make one fail, the rest still reaching the core.
#pragma once

#include <cstdint>

#include "volume/mac/drivecore/drivecore.h"

namespace vantrel::extension {

// The uint64_t that mount returns is the handle h of the other calls. They are pure virtual, so a
// class derived directly from Core has to supply them all, while a test that derives from
// DriveCore overrides just the ones it needs.
class Core {
 public:
  // Virtual so that deleting a derived object through a Core pointer runs its own destructor.
  virtual ~Core() = default;
  virtual uint64_t mount(const char* server, const char* token, const char* label,
                         const char* cacheDir, uint64_t cacheMiB, uint32_t uid, uint32_t gid,
                         dc_notify notify, char** err) = 0;
  virtual void unmount(uint64_t h) = 0;
  // Ends the waits of the calls in flight on h (they fail with EIO) and keeps
  // later calls from waiting; what was recorded is still sent at unmount.
  virtual void endWaits(uint64_t h) = 0;
  virtual int lookup(uint64_t h, uint64_t parent, const char* name, dc_attr* out) = 0;
  virtual int getattr(uint64_t h, uint64_t ino, dc_attr* out) = 0;
  // The bits of valid say which values count, in the numbering of SetAttrArgs: 9 applies mode and
  // size, and the other arguments are then only placeholders.
  virtual int setattr(uint64_t h, uint64_t ino, uint32_t valid, uint32_t mode, uint32_t uid,
                      uint32_t gid, uint64_t size, int64_t atime, int64_t mtime, dc_attr* out) = 0;
  virtual int create(uint64_t h, uint64_t parent, const char* name, int kind, uint32_t mode,
                     const char* target, dc_attr* out) = 0;
  // The text comes back through out, apart from the int result; readdir does the same with a
  // buffer and its length.
  virtual int readlink(uint64_t h, uint64_t ino, char** out) = 0;
  virtual int remove(uint64_t h, uint64_t parent, const char* name, int isDir) = 0;
  virtual int rename(uint64_t h, uint64_t parent, const char* name, uint64_t newParent,
                     const char* newName, int noReplace) = 0;
  virtual int readdir(uint64_t h, uint64_t ino, char** buf, uint64_t* len) = 0;
  virtual int open(uint64_t h, uint64_t ino) = 0;
  virtual int close(uint64_t h, uint64_t ino) = 0;
  // The number of bytes read goes to count, separate from the result, so a short read need not
  // look like an error.
  virtual int read(uint64_t h, uint64_t ino, uint64_t offset, void* buf, int64_t size,
                   int64_t* count) = 0;
  virtual int write(uint64_t h, uint64_t ino, uint64_t offset, const void* buf, int64_t size) = 0;
  virtual int fsync(uint64_t h, uint64_t ino) = 0;
  virtual int statfs(uint64_t h, uint64_t* bsize, uint64_t* blocks, uint64_t* bfree,
                     uint64_t* files, uint64_t* ffree) = 0;
  virtual char* status(uint64_t h) = 0;
  virtual char* conflicts(uint64_t h) = 0;
};

// Holds no state: the mount is identified by h alone, and no locking or ordering is added here, so
// whatever the core demands of its callers applies to users of this class unchanged. A new pure
// virtual method in Core needs its override here, or this class becomes abstract and can no longer
// be created.
class DriveCore : public Core {
 public:
  uint64_t mount(const char* server, const char* token, const char* label, const char* cacheDir,
                 uint64_t cacheMiB, uint32_t uid, uint32_t gid, dc_notify notify,
                 char** err) override {
    // The err pointer is handed on as it is, so a message is written by the core straight into the
    // caller's variable. Keep uid and gid in this order: they have the same type, and the compiler
    // would accept a swap.
    return dc_mount(server, token, label, cacheDir, cacheMiB, uid, gid, notify, err);
  }
  void unmount(uint64_t h) override { dc_unmount(h); }
  void endWaits(uint64_t h) override { dc_end_waits(h); }
  int lookup(uint64_t h, uint64_t parent, const char* name, dc_attr* out) override {
    return dc_lookup(h, parent, name, out);
  }
  int getattr(uint64_t h, uint64_t ino, dc_attr* out) override { return dc_getattr(h, ino, out); }
  int setattr(uint64_t h, uint64_t ino, uint32_t valid, uint32_t mode, uint32_t uid, uint32_t gid,
              uint64_t size, int64_t atime, int64_t mtime, dc_attr* out) override {
    // Mode, uid and gid share one type, and atime and mtime another, so the order of the arguments
    // is all that keeps them apart.
    return dc_setattr(h, ino, valid, mode, uid, gid, size, atime, mtime, out);
  }
  int create(uint64_t h, uint64_t parent, const char* name, int kind, uint32_t mode,
             const char* target, dc_attr* out) override {
    return dc_create(h, parent, name, kind, mode, target, out);
  }
  // The pointer stored by the core is neither copied nor freed here; releasing it is left to the
  // caller, by the core's rules. The same goes for the readdir buffer.
  int readlink(uint64_t h, uint64_t ino, char** out) override { return dc_readlink(h, ino, out); }
  int remove(uint64_t h, uint64_t parent, const char* name, int isDir) override {
    return dc_remove(h, parent, name, isDir);
  }
  int rename(uint64_t h, uint64_t parent, const char* name, uint64_t newParent,
             const char* newName, int noReplace) override {
    // The source pair comes before the destination pair; swapped, it would still compile and would
    // rename the other way round.
    return dc_rename(h, parent, name, newParent, newName, noReplace);
  }
  int readdir(uint64_t h, uint64_t ino, char** buf, uint64_t* len) override {
    return dc_readdir(h, ino, buf, len);
  }
  int open(uint64_t h, uint64_t ino) override { return dc_open(h, ino); }
  int close(uint64_t h, uint64_t ino) override { return dc_close(h, ino); }
  int read(uint64_t h, uint64_t ino, uint64_t offset, void* buf, int64_t size,
           int64_t* count) override {
    return dc_read(h, ino, offset, buf, size, count);
  }
  int write(uint64_t h, uint64_t ino, uint64_t offset, const void* buf, int64_t size) override {
    return dc_write(h, ino, offset, buf, size);
  }
  int fsync(uint64_t h, uint64_t ino) override { return dc_fsync(h, ino); }
  int statfs(uint64_t h, uint64_t* bsize, uint64_t* blocks, uint64_t* bfree, uint64_t* files,
             uint64_t* ffree) override {
    // Five pointers of one type: each is told from the next only by its place.
    return dc_statfs(h, bsize, blocks, bfree, files, ffree);
  }
  // Here the string is the return value itself, again passed on without a copy, as in conflicts.
  char* status(uint64_t h) override { return dc_status(h); }
  char* conflicts(uint64_t h) override { return dc_conflicts(h); }
};

}  // namespace vantrel::extension
