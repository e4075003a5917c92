// Bit fields that the Linux kernel and the core number differently.
//
// The core reads open flags in the macOS numbering (O_TRUNC 0x400, O_EXCL
// 0x800). On Linux 0x400 is O_APPEND and 0x800 is O_NONBLOCK, so passing the
// kernel's flags through unchanged would truncate every file opened for
// appending. The attachment never hands fi->flags to the core; it hands
// CoreOpenFlags(fi->flags).
#pragma once

#include <cstdint>

#include "volume/client/fuse_records.h"

namespace vantrel::fuse {

// The core's open-flag bits (macOS numbering).
inline constexpr uint32_t kCoreTrunc = client::kOpenTrunc;
inline constexpr uint32_t kCoreExcl = client::kOpenExcl;

// The core's attribute-change bits (the FUSE protocol's values).
inline constexpr uint32_t kCoreSetMode = client::kSetMode;
inline constexpr uint32_t kCoreSetUid = client::kSetUid;
inline constexpr uint32_t kCoreSetGid = client::kSetGid;
inline constexpr uint32_t kCoreSetSize = client::kSetSize;
inline constexpr uint32_t kCoreSetAtime = client::kSetAtime;
inline constexpr uint32_t kCoreSetMtime = client::kSetMtime;
inline constexpr uint32_t kCoreSetAtimeNow = client::kSetAtimeNow;
inline constexpr uint32_t kCoreSetMtimeNow = client::kSetMtimeNow;
inline constexpr uint32_t kCoreKillSuid = client::kSetKillSuid;

// The core's open flags for the kernel's open flags: only O_TRUNC and O_EXCL
// mean anything to the core; every other bit is dropped.
uint32_t CoreOpenFlags(int linuxFlags);

// The core's attribute-change mask for libfuse's FUSE_SET_ATTR_* mask.
// KILL_SUID and KILL_SGID both become the core's kill bit; CTIME and the
// other bits the core does not read are dropped.
uint32_t CoreSetAttrMask(int fuseToSet);

// The core's fallocate mode for the kernel's: FALLOC_FL_KEEP_SIZE,
// PUNCH_HOLE and ZERO_RANGE bit by bit. False when the mode has any other bit
// (collapse, insert, unshare, no-hide-stale), which the core does not do.
bool CoreFallocMode(int linuxMode, uint32_t* core);

}  // namespace vantrel::fuse
