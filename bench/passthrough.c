/* A libfuse passthrough of a local directory: the FUSE ceiling the benchmarks
 * compare the drive's mount with. Same kernel settings as the attachment (10 s
 * entry and attribute timeouts, pages and listings kept across opens,
 * readdirplus, multi-threaded loop, 1 MiB writes, no kernel write-back cache,
 * extended attributes answered). Writable unless mounted with -o ro: every
 * change goes to the local directory at once, and fsync reaches its disk.
 *   passthrough SOURCE MOUNTPOINT [-f] [-o opts] */
#define _GNU_SOURCE /* renameat2 */
#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

static int root_fd = -1;
static char root_path[4096];
static const char* rel(const char* path) { return path[1] ? path + 1 : "."; }

/* Extended attributes are passed through, as libfuse's own passthrough does:
 * a FUSE file system that offers them (the drive's mount must, for its status
 * attribute) pays a round trip for every attribute that `ls -l` asks for. */
static int full(const char* p, char* out, size_t n) {
  return snprintf(out, n, "%s%s", root_path, p) >= (int)n ? -ENAMETOOLONG : 0;
}
static int pt_getxattr(const char* p, const char* name, char* value, size_t size) {
  char f[8192];
  if (full(p, f, sizeof f)) return -ENAMETOOLONG;
  ssize_t r = lgetxattr(f, name, value, size);
  return r < 0 ? -errno : (int)r;
}
static int pt_listxattr(const char* p, char* list, size_t size) {
  char f[8192];
  if (full(p, f, sizeof f)) return -ENAMETOOLONG;
  ssize_t r = llistxattr(f, list, size);
  return r < 0 ? -errno : (int)r;
}

static void* pt_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  cfg->entry_timeout = cfg->attr_timeout = 10.0;
  cfg->kernel_cache = 1;
  cfg->use_ino = 1;
  conn->max_readahead = 1 << 20;
  conn->max_write = 1 << 20;
  /* As the attachment: the kernel sends every write, with its writer. */
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  return NULL;
}
static int pt_getattr(const char* p, struct stat* st, struct fuse_file_info* fi) {
  return fstatat(root_fd, rel(p), st, AT_SYMLINK_NOFOLLOW) ? -errno : 0;
}
static int pt_readlink(const char* p, char* buf, size_t n) {
  ssize_t r = readlinkat(root_fd, rel(p), buf, n - 1);
  if (r < 0) return -errno;
  buf[r] = 0;
  return 0;
}
static int pt_opendir(const char* p, struct fuse_file_info* fi) {
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  return 0;
}
static int pt_readdir(const char* p, void* buf, fuse_fill_dir_t fill, off_t off,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  int fd = openat(root_fd, rel(p), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -errno;
  DIR* d = fdopendir(fd);
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    fill(buf, e->d_name, &st, 0, FUSE_FILL_DIR_PLUS);
  }
  closedir(d);
  return 0;
}
/* The kernel appends at the size it knows; the local file must not move the
 * offset again. */
static int open_flags(int flags) { return flags & ~(O_APPEND | O_CREAT | O_EXCL | O_NOCTTY); }
static int pt_open(const char* p, struct fuse_file_info* fi) {
  int fd = openat(root_fd, rel(p), open_flags(fi->flags));
  if (fd < 0) return -errno;
  fi->fh = fd;
  fi->keep_cache = 1;
  return 0;
}
static int pt_create(const char* p, mode_t mode, struct fuse_file_info* fi) {
  int fd = openat(root_fd, rel(p), open_flags(fi->flags) | O_CREAT | (fi->flags & O_EXCL), mode);
  if (fd < 0) return -errno;
  fi->fh = fd;
  fi->keep_cache = 1;
  return 0;
}
static int pt_read(const char* p, char* buf, size_t n, off_t off, struct fuse_file_info* fi) {
  ssize_t r = pread(fi->fh, buf, n, off);
  return r < 0 ? -errno : (int)r;
}
static int pt_write(const char* p, const char* buf, size_t n, off_t off, struct fuse_file_info* fi) {
  ssize_t r = pwrite(fi->fh, buf, n, off);
  return r < 0 ? -errno : (int)r;
}
static int pt_fsync(const char* p, int datasync, struct fuse_file_info* fi) {
  return (datasync ? fdatasync(fi->fh) : fsync(fi->fh)) ? -errno : 0;
}
/* A directory's fsync makes everything below the source durable (syncfs),
 * as the drive's mount does: there it commits every change of the mount. */
static int pt_fsyncdir(const char* p, int datasync, struct fuse_file_info* fi) {
  return syncfs(root_fd) ? -errno : 0;
}
static int pt_release(const char* p, struct fuse_file_info* fi) { return close(fi->fh); }
static int pt_mkdir(const char* p, mode_t mode) { return mkdirat(root_fd, rel(p), mode) ? -errno : 0; }
static int pt_mknod(const char* p, mode_t mode, dev_t rdev) {
  return mknodat(root_fd, rel(p), mode, rdev) ? -errno : 0;
}
static int pt_symlink(const char* target, const char* p) {
  return symlinkat(target, root_fd, rel(p)) ? -errno : 0;
}
static int pt_unlink(const char* p) { return unlinkat(root_fd, rel(p), 0) ? -errno : 0; }
static int pt_rmdir(const char* p) { return unlinkat(root_fd, rel(p), AT_REMOVEDIR) ? -errno : 0; }
static int pt_rename(const char* from, const char* to, unsigned int flags) {
  return renameat2(root_fd, rel(from), root_fd, rel(to), flags) ? -errno : 0;
}
static int pt_chmod(const char* p, mode_t mode, struct fuse_file_info* fi) {
  return (fi ? fchmod(fi->fh, mode) : fchmodat(root_fd, rel(p), mode, 0)) ? -errno : 0;
}
static int pt_chown(const char* p, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  return (fi ? fchown(fi->fh, uid, gid) : fchownat(root_fd, rel(p), uid, gid, AT_SYMLINK_NOFOLLOW))
             ? -errno
             : 0;
}
static int pt_truncate(const char* p, off_t size, struct fuse_file_info* fi) {
  if (fi) return ftruncate(fi->fh, size) ? -errno : 0;
  int fd = openat(root_fd, rel(p), O_WRONLY);
  if (fd < 0) return -errno;
  int r = ftruncate(fd, size) ? -errno : 0;
  close(fd);
  return r;
}
static int pt_utimens(const char* p, const struct timespec tv[2], struct fuse_file_info* fi) {
  return (fi ? futimens(fi->fh, tv) : utimensat(root_fd, rel(p), tv, AT_SYMLINK_NOFOLLOW)) ? -errno
                                                                                          : 0;
}
static int pt_statfs(const char* p, struct statvfs* st) { return fstatvfs(root_fd, st) ? -errno : 0; }

static const struct fuse_operations ops = {
    .init = pt_init, .getattr = pt_getattr, .readlink = pt_readlink, .opendir = pt_opendir, .readdir = pt_readdir,
    .open = pt_open, .create = pt_create, .read = pt_read, .write = pt_write, .fsync = pt_fsync,
    .fsyncdir = pt_fsyncdir, .release = pt_release, .mkdir = pt_mkdir, .mknod = pt_mknod,
    .symlink = pt_symlink, .unlink = pt_unlink, .rmdir = pt_rmdir, .rename = pt_rename,
    .chmod = pt_chmod, .chown = pt_chown, .truncate = pt_truncate, .utimens = pt_utimens,
    .statfs = pt_statfs, .getxattr = pt_getxattr, .listxattr = pt_listxattr,
};

int main(int argc, char* argv[]) {
  if (argc < 3) return fprintf(stderr, "usage: passthrough SOURCE MOUNTPOINT [fuse options]\n"), 2;
  root_fd = open(argv[1], O_RDONLY | O_DIRECTORY);
  if (root_fd < 0) return perror(argv[1]), 1;
  if (!realpath(argv[1], root_path)) return perror(argv[1]), 1;
  argv[1] = argv[0];
  return fuse_main(argc - 1, argv + 1, &ops, NULL);
}
