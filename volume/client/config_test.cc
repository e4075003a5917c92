/*
 * Checks how mount settings are filled in and bounded: missing counts get defaults while usable
 * values survive, and read-ahead is cut to what the cache can hold.
 */
#include "volume/client/config.h"

#include <gtest/gtest.h>

namespace vantrel::client {
namespace {

constexpr int64_t MiB = int64_t{1} << 20;

TEST(Config, DefaultsReplaceOnlyUnsetCounts) {
  Config c;
  // A negative upload count is replaced by the default, unlike a negative ReadAhead, which is kept
  // because it means off.
  c.Uploads = -3;
  c.Downloads = 4;
  c.ReadAhead = -1;
  Config d = WithDefaults(c);
  EXPECT_EQ(d.Uploads, 16);
  EXPECT_EQ(d.UploadWindow, 256 * MiB);
  EXPECT_EQ(d.Downloads, 4);
  EXPECT_EQ(d.ReadAhead, -1) << "below 0 stays off";
  EXPECT_EQ(WithDefaults(Config{}).ReadAhead, 32);
}

TEST(Config, ReadAheadIsLimitedByTheCacheSize) {
  struct Case {
    int readAhead;
    int64_t cache;
    // The smaller of the window and the whole 32 MiB pieces that fit: 256 / 32 = 8 is below 32, so
    // 8. When no whole piece fits, the result is -1, not 0.
    int want;
  } cases[] = {
      {32, 16 * MiB, -1},     // smaller than one 32 MiB piece: off
      {32, 32 * MiB - 1, -1},
      {32, 32 * MiB, 1},
      {32, 256 * MiB, 8},
      {32, 2048 * MiB, 32},   // 64 pieces: the window is the smaller
      {4, 2048 * MiB, 4},
      {-1, 2048 * MiB, -1},   // off stays off
  };
  for (const Case& k : cases)
    EXPECT_EQ(LimitReadAhead(k.readAhead, k.cache), k.want) << k.readAhead << " " << k.cache;
}

}  // namespace
}  // namespace vantrel::client
