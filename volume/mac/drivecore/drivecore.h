/* The core library's C interface: the mount table, the attribute record, the
 * packed directory buffer and the change-notice callback.
 *
 * Every function may be called from any thread, concurrently with any other,
 * also for the same handle. Strings passed in are NUL-terminated UTF-8 and are
 * copied on entry; nothing keeps a pointer into caller memory after a call
 * returns. Every string or buffer handed out is allocated with malloc and
 * belongs to the caller, who releases it with free. Functions that return int
 * return 0 or a positive error number in the macOS numbering (EPERM 1, ENOENT 2,
 * EIO 5, EEXIST 17, ENOTDIR 20, EISDIR 21, EINVAL 22, EFBIG 27, ENOSPC 28,
 * EROFS 30, ENAMETOOLONG 63, ENOTEMPTY 66, ESTALE 70, ENOSYS 78); a handle
 * that is not live answers ESTALE.
 * Times are signed nanoseconds since the Unix epoch. */
#ifndef VANTREL_DRIVECORE_H
#define VANTREL_DRIVECORE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The attribute record: 56 bytes, no padding (offsets 0, 8, 16, 24, 32, 40,
 * 44, 48, 52). */
typedef struct dc_attr {
  uint64_t ino;   /* inode number; the root directory is 1 */
  uint64_t size;  /* bytes; 4096 for every directory */
  int64_t atime;
  int64_t mtime;
  int64_t ctime;
  uint32_t mode;  /* type and permission bits in the st_mode layout */
  uint32_t nlink;
  uint32_t uid;   /* the uid given to dc_mount (owner mapping) */
  uint32_t gid;   /* the gid given to dc_mount */
} dc_attr;

/* Layout of one packed entry of the dc_readdir buffer. Entries follow each
 * other without gaps:
 *   0   56 bytes   the entry's dc_attr
 *   56  2 bytes    name length n, unsigned, host byte order
 *   58  n bytes    the name, not NUL-terminated
 *   58+n           0 to 7 bytes of padding up to a multiple of 8
 * A reader walks the buffer while at least DC_ENTRY_HEADER bytes remain. */
#define DC_ENTRY_HEADER 58
#define DC_ENTRY_LEN(namelen) ((((size_t)(namelen)) + 65) & ~(size_t)7)

/* The change-notice callback: (mount handle, directory, inode). An entry
 * notice (a name in the directory became stale) arrives as (h, dir, 0), an
 * item notice (attributes, content or listing of the inode) as (h, 0, ino).
 * It is called on the mount's notice task, one notice at a time, in order,
 * holding no lock of the core, so it may call back into this interface. */
typedef void (*dc_notify)(uint64_t handle, uint64_t parent, uint64_t ino);

/* Calls f(handle, parent, ino). The core calls C function pointers only
 * through this. */
void dc_call_notify(dc_notify f, uint64_t handle, uint64_t parent, uint64_t ino);

/* Starts a mount: contacts the service and may take as long as its calls
 * take. cache_mib is the local cache size in MiB; uid and gid are shown as
 * every item's owner. Returns a handle (from 1 upward, never reused in the
 * process) or 0 with a malloc'ed message stored in *err (err may be NULL). */
uint64_t dc_mount(const char* server, const char* token, const char* label, const char* cache_dir,
                  uint64_t cache_mib, uint32_t uid, uint32_t gid, dc_notify notify, char** err);

/* Removes the handle and, when it was live, ends what the calls in flight on
 * it wait for (the service, write-back: they answer EIO at once), waits for
 * them to return and then closes the mount, which returns when every change
 * recorded so far has been committed. A handle that is not live is ignored. */
void dc_unmount(uint64_t h);

/* Ends the waits of the calls in flight on h: each that waits for the service
 * fails at once with EIO, and later calls do not wait. What was recorded is
 * not touched; dc_unmount still sends it. A front end calls it before
 * dc_unmount, so that the unmount does not wait out requests to a service
 * that no longer answers. A handle that is not live is ignored. */
void dc_end_waits(uint64_t h);

int dc_lookup(uint64_t h, uint64_t parent, const char* name, dc_attr* out);
int dc_getattr(uint64_t h, uint64_t ino, dc_attr* out);
/* Changes what valid names (1 mode, 2 uid, 4 gid, 8 size, 16 atime, 32 mtime;
 * other bits are ignored) and fills *out with the attributes after the change;
 * valid 0 changes nothing. A size change of a non-regular file is EINVAL, one
 * past 2^56 bytes EFBIG. */
int dc_setattr(uint64_t h, uint64_t ino, uint32_t valid, uint32_t mode, uint32_t uid, uint32_t gid,
               uint64_t size, int64_t atime, int64_t mtime, dc_attr* out);
/* kind 0 a regular file with mode & 07777, 1 a directory with mode & 07777,
 * anything else a symbolic link to target (EINVAL when target is NULL), mode
 * 0120777 whatever mode says. An existing name is EEXIST. The new item is
 * not opened. */
int dc_create(uint64_t h, uint64_t parent, const char* name, int kind, uint32_t mode,
              const char* target, dc_attr* out);
/* On success *out is a malloc'ed NUL-terminated copy of the link's target. */
int dc_readlink(uint64_t h, uint64_t ino, char** out);
/* is_dir nonzero removes an empty directory (ENOTDIR for anything else,
 * ENOTEMPTY when it has entries); zero removes anything but a directory
 * (EISDIR). */
int dc_remove(uint64_t h, uint64_t parent, const char* name, int is_dir);
/* Replaces what new_name names, unless no_replace is nonzero: then EEXIST. */
int dc_rename(uint64_t h, uint64_t parent, const char* name, uint64_t new_parent,
              const char* new_name, int no_replace);
/* The whole listing, sorted by name in byte order, without "." and "..", as
 * packed entries in one malloc'ed buffer (at least 1 byte) of *len bytes. */
int dc_readdir(uint64_t h, uint64_t ino, char** buf, uint64_t* len);
int dc_open(uint64_t h, uint64_t ino);
int dc_close(uint64_t h, uint64_t ino);
/* Reads up to size bytes at offset into buf; *count is fewer than size only
 * at the end of the file, and bytes of buf past *count are left as they
 * were. EINVAL for a negative size or a NULL buf with a size above 0. */
int dc_read(uint64_t h, uint64_t ino, uint64_t offset, void* buf, int64_t size, int64_t* count);
/* Writes all size bytes at offset or nothing: EINVAL for a negative size,
 * EFBIG when the write would end past 2^56 bytes (an offset that was negative
 * before it became unsigned included), ENOSPC over the drive's quota. The
 * writer is dc_mount's uid. */
int dc_write(uint64_t h, uint64_t ino, uint64_t offset, const void* buf, int64_t size);
/* Hands the file's unsent content (ino 0: every file's) to write-back and
 * returns once every change recorded before the call is committed; EIO when
 * the file's changes were refused. */
int dc_fsync(uint64_t h, uint64_t ino);
int dc_statfs(uint64_t h, uint64_t* bsize, uint64_t* blocks, uint64_t* bfree, uint64_t* files,
              uint64_t* ffree);
/* The status record as compact JSON ("{}" for a handle that is not live). */
char* dc_status(uint64_t h);
/* The last at most 61,440 bytes of the conflict log ("" when none). */
char* dc_conflicts(uint64_t h);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_DRIVECORE_H */
