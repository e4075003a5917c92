// Creates while the service is away: a mount holds inode numbers ahead, so
// that making items needs no service call while its reserve lasts, and
// commits them all once the service is back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "volume/client/testing/service_mount.h"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;

class InoReserveTest : public testing::ServiceMountFixture {};

TEST_F(InoReserveTest, TenThousandCreatesSucceedWithTheServiceStoppedAndAreCommittedAfter) {
  constexpr int kDirs = 100, kFilesPerDir = 99;  // 10,000 creates in all
  // The mount's clock stands still while the service is away, so that no
  // listing turns stale and the queue never counts as late: what is left to
  // show is that no create asks the service for anything.
  auto clock = std::make_shared<std::atomic<int64_t>>(1'000'000'000'000);
  Config c = MountConfig("a");
  c.Clock = [clock] { return clock->load(); };
  // A create that needed the service would fail after this.
  c.Timeout = 5s;
  auto fs = Start(c);
  ASSERT_TRUE(fs);
  std::stop_source never;
  ASSERT_TRUE(fs->inos.waitFull(never.get_token()));
  ASSERT_EQ(fs->inos.available(), kInoReserve);

  const std::string url = svc_->url();
  const std::string port = url.substr(url.rfind(':') + 1);
  svc_->Stop();

  const Caller me{1000, 1000, 022};
  int failed = 0;
  for (int d = 0; d < kDirs && failed == 0; d++) {
    EntryReply dir;
    if (int e = fs->Mkdir(me, kRootIno, "d" + std::to_string(d), 0755, &dir)) {
      ADD_FAILURE() << "mkdir d" << d << ": " << e;
      failed++;
      break;
    }
    for (int f = 0; f < kFilesPerDir; f++) {
      CreateReply cr;
      int e = fs->Create(me, dir.nodeid, "f" + std::to_string(f), 0644, 0, &cr);
      if (e == 0) e = fs->Release(cr.entry.nodeid);
      if (e != 0) {
        ADD_FAILURE() << "create d" << d << "/f" << f << ": " << e;
        failed++;
        break;
      }
    }
  }
  ASSERT_EQ(failed, 0);
  EXPECT_EQ(fs->inos.available(), kInoReserve - kDirs * (kFilesPerDir + 1));

  ASSERT_TRUE(svc_->Start("127.0.0.1:" + port).ok());
  clock->fetch_add(int64_t{10'000'000'000});
  fs->Close();  // returns once everything recorded is committed

  auto other = Mount("check");
  proto::DirSnap root = Snap(*other, kRootIno);
  ASSERT_EQ(root.Entries.size(), static_cast<size_t>(kDirs));
  size_t files = 0;
  for (const proto::Entry& e : root.Entries) files += Snap(*other, e.Ino).Entries.size();
  EXPECT_EQ(files, static_cast<size_t>(kDirs * kFilesPerDir));
}

}  // namespace
}  // namespace vantrel::client
