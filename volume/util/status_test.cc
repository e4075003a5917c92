/*
 * Checks that an error is recognised by the address of its ErrorKind, and that a Result holds
 * either a value or a failure.
 */
#include "volume/util/status.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

const ErrorKind kTestNotFound{"object not found"};
const ErrorKind kOther{"object not found"};  // same text, other identity

TEST(Status, IdentitySurvivesWrappingAndIsNotText) {
  Status s = Status::Of(kTestNotFound).Wrap("blk/1/2");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "blk/1/2: object not found");
  EXPECT_TRUE(s.Is(kTestNotFound));
  EXPECT_FALSE(s.Is(kOther));
  // Error() sets no kind, so equal text alone does not match.
  EXPECT_FALSE(Status::Error("object not found").Is(kTestNotFound));
}

TEST(Result, CarriesValueOrError) {
  Result<int> r = 7;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
  Result<int> e = Status::Error("Alloc: 404 Not Found: no", 404);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.status().code(), 404);
}

}  // namespace
}  // namespace vantrel
