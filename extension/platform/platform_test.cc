// The small values of the layer: URL schemes, UUIDs, UTF-8 checks and the
// logger's rendering.
#include <gtest/gtest.h>

#include "extension/platform/foundation.h"
#include "extension/platform/item.h"
#include "extension/platform/logger.h"

namespace vantrel::fskit {
namespace {

TEST(URL, Scheme) {
  EXPECT_EQ(URL("vantvolume://x").scheme(), "vantvolume");
  EXPECT_EQ(URL("a+b-c.d:rest").scheme(), "a+b-c.d");
  EXPECT_EQ(URL("x:").scheme(), "x");
  // From here on there is no scheme: no colon, a digit first, nothing before the colon, a space
  // inside, and no colon again.
  EXPECT_FALSE(URL("//host/path").scheme());
  EXPECT_FALSE(URL("1abc:x").scheme());
  EXPECT_FALSE(URL(":x").scheme());
  EXPECT_FALSE(URL("a b:x").scheme());
  EXPECT_FALSE(URL("plain").scheme());
}

TEST(UUID, RandomVersion4AndDistinct) {
  UUID a = UUID::random(), b = UUID::random();
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  // The top two bits are binary 10, which reads as 2 once shifted down.
  EXPECT_EQ(a.bytes[8] >> 6, 2);
  EXPECT_EQ(a.string().size(), 36u);
  // Byte 6 follows 12 digits and two dashes, so its high digit sits at index 14.
  EXPECT_EQ(a.string()[14], '4');
}

// Each case goes through the check, the repair and FSFileName, which has text just when the check
// passes. The last input holds a NUL and so gives its length, since a bare literal would end
// there.
TEST(UTF8, ValidAndRepaired) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xFF", false, "\xEF\xBF\xBD"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong "/"
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"a\xC3", false, "a\xEF\xBF\xBD"},  // cut short
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(repairUTF8(c.in), c.repaired) << c.in;
    EXPECT_EQ(FSFileName(c.in).string().has_value(), c.valid);
  }
}

TEST(Logger, RendersPublicArgumentsAndGoesToTheSink) {
  std::vector<LogRecord> got;
  Logger::setSink([&](const LogRecord& r) { got.push_back(r); });
  Logger log("com.example", "fs");
  log.debug("invalidate %llu: %{public}s", {uint64_t{42}, std::string("refused")});
  log.info("unload");
  // The sink refers to the local vector got, so it has to be removed before the test returns.
  Logger::setSink(nullptr);
  // A wrong count ends the test here, before the indexing below could run past the end.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].subsystem, "com.example");
  EXPECT_EQ(got[0].category, "fs");
  EXPECT_EQ(got[0].level, LogLevel::debug);
  EXPECT_EQ(got[0].format, "invalidate %llu: %{public}s");
  EXPECT_EQ(got[0].text(), "invalidate 42: refused");
  EXPECT_EQ(got[1].text(), "unload");
}

}  // namespace
}  // namespace vantrel::fskit
