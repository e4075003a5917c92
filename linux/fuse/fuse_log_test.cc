/*
 * Feeds a NoticeSummary a mix of request lines and notice bursts under a hand-set clock and
 * compares the whole output, in order. The lambdas capture out and now by reference, so assigning
 * now moves the summary's clock. The inner block ends the summary before the comparison, because
 * its destructor writes the last count.
 */
#include "linux/fuse/fuse_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::fuse {
namespace {

TEST(NoticeSummary, ABurstShowsItsFirstNoticesThenCountsTheRest) {
  std::vector<std::string> out;
  int64_t now = 0;
  {
    NoticeSummary s([&](std::string_view l) { out.emplace_back(l); }, [&] { return now; });
    s.line("unique: 4, opcode: LOOKUP (1), nodeid: 1, insize: 46, pid: 90");
    // The codes alternate between 2 and 3 but share one limit: 10 of the 25 are shown, and the
    // request line that follows brings out the count of 15.
    for (int i = 0; i < 25; i++) s.line("NOTIFY: code=" + std::to_string(2 + i % 2) + " length=40");
    s.line("unique: 5, opcode: GETATTR (3), nodeid: 1, insize: 56, pid: 90");
    // A new second shows its first ten again; the count of the last burst
    // is written when the summary ends.
    now = 1;
    for (int i = 0; i < 12; i++) s.line("NOTIFY: code=3 length=36");
    now = 2;
    s.line("NOTIFY: code=3 length=36");
    // With the notice before the loop this second has 12, so 10 are shown and 2 counted.
    for (int i = 0; i < 11; i++) s.line("NOTIFY: code=2 length=40");
  }
  std::vector<std::string> want = {"unique: 4, opcode: LOOKUP (1), nodeid: 1, insize: 46, pid: 90"};
  for (int i = 0; i < 10; i++) want.push_back("NOTIFY: code=" + std::to_string(2 + i % 2) + " length=40");
  want.push_back("NOTIFY: 15 more notices not shown");
  want.push_back("unique: 5, opcode: GETATTR (3), nodeid: 1, insize: 56, pid: 90");
  for (int i = 0; i < 10; i++) want.push_back("NOTIFY: code=3 length=36");
  want.push_back("NOTIFY: 2 more notices not shown");
  want.push_back("NOTIFY: code=3 length=36");
  for (int i = 0; i < 9; i++) want.push_back("NOTIFY: code=2 length=40");
  want.push_back("NOTIFY: 2 more notices not shown");
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace vantrel::fuse
