/*
 * Pins down what callers of the object store rely on: errors keep their identity through wrapping,
 * byte ranges name their last byte, body sizes are enforced, and a key keeps its first content.
 * The last test puts the fault injector in front of the memory store: each queued fault is spent
 * on one call, in order, and once the queue is empty the inner object comes back intact.
 */
#include "volume/objstore/store.h"

#include <gtest/gtest.h>

#include "volume/objstore/faulty.h"
#include "volume/objstore/memstore.h"

namespace vantrel::objstore {
namespace {

TEST(StoreErrors, IdentitySurvivesWrapping) {
  Status s = NotFound("blk/1/2").Wrap("read block 0 of 5");
  EXPECT_TRUE(s.Is(ErrNotFound));
  EXPECT_FALSE(s.Is(ErrExists));
  EXPECT_EQ(s.message(), "read block 0 of 5: blk/1/2: object not found");
  EXPECT_TRUE(Exists("seg/1/9").Is(ErrExists));
  // Same text, other identity: callers must not match by text.
  EXPECT_FALSE(Status::Error("object not found").Is(ErrNotFound));
  EXPECT_EQ(Status::Of(ErrExists).message(), "object exists with other content");
}

TEST(RangeHeader, FirstAndLastOffset) {
  EXPECT_EQ(RangeHeader(0, 1), "bytes=0-0");
  // The end offset is inclusive: 16777216 + 1048576 - 1 = 17825791.
  EXPECT_EQ(RangeHeader(16777216, 1048576), "bytes=16777216-17825791");
}

TEST(BodyReader, DeclaredUndeclaredAndCapped) {
  struct Case {
    const char* name;
    int64_t cap, declared;
    std::vector<std::string> pieces;
    bool ok;
  } cases[] = {
      {"exact", 100, 5, {"ab", "cde"}, true},
      {"shorter than declared", 100, 5, {"ab"}, false},
      {"longer than declared", 100, 2, {"abc"}, false},
      {"undeclared within cap", 4, -1, {"ab", "cd"}, true},
      {"undeclared past cap", 4, -1, {"ab", "cd", "e"}, false},
      {"declared past cap", 4, 5, {}, false},
      {"empty", 4, 0, {}, true},
  };
  for (const auto& c : cases) {
    BodyReader r(c.cap);
    Status st = r.Start(c.declared);
    std::string want;
    for (const auto& p : c.pieces) {
      // The first failure sticks, so no piece follows a refused one; a case expected to fail
      // passes whichever step refuses it.
      if (st.ok()) st = r.Add(p);
      want += p;
    }
    bool ok = st.ok();
    if (ok) {
      auto body = std::move(r).Finish();
      ok = body.ok();
      if (ok) {
        EXPECT_EQ(*body, want) << c.name;
      }
    }
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

TEST(MemStore, PutOnceRangesAndMissing) {
  MemStore s;
  ASSERT_TRUE(s.Put("blk/1/1", "hello").ok());
  // Repeating a put with the same bytes succeeds, so it can be retried; only different content is
  // a conflict.
  EXPECT_TRUE(s.Put("blk/1/1", "hello").ok());
  EXPECT_TRUE(s.Put("blk/1/1", "other").Is(ErrExists));
  auto r = s.GetRange("blk/1/1", 1, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->bytes, "ell");
  EXPECT_FALSE(r->whole);
  EXPECT_TRUE(s.Get("blk/1/2").status().Is(ErrNotFound));
}

TEST(FaultyStore, QueuedFaultsThenPassThrough) {
  MemStore inner;
  inner.Set("seg/1/1", "0123456789");
  FaultyStore s(&inner);
  s.Queue(Fault::kNotFound);
  s.Queue(Fault::kServerError);
  s.Queue(Fault::kShort);
  s.Queue(Fault::kWhole);
  s.Queue(Fault::kCut);
  EXPECT_TRUE(s.Get("seg/1/1").status().Is(ErrNotFound));
  EXPECT_EQ(s.Get("seg/1/1").status().code(), 500);
  // The full answer would be "2345"; the short fault drops its last byte.
  EXPECT_EQ(s.GetRange("seg/1/1", 2, 4)->bytes, "234");
  auto whole = s.GetRange("seg/1/1", 2, 4);
  EXPECT_TRUE(whole->whole);
  EXPECT_EQ(whole->bytes, "0123456789");
  EXPECT_FALSE(s.Get("seg/1/1").ok());
  EXPECT_EQ(*s.Get("seg/1/1"), "0123456789");
  // Calls answered by a fault are recorded too: five faults and one plain read make six, and index
  // 2 is the first range read.
  ASSERT_EQ(s.count(), 6u);
  EXPECT_EQ(s.calls()[2].method, "RANGE");
  EXPECT_EQ(s.calls()[2].offset, 2);
}

}  // namespace
}  // namespace vantrel::objstore
