// What df shows of a drive of the reference service: without a quota, the
// bytes in use plus what the service's disk can still take; with one, the
// quota, never with more free than the disk has.
#include <gtest/gtest.h>

#include <atomic>

#include "volume/client/fs.h"
#include "volume/client/testing/mount_calls.h"
#include "volume/client/testing/service_mount.h"

namespace vantrel::client {
namespace {

constexpr uint64_t MiB = uint64_t{1} << 20, GiB = uint64_t{1} << 30;

class StatFs : public testing::ServiceMountFixture {
 protected:
  void Tune(service::Options& o) override {
    o.minFree = static_cast<int64_t>(kFloor);
    o.diskFree = [this]() -> Result<int64_t> {
      if (disk_ < 0) return Status::Error("free space of the disk: Input/output error");
      return disk_.load();
    };
  }
  static constexpr uint64_t kFloor = GiB;
  std::atomic<int64_t> disk_{int64_t{11} << 30};  // below 0: the disk does not say
};

TEST_F(StatFs, ADriveWithoutAQuotaIsAsLargeAsTheServiceCanHold) {
  // 1 MiB in use, committed.
  {
    auto a = Start(MountConfig("a"));
    ASSERT_TRUE(a);
    testing::Put(*a, Caller{501, 20, 022}, 1, "f", testing::Pattern(MiB, 3));
    ASSERT_EQ(a->FsyncDir(1), kOK);
    StatFsReply s = a->StatFs();
    EXPECT_EQ(s.bfree, 10 * GiB / 4096) << "the commit's reply brings the free space";
    a->Close();
  }

  struct Case {
    const char* name;
    uint64_t quota;
    int64_t disk;  // the service's disk's free bytes; below 0 it does not say
    uint64_t blocks, bfree;
  };
  const Case cases[] = {
      {"no quota, free told", 0, int64_t{11} << 30, (MiB + 10 * GiB) / 4096, 10 * GiB / 4096},
      {"no quota, not told", 0, -1, uint64_t{1} << 28, ((uint64_t{1} << 40) - MiB) / 4096},
      {"quota below free", 100 * MiB, int64_t{11} << 30, 25'600, 25'344},
      {"quota above free", 100 * GiB, int64_t{11} << 30, 100 * GiB / 4096, 10 * GiB / 4096},
      {"disk at the floor", 0, int64_t{1} << 30, MiB / 4096, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(svc_->SetQuota("home", c.quota, 0).ok());
    disk_ = c.disk;
    auto m = Start(MountConfig("m" + std::to_string(++n)));  // its first Poll brings the usage
    ASSERT_TRUE(m);
    StatFsReply s = m->StatFs();
    EXPECT_EQ(s.blocks, c.blocks);
    EXPECT_EQ(s.bfree, c.bfree);
    EXPECT_EQ(s.bavail, s.bfree);
    m->Close();
  }
}

}  // namespace
}  // namespace vantrel::client
