// A file's block map as the node holds it (`node::blocks`): block index to
// the block's entry, kept sorted in one allocation, and the block reference
// `bref` that readers get a copy of.
//
// A walk of a large drive caches very many files, nearly all of them with a
// few blocks that came from the service and never change here, so an entry is
// small: a block of the service is kept as its parsed object key (block
// object or segment, mount, number), offset and length, 24 bytes, and its key
// text is made when a request needs it. An entry that write-back works on
// (bytes in memory, data whose operation is not acknowledged) is a shared
// `bref` instead, which the pipeline's records (pblock, ublock) hold too and
// fill in where it stands (key, memory dropped, acknowledgement); once it
// has settled (keyed, nothing in memory, acknowledged) nothing changes it any
// more and the commit sender turns it into the small form again (settle).
//
// Under the mount's `mu`, as the rest of the map (data.h). Copies taken under
// `mu` (BlockEntry::value) stay valid for reading after the map changes:
// objects are immutable, and a `mem` buffer is never written once it is in a
// bref.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "volume/proto/keys.h"

namespace vantrel::client {

// A block's place in the object store, or its bytes in memory while they wait
// for upload. `mem`, once handed to a bref, is never written again: copies of
// a bref taken under `mu` stay valid for reading after the map changes.
struct bref {
  std::string key;                         // empty while the bytes are only in mem
  int64_t off = 0;                         // offset of the block's bytes inside the object
  int32_t n = 0;                           // bytes stored for the block, 0 to 2^24
  std::shared_ptr<const std::string> mem;  // the block's bytes, or null
  bool own = false;                        // data written here whose operation is not acknowledged

  // In an object, with nothing of write-back left: what the service holds
  // (or will, once the batch it travelled in is answered).
  bool settled() const { return !key.empty() && !mem && !own; }
};

// One entry of a block map: the small form of a settled block, or a shared
// bref. Copyable; a copy of a shared entry shares its bref.
class BlockEntry {
 public:
  // The small form of a block stored at off in the object named by key, n
  // bytes; nothing when the figures do not fit it (an offset of 4 GiB or
  // more, a length outside 0..2^24), which callers that checked the record
  // never see.
  static std::optional<BlockEntry> Stored(uint32_t idx, const proto::ParsedKey& key, int64_t off,
                                          int32_t n);
  // An entry that shares r with write-back.
  static BlockEntry Shared(uint32_t idx, std::shared_ptr<bref> r);
  // The small form of r when it has settled and its key parses; else nothing.
  static std::optional<BlockEntry> Compact(uint32_t idx, const bref& r);

  BlockEntry(const BlockEntry& o);
  BlockEntry(BlockEntry&& o) noexcept;
  BlockEntry& operator=(const BlockEntry& o);
  BlockEntry& operator=(BlockEntry&& o) noexcept;
  ~BlockEntry();

  uint32_t idx() const { return idx_; }
  // The entry is a bref shared with write-back (rather than the small form).
  bool shared() const { return (bits_ & kShared) != 0; }
  // The shared bref; null for the small form.
  const bref* ref() const { return shared() ? s_.get() : nullptr; }

  // The record's fields, read without making the key text.
  int32_t n() const { return shared() ? s_->n : static_cast<int32_t>(bits_ & kLenMask); }
  int64_t off() const { return shared() ? s_->off : int64_t{k_.off}; }
  bool hasKey() const { return !shared() || !s_->key.empty(); }
  bool inMemory() const { return shared() && s_->mem != nullptr; }
  bool own() const { return shared() && s_->own; }
  bool settled() const { return !shared() || s_->settled(); }
  // The object key's text; empty while the bytes are only in memory.
  std::string key() const;
  // A copy of the record, for use after mu is released.
  bref value() const;

 private:
  BlockEntry() {}
  void destroy() noexcept;
  void copyFrom(const BlockEntry& o);
  void moveFrom(BlockEntry&& o) noexcept;

  static constexpr uint32_t kLenMask = (uint32_t{1} << 25) - 1;  // 0 .. 2^24
  static constexpr uint32_t kSegment = uint32_t{1} << 30;        // "seg/..." key
  static constexpr uint32_t kShared = uint32_t{1} << 31;

  struct StoredKey {
    uint32_t mount;
    uint32_t off;
    uint64_t number;
  };

  uint32_t idx_ = 0;
  uint32_t bits_ = 0;  // the small form's length and key kind, or kShared
  union {
    StoredKey k_;
    std::shared_ptr<bref> s_;
  };
};

// The sorted entries of one file, in one allocation holding their count,
// the room for more and the entries themselves: an empty map is one null
// pointer, a map of one block 32 bytes of heap. Finding an entry is a binary
// search; adding one in the middle moves the entries after it, which a file
// written in order never does. Move-only.
class BlockMap {
 public:
  BlockMap() = default;
  BlockMap(BlockMap&& o) noexcept : rep_(o.rep_) { o.rep_ = nullptr; }
  BlockMap& operator=(BlockMap&& o) noexcept;
  BlockMap(const BlockMap&) = delete;
  BlockMap& operator=(const BlockMap&) = delete;
  ~BlockMap() { clear(); }

  // The map of a list in any order: a later entry for an index wins.
  static BlockMap Of(std::vector<BlockEntry> list);

  size_t size() const { return rep_ ? rep_->size : 0; }
  bool empty() const { return size() == 0; }
  const BlockEntry* begin() const { return data(); }
  const BlockEntry* end() const { return data() + size(); }

  // The entry at idx, or null for a hole.
  const BlockEntry* find(uint32_t idx) const;
  // Puts e at its index, in place of what was there.
  void set(BlockEntry e);
  void set(uint32_t idx, std::shared_ptr<bref> r) { set(BlockEntry::Shared(idx, std::move(r))); }
  // Drops the entries at from and after (a truncation).
  void eraseFrom(uint32_t from);
  void clear();

  // When the entry at idx is still the shared r (not replaced meanwhile) and
  // r has settled, puts r's small form there; true when it did. The entry is
  // then what it was for every reader; r itself stays with whoever holds it.
  bool settle(uint32_t idx, const bref* r);

 private:
  struct Rep {
    uint32_t size;
    uint32_t cap;
  };
  static_assert(sizeof(Rep) % alignof(BlockEntry) == 0);

  BlockEntry* data() const;
  BlockEntry* lowerBound(uint32_t idx) const;
  // Makes room for at least need entries, moving them to a new allocation.
  void reserve(uint32_t need);
  static Rep* allocate(uint32_t cap);

  Rep* rep_ = nullptr;  // null while empty
};

}  // namespace vantrel::client
