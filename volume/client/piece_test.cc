#include "volume/client/piece.h"

#include <gtest/gtest.h>

namespace vantrel::client {
namespace {

std::shared_ptr<const std::string> Of(size_t n, char c) {
  return std::make_shared<const std::string>(n, c);
}

// Pieces are held up to 32 MiB in all, least recently used out first; one
// larger than the bound is never held, and a piece held already keeps its
// bytes.
TEST(Pieces, BoundedLeastRecentlyUsedFirst) {
  pieces ps;
  std::lock_guard<std::mutex> l(ps.mu);
  const size_t M = 1 << 20;
  for (int i = 0; i < 32; ++i) ps.put("seg/1/1", i * int64_t{M}, Of(M, 'a'));
  EXPECT_EQ(ps.size, 32 * int64_t{M});
  ASSERT_NE(ps.find("seg/1/1", 0), nullptr);  // now the most recent
  ps.put("seg/1/1", 0, Of(10, 'z'));           // held already: unchanged
  EXPECT_EQ(ps.find("seg/1/1", 0)->size(), M);
  ps.put("seg/1/2", 0, Of(M, 'b'));  // pushes out the oldest, offset 1 MiB
  EXPECT_EQ(ps.size, 32 * int64_t{M});
  EXPECT_EQ(ps.find("seg/1/1", int64_t{M}), nullptr);
  EXPECT_NE(ps.find("seg/1/1", 0), nullptr);
  EXPECT_NE(ps.find("seg/1/2", 0), nullptr);
  ps.put("seg/1/3", 0, Of((32 << 20) + 1, 'c'));
  EXPECT_EQ(ps.find("seg/1/3", 0), nullptr);
  EXPECT_EQ(ps.size, 32 * int64_t{M});
}

}  // namespace
}  // namespace vantrel::client
