#include "linux/fuse/kernel_bits.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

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

}  // namespace
}  // namespace vantrel::fuse
