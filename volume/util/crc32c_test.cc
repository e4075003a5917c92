/*
 * Checks Crc32c against fixed input and result pairs, and checks that a sum built in two pieces
 * equals the sum made in one.
 */
#include "volume/util/crc32c.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

TEST(Crc32c, KnownVectors) {
  struct Case {
    std::string in;
    uint32_t want;
  } cases[] = {
      {"", 0},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xff'), 0x62A8AB43u},
  };
  for (const auto& c : cases) EXPECT_EQ(Crc32c(c.in), c.want) << c.in.size();
}

TEST(Crc32c, ExtendsAcrossPieces) {
  std::string s(100000, 'x');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 + 7);
  uint32_t whole = Crc32c(s);
  // Cuts at 0 and s.size() leave one piece empty, so extending by nothing must keep the sum.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{63}, size_t{4096}, s.size()}) {
    uint32_t part = Crc32c(std::string_view(s).substr(0, cut));
    EXPECT_EQ(Crc32c(std::string_view(s).substr(cut), part), whole) << cut;
  }
}

}  // namespace
}  // namespace vantrel
