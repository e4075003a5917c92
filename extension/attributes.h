// The conversion of the core's attribute record into the kit's attributes,
// the synthetic root's fixed attributes, the item identifiers that keep core
// inode numbers clear of the kit's reserved ones, and the translation of a
// set-attributes request into the core's valid mask. Pure functions.
#pragma once

#include <cstdint>

#include "extension/platform/item.h"
#include "volume/mac/drivecore/drivecore.h"

namespace vantrel::extension {

// Identifiers 0 to 100 are the kit's: the synthetic root (inode 0) is 2, core
// inode n is n + 100.
inline constexpr uint64_t kItemIDOffset = 100;
uint64_t itemID(uint64_t ino);
// The identifier of the directory an item was found in (parent 0: the
// synthetic root).
uint64_t parentItemID(uint64_t parent);

// The item type of a st_mode; types not listed (whiteouts, none) are files.
fskit::FSItemType itemType(uint32_t mode);

// Nanoseconds since 1970 as seconds and nanoseconds, truncated toward zero
// (the nanosecond part takes the time's sign).
fskit::FSTime splitTime(int64_t ns);

// The smallest multiple of 4096 not below size.
uint64_t allocSize(uint64_t size);

// The attributes of a core item found in directory `parent`.
fskit::FSItemAttributes attributes(const dc_attr& attr, uint64_t parent);

// The synthetic root's attributes: a read-only directory owned by the
// process's user, all times `started`.
fskit::FSItemAttributes rootAttributes(int64_t started, uint32_t uid, uint32_t gid);

// A set-attributes request as dc_setattr takes it.
struct SetAttrArgs {
  uint32_t valid = 0;  // 1 mode, 2 uid, 4 gid, 8 size, 16 atime, 32 mtime
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  int64_t atime = 0;
  int64_t mtime = 0;
  uint64_t consumed = 0;  // the kit's bits of the attributes applied
};
SetAttrArgs setAttrArgs(const fskit::FSItemAttributes& request);

// The default mode of a create that asks for none.
uint32_t createMode(const fskit::FSItemAttributes& request, bool directory);

}  // namespace vantrel::extension
