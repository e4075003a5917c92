// Creates while the service is away: a mount holds inode numbers ahead, so
// that making items needs no service call while its reserve lasts, and
// commits them all once the service is back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "volume/client/request.h"
#include "volume/client/testing/service_mount.h"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;

class InoReserveTest : public testing::ServiceMountFixture {};

TEST_F(InoReserveTest, TenThousandCreatesSucceedWithTheServiceStoppedAndAreCommittedAfter) {
  constexpr int kDirs = 100, kFilesPerDir = 99;  // 10,000 creates in all
  // The mount's clock moves only when the test moves it: past the bound at
  // which a queue whose head is not sent counts as late, once the first
  // create is queued.
  auto clock = std::make_shared<std::atomic<int64_t>>(1'000'000'000'000);
  Config c = MountConfig("a");
  c.Clock = [clock] { return clock->load(); };
  // A create that waited for the service would fail after this.
  c.Timeout = 10s;
  auto fs = Start(c);
  ASSERT_TRUE(fs);
  std::stop_source never;
  ASSERT_TRUE(fs->inos.waitFull(never.get_token()));
  ASSERT_EQ(fs->inos.available(), kInoReserve);

  const std::string url = svc_->url();
  const std::string port = url.substr(url.rfind(':') + 1);
  svc_->Stop();
  // The mount has seen that the service does not answer (its poller's next
  // Poll fails at once).
  for (auto until = std::chrono::steady_clock::now() + 60s; fs->reachability().since == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the mount never saw the service go";
    std::this_thread::sleep_for(10ms);
  }

  const Caller me{1000, 1000, 022};
  // Each create a request of its own, as the kernel's are: bound by the
  // mount's timeout.
  auto mkdir = [&](const std::string& name, EntryReply* out) {
    Request r;
    RequestScope scope(&r);
    return fs->Mkdir(me, kRootIno, name, 0755, out);
  };
  auto create = [&](uint64_t dir, const std::string& name) {
    Request r;
    RequestScope scope(&r);
    CreateReply cr;
    int e = fs->Create(me, dir, name, 0644, 0, &cr);
    return e != 0 ? e : fs->Release(cr.entry.nodeid);
  };
  int failed = 0;
  for (int d = 0; d < kDirs && failed == 0; d++) {
    EntryReply dir;
    if (int e = mkdir("d" + std::to_string(d), &dir)) {
      ADD_FAILURE() << "mkdir d" << d << ": " << e;
      failed++;
      break;
    }
    // From now on the queue's head has waited longer than a sender may be
    // late: creates go on into the journal all the same.
    if (d == 0) clock->fetch_add(int64_t{10'000'000'000});
    for (int f = 0; f < kFilesPerDir; f++) {
      if (int e = create(dir.nodeid, "f" + std::to_string(f))) {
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
