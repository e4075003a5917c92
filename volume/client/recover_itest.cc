// Recovery against the reference service: a mount killed while its batch was
// out (applied by the service, the answer never seen) is mounted again from
// its cache directory, under its own number, and the batch it repeats is
// applied once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "volume/client/fs.h"
#include "volume/client/testing/mount_calls.h"
#include "volume/client/testing/service_mount.h"
#include "volume/util/testing/log_capture.h"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr int64_t MiB = int64_t{1} << 20;

using testing::Eventually;
using testing::Kill;
using testing::Pattern;

class Recovery : public testing::ServiceMountFixture {
 protected:
  void Tune(service::Options& o) override {
    o.pollHold = 300ms;
    o.liveFor = 30s;  // the killed mount's number stays live meanwhile
  }
  Config Conf() {
    Config c = MountConfig("cache");
    c.CacheMax = 256 * MiB;
    c.Interval = 50ms;
    return c;
  }
  void Put(FS& m, const std::string& name, const std::string& bytes) {
    testing::Put(m, who_, 1, name, bytes);
  }
  static std::string Read(FS& m, const std::string& name) {
    uint64_t ino = testing::Lookup(m, 1, name);
    return ino ? testing::Content(m, ino) : "<missing>";
  }
  Caller who_{1000, 1000, 022};
};

TEST_F(Recovery, ABatchAppliedBeforeTheKillIsRepeatedByTheNextMountAndAppliedOnce) {
  const std::string small = Pattern(3000, 1), big = Pattern(3 * MiB + 5, 2);
  // Every Commit is applied and its answer lost, as when the mount dies
  // while the answer is on its way.
  svc_->faults()->LoseReplies("Commit", 1000000);
  // Both files are made before the first batch is cut.
  Config slow = Conf();
  slow.Interval = 3s;
  auto first = FS::New(slow);
  ASSERT_TRUE(first.ok()) << first.status().message();
  const uint32_t num = (*first)->num.load();
  Put(**first, "small", small);
  Put(**first, "big", big);
  auto client = Mount("observer");
  // The sender repeats its first batch, whose answers it never sees, and
  // gets no further.
  ASSERT_TRUE(Eventually([&] { return Find(Snap(*client, 1), "small").has_value(); }))
      << "the service applied the batch";
  Kill(std::move(*first));
  svc_->faults()->Clear();
  {
    // What the kill left: the batch announced, never answered.
    auto base = OpenOsDir(dir_ + "/cache", false);
    ASSERT_TRUE(base.ok());
    std::optional<Recovered> left = readJournal(**base).rec;
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->redo);
    EXPECT_EQ(left->ops.size(), 2u);
  }

  vantrel::testing::LogCapture log;
  auto again = FS::New(Conf());
  ASSERT_TRUE(again.ok()) << again.status().message();
  FS& m = **again;
  EXPECT_EQ(m.num.load(), num) << "its own number, though the killed mount's still looks live";
  ASSERT_TRUE(Eventually([&] { return m.status().Unsent == 0; }));
  bool tookOver = false;
  for (const std::string& l : log.lines()) tookOver |= l.find("the mount before this one left") == 0;
  EXPECT_TRUE(tookOver);

  // Applied once: nothing refused, nothing doubled, the bytes as written.
  EXPECT_EQ(m.status().Conflicts, 0) << m.Conflicts(61440);
  EXPECT_FALSE(stdfs::exists(dir_ + "/cache/conflicts.log"));
  EXPECT_EQ(Snap(*client, 1).Entries.size(), 2u);
  for (const auto& e : stdfs::directory_iterator(dir_ + "/cache/log"))
    EXPECT_EQ(e.path().filename().string().find("journal.unsent-"), std::string::npos);
  m.Close();
  auto fresh = FS::New([&] {
    Config c = Conf();
    c.CacheDir = dir_ + "/fresh";
    return c;
  }());
  ASSERT_TRUE(fresh.ok()) << fresh.status().message();
  EXPECT_EQ(Read(**fresh, "small"), small);
  EXPECT_EQ(Read(**fresh, "big"), big);
  (*fresh)->Close();
}

}  // namespace
}  // namespace vantrel::client
