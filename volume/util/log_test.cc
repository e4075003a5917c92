/*
 * Pins the exact text of durations, what an installed sink receives, and the two extremes of the
 * rate limit.
 */
#include "volume/util/log.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantrel {
namespace {

TEST(FormatDuration, PrintsAsTheLogLinesShowIt) {
  using std::chrono::nanoseconds;
  // 3723 s splits into 3600 + 120 + 3, which gives "1h2m3s".
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {30'000'000'000, "30s"},
      {200'000'000, "200ms"},
      {1'500'000'000, "1.5s"},
      {120'000'000'000, "2m0s"},
      {3'723'000'000'000, "1h2m3s"},
      {1'500, "1.5µs"},
      {999, "999ns"},
      {-50'000'000, "-50ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(Log, SinkReceivesLinesWithoutPrefix) {
  std::vector<std::string> got;
  auto old = SetLogSink([&](std::string_view l) { got.emplace_back(l); });
  Logf("{}: {}; retrying", "Alloc", "boom");
  // The sink refers to got, so the old one goes back before any assertion can leave the test.
  SetLogSink(old);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "Alloc: boom; retrying");
}

TEST(RateLimit, AllowsOncePerPeriod) {
  // An hour is long enough that the second call surely falls within the period.
  RateLimit r(std::chrono::hours(1));
  EXPECT_TRUE(r.Allow());
  EXPECT_FALSE(r.Allow());
  RateLimit none(std::chrono::nanoseconds(0));
  EXPECT_TRUE(none.Allow());
  EXPECT_TRUE(none.Allow());
}

}  // namespace
}  // namespace vantrel
