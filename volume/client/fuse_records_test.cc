/*
 * Checks fixed values of the core's records and errors: the floor split of nanosecond times, the
 * padded directory-entry sizes, and the error numbers with their texts.
 */
#include "volume/client/fuse_records.h"

#include <gtest/gtest.h>

#include "volume/client/errno.h"

namespace vantrel::client {
namespace {

TEST(SplitNs, FloorsSoThatTheNanosecondPartStaysPositive) {
  struct Case {
    int64_t ns;
    int64_t sec;
    uint32_t nsec;
  } cases[] = {
      {0, 0, 0},
      {1'500'000'000, 1, 500'000'000},
      {-1, -1, 999'999'999},
      {-1'000'000'000, -1, 0},
      {-1'500'000'000, -2, 500'000'000},
      {INT64_MIN, INT64_MIN / 1'000'000'000 - 1,
       static_cast<uint32_t>(INT64_MIN % 1'000'000'000 + 1'000'000'000)},
  };
  for (const auto& c : cases) {
    FuseTime t = SplitNs(c.ns);
    EXPECT_EQ(t.sec, c.sec) << c.ns;
    EXPECT_EQ(t.nsec, c.nsec) << c.ns;
    // For INT64_MIN sec is -9223372037, and sec * 1e9 overflows int64_t before nsec is added.
    if (c.ns != INT64_MIN) {
      EXPECT_EQ(t.sec * 1'000'000'000 + t.nsec, c.ns);
    }
  }
}

TEST(DirentSize, MatchesTheFuseProtocolSizes) {
  EXPECT_EQ(DirentSize(1), 32u);
  // 24 + 8 is already a multiple of 8; one more byte gives 33, padded to 40.
  EXPECT_EQ(DirentSize(8), 32u);
  EXPECT_EQ(DirentSize(9), 40u);
  EXPECT_EQ(DirentPlusSize(1), 160u);
}

TEST(ErrnoString, UsesTheMacNumbersAndTexts) {
  EXPECT_EQ(ErrnoString(kEIO), "5=Input/output error");
  // Unlike EIO, the numbers from here on differ on Linux, where ESTALE is 116.
  EXPECT_EQ(ErrnoString(kESTALE), "70=Stale NFS file handle");
  EXPECT_EQ(kENAMETOOLONG, 63);
  EXPECT_EQ(kENOTEMPTY, 66);
  EXPECT_EQ(kENOSYS, 78);
}

}  // namespace
}  // namespace vantrel::client
