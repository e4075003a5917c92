/*
 * Runs loadBlocks, relocate and stored on bare nodes against a scripted host. A case sets the
 * reply, the failure or the acknowledged position, calls the operation and reads the map back
 * through stored. The hook `during` runs inside the service call, which lets a case overtake a
 * reply or request a stop without a second thread.
 */
#include "volume/client/data.h"

#include <gtest/gtest.h>

#include <mutex>

#include "volume/objstore/store.h"

namespace vantrel::client {
namespace {

// Checks nothing, so a case can build records that the installation must refuse.
proto::Block B(uint32_t idx, std::string key, int64_t off, int32_t len) {
  proto::Block b;
  b.Idx = idx;
  b.Key = std::move(key);
  b.Off = off;
  b.Len = len;
  return b;
}

// A mount side with a scripted `Blocks` call.
class FakeHost : public BlockHost {
 public:
  // readMu is not overridden and ends up here too. The mutex is not recursive, so fn must not call
  // stored or take mu again.
  void underMu(const std::function<void()>& fn) override {
    std::lock_guard<std::mutex> l(mu);
    fn();
  }
  Result<proto::BlocksResp> callBlocks(uint64_t ino) override {
    ++calls;
    // Runs before fail and reply are read, so the hook can still change this call's outcome. The
    // operations call without mu, so the hook may lock it.
    if (during) during();
    if (!fail.ok()) return fail;
    proto::BlocksResp r;
    r.Blocks = reply;
    return r;
  }
  uint64_t flushed() override { return flushedPos; }
  bool localChanges(const node&) override { return dirty; }

  std::mutex mu;
  std::vector<proto::Block> reply;
  Status fail;
  std::function<void()> during;
  int calls = 0;
  uint64_t flushedPos = 0;
  bool dirty = false;
};

TEST(BlockGeometry, IndexAndOffset) {
  EXPECT_EQ(BlockIndex(0), 0u);
  EXPECT_EQ(BlockIndex(kBlockSize - 1), 0u);
  EXPECT_EQ(BlockIndex(kBlockSize), 1u);
  // 2^56 - 1 shifted right by 24 is 2^32 - 1, the last index; one byte further would wrap to block
  // 0.
  EXPECT_EQ(BlockIndex(kMaxFileSize - 1), 0xffffffffu);
  EXPECT_EQ(InBlock(3 * kBlockSize + 5), 5);
}

TEST(LoadBlocks, EmptyListLoadsAnEmptyMap) {
  FakeHost h;
  node n;
  n.ino = 5;
  ASSERT_TRUE(loadBlocks(h, n).ok());
  EXPECT_TRUE(n.loaded);
  EXPECT_TRUE(n.blocks.empty());
  EXPECT_FALSE(stored(h, n, 0).has_value());
  ASSERT_TRUE(loadBlocks(h, n).ok());
  EXPECT_EQ(h.calls, 1);  // loaded: nothing asked again
}

TEST(LoadBlocks, LaterRecordForAnIndexWins) {
  FakeHost h;
  h.reply = {B(0, "blk/1/1", 0, 10), B(2, "seg/1/4", 100, 7), B(0, "blk/1/9", 0, 20)};
  node n;
  ASSERT_TRUE(loadBlocks(h, n).ok());
  auto b0 = stored(h, n, 0);
  ASSERT_TRUE(b0);
  EXPECT_EQ(b0->key, "blk/1/9");
  EXPECT_EQ(b0->n, 20);
  EXPECT_FALSE(b0->own);
  EXPECT_EQ(stored(h, n, 2)->off, 100);
  EXPECT_FALSE(stored(h, n, 1));
  EXPECT_FALSE(stored(h, n, 3));
}

TEST(LoadBlocks, ReplyOvertakenByASnapshotIsDropped) {
  FakeHost h;
  h.reply = {B(0, "blk/1/1", 0, 10)};
  node n;
  h.during = [&] {
    // A directory snapshot installs the map while the call is out.
    std::lock_guard<std::mutex> l(h.mu);
    n.blocks.set(0, std::make_shared<bref>(bref{"blk/2/2", 0, 5, nullptr, false}));
    n.loaded = true;
    // loadBlocks noted gen 0 before the call and finds 1 after it, so it drops the reply. Its next
    // round sees the map loaded and returns, which keeps calls at 1.
    ++n.gen;
  };
  ASSERT_TRUE(loadBlocks(h, n).ok());
  EXPECT_EQ(h.calls, 1);
  EXPECT_EQ(stored(h, n, 0)->key, "blk/2/2");
}

TEST(LoadBlocks, FailedCallLeavesTheNodeAsItWas) {
  FakeHost h;
  h.fail = Status::Error("service down");
  node n;
  EXPECT_EQ(loadBlocks(h, n).message(), "service down");
  EXPECT_FALSE(n.loaded);
}

// Records that would make reads copy out of range, or put something other
// than an object key into a file name or a URL, refuse the reply.
TEST(LoadBlocks, RefusesRecordsOutOfRange) {
  // The limits are tried from both sides: a length of 2^24 passes and one byte more does not. An
  // offset of INT64_MAX - 5 with length 10 would overflow if the two were added.
  struct Case {
    proto::Block b;
    bool ok;
  } cases[] = {
      {B(0, "blk/1/1", 0, 0), true},
      {B(0, "blk/1/1", 0, 1 << 24), true},
      {B(0, "blk/1/1", 0, (1 << 24) + 1), false},
      {B(0, "blk/1/1", 0, -1), false},
      {B(0, "blk/1/1", -1, 10), false},
      {B(0, "seg/1/1", objstore::kMaxObjectBytes, 0), true},
      {B(0, "seg/1/1", INT64_MAX - 5, 10), false},
      {B(0, "../../etc/passwd", 0, 10), false},
      {B(0, "blk/1/../2", 0, 10), false},
      {B(0, "", 0, 10), false},
      {B(0, "seg/1/2?x=1", 0, 10), false},
  };
  for (const auto& c : cases) {
    FakeHost h;
    // A good record goes first, so the empty map checked below shows that one bad record refuses
    // the whole list.
    h.reply = {B(1, "blk/1/7", 0, 3), c.b};
    node n;
    Status st = loadBlocks(h, n);
    EXPECT_EQ(st.ok(), c.ok) << c.b.Key << " " << c.b.Off << " " << c.b.Len << ": " << st.message();
    EXPECT_EQ(n.loaded, c.ok);
    if (!c.ok) {
      EXPECT_TRUE(n.blocks.empty());
    }
  }
}

TEST(Relocate, KeepsLocalDataAndMovesTheRest) {
  FakeHost h;
  node n;
  n.loaded = true;
  auto mem = std::make_shared<const std::string>("local");
  // Block 0 has only bytes in memory, block 1 is settled, and block 2 has a key but is still own;
  // only block 1 may move.
  n.blocks.set(0, std::make_shared<bref>(bref{"", 0, 5, mem, true}));
  n.blocks.set(1, std::make_shared<bref>(bref{"blk/1/1", 0, 10, nullptr, false}));
  n.blocks.set(2, std::make_shared<bref>(bref{"blk/1/2", 0, 10, nullptr, true}));
  // Local changes make relocate merge entry by entry instead of replacing the map, and the
  // acknowledged position is not consulted.
  h.dirty = true;
  h.reply = {B(0, "blk/9/0", 0, 5), B(1, "seg/9/1", 40, 10), B(2, "blk/9/2", 0, 10),
             B(3, "blk/9/3", 0, 10)};
  ASSERT_TRUE(relocate(h, n).ok());
  EXPECT_EQ(stored(h, n, 0)->mem, mem);
  EXPECT_EQ(stored(h, n, 1)->key, "seg/9/1");
  EXPECT_EQ(stored(h, n, 1)->off, 40);
  EXPECT_EQ(stored(h, n, 2)->key, "blk/1/2");  // own: untouched
  EXPECT_FALSE(stored(h, n, 3));               // not added
}

TEST(Relocate, WaitsUntilTheLastChangeIsAcknowledged) {
  FakeHost h;
  node n;
  n.loaded = true;
  // The three early replies cost pauses of 50, 100 and 200 ms, so this case takes about 350 ms.
  n.seq = 3;
  n.blocks.set(0, std::make_shared<bref>(bref{"blk/1/1", 0, 10, nullptr, false}));
  h.reply = {B(0, "blk/2/1", 0, 10)};
  h.during = [&] { ++h.flushedPos; };  // one more acknowledged per call
  ASSERT_TRUE(relocate(h, n).ok());
  // flushed is noted before each call: 0, 1, 2 are too early, 3 applies.
  EXPECT_EQ(h.calls, 4);
  EXPECT_EQ(stored(h, n, 0)->key, "blk/2/1");
}

TEST(Relocate, StopsWhenAsked) {
  FakeHost h;
  node n;
  // Ahead of the acknowledged position 0, so the reply cannot be applied and relocate has to
  // pause, which is where it notices the stop.
  n.seq = 10;
  std::stop_source stop;
  h.during = [&] { stop.request_stop(); };
  EXPECT_FALSE(relocate(h, n, stop.get_token()).ok());
  EXPECT_EQ(h.calls, 1);
}

}  // namespace
}  // namespace vantrel::client
