// A service whose disk reached its free-space floor refuses stores with 507:
// the mount keeps the change, says why in its log, tells a sync ENOSPC and
// retries, and the change reaches the service once there is room.
#include <gtest/gtest.h>

#include "service/space.h"
#include "volume/client/fs.h"
#include "volume/client/testing/mount_calls.h"
#include "volume/client/testing/service_mount.h"
#include "volume/util/testing/log_capture.h"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;

class NoRoom : public testing::ServiceMountFixture {
 protected:
  void TearDown() override {
    if (a_) a_->Close();
    a_.reset();
    if (b_) b_->Close();
    b_.reset();
    ServiceFixture::TearDown();
  }

  Caller who_{501, 20, 022};
  std::unique_ptr<FS> a_, b_;
};

TEST_F(NoRoom, AMountRetriesAStoreRefusedForRoomAndStoresItOnceThereIsRoom) {
  vantrel::testing::LogCapture log;
  Config c = MountConfig("a");
  c.Interval = 50ms;
  a_ = Start(c);
  ASSERT_TRUE(a_);
  svc_->SetMinFree(int64_t{1} << 60);
  const uint64_t refused = svc_->roomRefusals();

  // 2 MiB: a block object of its own, stored before its commit.
  const std::string bytes = testing::Pattern(2 << 20, 9);
  testing::Put(*a_, who_, 1, "big", bytes);
  ASSERT_TRUE(testing::Eventually([&] { return svc_->roomRefusals() >= refused + 2; }))
      << "the mount stores again after a refusal";
  // The writer hears of it: a sync while the store says it is full fails
  // with ENOSPC instead of waiting for a commit that cannot come yet.
  EXPECT_EQ(a_->FsyncDir(1), kENOSPC);

  // Nothing was dropped: once there is room the change is stored and
  // committed, and a sync says so.
  svc_->SetMinFree(0);
  EXPECT_EQ(a_->FsyncDir(1), kOK);
  b_ = Start(MountConfig("b"));
  ASSERT_TRUE(b_);
  EXPECT_TRUE(testing::Content(*b_, testing::Lookup(*b_, 1, "big")) == bytes);

  bool said = false;
  for (const std::string& line : log.lines())
    said = said || (line.find(std::to_string(service::kNoRoom)) != std::string::npos &&
                    line.find("the service's disk is nearly full") != std::string::npos &&
                    line.find("retrying") != std::string::npos);
  EXPECT_TRUE(said) << "the log says why the store waits";
}

}  // namespace
}  // namespace vantrel::client
