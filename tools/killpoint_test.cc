#include "tools/killpoint.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "volume/util/testing/temp_dir.h"

namespace vantrel::tools {
namespace {

namespace fs = std::filesystem;

std::string Diffs(const KillpointCheck& c) {
  std::string out;
  for (const std::string& d : c.diffs) out += d + "\n";
  return out;
}

class KillpointTest : public ::testing::Test {
 protected:
  KillpointTest() {
    base_ = vantrel::testing::MakeTempDir("vantrel-killpoint");
  }
  ~KillpointTest() override { fs::remove_all(base_); }

  KillpointOptions Options(uint64_t seed, int steps) {
    KillpointOptions o;
    o.dir = Work();
    o.record = base_ + "/record";
    o.seed = seed;
    o.steps = steps;
    o.maxSize = 512 << 10;
    o.maxWrite = 16 << 10;
    o.bigWrite = 200 << 10;
    return o;
  }
  // The record cut after its first `lines` lines, as a run killed there
  // leaves it.
  std::string CutRecord(size_t lines) {
    std::ifstream in(base_ + "/record");
    std::ostringstream out;
    std::string l;
    for (size_t i = 0; i < lines && std::getline(in, l); ++i) out << l << "\n";
    const std::string cut = base_ + "/cut";
    std::ofstream(cut) << out.str();
    return cut;
  }
  // The workload's directory, below the test's temporary one.
  std::string Work() const { return base_ + "/work"; }
  std::string base_;
};

TEST_F(KillpointTest, ACompleteRunOnAPlainDirectoryChecksClean) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    fs::remove_all(Work());
    std::ostringstream err;
    ASSERT_EQ(RunKillpoint(Options(seed, 400), err), 400) << err.str();
    KillpointCheck c = CheckKillpoint(Work(), base_ + "/record");
    EXPECT_GT(c.files, 0);
    EXPECT_EQ(c.lost, 0) << Diffs(c);
    EXPECT_EQ(c.corrupt, 0) << Diffs(c);
  }
}

TEST_F(KillpointTest, TheStepUnderWayMayShowEitherStateAndEarlierStepsMustAllShow) {
  std::ostringstream err;
  ASSERT_EQ(RunKillpoint(Options(7, 300), err), 300);
  // The directory holds all 300 steps. Against a record that ends with step
  // 300 begun but not done, it is still right; against one that ends earlier
  // it holds changes the record never saw done, as a mount that made up
  // bytes would, and the check says so.
  std::ifstream in(base_ + "/record");
  size_t lines = 0;
  for (std::string l; std::getline(in, l);) lines += 1;
  ASSERT_EQ(lines, 600u);
  KillpointCheck underWay = CheckKillpoint(Work(), CutRecord(599));
  EXPECT_EQ(underWay.lost + underWay.corrupt, 0) << Diffs(underWay);
  KillpointCheck early = CheckKillpoint(Work(), CutRecord(400));
  EXPECT_GT(early.lost + early.corrupt, 0);
}

TEST_F(KillpointTest, AMissingFileIsLostAndForeignBytesAreCorrupt) {
  std::ostringstream err;
  ASSERT_EQ(RunKillpoint(Options(11, 200), err), 200);
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(Work()))
    if (e.is_regular_file() && fs::file_size(e.path()) > 0) files.push_back(e.path());
  ASSERT_GE(files.size(), 2u);
  fs::remove(files[0]);
  {
    std::fstream f(files[1], std::ios::in | std::ios::out | std::ios::binary);
    char c;
    f.read(&c, 1);
    f.seekp(0);
    c = static_cast<char>(c ^ 0x5a);
    f.write(&c, 1);
  }
  std::ofstream(fs::path(Work()) / "stranger") << "never written";
  KillpointCheck c = CheckKillpoint(Work(), base_ + "/record");
  EXPECT_EQ(c.lost, 1) << Diffs(c);
  EXPECT_EQ(c.corrupt, 2) << Diffs(c);
}

}  // namespace
}  // namespace vantrel::tools
