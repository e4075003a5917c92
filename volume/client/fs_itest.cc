// Two mounts of one drive of the reference service: what one commits, the
// other learns through Poll as a change notice and sees in a fresh listing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "service/testing/fixture.h"
#include "volume/client/fs.h"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using service::testing::TestClient;

class TwoMounts : public service::testing::ServiceFixture {
 protected:
  // A short hold, since this test's exchanges cannot be cancelled: Close
  // waits for the Poll in flight.
  void Tune(service::Options& o) override { o.pollHold = 300ms; }
  void TearDown() override {
    if (fs) fs->Close();
    fs.reset();
    ServiceFixture::TearDown();
  }

  // A mount whose service calls go over loopback HTTP, one connection per
  // exchange so that a held Poll never holds up a listing. afterCall, when
  // set, runs after each exchange, before the mount sees its reply.
  void mount(std::function<void(const std::string& method)> afterCall = {}) {
    Config c;
    c.Server = svc_->url();
    c.Notify = [this](uint64_t p, const std::string& n, uint64_t i) {
      std::lock_guard<std::mutex> lk(mu);
      got.push_back(inval{p, n, i});
      cv.notify_all();
    };
    c.exchange = [url = svc_->url(), token = token_, afterCall](
                     const std::string& method, const std::string& body,
                     std::stop_token) -> Result<std::string> {
      TestClient client(url, token);
      auto r = client.Post(method, body);
      if (afterCall) afterCall(method);
      if (r.status == 0) return Status::Error(method + ": no reply");
      if (r.status != 200) return Status::Error(method + ": " + TestClient::Trim(r.body), r.status);
      return r.body;
    };
    auto r = FS::New(std::move(c));
    ASSERT_TRUE(r.ok()) << r.status().message();
    fs = std::move(*r);
  }
  // Waits until the mount's Poll is held by the service.
  bool pollHeld() {
    for (auto until = std::chrono::steady_clock::now() + 60s; svc_->heldPolls() == 0;) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // The other mount makes the directory "shared" in the root, holding the
  // 42-byte file "f"; the directory's inode number.
  uint64_t commitShared(TestClient& other) {
    uint64_t dir = Alloc(other);
    proto::CommitReq req;
    using service::testing::Ver;
    req.Ops.push_back(service::testing::Mkdir(kRootIno, dir, "shared", Ver(other.client, 1)));
    req.Ops.push_back(service::testing::Create(dir, dir + 1, "f", service::testing::FileAttr(42),
                                               Ver(other.client, 2)));
    auto done = Commit(other, req);
    EXPECT_TRUE(done.ok()) << done.status().message();
    if (done.ok()) {
      EXPECT_TRUE(done->Refused.empty()) << done->Refused[0].Why;
    }
    return dir;
  }
  bool noticed(const inval& n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 60s, [&] { return std::find(got.begin(), got.end(), n) != got.end(); });
  }

  std::unique_ptr<FS> fs;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<inval> got;
};

TEST_F(TwoMounts, ACommitOfOneMountReachesTheOtherAsANoticeAndAFreshListing) {
  mount();
  EntryReply e;
  ASSERT_EQ(fs->Lookup(kRootIno, "shared", &e), kENOENT);

  // The commit wakes the Poll the service holds.
  ASSERT_TRUE(pollHeld());
  auto other = Mount("other");
  uint64_t dir = commitShared(*other);

  ASSERT_TRUE(noticed(inval{0, "", kRootIno})) << "the root's change came through Poll";
  ASSERT_EQ(fs->Lookup(kRootIno, "shared", &e), kOK);
  EXPECT_EQ(e.nodeid, dir);
  EXPECT_TRUE(noticed(inval{kRootIno, "shared", 0}));
  std::vector<Entry> list;
  ASSERT_EQ(fs->Entries(dir, &list), kOK);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "f");
  EXPECT_EQ(list[0].Attr.size, 42u);
  EXPECT_GT(fs->StatFs().ffree, 0u);
}

// A change committed right after the root's first listing, before the
// mount's poller has sent a Poll, still reaches the mount as a notice: the
// poller starts from the log's position of before that listing, not from the
// end of the log (a resync, which would only mark the root stale).
TEST_F(TwoMounts, AChangeRightAfterTheRootsFirstListingStillComesAsANotice) {
  auto other = Mount("other");
  std::atomic<bool> listed{false};
  uint64_t dir = 0;
  mount([&](const std::string& method) {
    if (method == proto::kWatch && !listed.exchange(true)) dir = commitShared(*other);
  });
  ASSERT_TRUE(listed.load());
  ASSERT_TRUE(noticed(inval{0, "", kRootIno})) << "the root's change came through Poll";
  EntryReply e;
  ASSERT_EQ(fs->Lookup(kRootIno, "shared", &e), kOK);
  EXPECT_EQ(e.nodeid, dir);
}

}  // namespace
}  // namespace vantrel::client
