/* The C interface used from C, over the fake core: this file is compiled as
 * C, which shows that drivecore.h is a real C header. */
#ifdef __cplusplus
#error "this test must be compiled as C"
#endif

#define _GNU_SOURCE /* pthread_timedjoin_np */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "volume/mac/drivecore/drivecore.h"
#include "volume/mac/drivecore/testing/fake_mount.h"

/* CHECK adds to this and lets the test run on; main turns it into the exit status. */
static int failures = 0;
/* The condition is evaluated once, so it may hold a call with side effects. The do-while makes the
   macro a single statement that needs its semicolon. */
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                    \
    }                                                                \
  } while (0)

/* The macOS error numbers, which the interface answers with on any system. They can differ from
   the local errno.h: ENOTEMPTY is 66 here but 39 on Linux. */
enum {
  kENOENT = 2,
  kEIO = 5,
  kEEXIST = 17,
  kENOTDIR = 20,
  kEISDIR = 21,
  kEINVAL = 22,
  kEFBIG = 27,
  kENAMETOOLONG = 63,
  kENOTEMPTY = 66,
  kESTALE = 70
};

/* The latest notice and a count of them. The count is what tells a new notice from values left by
   the one before. */
static struct {
  uint64_t handle, parent, ino;
  int calls;
} seen;

static void on_notice(uint64_t handle, uint64_t parent, uint64_t ino) {
  seen.handle = handle;
  seen.parent = parent;
  seen.ino = ino;
  seen.calls++;
}

/* Comparing raw bytes works because dc_attr has no padding, whose content would be undefined. */
static int zero_attr(const dc_attr* a) {
  static const dc_attr zero;
  return memcmp(a, &zero, sizeof zero) == 0;
}

/* A failed start consumes its handle; the next one gets the one after it. */
static uint64_t test_mount(void) {
  char* err = NULL;
  /* The text set here has to come back unchanged through err, while dc_mount itself returns 0. */
  dctest_fail_next("Hello: 401 Unauthorized: unknown token");
  CHECK(dc_mount("http://127.0.0.1:9/", "t", "l", "/tmp/x", 1, 0, 0, on_notice, &err) == 0);
  CHECK(err != NULL && strcmp(err, "Hello: 401 Unauthorized: unknown token") == 0);
  free(err);

  /* An array rather than a pointer to a literal, since it is written to below. */
  char server[] = "http://127.0.0.1:9///";
  uint64_t h = dc_mount(server, "t", "l", "/tmp/x", 512, 1000, 1000, on_notice, NULL);
  /* The failed start took handle 1. This holds only while test_mount is the first in the process
     to mount. */
  CHECK(h == 2);
  server[0] = 'X'; /* copied on entry: the core never sees this */
  /* All three trailing slashes are cut off, not just one. */
  CHECK(strcmp(dctest_last_server(), "http://127.0.0.1:9") == 0);
  CHECK(dctest_last_cache_bytes() == 512LL << 20);
  return h;
}

static void test_attributes(uint64_t h) {
  uint64_t f = dctest_add_file(1, "hello", "hello");
  dc_attr a;
  CHECK(dc_lookup(h, 1, "hello", &a) == 0);
  CHECK(a.ino == f && a.size == 5 && a.mode == (S_IFREG | 0644) && a.nlink == 1);
  /* Seconds and nanoseconds are joined into one count: 1,700,000,000 s and 5 ns give
     1,700,000,000,000,000,005. */
  CHECK(a.mtime == 1700000000LL * 1000000000LL + 5 && a.atime == a.mtime && a.ctime == a.mtime);
  /* Filled with ones beforehand, so that zeros afterwards prove the failed call cleared the
     record. */
  memset(&a, 0xff, sizeof a);
  CHECK(dc_lookup(h, 1, "missing", &a) == kENOENT);
  CHECK(zero_attr(&a));
  CHECK(dc_getattr(h, 1, &a) == 0);
  CHECK(a.ino == 1 && a.size == 4096 && S_ISDIR(a.mode));
  /* The tests mount only a few times, so h + 100 is a handle that was never given out. */
  CHECK(dc_getattr(h + 100, 1, &a) == kESTALE);
  CHECK(zero_attr(&a));
}

/* Walks a packed buffer the way the front end does. */
static void test_readdir(uint64_t h) {
  uint64_t d = dctest_add_dir(1, "d");
  char* buf = NULL;
  /* Starts at a value other than 0, so that the check below shows the call stored the length. */
  uint64_t len = 99;
  CHECK(dc_readdir(h, d, &buf, &len) == 0);
  CHECK(buf != NULL && len == 0); /* an empty directory still gets a buffer */
  free(buf);

  uint64_t six = dctest_add_file(d, "abcdef", "");
  uint64_t seven = dctest_add_file(d, "abcdefg", "x");
  uint64_t link = dctest_add_link(d, "l", "abcdef");
  CHECK(dc_readdir(h, d, &buf, &len) == 0);
  /* The header takes 58 bytes and each entry is rounded up to a multiple of 8: a name of 6 gives
     64 exactly, one of 7 gives 65 and so 72, one of 1 gives 59 and so 64. */
  CHECK(len == 64 + 72 + 64);
  const char* names[] = {"abcdef", "abcdefg", "l"};
  const uint64_t inos[] = {six, seven, link};
  /* The size of a symbolic link is the length of its target, 6 for "abcdef". */
  const uint64_t sizes[] = {0, 1, 6};
  uint64_t at = 0;
  int n = 0;
  while (len - at >= DC_ENTRY_HEADER) {
    dc_attr a;
    uint16_t nl;
    memcpy(&a, buf + at, sizeof a);
    memcpy(&nl, buf + at + 56, sizeof nl);
    CHECK(n < 3);
    /* CHECK does not stop the loop, so this break is what keeps the index inside names when there
       is an entry too many. */
    if (n >= 3) break;
    CHECK(nl == strlen(names[n]) && memcmp(buf + at + 58, names[n], nl) == 0);
    CHECK(a.ino == inos[n] && a.size == sizes[n]);
    at += DC_ENTRY_LEN(nl);
    n++;
  }
  CHECK(n == 3 && at == len);
  free(buf);

  char* target = NULL;
  CHECK(dc_readlink(h, link, &target) == 0);
  CHECK(target != NULL && strcmp(target, "abcdef") == 0);
  free(target);
  /* Reset so that the next check can tell that a failed call stores no pointer. */
  target = NULL;
  CHECK(dc_readlink(h + 100, link, &target) == kESTALE && target == NULL);
}

static void test_read(uint64_t h) {
  uint64_t f = dctest_add_file(1, "f", "0123456789");
  char buf[16];
  int64_t count = -1;
  CHECK(dc_open(h, f) == 0);
  CHECK(dc_read(h, f, 2, buf, 4, &count) == 0);
  CHECK(count == 4 && memcmp(buf, "2345", 4) == 0);
  /* Sixteen bytes are asked for at offset 8 of a ten-byte file, which leaves two. */
  CHECK(dc_read(h, f, 8, buf, sizeof buf, &count) == 0);
  CHECK(count == 2 && memcmp(buf, "89", 2) == 0); /* fewer only at the end */
  /* A read that starts exactly at the end succeeds with a count of 0; it is not an error. */
  CHECK(dc_read(h, f, 10, buf, sizeof buf, &count) == 0);
  CHECK(count == 0);
  CHECK(dc_close(h, f) == 0);
}

/* The write side over the fake core, which answers as the mount object does. */
static void test_create(uint64_t h) {
  dc_attr a;
  uint64_t d = 0;
  /* The type comes from the kind; only the low twelve bits of mode count. */
  CHECK(dc_create(h, 1, "w", 1, S_IFREG | 0750, NULL, &a) == 0);
  /* The S_IFREG passed in is masked away and the kind puts S_IFDIR in its place. */
  CHECK(a.mode == (S_IFDIR | 0750) && a.nlink == 2);
  d = a.ino;
  CHECK(dc_create(h, d, "file", 0, S_IFDIR | 0640, NULL, &a) == 0);
  CHECK(a.mode == (S_IFREG | 0640) && a.size == 0);
  CHECK(a.uid == 1000 && a.gid == 1000); /* made by the user given to dc_mount */
  CHECK(dc_create(h, d, "link", 2, 0600, "file", &a) == 0);
  CHECK(a.mode == 0120777 && a.size == 4);
  char* target = NULL;
  CHECK(dc_readlink(h, a.ino, &target) == 0 && target != NULL && strcmp(target, "file") == 0);
  free(target);
  /* The file and the link made inside d do not raise its link count. */
  CHECK(dc_getattr(h, d, &a) == 0 && a.nlink == 2);

  /* Parent and name are codes, as the real values are known only at run time: parent 1 means the
     file made above and 0 means d, while a NULL name means long_name. */
  static const struct {
    const char* what;
    uint64_t parent;
    const char* name;
    int kind;
    const char* target;
    int err;
  } refused[] = {
      {"an existing name", 0, "file", 0, NULL, kEEXIST},
      {"a link without a target", 0, "l2", 2, NULL, kEINVAL},
      {"a name over 255 bytes", 0, NULL, 0, NULL, kENAMETOOLONG},
      {"below a file", 1, "x", 0, NULL, kENOTDIR},
  };
  /* 256 characters and the terminator, one character over the longest name allowed. */
  char long_name[257];
  memset(long_name, 'n', 256);
  long_name[256] = '\0';
  uint64_t file = 0;
  CHECK(dc_lookup(h, d, "file", &a) == 0);
  file = a.ino;
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
    uint64_t parent = refused[i].parent == 1 ? file : d;
    const char* name = refused[i].name != NULL ? refused[i].name : long_name;
    memset(&a, 0xff, sizeof a);
    int err = dc_create(h, parent, name, refused[i].kind, 0644, refused[i].target, &a);
    if (err != refused[i].err || !zero_attr(&a)) {
      fprintf(stderr, "create %s: got %d\n", refused[i].what, err);
      failures++;
    }
  }
  CHECK(dc_create(h + 100, d, "x", 0, 0644, NULL, &a) == kESTALE && zero_attr(&a));
}

/* Compares the whole content of a file with want, which has to be shorter than 63 bytes to show
   surplus content. The read leaves the last byte of the zeroed buffer alone, so strcmp finds an
   end. */
static void read_back(uint64_t h, uint64_t ino, const char* want) {
  char buf[64] = {0};
  int64_t count = -1;
  CHECK(dc_read(h, ino, 0, buf, sizeof buf - 1, &count) == 0);
  CHECK(count == (int64_t)strlen(want) && strcmp(buf, want) == 0);
}

static void test_write_and_sync(uint64_t h) {
  dc_attr a;
  CHECK(dc_create(h, 1, "out", 0, 0644, NULL, &a) == 0);
  uint64_t f = a.ino;
  CHECK(dc_open(h, f) == 0);
  CHECK(dc_write(h, f, 0, "hello world", 11) == 0);
  /* Overwrites five bytes from offset 6, turning "hello world" into "hello there". The empty write
     after it succeeds and changes nothing. */
  CHECK(dc_write(h, f, 6, "there", 5) == 0);
  CHECK(dc_write(h, f, 11, "", 0) == 0);
  read_back(h, f, "hello there");

  /* The limit is on where a write ends: two bytes at 2^56 - 1 would end at 2^56 + 1. The offset
     -4096 becomes 2^64 - 4096, far past the limit. */
  static const struct {
    const char* what;
    uint64_t offset;
    int64_t size;
    int err;
  } refused[] = {
      {"a negative size", 0, -1, kEINVAL},
      {"a write at the largest size", 1ULL << 56, 1, kEFBIG},
      {"a write across it", (1ULL << 56) - 1, 2, kEFBIG},
      {"a negative offset made unsigned", (uint64_t)-4096, 1, kEFBIG},
  };
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
    /* The data holds two bytes, enough for the largest size in the table. */
    int err = dc_write(h, f, refused[i].offset, "xy", refused[i].size);
    if (err != refused[i].err) {
      fprintf(stderr, "write %s: got %d\n", refused[i].what, err);
      failures++;
    }
  }
  read_back(h, f, "hello there"); /* nothing of the refused writes landed */
  CHECK(dc_write(h + 100, f, 0, "x", 1) == kESTALE);

  /* The fake's counter is compared as a difference, so earlier syncs do not matter. Inode 0 takes
     another path in dc_fsync than a file does, and both have to count. */
  int64_t syncs = dctest_syncs();
  CHECK(dc_fsync(h, f) == 0);
  CHECK(dc_fsync(h, 0) == 0);
  CHECK(dctest_syncs() == syncs + 2);
  CHECK(dc_fsync(h + 100, 0) == kESTALE);
  CHECK(dc_close(h, f) == 0);
}

static void test_setattr(uint64_t h) {
  dc_attr a, before;
  CHECK(dc_create(h, 1, "attrs", 0, 0644, NULL, &a) == 0);
  uint64_t f = a.ino;
  CHECK(dc_write(h, f, 0, "0123456789", 10) == 0);
  CHECK(dc_getattr(h, f, &before) == 0);
  /* The values passed differ from the file's own, so one applied without its bit would show in the
     comparison. */
  CHECK(dc_setattr(h, f, 0, 0777, 5, 5, 0, 0, 0, &a) == 0);
  CHECK(memcmp(&a, &before, sizeof a) == 0); /* mask 0: nothing changes */

  CHECK(dc_setattr(h, f, 8, 0, 0, 0, 4, 0, 0, &a) == 0);
  CHECK(a.size == 4);
  read_back(h, f, "0123");
  /* The type bits in the argument are ignored and the file stays regular, while the set-user-id
     bit in 04600 is kept. */
  CHECK(dc_setattr(h, f, 1, S_IFDIR | 04600, 0, 0, 0, 0, 0, &a) == 0);
  CHECK(a.mode == (S_IFREG | 04600));
  const int64_t at = 1600000000LL * 1000000000LL + 123456789;
  /* Five seconds before the epoch plus 7 ns, which is -4,999,999,993. A negative time has to
     survive the split into seconds and nanoseconds and the way back. */
  const int64_t mt = -1000000000LL * 5 + 7; /* before 1970 */
  CHECK(dc_setattr(h, f, 16 | 32, 0, 0, 0, 0, at, mt, &a) == 0);
  CHECK(a.atime == at && a.mtime == mt);
  /* The core's "now" and kill bits are not the front end's to send. */
  CHECK(dc_setattr(h, f, 0x80 | 0x100 | 0x800, 0, 0, 0, 0, 0, 0, &a) == 0);
  CHECK(a.atime == at && a.mtime == mt && a.mode == (S_IFREG | 04600));

  memset(&a, 0xff, sizeof a);
  /* Inode 1 is the root directory, which has no size to set. */
  CHECK(dc_setattr(h, 1, 8, 0, 0, 0, 0, 0, 0, &a) == kEINVAL && zero_attr(&a));
  CHECK(dc_setattr(h, f, 8, 0, 0, 0, (1ULL << 56) + 1, 0, 0, &a) == kEFBIG);
  CHECK(dc_setattr(h + 100, f, 0, 0, 0, 0, 0, 0, 0, &a) == kESTALE);
}

static void test_remove_and_rename(uint64_t h) {
  dc_attr a;
  uint64_t d = dctest_add_dir(1, "rr");
  dctest_add_file(d, "a", "A");
  dctest_add_file(d, "b", "B");
  uint64_t sub = dctest_add_dir(d, "sub");
  dctest_add_file(sub, "inside", "");

  /* The refused rename must leave both names in place, which the look-up of "a" confirms for the
     source before the same rename is allowed to replace. */
  CHECK(dc_rename(h, d, "a", d, "b", 1) == kEEXIST);
  CHECK(dc_lookup(h, d, "a", &a) == 0);
  CHECK(dc_rename(h, d, "a", d, "b", 0) == 0);
  CHECK(dc_lookup(h, d, "a", &a) == kENOENT);
  CHECK(dc_lookup(h, d, "b", &a) == 0);
  /* The name "b" now leads to the content of "a", so the old "b" was replaced. */
  read_back(h, a.ino, "A");
  /* With no_replace set, a rename to a free name still succeeds, here into another directory. */
  CHECK(dc_rename(h, d, "b", 1, "moved", 1) == 0);
  CHECK(dc_lookup(h, 1, "moved", &a) == 0);
  CHECK(dc_rename(h, d, "missing", d, "x", 0) == kENOENT);
  CHECK(dc_rename(h + 100, d, "sub", d, "x", 0) == kESTALE);

  /* The order matters: the refusals need "inside" to exist, and only its removal lets the
     directory itself be removed. */
  CHECK(dc_remove(h, d, "sub", 0) == kEISDIR);
  CHECK(dc_remove(h, d, "sub", 1) == kENOTEMPTY);
  CHECK(dc_remove(h, sub, "inside", 1) == kENOTDIR);
  CHECK(dc_remove(h, sub, "inside", 0) == 0);
  CHECK(dc_remove(h, d, "sub", 1) == 0);
  CHECK(dc_lookup(h, d, "sub", &a) == kENOENT);
  CHECK(dc_remove(h, d, "sub", 1) == kENOENT);
  CHECK(dc_remove(h + 100, 1, "moved", 0) == kESTALE);
}

static void test_statistics(uint64_t h) {
  uint64_t bsize = 0, blocks = 0, bfree = 0, files = 0, ffree = 0;
  CHECK(dc_statfs(h, &bsize, &blocks, &bfree, &files, &ffree) == 0);
  CHECK(bsize == 4096);
}

/* Entry notices arrive as (h, dir, 0), item notices as (h, 0, ino), whatever
 * parent the core named with an empty name. */
static void test_notices(uint64_t h) {
  /* An empty name makes it an item notice. In the last case the parent 7 is therefore reported as
     0, and only inode 5 gets through. */
  static const struct {
    uint64_t parent;
    const char* name;
    uint64_t ino;
    uint64_t want_parent, want_ino;
  } cases[] = {
      {1, "x", 0, 1, 0},
      {0, "", 5, 0, 5},
      {7, "", 5, 0, 5},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    seen.calls = 0;
    dctest_notice(cases[i].parent, cases[i].name, cases[i].ino);
    CHECK(seen.calls == 1 && seen.handle == h);
    CHECK(seen.parent == cases[i].want_parent && seen.ino == cases[i].want_ino);
  }
}

static void test_status_and_unmount(uint64_t h) {
  char* s = dc_status(h);
  CHECK(strcmp(s, "{\"Drive\":\"fake\"}") == 0);
  free(s);
  s = dc_conflicts(h);
  CHECK(strcmp(s, "") == 0);
  free(s);

  int closed = dctest_closed();
  /* From here on h is dead, so the tests that use it have to run before this one. */
  dc_unmount(h);
  CHECK(dctest_closed() == closed + 1);
  dc_unmount(h); /* ignored */
  CHECK(dctest_closed() == closed + 1);
  dc_attr a;
  CHECK(dc_getattr(h, 1, &a) == kESTALE);
  /* The functions that return text still give a malloc'ed string for a dead handle, so it has to
     be freed as before. */
  s = dc_status(h);
  CHECK(strcmp(s, "{}") == 0);
  free(s);
  s = dc_conflicts(h);
  CHECK(strcmp(s, "") == 0);
  free(s);

  /* Handles are never reused. */
  uint64_t again = dc_mount("http://127.0.0.1:9", "t", "l", "/tmp/x", 1, 0, 0, NULL, NULL);
  /* Holds only if nothing else has mounted since h was handed out; a failed start would take a
     number too. */
  CHECK(again == h + 1);
  dc_unmount(again);
}

/* Carries the handle into the thread and the result out of it. The result may be read only after
   the thread has been joined. */
struct held_lookup {
  uint64_t h;
  int result;
};

static void* look_up_held(void* arg) {
  struct held_lookup* l = arg;
  dc_attr a;
  l->result = dc_lookup(l->h, 1, "held", &a);
  return NULL;
}

static void* unmount(void* arg) {
  dc_unmount(*(uint64_t*)arg);
  return NULL;
}

/* Joins t, giving up (false) once a minute has passed: a generous bound on
 * something that should take no time, so that a fault fails the test
 * instead of hanging it. */
static int joined(pthread_t t) {
  /* pthread_timedjoin_np takes a point in time on the realtime clock, not a duration, hence the
     current time plus 60 seconds. */
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 60;
  return pthread_timedjoin_np(t, NULL, &until) == 0;
}

/* A call in flight that waits (for a service that does not answer) does not
 * hold the unmount: it answers EIO and the mount closes. */
static void test_unmount_ends_waiting_calls(void) {
  uint64_t h = dc_mount("http://127.0.0.1:9", "t", "l", "/tmp/x", 1, 0, 0, NULL, NULL);
  CHECK(h != 0);
  dctest_hold_lookups("held");
  /* The result starts at -1, which is no error number of the interface, so EIO can only come from
     the look-up. */
  struct held_lookup l = {h, -1};
  pthread_t caller, unmounter;
  CHECK(pthread_create(&caller, NULL, look_up_held, &l) == 0);
  /* Waits up to about a minute, in steps of 1 ms, until the look-up is held. Without this the
     unmount could remove the handle first, and the look-up would answer ESTALE instead of EIO. */
  for (int i = 0; i < 60000 && dctest_held() == 0; i++) {
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, NULL);
  }
  CHECK(dctest_held() == 1);
  int closed = dctest_closed();
  /* The unmount gets a thread of its own so that a hang can be noticed here. It reads h through a
     pointer, so this function must not return before it ends. */
  CHECK(pthread_create(&unmounter, NULL, unmount, &h) == 0);
  int ended = joined(unmounter);
  CHECK(ended);
  if (!ended) {
    dctest_end_waits(); /* lets the test end after the failure */
    pthread_join(unmounter, NULL);
  }
  /* Makes the thread's write to l.result visible here and keeps l alive until the thread is done
     with it. */
  pthread_join(caller, NULL);
  CHECK(l.result == kEIO);
  CHECK(dctest_closed() == closed + 1);
}

int main(void) {
  /* Has to come before the first dc_mount, as a mount picks up its starter when it begins. The
     tests up to test_status_and_unmount share one handle and one tree of files, so each uses names
     of its own; the last test makes its own mount. */
  dctest_use_fake();
  uint64_t h = test_mount();
  test_attributes(h);
  test_readdir(h);
  test_read(h);
  test_create(h);
  test_write_and_sync(h);
  test_setattr(h);
  test_remove_and_rename(h);
  test_statistics(h);
  test_notices(h);
  test_status_and_unmount(h);
  test_unmount_ends_waiting_calls();
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
