#include "extension/fuse_host/node_table.h"

#include <gtest/gtest.h>

namespace vantrel::fusehost {
namespace {

TEST(NodeTableTest, NodeIdsAreTheItemIdentifiersLessAHundred) {
  struct Case {
    uint64_t fileID, node;
  } cases[] = {{101, 1}, {107, 7}, {100 + (uint64_t{1} << 40), uint64_t{1} << 40},
               {2, 0}, {1, 0}, {100, 0}};
  for (const Case& c : cases) EXPECT_EQ(NodeOf(c.fileID), c.node) << c.fileID;
}

TEST(NodeTableTest, TheLastForgetHandsTheItemBackForItsReclaim) {
  NodeTable t;
  auto a = std::make_shared<fskit::FSItem>();
  EXPECT_FALSE(t.Enter(7, a, 0, "").has_value());
  EXPECT_FALSE(t.Enter(7, a, 0, "").has_value());
  EXPECT_EQ(t.NodeOfItem(a.get()), 7u);
  EXPECT_FALSE(t.Forget(7, 1).has_value());
  EXPECT_EQ(t.Item(7), a);
  auto gone = t.Forget(7, 5);  // more than it holds: all of them
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, a);
  EXPECT_EQ(t.Item(7), nullptr);
  EXPECT_EQ(t.NodeOfItem(a.get()), 0u);
  EXPECT_FALSE(t.Forget(7, 1).has_value());  // a node it never had
  EXPECT_EQ(t.size(), 0u);
}

// The volume made a new object for an inode whose old one it had reclaimed
// (the kernel still held the node): the node follows the new object, keeps
// the kernel's count, and the old one comes back to be reclaimed.
TEST(NodeTableTest, ANewObjectForANodeReplacesTheOldOne) {
  NodeTable t;
  auto old = std::make_shared<fskit::FSItem>();
  auto fresh = std::make_shared<fskit::FSItem>();
  (void)t.Enter(9, old, 0, "");
  auto replaced = t.Enter(9, fresh, 0, "");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(*replaced, old);
  EXPECT_FALSE(t.Holds(old));
  EXPECT_TRUE(t.Holds(fresh));
  EXPECT_EQ(t.References(), 2u);
  EXPECT_FALSE(t.Forget(9, 1).has_value());
  EXPECT_EQ(t.Forget(9, 1).value_or(nullptr), fresh);
}

TEST(NodeTableTest, OnlyTheLastReleaseClosesAndNamesAreKeptPerDirectory) {
  NodeTable t;
  auto dir = std::make_shared<fskit::FSItem>();
  auto f = std::make_shared<fskit::FSItem>();
  (void)t.Enter(1, dir, 0, "");
  (void)t.Enter(5, f, 1, "b");
  (void)t.Enter(5, f, 1, "a");   // a second name of one item
  (void)t.Enter(6, f, 42, "x");  // a parent the kernel does not hold: no name kept
  EXPECT_EQ(t.Names(1), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(t.Names(42).empty());
  t.Open(5);
  t.Open(5);
  EXPECT_FALSE(t.Release(5));
  EXPECT_TRUE(t.Release(5));
  EXPECT_FALSE(t.Release(5));  // nothing open: nothing to close
  EXPECT_EQ(t.Opens(5), 0);
}

}  // namespace
}  // namespace vantrel::fusehost
