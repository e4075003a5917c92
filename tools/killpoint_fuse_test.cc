// The kill-point proof in the test tiers: scripts/killpoints kills a mount
// under the write workload 20 times at random moments and checks, after each
// remount has sent its journal, from a fresh mount that nothing whose calls
// returned was lost, that no file holds bytes never written to it, and that
// no journal was set aside. The full proof runs 1,000 rounds of the script.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "volume/util/testing/shell.h"

namespace vantrel::tools {
namespace {

using vantrel::testing::Ran;
using vantrel::testing::Sh;

TEST(KillpointFuse, TwentyKillsOfAMountUnderWritesLoseNothing) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
  Ran r = Sh(std::string("VANTREL_NO_BUILD=1 VANTREL_BUILD='") + VANTREL_BUILD_DIR + "' '" +
             VANTREL_SOURCE_DIR + "/scripts/killpoints' --rounds 20 --max-wait 2");
  if (r.code == 3) GTEST_SKIP() << "the mount is read-only: " << r.output;
  if (r.code == 4) GTEST_SKIP() << "no room for the run's own files: " << r.output;
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("rounds 20 lost 0 corrupt 0 set-aside 0"), std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace vantrel::tools
