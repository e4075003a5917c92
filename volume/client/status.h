// The mount's status record (what `dc_status` shows) and its JSON text.
//
// The record is called MountStatus here because Status is the core's error
// value; its JSON keys are the record's field names.
#pragma once

#include <cstdint>
#include <string>

#include "volume/client/cache.h"

namespace vantrel::client {

struct MountStatus {
  std::string Drive;       // the drive's name from Hello
  std::string Mountpoint;  // always empty in this system
  int64_t Pid = 0;         // always 0 in this system
  uint64_t Bytes = 0;      // drive usage in bytes (last Poll or Commit reply)
  uint64_t Files = 0;      // items on the drive
  uint64_t Quota = 0;      // byte quota, 0 for none
  int64_t Unsent = 0;      // pending operations not yet committed
  int64_t UnsentBytes = 0; // bytes of pending operations plus bytes in upload
  double OldestUnsent = 0; // seconds since the oldest pending operation; 0: none
  int64_t Conflicts = 0;   // changes refused by the service during this mount
  int64_t Nodes = 0;       // distinct nodes in the node table
  CacheStatus Cache;
  // Why the service refuses this mount (the token, or the mount itself) and
  // what to do; empty while it answers.
  std::string Service;
  int64_t Uploads = 0;  // block uploads that have not ended
  // When the service stopped answering (wall-clock ns since the epoch: the
  // first of the failed calls in a row), 0 while it answers; and the last
  // failure's text, "" while it answers.
  int64_t UnreachableSince = 0;
  std::string Unreachable;
  // Why the mount sends nothing more while it runs (another mount has its
  // number, or a batch could not be encoded), and that nothing is dropped;
  // empty while it sends.
  std::string Held;
};

// Compact JSON: one object, keys in the record's order, no white space,
// numbers as numbers (a whole OldestUnsent without fraction), Cache nested,
// then Service and Uploads; UnreachableSince and Unreachable only while the
// service does not answer, Held only while the mount is held.
// Text that is not valid UTF-8 is written with U+FFFD in place of the bad
// bytes rather than failing.
std::string StatusJSON(const MountStatus& s);

}  // namespace vantrel::client
