#include "extension/xattrs.h"

#include <gtest/gtest.h>

#include "extension/platform/errors.h"

namespace vantrel::extension {
namespace {

TEST(ApplySet, Policies) {
  struct Case {
    bool had;
    int policy;
    const char* value;  // null: no value passed
    int want;
    std::optional<std::string> after;  // nothing: the name is not set
  } cases[] = {
      {false, 0, "v", 0, "v"},
      {true, 0, "v", 0, "v"},
      {false, 1, "v", 0, "v"},
      {true, 1, "v", fskit::kEEXIST, "old"},
      {false, 2, "v", fskit::kENOATTR, std::nullopt},
      {true, 2, "v", 0, "v"},
      {true, 3, "ignored", 0, std::nullopt},
      {false, 3, nullptr, fskit::kENOATTR, std::nullopt},
      {false, 7, "v", 0, "v"},  // unknown policies always set
      {false, -1, "v", 0, "v"},
      {false, 0, nullptr, 0, ""},  // no value: an empty one
  };
  for (const Case& c : cases) {
    Xattrs x;
    if (c.had) x["n"] = "old";
    std::string v = c.value ? c.value : "";
    EXPECT_EQ(applySet(x, "n", c.value ? &v : nullptr, c.policy), c.want)
        << "had " << c.had << " policy " << c.policy;
    auto it = x.find("n");
    std::optional<std::string> got;
    if (it != x.end()) got = it->second;
    EXPECT_EQ(got, c.after) << "had " << c.had << " policy " << c.policy;
  }
}

TEST(ApplySet, LimitsKeepMemoryBounded) {
  Xattrs x;
  std::string big(kMaxXattrValue, 'v');
  EXPECT_EQ(applySet(x, std::string(255, 'n'), &big, 0), 0);
  EXPECT_EQ(applySet(x, std::string(256, 'n'), &big, 0), fskit::kENAMETOOLONG);
  big += 'v';
  EXPECT_EQ(applySet(x, "n", &big, 0), 7) << "E2BIG";
  EXPECT_EQ(x.count("n"), 0u);
  std::string v = "v";
  for (size_t i = x.size(); i < kMaxXattrsPerItem; i++) {
    ASSERT_EQ(applySet(x, "k" + std::to_string(i), &v, 0), 0);
  }
  EXPECT_EQ(applySet(x, "one more", &v, 0), 7);
  EXPECT_EQ(applySet(x, "k1", &v, 2), 0) << "replacing a name takes no more room";
  EXPECT_EQ(applySet(x, "k1", nullptr, 3), 0) << "a delete is never refused for room";
}

TEST(SortedNames, ByteOrder) {
  Xattrs x{{"b", ""}, {"B", ""}, {"a", ""}, {"ab", ""}};
  EXPECT_EQ(sortedNames(x), (std::vector<std::string>{"B", "a", "ab", "b"}));
}

}  // namespace
}  // namespace vantrel::extension
