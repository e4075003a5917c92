/*
 * Tables of inputs and expected results for the option parser and for each value read from its
 * map. Most reader tests build the map by hand, which lets them try values that parse() would
 * never store, such as an empty one.
 */
#include "extension/options.h"

#include <gtest/gtest.h>

#include "extension/platform/errors.h"

namespace vantrel::extension {
namespace {

// The cases cover both ways of passing options, split over strings or joined by commas, and show
// that a bad piece drops only itself: "server=,token=t" still yields the token.
TEST(Parse, OptionStrings) {
  struct Case {
    std::vector<std::string> in;
    MountOptions want;
  } cases[] = {
      {{"-o", "label=a,cache=512"}, {{"label", "a"}, {"cache", "512"}}},
      {{"label=a", "cache=512"}, {{"label", "a"}, {"cache", "512"}}},
      {{"label=x=y"}, {{"label", "x=y"}}},
      {{"=label=a"}, {{"label", "a"}}},
      {{"==label=a"}, {{"label", "a"}}},
      {{"label"}, {}},
      {{"label="}, {}},
      {{"server=,token=t"}, {{"token", "t"}}},
      {{"server=a", "server=b"}, {{"server", "b"}}},
      {{"server=a,server=b"}, {{"server", "b"}}},
      {{",,,id=x,,"}, {{"id", "x"}}},
      {{" id = x "}, {{" id ", " x "}}},  // no trimming
      {{"-o"}, {}},
      {{"-oid=x"}, {{"-oid", "x"}}},  // only the exact "-o" is skipped
      {{"token=a%2Cb"}, {{"token", "a%2Cb"}}},  // no unescaping
      {{}, {}},
  };
  for (const Case& c : cases) {
    // Brackets mark where each string ends, so a failure tells {"a,b"} from {"a", "b"}.
    std::string shown;
    for (auto& s : c.in) shown += "[" + s + "]";
    EXPECT_EQ(parse(c.in), c.want) << shown;
  }
}

TEST(CacheMiB, SignedDecimalOrDefault) {
  struct Case {
    const char* value;  // null: no option
    // The cases at either end of the 64-bit range are kept, and one past the top falls back to
    // 2048 instead of being clamped.
    int64_t want;
  } cases[] = {
      {nullptr, 2048},
      {"512", 512},
      {"+4096", 4096},
      {"-1", -1},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 2048},
      {"12345678901234567890", 2048},  // 20 digits
      {"4k", 2048},
      {" 512", 2048},
      {"512 ", 2048},
      {"+", 2048},
      {"-", 2048},
      {"+-5", 2048},
      {"--5", 2048},
      {"0x10", 2048},
      {"", 2048},
  };
  for (const Case& c : cases) {
    MountOptions o;
    // A null leaves the key out, while "" stores an empty value; both must give the default.
    if (c.value != nullptr) o["cache"] = c.value;
    EXPECT_EQ(cacheMiB(o), c.want) << (c.value ? c.value : "(none)");
  }
  // Through parse: a bare "cache=" is no option at all.
  EXPECT_EQ(cacheMiB(parse({"cache="})), 2048);
}

TEST(MountId, OnePathComponent) {
  EXPECT_EQ(mountId({}), "default");
  EXPECT_EQ(mountId({{"id", "work"}}), "work");
  // Only the exact names "." and ".." are refused; other names that start with a dot are ordinary
  // directories.
  EXPECT_EQ(mountId({{"id", "..."}}), "...");
  EXPECT_EQ(mountId({{"id", ".hidden"}}), ".hidden");
  for (const char* bad : {".", "..", "a/b", "/", "../../..", "x/"}) {
    EXPECT_FALSE(mountId({{"id", bad}})) << bad;
  }
  // The explicit length keeps the NUL inside the string; built from the bare literal it would end
  // at "a", a valid id.
  EXPECT_FALSE(mountId({{"id", std::string("a\0b", 3)}}));
}

TEST(MountLabel, OptionThenHostThenMac) {
  EXPECT_EQ(mountLabel({{"label", "desk"}}, "host"), "desk");
  EXPECT_EQ(mountLabel({}, "host"), "host");
  EXPECT_EQ(mountLabel({}, std::nullopt), "mac");
  // An empty host name counts as none.
  EXPECT_EQ(mountLabel({}, ""), "mac");
}

TEST(MountErrorNumber, AuthorisationOrIO) {
  struct Case {
    const char* msg;
    int want;
  } cases[] = {
      {"Hello: 403 Forbidden", fskit::kEAUTH},
      {"status 401", fskit::kEAUTH},
      {"x4031", fskit::kEAUTH},  // anywhere in the text
      {"unknown", fskit::kEIO},
      {"connection refused", fskit::kEIO},
      {"40 3", fskit::kEIO},
      {"", fskit::kEIO},
  };
  for (const Case& c : cases) EXPECT_EQ(mountErrorNumber(c.msg), c.want) << c.msg;
}

}  // namespace
}  // namespace vantrel::extension
