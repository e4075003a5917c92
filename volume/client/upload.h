// The records of a hand-over of a file's written blocks to write-back: `upl`
// (one hand-over) and `ublock` (one block of it), made by FS::enqueue and
// followed by the uploads of the keyed blocks.
//
// Every field is read and changed under the mount's `mu`.
//
// Block keys. The key of the n-th keyed block of a mount is BlockKey(num, n).
// Keys are reserved in the journal 4096 at a time (a reservation record made
// durable before the first key it covers is made), so that a mount that takes
// over this journal never makes a key twice under one mount number. The
// durable write of a reservation is made without `mu` (FS::reserveKeys runs
// before enqueue takes it); only a race with another hand-over can make
// enqueue reserve under `mu`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "volume/client/log.h"
#include "volume/client/node.h"

namespace vantrel::client {

// Keys reserved by one reservation record.
inline constexpr uint64_t kKeyReserve = 4096;

struct ublock {
  uint32_t idx = 0;
  int64_t size = 0;
  std::shared_ptr<const std::string> buf;  // the bytes while in memory
  bool staged = false;  // a copy is on the disk as a staged block
  std::string key;      // the object key (keyed blocks)
  uint32_t num = 0;     // the mount number the key was made under
  bool stored = false;  // the object is stored (inline blocks: at once)
  std::shared_ptr<bref> ref;  // the block-map entry's shared record, which gets the key
};

struct upl {
  std::vector<std::shared_ptr<ublock>> blks;
  bool trunc = false;
  uint32_t truncFrom = 0;
  uint64_t truncSize = 0;
  uint64_t size = 0;    // the file size at hand-over
  bool whole = false;   // every unsent block was handed over
  int64_t left = 0;     // keyed blocks not yet stored
  uint64_t seq = 0;     // the operation that carries the blocks
  // That operation before these blocks were folded into it; restored when
  // the hand-over is abandoned. None when the hand-over made its own.
  std::optional<pend> undo;
  bool dead = false;    // abandoned: the remaining uploads stop
};

}  // namespace vantrel::client
