// A mount's number outlives a kill of the mount: the next mount on the same
// cache directory proves with the number's key that the number is its own and
// gets it back at once, though the killed mount's held Poll still keeps the
// number live at the service. Another cache directory gets a new number.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "volume/client/client_key.h"
#include "volume/client/fs.h"
#include "volume/client/journal.h"
#include "volume/client/testing/mount_calls.h"
#include "volume/client/testing/service_mount.h"
#include "volume/util/testing/log_capture.h"

namespace vantrel::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MountNumber : public testing::ServiceMountFixture {
 protected:
  void Tune(service::Options& o) override {
    o.pollHold = 60s;
    o.liveFor = 30s;
  }
  Config Conf(const std::string& cache) {
    Config c = MountConfig(cache);
    c.CacheMax = 64 << 20;
    return c;
  }
  bool AwaitHeldPolls(int n) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (svc_->heldPolls() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

using testing::Kill;

TEST_F(MountNumber, AMountKilledWhileItsPollIsHeldRemountsUnderItsNumber) {
  vantrel::testing::LogCapture log;
  auto first = FS::New(Conf("cache"));
  ASSERT_TRUE(first.ok()) << first.status().message();
  const uint32_t num = (*first)->num.load();
  ASSERT_TRUE(AwaitHeldPolls(1));
  Kill(std::move(*first));
  ASSERT_EQ(svc_->heldPolls(), 1) << "the killed mount's Poll is still held";

  auto again = FS::New(Conf("cache"));
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ((*again)->num.load(), num);

  // The key is the cache directory's owner's alone, and nowhere in sight.
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/cache/" + std::string(kClientKeyFile)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto base = OpenOsDir(dir_ + "/cache", false);
  ASSERT_TRUE(base.ok());
  const std::string key = readClientKey(**base, num);
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(StatusJSON((*again)->status()).find(key), std::string::npos);
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
  EXPECT_FALSE(fs::exists(dir_ + "/cache/log/journal.unsent-c" + std::to_string(num)));
}

TEST_F(MountNumber, AnotherCacheDirectoryAskingForALiveNumberGetsANewOne) {
  auto held = FS::New(Conf("cache"));
  ASSERT_TRUE(held.ok()) << held.status().message();
  const uint32_t num = (*held)->num.load();
  ASSERT_TRUE(AwaitHeldPolls(1));
  // A copy of the journal without the number's key: the journal asks for the
  // number, and nothing proves it.
  fs::create_directories(dir_ + "/copy/log");
  fs::copy_file(dir_ + "/cache/" + std::string(kJournalFile), dir_ + "/copy/" + std::string(kJournalFile));
  auto copy = FS::New(Conf("copy"));
  ASSERT_TRUE(copy.ok()) << copy.status().message();
  EXPECT_NE((*copy)->num.load(), num);
  EXPECT_EQ((*held)->num.load(), num);
  EXPECT_TRUE(AwaitHeldPolls(2)) << "the holder's Poll is untouched";
}

}  // namespace
}  // namespace vantrel::client
