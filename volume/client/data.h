// The block map of a file: block geometry, the map's installation from the
// service's `Blocks` reply, and the three operations that fetch and consult it
// (`loadBlocks`, `relocate`, `stored`).
//
// A file's content is a sparse array of 16 MiB blocks; block i holds the bytes
// from i·2^24 on. An index without an entry is a hole (zeros), and bytes past
// a block's stored length read as zeros up to the file size. The map lives in
// the node (`blocks`, `base`, `loaded`, `gen`) under the mount's `mu`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "volume/client/node.h"
#include "volume/proto/records.h"
#include "volume/util/status.h"

namespace vantrel::client {

inline constexpr int kBlockShift = 24;
inline constexpr int64_t kBlockSize = int64_t{1} << kBlockShift;  // 16 MiB
// The largest file: 2^32 blocks, all that an unsigned 32-bit index can
// number. Offsets at or past it would wrap onto low blocks, so reads stop
// there and writes and truncates past it are refused.
inline constexpr int64_t kMaxFileSize = int64_t{1} << 56;

// The index of the block holding byte `off` (0 ≤ off < kMaxFileSize).
inline uint32_t BlockIndex(int64_t off) { return static_cast<uint32_t>(off >> kBlockShift); }
// The position of byte `off` inside its block.
inline int64_t InBlock(int64_t off) { return off & (kBlockSize - 1); }

// The entry of a service block record (the small form: the service's blocks
// are settled), or an error for a record that would make reads copy out of
// range or use something other than an object key as a file name or URL
// path: Len outside 0..2^24, Off below 0 or past the largest object, or a key
// of neither documented form.
Result<BlockEntry> BrefOf(const proto::Block& b);

// The map of a reply's list: later records for an index win. One bad record
// refuses the whole list, so a read fails instead of showing a hole.
Result<BlockMap> InstallBlocks(const std::vector<proto::Block>& list);

// The file's base as the map gives it: the entries that have a key and are
// not own, as the service held them before this mount's unacknowledged
// changes (made on the first truncate or hand-over while there is none).
std::map<uint32_t, bref> BaseOf(const BlockMap& blocks);

// What the block map needs from its mount. FS implements it.
class BlockHost {
 public:
  virtual ~BlockHost() = default;
  // Runs fn with the mount mutex `mu` held exclusively.
  virtual void underMu(const std::function<void()>& fn) = 0;
  // Runs fn, which only reads, with `mu` held at least shared.
  virtual void readMu(const std::function<void()>& fn) { underMu(fn); }
  // The service call `Blocks` through the retrying call; made without `mu`.
  virtual Result<proto::BlocksResp> callBlocks(uint64_t ino) = 0;
  // Called under mu: the last change the service has acknowledged.
  virtual uint64_t flushed() = 0;
  // Called under mu: the node has pending operations or unsent content
  // (pend ≥ 1, or it is in the mount's dirty set).
  virtual bool localChanges(const node& n) = 0;
};

// Makes sure the node's map is loaded; nothing to do when it is. A reply
// overtaken by another path that replaced the map (gen moved) is dropped.
// The caller holds the node's dmu (shared or exclusive), not mu. Blocks on
// the service call.
Status loadBlocks(BlockHost& host, node& n);

// Asks the service again where the file's blocks are, after a read found an
// object missing. Entries with local data (own, mem, no key) are never
// touched. While the service may not yet have applied this mount's last
// change to the file, asks again after a pause that doubles from 50 ms to 2 s;
// gives up only when stop is requested. The caller holds dmu, not mu.
Status relocate(BlockHost& host, node& n, std::stop_token stop = {});

// A copy of the entry at idx, or nothing for a hole. Takes mu. The copy stays
// valid for reading after the map changes: objects are immutable and a mem
// buffer is never written once it is in a bref.
std::optional<bref> stored(BlockHost& host, node& n, uint32_t idx);

}  // namespace vantrel::client
