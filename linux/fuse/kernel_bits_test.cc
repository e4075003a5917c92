/*
 * Checks the three bit translations with tables of named cases, taking the inputs from the system
 * and libfuse headers and the expected values from the core's constants. The open-flag and
 * attribute tables expect unknown bits to vanish, whereas the fallocate table expects them to make
 * the call fail. A failing row prints its name, and the loop goes on to the remaining rows.
 */
#include "linux/fuse/kernel_bits.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <linux/falloc.h>

namespace vantrel::fuse {
namespace {

TEST(CoreOpenFlags, TranslatesTruncAndExclAndDropsTheRest) {
  struct Case {
    const char* name;
    int linuxFlags;
    uint32_t core;
  };
  const Case cases[] = {
      {"read only", O_RDONLY, 0},
      {"truncate", O_WRONLY | O_TRUNC, kCoreTrunc},
      {"exclusive create", O_WRONLY | O_CREAT | O_EXCL, kCoreExcl},
      {"both", O_RDWR | O_TRUNC | O_EXCL, kCoreTrunc | kCoreExcl},
      // Linux O_APPEND is 0x400 and O_NONBLOCK 0x800: the core's truncate and
      // exclusive bits. Neither may reach the core as such.
      {"append", O_WRONLY | O_APPEND, 0},
      {"non-blocking", O_RDONLY | O_NONBLOCK, 0},
      {"append and non-blocking", O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CoreOpenFlags(c.linuxFlags), c.core) << c.name;
}

TEST(CoreSetAttrMask, MapsEachBitExplicitly) {
  struct Case {
    const char* name;
    int fuse;
    uint32_t core;
  };
  // The touch row expects the plain time bits and their NOW variants side by side: neither
  // replaces the other. The two kill rows expect the same core bit from different inputs.
  const Case cases[] = {
      {"mode", FUSE_SET_ATTR_MODE, kCoreSetMode},
      {"owner", FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID, kCoreSetUid | kCoreSetGid},
      {"size", FUSE_SET_ATTR_SIZE, kCoreSetSize},
      {"times", FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME, kCoreSetAtime | kCoreSetMtime},
      {"touch", FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME |
                    FUSE_SET_ATTR_MTIME_NOW,
       kCoreSetAtime | kCoreSetAtimeNow | kCoreSetMtime | kCoreSetMtimeNow},
      {"kill suid", FUSE_SET_ATTR_KILL_SUID, kCoreKillSuid},
      {"kill sgid", FUSE_SET_ATTR_KILL_SGID, kCoreKillSuid},
      {"ctime and force are dropped", FUSE_SET_ATTR_CTIME | FUSE_SET_ATTR_FORCE, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CoreSetAttrMask(c.fuse), c.core) << c.name;
}

TEST(CoreFallocMode, MapsTheModesTheCoreDoesAndRefusesTheRest) {
  struct Case {
    const char* name;
    int linuxMode;
    bool ok;
    uint32_t core;
  };
  // Mode 0 is a valid request, a plain allocation, so it must succeed with an empty core mode. The
  // last row pairs a supported bit with an unsupported one: one unknown bit is enough to refuse
  // the whole mode.
  const Case cases[] = {
      {"allocate", 0, true, 0},
      {"keep size", FALLOC_FL_KEEP_SIZE, true, client::kFallocKeepSize},
      {"punch hole", FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, true,
       client::kFallocPunchHole | client::kFallocKeepSize},
      {"zero range", FALLOC_FL_ZERO_RANGE, true, client::kFallocZeroRange},
      {"collapse range", FALLOC_FL_COLLAPSE_RANGE, false, 0},
      {"insert range", FALLOC_FL_INSERT_RANGE, false, 0},
      {"unshare range", FALLOC_FL_UNSHARE_RANGE, false, 0},
      {"no hide stale", FALLOC_FL_NO_HIDE_STALE | FALLOC_FL_PUNCH_HOLE, false, 0},
  };
  for (const Case& c : cases) {
    uint32_t core = 0;
    EXPECT_EQ(CoreFallocMode(c.linuxMode, &core), c.ok) << c.name;
    // The core mode is compared only for accepted modes, since a refused one may leave some bits
    // set: the no-hide-stale row still yields the punch-hole bit, although its table entry says 0.
    if (c.ok) {
      EXPECT_EQ(core, c.core) << c.name;
    }
  }
}

}  // namespace
}  // namespace vantrel::fuse
