// The pending-operation queue of a mount: every change this mount makes to the
// drive, in the order it was made, until the service acknowledges it.
//
// A change enters the queue as one `pend` through FS::record, or is merged
// into the file's last queued operation by FS::fold while that operation is
// neither in flight nor waiting for uploads. A file's written bytes leave its
// unsent buffers through FS::queue (FS::enqueue), which turns them into write
// operations whose blocks are inline (up to 1 MiB) or keyed (uploaded as
// objects of their own, the operation held until they are stored).
//
// Positions and sequence numbers: the element at position i of `pending` has
// sequence number flushed + i + 1, and tail = flushed + pending.size(). The
// first `sending` elements are in the batch in flight; nothing here changes
// them (no fold, cancel or rewrite below `sending`).
//
// Journal. Every operation that enters the queue is appended to the journal
// at once. A fold changes an operation that is already written; rewriting it
// on every fold would write a file's growing block again and again, so a
// folded operation is only marked (`jdirty`) and written once by FS::logOut,
// which every caller of a journal durability point (the sync of the
// write-back ticker, the sender's cut, a rewrite) runs first, under `mu`,
// and by FS::sealFold at a close, so that what a close promised is in the
// journal's file before the close returns: it outlives a killed process,
// and a power cut loses only what was not durable anyway.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "volume/client/journal_records.h"
#include "volume/client/node.h"
#include "volume/proto/records.h"

namespace vantrel::client {

// Operation kinds (Op::Kind).
enum OpKind : uint8_t {
  kOpCreate = 1,
  kOpRemove = 2,
  kOpRename = 3,
  kOpAttr = 4,
  kOpWrite = 5,
};

// Blocks of up to this many bytes travel inline in the batch's segment;
// longer ones are keyed (stored as objects of their own).
inline constexpr int64_t kInlineMax = int64_t{1} << 20;
// The queue weight of an operation without data.
inline constexpr int64_t kOpWeight = 128;
// An operation's inline data is kept below this: a fold that would pass it
// makes a new operation instead, and a hand-over is cut into operations of
// at most this much, so that no journal record comes near its 64 MiB limit
// and a batch is never one huge operation.
inline constexpr int64_t kOpInlineCap = int64_t{8} << 20;
// Throttle bounds.
inline constexpr int64_t kPendMax = int64_t{64} << 20;     // queued weight
inline constexpr int64_t kUpMemMax = int64_t{256} << 20;   // upload bytes in memory
inline constexpr int64_t kSenderLate = 5'000'000'000;      // head ready this long: behind
// Queued weight at which the sender is woken without waiting for its interval.
inline constexpr int64_t kPendWake = int64_t{4} << 20;

// One block of a queued operation.
struct pblock {
  uint32_t idx = 0;
  std::string key;  // a keyed block's object key; empty for an inline block
  // An inline block's bytes (shared with its block-map entry: never written
  // once here); null for a keyed block.
  std::shared_ptr<const std::string> data;
  int32_t n = 0;     // length in bytes
  uint32_t sum = 0;  // CRC-32C of a keyed block's bytes; 0 for inline
  std::shared_ptr<bref> ref;  // the block-map entry's shared record, which holds the bytes
};

// A directory entry an operation is about.
struct nameRef {
  NodeRef dir;
  std::string name;
};

// One pending operation.
struct pend {
  proto::Op op;  // Blocks stays empty while queued; the sender fills it from blks
  std::vector<pblock> blks;  // at most one per index
  std::vector<proto::Object> objs;
  int64_t bytes = 0;  // queue weight: 128 + inline bytes
  int64_t keyed = 0;  // bytes of keyed blocks
  std::vector<NodeRef> nodes;   // nodes whose `pend` this raised
  std::vector<nameRef> names;   // entries whose pendNames this raised
  int64_t hold = 0;   // uploads still awaited; held operations block the queue
  bool isVoid = false;  // cancelled: keeps its place, sends nothing
  bool jdirty = false;  // changed since last written to the journal

  int64_t size() const;    // 128 + inline bytes of blks
  int64_t stored() const;  // bytes of keyed blks
  void settle() {
    bytes = size();
    keyed = stored();
  }
  // The journal's form of the operation.
  JOp jop() const;
  // A keyed block of it is neither staged nor stored yet: its bytes are in
  // memory only (read under the mount's mu).
  bool inMemoryOnly() const;
  // Cancels it: void, no blocks, no objects, hold 0 (the caller settles and
  // adjusts the totals).
  void cancel();
};

}  // namespace vantrel::client
