/*
 * Translates the kernel's and libfuse's bit masks into the core's by testing each known bit on its
 * own, so a bit without a counterpart never reaches the core under another meaning. CoreOpenFlags
 * and CoreSetAttrMask drop such bits silently, while CoreFallocMode reports them to its caller.
 */
#include "linux/fuse/kernel_bits.h"

#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/falloc.h>

namespace vantrel::fuse {

uint32_t CoreOpenFlags(int linuxFlags) {
  uint32_t core = 0;
  if (linuxFlags & O_TRUNC) core |= kCoreTrunc;
  if (linuxFlags & O_EXCL) core |= kCoreExcl;
  return core;
}

uint32_t CoreSetAttrMask(int fuseToSet) {
  struct Bit {
    int fuse;
    uint32_t core;
  };
  static constexpr Bit kBits[] = {
      {FUSE_SET_ATTR_MODE, kCoreSetMode},         {FUSE_SET_ATTR_UID, kCoreSetUid},
      {FUSE_SET_ATTR_GID, kCoreSetGid},           {FUSE_SET_ATTR_SIZE, kCoreSetSize},
      {FUSE_SET_ATTR_ATIME, kCoreSetAtime},       {FUSE_SET_ATTR_MTIME, kCoreSetMtime},
      {FUSE_SET_ATTR_ATIME_NOW, kCoreSetAtimeNow}, {FUSE_SET_ATTR_MTIME_NOW, kCoreSetMtimeNow},
      {FUSE_SET_ATTR_KILL_SUID, kCoreKillSuid},   {FUSE_SET_ATTR_KILL_SGID, kCoreKillSuid},
  };
  uint32_t core = 0;
  for (const Bit& b : kBits) {
    if (fuseToSet & b.fuse) core |= b.core;
  }
  return core;
}

bool CoreFallocMode(int linuxMode, uint32_t* core) {
  static constexpr struct {
    int linux;
    uint32_t core;
  } kBits[] = {
      {FALLOC_FL_KEEP_SIZE, client::kFallocKeepSize},
      {FALLOC_FL_PUNCH_HOLE, client::kFallocPunchHole},
      {FALLOC_FL_ZERO_RANGE, client::kFallocZeroRange},
  };
  *core = 0;
  for (const auto& b : kBits) {
    if (linuxMode & b.linux) {
      *core |= b.core;
      // Each translated bit is cleared, so whatever remains at the end is unsupported. Punch hole
      // with collapse range leaves the collapse bit and returns false, with the punch bit already
      // in *core; use *core only after true.
      linuxMode &= ~b.linux;
    }
  }
  return linuxMode == 0;
}

}  // namespace vantrel::fuse
