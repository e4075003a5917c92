/* A fake core behind the C interface, for tests written in C. After
 * dctest_use_fake, dc_mount starts a mount over an in-memory namespace (the
 * root is inode 1) instead of the mount object. */
#ifndef VANTREL_DRIVECORE_TESTING_FAKE_MOUNT_H
#define VANTREL_DRIVECORE_TESTING_FAKE_MOUNT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void dctest_use_fake(void);
/* The next dc_mount fails with this message. */
void dctest_fail_next(const char* message);
/* The server text the last dc_mount handed to the core. */
const char* dctest_last_server(void);
/* The cache size in bytes the last dc_mount handed to the core. */
int64_t dctest_last_cache_bytes(void);
/* The namespace of the last mount started. */
uint64_t dctest_add_dir(uint64_t parent, const char* name);
uint64_t dctest_add_file(uint64_t parent, const char* name, const char* content);
uint64_t dctest_add_link(uint64_t parent, const char* name, const char* target);
/* Sends a change notice of the last mount started, as its notice task would. */
void dctest_notice(uint64_t parent, const char* name, uint64_t ino);
/* How many syncs (of a file or of the whole mount) the last mount received. */
int64_t dctest_syncs(void);
/* Lookups of name on the last mount started then wait, as for a service
 * that does not answer, until the mount ends its waits (EIO); how many wait
 * now; and that end, as the front end's unmount makes it. */
void dctest_hold_lookups(const char* name);
int dctest_held(void);
void dctest_wait_held(int n); /* returns once at least n lookups wait */
void dctest_end_waits(void);
/* How many mounts were closed so far. */
int dctest_closed(void);

#ifdef __cplusplus
}
#endif

#endif
