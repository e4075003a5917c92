/*
 * Keeps a file's block entries sorted by index in one hand-managed allocation, a small header
 * followed by raw slots. An entry is a tagged union: its bits say whether the plain stored form or
 * a shared pointer is alive, and copies, moves and destruction go by that tag. Lookups and changes
 * start from one binary search. The header's size counts the constructed slots, so it must change
 * in step with construction and destruction, as clearing destroys exactly that many.
 */
#include "volume/client/block_map.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace vantrel::client {

// ---- BlockEntry

std::optional<BlockEntry> BlockEntry::Stored(uint32_t idx, const proto::ParsedKey& key, int64_t off,
                                             int32_t n) {
  // The offset is kept in 32 bits and the length in the low 25 bits of bits_, so larger figures
  // would be cut or spill into the flags.
  if (off < 0 || off > std::numeric_limits<uint32_t>::max() || n < 0 || n > (int32_t{1} << 24))
    return std::nullopt;
  BlockEntry e;
  e.idx_ = idx;
  // A length of 100 in a segment gives 0x40000064; for a block object it is plain 0x64.
  e.bits_ = static_cast<uint32_t>(n) | (key.segment ? kSegment : 0);
  e.k_ = StoredKey{key.mount, static_cast<uint32_t>(off), key.number};
  return e;
}

BlockEntry BlockEntry::Shared(uint32_t idx, std::shared_ptr<bref> r) {
  BlockEntry e;
  e.idx_ = idx;
  e.bits_ = kShared;
  // Built in place: no shared_ptr lives in the union yet, and assigning to one would release a
  // garbage pointer.
  new (&e.s_) std::shared_ptr<bref>(std::move(r));
  return e;
}

std::optional<BlockEntry> BlockEntry::Compact(uint32_t idx, const bref& r) {
  if (!r.settled()) return std::nullopt;
  std::optional<proto::ParsedKey> k = proto::ParseKey(r.key);
  if (!k) return std::nullopt;
  return Stored(idx, *k, r.off, r.n);
}

BlockEntry::BlockEntry(const BlockEntry& o) { copyFrom(o); }
BlockEntry::BlockEntry(BlockEntry&& o) noexcept { moveFrom(std::move(o)); }

BlockEntry& BlockEntry::operator=(const BlockEntry& o) {
  if (this != &o) {
    // The old value goes first because the two sides may hold different union members. Without the
    // self check this would drop the very reference about to be copied.
    destroy();
    copyFrom(o);
  }
  return *this;
}

BlockEntry& BlockEntry::operator=(BlockEntry&& o) noexcept {
  if (this != &o) {
    destroy();
    moveFrom(std::move(o));
  }
  return *this;
}

BlockEntry::~BlockEntry() { destroy(); }

void BlockEntry::destroy() noexcept {
  // StoredKey needs no destructor; clearing the bits afterwards marks that no shared_ptr is alive
  // here.
  if (shared()) s_.~shared_ptr();
  bits_ = 0;
}

void BlockEntry::copyFrom(const BlockEntry& o) {
  idx_ = o.idx_;
  bits_ = o.bits_;
  if (o.shared()) {
    new (&s_) std::shared_ptr<bref>(o.s_);
  } else {
    k_ = o.k_;
  }
}

void BlockEntry::moveFrom(BlockEntry&& o) noexcept {
  idx_ = o.idx_;
  bits_ = o.bits_;
  if (o.shared()) {
    // The source keeps its shared tag with a null pointer, so it may only be destroyed or assigned
    // to: value() would dereference null.
    new (&s_) std::shared_ptr<bref>(std::move(o.s_));
  } else {
    k_ = o.k_;
  }
}

std::string BlockEntry::key() const {
  if (shared()) return s_->key;
  proto::ParsedKey k{(bits_ & kSegment) != 0, k_.mount, k_.number};
  return proto::KeyText(k);
}

bref BlockEntry::value() const {
  if (shared()) return *s_;
  bref r;
  r.key = key();
  r.off = k_.off;
  r.n = static_cast<int32_t>(bits_ & kLenMask);
  return r;
}

// ---- BlockMap

BlockMap& BlockMap::operator=(BlockMap&& o) noexcept {
  if (this != &o) {
    clear();
    rep_ = o.rep_;
    o.rep_ = nullptr;
  }
  return *this;
}

// Null for an empty map, which makes begin() equal end() without a special case.
BlockEntry* BlockMap::data() const {
  if (!rep_) return nullptr;
  return std::launder(reinterpret_cast<BlockEntry*>(rep_ + 1));
}

BlockMap::Rep* BlockMap::allocate(uint32_t cap) {
  // Slots are raw memory until an entry is constructed in them, hence the count of 0.
  void* p = ::operator new (sizeof(Rep) + size_t{cap} * sizeof(BlockEntry));
  Rep* r = new (p) Rep{0, cap};
  return r;
}

void BlockMap::clear() {
  if (!rep_) return;
  std::destroy_n(data(), rep_->size);
  rep_->~Rep();
  ::operator delete(rep_);
  rep_ = nullptr;
}

void BlockMap::reserve(uint32_t need) {
  const uint32_t have = rep_ ? rep_->cap : 0;
  if (need <= have) return;
  // Half again as much as there is: a file written block after block grows
  // its map in few steps, and a map installed whole is sized exactly (Of).
  uint64_t cap = std::max<uint64_t>(need, uint64_t{have} + have / 2);
  cap = std::min<uint64_t>(cap, std::numeric_limits<uint32_t>::max());
  // With room for 10 and 11 needed, the new room is 15.
  Rep* to = allocate(static_cast<uint32_t>(cap));
  if (rep_) {
    BlockEntry* from = data();
    BlockEntry* dst = std::launder(reinterpret_cast<BlockEntry*>(to + 1));
    std::uninitialized_move_n(from, rep_->size, dst);
    to->size = rep_->size;
    // Moved-from entries are still objects; the old size is left unchanged so that clear destroys
    // them before freeing their memory.
    clear();
  }
  rep_ = to;
}

BlockMap BlockMap::Of(std::vector<BlockEntry> list) {
  BlockMap m;
  if (list.empty()) return m;
  // Stable, so that of the entries of one index the last stays last.
  if (!std::is_sorted(list.begin(), list.end(),
                      [](const BlockEntry& a, const BlockEntry& b) { return a.idx() < b.idx(); }))
    std::stable_sort(list.begin(), list.end(),
                     [](const BlockEntry& a, const BlockEntry& b) { return a.idx() < b.idx(); });
  size_t distinct = 0;
  // Counts the last entry of each run of equal indexes: 2, 2, 5 gives 2.
  for (size_t i = 0; i < list.size(); ++i)
    distinct += (i + 1 == list.size() || list[i + 1].idx() != list[i].idx());
  m.reserve(static_cast<uint32_t>(distinct));
  BlockEntry* out = m.data();
  for (size_t i = 0; i < list.size(); ++i) {
    if (i + 1 < list.size() && list[i + 1].idx() == list[i].idx()) continue;
    new (out + m.rep_->size) BlockEntry(std::move(list[i]));
    m.rep_->size += 1;
  }
  return m;
}

BlockEntry* BlockMap::lowerBound(uint32_t idx) const {
  return std::lower_bound(data(), data() + size(), idx,
                          [](const BlockEntry& e, uint32_t i) { return e.idx() < i; });
}

const BlockEntry* BlockMap::find(uint32_t idx) const {
  BlockEntry* it = lowerBound(idx);
  return it != end() && it->idx() == idx ? it : nullptr;
}

void BlockMap::set(BlockEntry e) {
  BlockEntry* it = lowerBound(e.idx());
  if (it != end() && it->idx() == e.idx()) {
    *it = std::move(e);
    return;
  }
  // Kept as a position, since reserve may move the entries and leave the iterator dangling.
  const size_t at = static_cast<size_t>(it - data());
  reserve(static_cast<uint32_t>(size() + 1));
  BlockEntry* first = data();
  BlockEntry* last = first + rep_->size;
  if (at == rep_->size) {
    new (last) BlockEntry(std::move(e));
  } else {
    // Shift the tail one place up: the last entry moves into raw room, the
    // others are assigned over their neighbours.
    new (last) BlockEntry(std::move(last[-1]));
    std::move_backward(first + at, last - 1, last);
    first[at] = std::move(e);
  }
  rep_->size += 1;
}

void BlockMap::eraseFrom(uint32_t from) {
  if (!rep_) return;
  BlockEntry* it = lowerBound(from);
  const size_t keep = static_cast<size_t>(it - data());
  std::destroy(it, data() + size());
  rep_->size = static_cast<uint32_t>(keep);
  // Frees the allocation too, keeping an empty map a null pointer.
  if (keep == 0) clear();
}

bool BlockMap::settle(uint32_t idx, const bref* r) {
  BlockEntry* it = lowerBound(idx);
  // Compares the pointer, not the contents: a different record now at this index must not be
  // overwritten with r's data.
  if (it == end() || it->idx() != idx || !r || it->ref() != r) return false;
  // Made before the assignment below, which drops the map's reference and may end r.
  std::optional<BlockEntry> small = BlockEntry::Compact(idx, *r);
  if (!small) return false;
  *it = std::move(*small);
  return true;
}

}  // namespace vantrel::client
