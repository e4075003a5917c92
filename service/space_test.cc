/*
 * Checks FreeToGive with a table of cases and CheckRoom with a fake disk that counts how often it
 * is asked, so that no result hangs on the real disk.
 */
#include "service/space.h"

#include <gtest/gtest.h>

namespace vantrel::service {
namespace {

constexpr int64_t GiB = int64_t{1} << 30;

TEST(FreeToGive, TheDisksFreeSpaceLessTheFloorNeverReadsAsUnknown) {
  struct Case {
    const char* name;
    Result<int64_t> free;
    int64_t floor;
    uint64_t want;
  };
  const Case cases[] = {
      {"above the floor", 10 * GiB, GiB, 9 * GiB},
      {"no floor", 10 * GiB, 0, 10 * GiB},
      {"a negative floor keeps nothing", 10 * GiB, -GiB, 10 * GiB},
      {"at the floor", GiB, GiB, 1},
      {"below the floor", GiB / 2, GiB, 1},
      {"a full disk without a floor", 0, 0, 1},
      {"the disk does not tell", Status::Error("free space of /x: Input/output error"), GiB, 0},
  };
  // The name goes into the failure message, since the line alone would not tell which case failed.
  for (const Case& c : cases) EXPECT_EQ(FreeToGive(c.free, c.floor), c.want) << c.name;
}

TEST(CheckRoom, RefusesWhatWouldGoBelowTheFloorAndAsksNothingWithoutOne) {
  int asked = 0;
  int64_t free = 10 * GiB;
  const DiskFree disk = [&]() -> Result<int64_t> {
    ++asked;
    return free;
  };
  // 100 GiB would not fit in the 10 GiB free, yet it passes: a floor of 0 returns before the disk
  // is asked.
  EXPECT_TRUE(CheckRoom(disk, 0, 100 * GiB).ok());
  EXPECT_EQ(asked, 0);
  // 10 GiB less 9 GiB leaves exactly the floor, which is allowed; one byte more is refused.
  EXPECT_TRUE(CheckRoom(disk, GiB, 9 * GiB).ok());
  Status st = CheckRoom(disk, GiB, 9 * GiB + 1);
  EXPECT_EQ(st.code(), kNoRoom);
  EXPECT_EQ(st.message(),
            "the service's disk is nearly full: 10.0 GiB free, and it keeps 1.0 GiB free; objects "
            "are stored again once room is made");
  // A disk that cannot say refuses with its error, not for room.
  st = CheckRoom([]() -> Result<int64_t> { return Status::Error("statvfs: Input/output error"); },
                 GiB, 0);
  EXPECT_EQ(st.message(), "statvfs: Input/output error");
  EXPECT_NE(st.code(), kNoRoom);
}

}  // namespace
}  // namespace vantrel::service
