// The project's checks of the Linux mount, run through the FSKit front end
// (`vantrel mount --front-end fskit`): the integrity exerciser over two
// mounts of one drive, and the kill-point proof. Shorter runs than the
// scripts' own; the scripts take --front-end fskit for the long ones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "volume/util/testing/shell.h"

namespace vantrel::fusehost {
namespace {

using vantrel::testing::Ran;
using vantrel::testing::Sh;

std::string Script(const std::string& name) {
  return std::string("VANTREL_NO_BUILD=1 VANTREL_BUILD='") + VANTREL_BUILD_DIR + "' '" +
         VANTREL_SOURCE_DIR + "/scripts/" + name + "' --front-end fskit";
}

TEST(FskitToolsFuse, TheIntegrityExerciserPassesThroughTheFrontEnd) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
  Ran r = Sh(Script("integrity") + " --ops 1500");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("1500 steps on"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("passed"), std::string::npos) << r.output;
}

TEST(FskitToolsFuse, KillsOfAMountUnderWritesLoseNothingThroughTheFrontEnd) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
  Ran r = Sh(Script("killpoints") + " --rounds 10 --max-wait 2");
  if (r.code == 3) GTEST_SKIP() << "the mount is read-only: " << r.output;
  if (r.code == 4) GTEST_SKIP() << "no room for the run's own files: " << r.output;
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("rounds 10 lost 0 corrupt 0 set-aside 0"), std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace vantrel::fusehost
