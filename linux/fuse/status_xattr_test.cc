/*
 * Checks the attribute functions as plain calls, without a mount: which names are reserved and
 * where, how a value meets the caller's buffer size, which error refuses a change, and the exact
 * bytes of the name list.
 */
#include "linux/fuse/status_xattr.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantrel::fuse {
namespace {

TEST(StatusXattr, NamesAreReservedOnTheRootOnly) {
  EXPECT_EQ(StatusXattrName(), "user.org.vantrel.volume.status");
  EXPECT_EQ(WhichReserved(1, StatusXattrName()), Reserved::kStatus);
  EXPECT_EQ(WhichReserved(1, ConflictsXattrName()), Reserved::kConflicts);
  // The same name on another inode is an ordinary one, so the inode is tested as well as the name.
  EXPECT_EQ(WhichReserved(2, StatusXattrName()), Reserved::kNone);
  EXPECT_EQ(WhichReserved(1, "org.vantrel.volume.status"), Reserved::kNone);
  EXPECT_EQ(WhichReserved(1, "user.other"), Reserved::kNone);
}

TEST(StatusXattr, AnswersProbesShortBuffersAndFullBuffers) {
  struct Case {
    const char* name;
    size_t size;
    int err;
    size_t length;
    std::string value;
  };
  // 13 bytes long, so the "one short" case below offers 12 and the "exact" case 13, the two sides
  // of the ERANGE boundary.
  const std::string v = "{\"Drive\":\"d\"}";
  const Case cases[] = {
      {"probe", 0, 0, v.size(), ""},
      {"one short", v.size() - 1, ERANGE, 0, ""},
      {"exact", v.size(), 0, 0, v},
      {"larger", 65536, 0, 0, v},
  };
  for (const Case& c : cases) {
    XattrAnswer a = AnswerValue(v, c.size);
    EXPECT_EQ(a.err, c.err) << c.name;
    EXPECT_EQ(a.length, c.length) << c.name;
    EXPECT_EQ(a.value, c.value) << c.name;
  }
  // An empty conflict log is an empty value, not a missing attribute.
  EXPECT_EQ(AnswerValue("", 0).length, 0u);
  EXPECT_EQ(AnswerValue("", 10).err, 0);
}

TEST(StatusXattr, ChangesAreRefusedWithoutSwitchingAttributesOff) {
  struct Case {
    const char* what;
    uint64_t ino;
    std::string name;
    bool removal;
    int err;
  };
  // A reserved name gives EPERM for set and remove alike; only for other names does the removal
  // flag choose the error.
  const Case cases[] = {
      {"set the status", 1, StatusXattrName(), false, EPERM},
      {"remove the conflict log", 1, ConflictsXattrName(), true, EPERM},
      {"set another name on the root", 1, "user.tag", false, EOPNOTSUPP},
      {"set the status name on a file", 7, StatusXattrName(), false, EOPNOTSUPP},
      {"remove from a file", 7, "user.tag", true, ENODATA},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XattrChangeRefusal(c.ino, c.name, c.removal), c.err) << c.what;
  }
}

TEST(StatusXattr, ListsTheTwoNamesOnTheRoot) {
  // Adding '\0' as a char keeps the NUL in the string, so the comparison covers both terminators.
  std::string want = StatusXattrName() + '\0' + ConflictsXattrName() + '\0';
  EXPECT_EQ(ListedNames(1), want);
  EXPECT_EQ(ListedNames(5), "");
}

}  // namespace
}  // namespace vantrel::fuse
