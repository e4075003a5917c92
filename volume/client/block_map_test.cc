/*
 * Tests the entry forms and the sorted map through their public calls. The entry tests run range
 * ends and record states through the stored, compacted and shared forms and compare the values
 * read back. The map tests cover building from an unordered list, a long random run mirrored in a
 * std::map, and one record followed step by step from memory to its settled form. Records are
 * changed through the same shared pointers the map holds, as write-back would do it.
 */
#include "volume/client/block_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace vantrel::client {
namespace {

proto::ParsedKey K(bool segment, uint32_t mount, uint64_t number) {
  return proto::ParsedKey{segment, mount, number};
}

// Both optionals are dereferenced, so callers pass a key that parses and figures within range.
BlockEntry Small(uint32_t idx, const std::string& key, int64_t off, int32_t n) {
  std::optional<proto::ParsedKey> k = proto::ParseKey(key);
  EXPECT_TRUE(k) << key;
  return *BlockEntry::Stored(idx, *k, off, n);
}

// Buffers are compared by pointer: a copied record must share the same bytes, not merely equal
// ones.
bool Same(const bref& a, const bref& b) {
  return a.key == b.key && a.off == b.off && a.n == b.n && a.mem == b.mem && a.own == b.own;
}

// The small form gives back every key of the two forms as it was, with the
// offsets and lengths at the ends of their ranges.
TEST(BlockEntry, TheSmallFormGivesBackEveryKeyOffsetAndLength) {
  // The values sit where the text gains a digit (9 to 10, 99 to 100) and at the ends of the
  // integer widths; 4294967296 is the first number that no longer fits 32 bits.
  const uint32_t mounts[] = {0, 1, 9, 10, 4294967295u};
  const uint64_t numbers[] = {0, 1, 99, 100, 4294967296u, UINT64_MAX};
  const int64_t offs[] = {0, 1, int64_t{256} << 20, UINT32_MAX};
  const int32_t lens[] = {0, 1, (1 << 24) - 1, 1 << 24};
  for (bool seg : {false, true}) {
    for (uint32_t mount : mounts) {
      for (uint64_t number : numbers) {
        const std::string text =
            (seg ? proto::SegKey(mount, number) : proto::BlockKey(mount, number));
        SCOPED_TRACE(text);
        std::optional<proto::ParsedKey> k = proto::ParseKey(text);
        ASSERT_TRUE(k);
        EXPECT_EQ(proto::KeyText(*k), text);
        for (int64_t off : offs) {
          for (int32_t n : lens) {
            std::optional<BlockEntry> e = BlockEntry::Stored(7, *k, off, n);
            ASSERT_TRUE(e) << off << " " << n;
            EXPECT_FALSE(e->shared());
            EXPECT_EQ(e->idx(), 7u);
            EXPECT_EQ(e->key(), text);
            EXPECT_TRUE(Same(e->value(), bref{text, off, n, nullptr, false}));
            EXPECT_EQ(e->n(), n);
            EXPECT_EQ(e->off(), off);
          }
        }
      }
    }
  }
  // Fixed texts pin the format itself, which a round trip would not notice if both directions
  // changed alike.
  EXPECT_EQ(proto::KeyText(K(false, 3, 17)), "blk/3/17");
  EXPECT_EQ(proto::KeyText(K(true, 3, 17)), "seg/3/17");
}

TEST(BlockEntry, FiguresOutsideTheSmallFormAreRefused) {
  struct Case {
    int64_t off;
    // Each case is one step outside a range with the other figure valid, so a refusal can come
    // from that figure alone: the second offset is 2^32, the last length 16777217.
    int32_t n;
  } cases[] = {{-1, 10}, {int64_t{UINT32_MAX} + 1, 10}, {0, -1}, {0, (1 << 24) + 1}};
  for (const Case& c : cases)
    EXPECT_FALSE(BlockEntry::Stored(0, K(false, 1, 1), c.off, c.n)) << c.off << " " << c.n;
}

// Only a settled bref with a key of the two forms has a small form.
TEST(BlockEntry, OnlyASettledRecordIsCompacted) {
  auto mem = std::make_shared<const std::string>("bytes");
  struct Case {
    const char* what;
    bref r;
    bool compacts;
  } cases[] = {
      {"settled block object", {"blk/4/9", 0, 100, nullptr, false}, true},
      {"settled in a segment", {"seg/4/2", 4096, 100, nullptr, false}, true},
      {"bytes in memory only", {"", 0, 5, mem, true}, false},
      {"keyed, bytes still in memory", {"blk/4/9", 0, 5, mem, true}, false},
      {"stored, not acknowledged", {"blk/4/9", 0, 100, nullptr, true}, false},
      {"a key of neither form", {"blk/04/9", 0, 100, nullptr, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last row is settled but still refused: its mount has a leading zero, which a parsed
    // number 4 could not give back.
    std::optional<BlockEntry> e = BlockEntry::Compact(3, c.r);
    ASSERT_EQ(e.has_value(), c.compacts);
    if (e) {
      EXPECT_TRUE(Same(e->value(), c.r));
    }
    // The shared form takes any record, so the rows refused above must still read back unchanged
    // here.
    BlockEntry s = BlockEntry::Shared(3, std::make_shared<bref>(c.r));
    EXPECT_TRUE(Same(s.value(), c.r));
    EXPECT_EQ(s.settled(), c.r.settled());
    EXPECT_EQ(s.inMemory(), c.r.mem != nullptr);
    EXPECT_EQ(s.own(), c.r.own);
    EXPECT_EQ(s.hasKey(), !c.r.key.empty());
  }
}

TEST(BlockMap, ALaterEntryForAnIndexWinsInAListOfAnyOrder) {
  // Sorting puts the two entries for 2 side by side in list order, offset 10 before 20, and the
  // second is kept; index 5 likewise ends with key blk/1/3.
  BlockMap m = BlockMap::Of({Small(5, "blk/1/1", 0, 1), Small(2, "seg/1/2", 10, 2),
                             Small(5, "blk/1/3", 0, 3), Small(0, "blk/1/4", 0, 4),
                             Small(2, "seg/1/5", 20, 5)});
  std::vector<std::pair<uint32_t, std::string>> got;
  for (const BlockEntry& e : m) got.emplace_back(e.idx(), e.key());
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, std::string>>{
                     {0, "blk/1/4"}, {2, "seg/1/5"}, {5, "blk/1/3"}}));
  EXPECT_EQ(m.find(2)->off(), 20);
  // Index 1 is a hole between entries, 6 lies past the last one; the search ends in a different
  // place for each.
  EXPECT_EQ(m.find(1), nullptr);
  EXPECT_EQ(m.find(6), nullptr);
  EXPECT_TRUE(BlockMap::Of({}).empty());
}

// Random changes to a map of many blocks, against a std::map of the same
// records: sets (small and shared, new and replacing, anywhere), truncations,
// settles of the entry that is there or of one replaced meanwhile, and moves
// of the whole map. The seed is printed for a replay.
TEST(BlockMap, ManyBlocksFollowAModelOfTheSameChanges) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rnd(seed);
  // Gives 0 to n - 1, so n must be at least 1; the cases that draw from a container first check
  // that it is not empty.
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rnd); };

  BlockMap m;
  std::map<uint32_t, bref> model;
  // The pointers are the ones the map holds, so a change made through them shows in the map's
  // entry at once.
  std::map<uint32_t, std::shared_ptr<bref>> shared;  // the shared records set, by index
  std::vector<std::pair<uint32_t, std::shared_ptr<bref>>> replaced;  // shared, then replaced
  // Called whenever an index loses its shared record, so that a later step can try to settle a
  // record the map no longer holds.
  auto retire = [&](uint32_t idx) {
    auto it = shared.find(idx);
    if (it == shared.end()) return;
    replaced.emplace_back(idx, it->second);
    shared.erase(it);
  };
  // Never reused, so two stored records cannot pass for each other by having the same key.
  uint64_t next = 1;
  for (int step = 0; step < 20000; ++step) {
    // Three in four draws fall in 300 indexes, which makes replacements common; the rest spread
    // over 2^20 and leave wide holes.
    const uint32_t idx = pick(4) == 0 ? pick(1 << 20) : pick(300);
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        bref r{proto::BlockKey(2, next++), pick(1000), static_cast<int32_t>(pick(1 << 24)), nullptr,
               false};
        m.set(*BlockEntry::Compact(idx, r));
        model[idx] = r;
        retire(idx);
        break;
      }
      case 4:
      case 5:
      case 6: {
        auto r = std::make_shared<bref>(bref{"", 0, static_cast<int32_t>(pick(100)),
                                             std::make_shared<const std::string>("x"), true});
        m.set(idx, r);
        model[idx] = *r;
        // Must come before the new record is noted, or retire would move the new one to the
        // replaced list.
        retire(idx);
        shared[idx] = r;
        break;
      }
      case 7: {
        // Write-back settles a record where it stands, then the entry.
        if (shared.empty()) break;
        auto it = shared.begin();
        std::advance(it, pick(static_cast<uint32_t>(shared.size())));
        // All three changes are needed before settle accepts the record: a key, no bytes in
        // memory, and acknowledgement.
        it->second->key = proto::SegKey(2, next++);
        it->second->mem.reset();
        it->second->own = false;
        EXPECT_TRUE(m.settle(it->first, it->second.get()));
        // The model holds copies, so it has to be brought up to date by hand after the record
        // changed in place.
        model[it->first] = *it->second;
        EXPECT_FALSE(m.find(it->first)->shared());
        shared.erase(it);
        break;
      }
      case 8: {
        // A record replaced meanwhile settles too, but not the entry that
        // took its place.
        if (replaced.empty()) break;
        // The replaced list keeps the record alive, so no newer record can get its address and be
        // mistaken for it. The same one may be drawn again and is refused again.
        auto [at, r] = replaced[pick(static_cast<uint32_t>(replaced.size()))];
        r->key = proto::SegKey(2, next++);
        r->mem.reset();
        r->own = false;
        EXPECT_FALSE(m.settle(at, r.get()));
        // The index may be empty by now, through a truncation, or hold an entry of either form.
        if (const BlockEntry* e = m.find(at)) {
          ASSERT_TRUE(Same(e->value(), model[at])) << "step " << step;
        }
        break;
      }
      case 9: {
        if (pick(20) == 0) {
          // Leaves m without an allocation and then gives it back, so the checks below would show
          // entries lost on the way.
          BlockMap moved = std::move(m);
          m = std::move(moved);
        }
        // A cut from 300 to 319 leaves the crowded low indexes alone and drops only entries beyond
        // them.
        const uint32_t from = pick(320);
        m.eraseFrom(from);
        model.erase(model.lower_bound(from), model.end());
        while (!shared.empty() && shared.rbegin()->first >= from) retire(shared.rbegin()->first);
        break;
      }
    }
    ASSERT_EQ(m.size(), model.size()) << "step " << step;
    // Looks at the index drawn for this step even when the step changed another, so holes and
    // untouched entries are probed as well.
    if (const BlockEntry* e = m.find(idx); e) {
      ASSERT_TRUE(model.count(idx));
      ASSERT_TRUE(Same(e->value(), model[idx])) << "step " << step;
    } else {
      ASSERT_FALSE(model.count(idx)) << "step " << step;
    }
  }
  // Both sides run in ascending index order, so one pass compares all entries and also proves the
  // map's order.
  auto it = model.begin();
  for (const BlockEntry& e : m) {
    ASSERT_NE(it, model.end());
    EXPECT_EQ(e.idx(), it->first);
    EXPECT_TRUE(Same(e.value(), it->second));
    ++it;
  }
  EXPECT_EQ(it, model.end());
}

// A copy a reader took stays whole while the entry is settled, replaced or
// dropped, and write-back's record is not the map's entry any more once it
// has settled.
TEST(BlockMap, SettlingKeepsCopiesAndLeavesTheRecordToItsHolders) {
  BlockMap m;
  auto mem = std::make_shared<const std::string>("written");
  auto r = std::make_shared<bref>(bref{"", 0, 7, mem, true});
  m.set(4, r);
  // The copy has its own key and flags but shares the buffer, so later changes to r do not reach
  // it.
  const bref before = m.find(4)->value();
  EXPECT_FALSE(m.settle(4, r.get())) << "not stored yet";

  r->key = "blk/3/12";
  r->mem.reset();
  EXPECT_FALSE(m.settle(4, r.get())) << "stored, not acknowledged";
  r->own = false;
  ASSERT_TRUE(m.settle(4, r.get()));
  EXPECT_FALSE(m.find(4)->shared());
  EXPECT_EQ(m.find(4)->key(), "blk/3/12");
  // The entry is in the small form now and has no shared record, so r cannot match it.
  EXPECT_FALSE(m.settle(4, r.get())) << "settled once";
  EXPECT_EQ(r.use_count(), 1) << "the map holds the record no more";
  EXPECT_EQ(*before.mem, "written");
  m.clear();
  // Even with the map emptied, the copy alone keeps its hold on the buffer.
  EXPECT_EQ(before.mem, mem);
}

}  // namespace
}  // namespace vantrel::client
