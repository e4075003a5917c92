// Two service processes on one PostgreSQL store (two Service objects here,
// each with its own connections, as two processes have): a commit through
// either wakes the polls held by the other, a live mount number stays one
// mount's whichever instance is asked for it, and the session tokens of one
// are taken by the other.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "service/testing/fixture.h"

namespace vantrel::service::testing {
namespace {

using namespace std::chrono_literals;

class InstancesTest : public ServiceFixture {
 protected:
  Store store() const override { return Store::kPostgres; }
  void Tune(Options& o) override {
    o.pollHold = 60s;
    // Only the feed wakes a held poll: a recheck would hide a feed that
    // reaches no other instance.
    o.pollRecheck = 10min;
    o.liveFor = 30s;
  }

  void SetUp() override {
    ServiceFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Options o;
    o.dataDir = dir_ + "/data";
    o.meta = metaUrl_;
    Tune(o);
    o.threads = 32;
    auto s = Service::Open(o);
    ASSERT_TRUE(s.ok()) << s.status().message();
    other_ = std::move(*s);
    auto port = other_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.status().message();
  }
  void TearDown() override {
    if (other_) other_->Stop();
    other_.reset();
    ServiceFixture::TearDown();
  }

  static proto::PollResp PollAt(TestClient& c, const proto::Pos& pos) {
    proto::PollResp r;
    Status st = c.Call(proto::kPoll, proto::PollReq{pos}, &r);
    EXPECT_TRUE(st.ok()) << st.message();
    return r;
  }

  // A Poll of c that svc holds, once it does.
  static std::future<proto::PollResp> HeldPoll(Service& svc, TestClient& c) {
    proto::PollResp start = PollAt(c, {});
    const int before = svc.heldPolls();
    auto held = std::async(std::launch::async, [&c, pos = start.Pos] { return PollAt(c, pos); });
    while (svc.heldPolls() == before && held.wait_for(1ms) != std::future_status::ready) {
    }
    return held;
  }

  std::unique_ptr<Service> other_;
};

TEST_F(InstancesTest, ACommitThroughOneWakesThePollsHeldByTheOther) {
  TestClient writer(svc_->url(), token_);
  ASSERT_TRUE(writer.Hello("writer").ok());
  TestClient atOther(other_->url(), token_), atSame(svc_->url(), token_);
  ASSERT_TRUE(atOther.Hello("other").ok());
  ASSERT_TRUE(atSame.Hello("same").ok());
  auto heldOther = HeldPoll(*other_, atOther);
  auto heldSame = HeldPoll(*svc_, atSame);
  ASSERT_EQ(other_->heldPolls(), 1);

  uint64_t ino = Alloc(writer);
  proto::CommitReq req;
  req.Ops = {Mkdir(kRootIno, ino, "d", Ver(writer.client, 1))};
  auto resp = Commit(writer, req);
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  for (auto* held : {&heldOther, &heldSame}) {
    // The hold is a minute and no recheck comes before it: only the feed ends it.
    ASSERT_EQ(held->wait_for(50s), std::future_status::ready) << "the held poll was not woken";
    proto::PollResp p = held->get();
    EXPECT_EQ(p.Changed, std::vector<uint64_t>{kRootIno});
  }
  // And the other instance serves what the first committed.
  EXPECT_TRUE(Find(Snap(atOther, kRootIno), "d").has_value());
}

TEST_F(InstancesTest, ALiveNumberGoesToNoOtherMountThroughTheOtherInstance) {
  TestClient a(svc_->url(), token_);
  auto h = a.Hello("a");
  ASSERT_TRUE(h.ok()) << h.status().message();
  auto held = HeldPoll(*svc_, a);

  TestClient thief(other_->url(), token_);
  auto t = thief.Hello("thief", h->Client);
  ASSERT_TRUE(t.ok()) << t.status().message();
  EXPECT_NE(t->Client, h->Client) << "two live mounts share a number";
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "the holder is untouched";

  // The holder itself, come back through the other instance with its key,
  // gets its number; the Poll of its earlier holding ends.
  TestClient back(other_->url(), token_);
  back.key = h->Key;
  auto b = back.Hello("back", h->Client);
  ASSERT_TRUE(b.ok()) << b.status().message();
  EXPECT_EQ(b->Client, h->Client);
  ASSERT_EQ(held.wait_for(50s), std::future_status::ready) << "the earlier holding's Poll ends";

  // After its Bye the number is free, through either instance.
  proto::Empty e;
  ASSERT_TRUE(back.Call(proto::kBye, proto::Empty{}, &e).ok());
  TestClient next(svc_->url(), token_);
  auto n = next.Hello("next", h->Client);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->Client, h->Client);
}

TEST_F(InstancesTest, ASessionTokenServesAtEveryInstanceWhileItsServiceLives) {
  auto local = svc_->EnsureDrive("local");
  ASSERT_TRUE(local.ok()) << local.status().message();
  TestClient there(other_->url(), local->token);
  auto h = there.Hello("m");
  ASSERT_TRUE(h.ok()) << h.status().message();
  EXPECT_EQ(h->Drive, "local");

  svc_->Stop();
  svc_.reset();  // the token ends with the Service that gave it
  TestClient after(other_->url(), local->token);
  auto refused = after.Post(proto::kHello, proto::Encode(proto::HelloReq{"m", 0}));
  EXPECT_EQ(refused.status, 401) << refused.body;
}

}  // namespace
}  // namespace vantrel::service::testing
