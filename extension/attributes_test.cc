/*
 * Checks the attribute conversions with fixed inputs and no mounted drive. The helpers for
 * identifiers, types, times and sizes are tested first at their edges, then the two full records
 * built from them, and last the reading of set-attributes and create requests. Several tests are
 * tables whose failure message names the row. The expected numbers are written out, so a changed
 * offset or bit value shows up here.
 */
#include "extension/attributes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vantrel::extension {
namespace {

using fskit::FSItemType;

// Inode 0 must land on the kit's own root identifier, while inode 1 already lies past the reserved
// range. Parents follow the same mapping, or a child would point to a directory that does not
// exist under that number.
TEST(ItemIDs, ReservedRangeIsKeptClear) {
  EXPECT_EQ(itemID(0), 2u);  // the synthetic root
  EXPECT_EQ(itemID(1), 101u);  // "drive"
  EXPECT_EQ(itemID(7), 107u);
  EXPECT_EQ(parentItemID(0), 2u);
  EXPECT_EQ(parentItemID(1), 101u);
}

// Covers each type with a case of its own, and three ways into the default: a regular file, an
// unlisted type and no type at all.
TEST(ItemType, FromModeBits) {
  struct Case {
    uint32_t mode;
    FSItemType want;
  } cases[] = {
      {S_IFDIR | 0755, FSItemType::directory}, {S_IFLNK | 0777, FSItemType::symlink},
      {S_IFIFO | 0644, FSItemType::fifo},      {S_IFSOCK | 0644, FSItemType::socket},
      {S_IFCHR | 0644, FSItemType::charDevice}, {S_IFBLK | 0644, FSItemType::blockDevice},
      {S_IFREG | 0644, FSItemType::file},      {0160000 | 0644, FSItemType::file},  // whiteout
      {0644, FSItemType::file},                // no type bits
  };
  for (const Case& c : cases) EXPECT_EQ(itemType(c.mode), c.want) << std::oct << c.mode;
}

TEST(SplitTime, TruncatesTowardZero) {
  EXPECT_EQ(splitTime(5000000000), (fskit::FSTime{5, 0}));
  EXPECT_EQ(splitTime(1500000001), (fskit::FSTime{1, 500000001}));
  // The sign stays on both parts: -1.5 seconds is -1 and -500000000, not -2 and +500000000.
  EXPECT_EQ(splitTime(-1500000000), (fskit::FSTime{-1, -500000000}));
  // Less than a second before 1970 the seconds are 0, so only the nanoseconds carry the sign.
  EXPECT_EQ(splitTime(-1), (fskit::FSTime{0, -1}));
  // The lowest value goes through the same division and remainder without overflowing.
  EXPECT_EQ(splitTime(INT64_MIN), (fskit::FSTime{INT64_MIN / 1000000000, INT64_MIN % 1000000000}));
}

TEST(AllocSize, RoundsUpTo4096) {
  // Zero stays zero, an exact multiple is not raised, and one byte more takes the next block. The
  // largest value takes the branch that rounds down, as rounding up would wrap.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0}, {1, 4096}, {4096, 4096}, {4097, 8192}, {UINT64_MAX, UINT64_MAX & ~uint64_t{4095}}};
  for (auto [in, want] : cases) EXPECT_EQ(allocSize(in), want) << in;
}

TEST(Attributes, ConvertsTheCoreRecord) {
  dc_attr a{};
  a.ino = 7;
  a.size = 4097;
  // The setuid bit is there to show that the mode mask drops the type but keeps the special bits.
  a.mode = S_IFREG | S_ISUID | 0640;
  a.nlink = 1;
  a.uid = 501;
  a.gid = 20;
  // Three distinct times, one of them negative, so that a mix-up between the fields would fail a
  // check below.
  a.mtime = 5000000000;
  a.ctime = 3000000000;
  a.atime = -1500000000;
  fskit::FSItemAttributes r = attributes(a, 1);
  EXPECT_EQ(r.type(), FSItemType::file);
  EXPECT_EQ(r.mode(), static_cast<uint32_t>(S_ISUID | 0640));
  EXPECT_EQ(r.uid(), 501u);
  EXPECT_EQ(r.gid(), 20u);
  EXPECT_EQ(r.linkCount(), 1u);
  EXPECT_EQ(r.flags(), 0u);
  EXPECT_EQ(r.size(), 4097u);
  EXPECT_EQ(r.allocSize(), 8192u);
  EXPECT_EQ(r.fileID(), 107u);
  EXPECT_EQ(r.parentID(), 101u);
  EXPECT_EQ(r.modifyTime(), (fskit::FSTime{5, 0}));
  EXPECT_EQ(r.changeTime(), (fskit::FSTime{3, 0}));
  EXPECT_EQ(r.accessTime(), (fskit::FSTime{-1, -500000000}));
  EXPECT_EQ(r.birthTime(), (fskit::FSTime{3, 0})) << "the earlier of ctime and mtime";
  // Every attribute the kernel reads is filled in.
  for (uint64_t bit : {fskit::kAttrType, fskit::kAttrMode, fskit::kAttrUID, fskit::kAttrGID,
                       fskit::kAttrLinkCount, fskit::kAttrFlags, fskit::kAttrSize,
                       fskit::kAttrAllocSize, fskit::kAttrFileID, fskit::kAttrParentID,
                       fskit::kAttrModifyTime, fskit::kAttrChangeTime, fskit::kAttrAccessTime,
                       fskit::kAttrBirthTime}) {
    // The setters are what mark a field valid, so this catches one that attributes() no longer
    // calls, even where its value would equal a default.
    EXPECT_TRUE(r.isValid(bit)) << bit;
  }
  // A directory found in the synthetic root.
  a.mode = S_IFDIR | 0755;
  // Inode 1 under parent 0 exercises both sides of the mapping at once: 101 for the item, 2 for
  // its parent.
  a.ino = 1;
  EXPECT_EQ(attributes(a, 0).parentID(), 2u);
  EXPECT_EQ(attributes(a, 0).fileID(), 101u);
  EXPECT_EQ(attributes(a, 0).type(), FSItemType::directory);
}

TEST(RootAttributes, ReadOnlyDirectoryOfTheProcessUser) {
  // A start time before 1970 shows that the root's times go through splitTime as well.
  fskit::FSItemAttributes r = rootAttributes(-1500000000, 501, 20);
  EXPECT_EQ(r.type(), FSItemType::directory);
  EXPECT_EQ(r.mode(), 0555u);
  EXPECT_EQ(r.uid(), 501u);
  EXPECT_EQ(r.gid(), 20u);
  EXPECT_EQ(r.linkCount(), 3u);
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.allocSize(), 0u);
  EXPECT_EQ(r.fileID(), 2u);
  EXPECT_EQ(r.parentID(), 1u);
  // All four times come from the one start value.
  for (auto t : {r.modifyTime(), r.changeTime(), r.accessTime(), r.birthTime()}) {
    EXPECT_EQ(t, (fskit::FSTime{-1, -500000000}));
  }
}

TEST(SetAttrArgs, MasksAndConsumedBits) {
  using namespace fskit;
  // The two masks number the same attributes differently. Mode and size are 1 + 8 = 9 for the core
  // but 2 + 64 = 66 for the kit; the two times are 16 + 32 = 48 and 1024 + 2048 = 3072.
  struct Case {
    const char* what;
    std::function<void(FSItemSetAttributesRequest&)> set;
    uint32_t valid;
    uint64_t consumed;
  } cases[] = {
      {"nothing", [](auto&) {}, 0, 0},
      {"change time only", [](auto& r) { r.setChangeTime({1, 0}); }, 0, 0},
      {"flags and birth time", [](auto& r) { r.setFlags(1); r.setBirthTime({1, 0}); }, 0, 0},
      {"mode and size", [](auto& r) { r.setMode(0600); r.setSize(10); }, 9, 66},
      {"uid", [](auto& r) { r.setUid(5); }, 2, 8},
      {"gid", [](auto& r) { r.setGid(5); }, 4, 16},
      {"times", [](auto& r) { r.setAccessTime({1, 2}); r.setModifyTime({3, 4}); }, 48, 3072},
      {"all six", [](auto& r) {
         // All values are zero on purpose: being set counts, not being nonzero, so a chown to uid
         // 0 or a truncation to 0 is passed on.
         r.setMode(0); r.setUid(0); r.setGid(0); r.setSize(0);
         r.setAccessTime({}); r.setModifyTime({});
       }, 63, 2 + 8 + 16 + 64 + 1024 + 2048},
  };
  for (const Case& c : cases) {
    FSItemSetAttributesRequest r;
    c.set(r);
    // The loop checks the masks only; the values are checked by the request that follows it.
    SetAttrArgs s = setAttrArgs(r);
    EXPECT_EQ(s.valid, c.valid) << c.what;
    EXPECT_EQ(s.consumed, c.consumed) << c.what;
  }
  FSItemSetAttributesRequest r;
  r.setMode(S_IFREG | S_ISGID | 0640);
  // Joining must undo the split for times before 1970 too, with both parts negative.
  r.setAccessTime({-1, -500000000});
  r.setModifyTime({2, 5});
  SetAttrArgs s = setAttrArgs(r);
  EXPECT_EQ(s.mode, static_cast<uint32_t>(S_ISGID | 0640)) << "type bits are dropped";
  EXPECT_EQ(s.atime, -1500000000);
  EXPECT_EQ(s.mtime, 2000000005);
}

TEST(CreateMode, RequestedOrDefault) {
  fskit::FSItemAttributes none;
  EXPECT_EQ(createMode(none, true), 0755u);
  EXPECT_EQ(createMode(none, false), 0644u);
  fskit::FSItemAttributes some;
  // The type bits go and the sticky bit stays, as for a set-attributes request.
  some.setMode(S_IFREG | 01700);
  EXPECT_EQ(createMode(some, false), 01700u);
}

}  // namespace
}  // namespace vantrel::extension
