// The test fault knobs that the write path's tests need: refusals of a call,
// a call applied whose reply is lost, and object uploads that fail or break.
#include <gtest/gtest.h>

#include <httplib.h>

#include "service/testing/fixture.h"
#include "volume/proto/keys.h"

namespace vantrel::service::testing {
namespace {

class FaultsTest : public ServiceFixture {
 protected:
  int Set(const std::string& json) {
    httplib::Client h(svc_->url());
    auto r = h.Post("/t/faults", json, "application/json");
    return r ? r->status : 0;
  }
  // A batch that makes one file in the root.
  proto::CommitReq MakeFile(TestClient& c, const std::string& name) {
    proto::CommitReq req;
    req.Ops = {Create(kRootIno, Alloc(c), name, FileAttr(), Ver(c.client, ++vers_))};
    req.Batch = ++batches_[c.client];
    req.Nonce = req.Batch * 7919 + 1;
    req.LastWins = true;
    return req;
  }
  bool Has(TestClient& c, const std::string& name) { return Find(Snap(c, kRootIno), name).has_value(); }
  uint32_t vers_ = 0;
};

// A refused call is not applied, answers its status with the method's name
// (and the test's text, which a mount reads, as for "unknown client"), and
// only as many calls as asked are refused.
TEST_F(FaultsTest, ACallIsRefusedWithEachStatusAndNotApplied) {
  auto a = Mount("a");
  struct Case {
    int status;
    std::string message;
    std::string body;
  } cases[] = {
      {408, "", "Commit: a failure made by the test fault knobs"},
      {429, "", "Commit: a failure made by the test fault knobs"},
      {401, "unknown client", "Commit: unknown client"},
      {409, "the mount number is in use", "Commit: the mount number is in use"},
  };
  for (const auto& tc : cases) {
    std::string name = "f" + std::to_string(tc.status);
    ASSERT_EQ(Set(R"({"fail": {"method": "Commit", "count": 1, "status": )" + std::to_string(tc.status) +
                  R"(, "message": ")" + tc.message + R"("}})"),
              200);
    proto::CommitReq req = MakeFile(*a, name);
    Raw r = a->Post(proto::kCommit, proto::Encode(req));
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(TestClient::Trim(r.body), tc.body);
    EXPECT_FALSE(Has(*a, name)) << tc.status << " must not apply the batch";
    proto::CommitResp resp;
    ASSERT_TRUE(a->Call(proto::kCommit, req, &resp).ok()) << "only one call is refused";
    EXPECT_TRUE(Has(*a, name));
  }
}

// The reply of an applied Commit is cut after its status line: the caller
// sees no reply, the batch is in the drive, and sending it again with its
// nonce answers it without applying it twice.
TEST_F(FaultsTest, ACommitAppliedWhoseReplyIsLostIsAnsweredAgain) {
  auto a = Mount("a");
  a->retryDropped = false;
  ASSERT_EQ(Set(R"({"lose": {"method": "Commit", "count": 1}})"), 200);
  // A call that fails does not use the knob up: only an applied one loses its reply.
  EXPECT_EQ(a->Post(proto::kCommit, "not a batch").status, 400);

  proto::CommitReq req = MakeFile(*a, "once");
  Raw lost = a->Post(proto::kCommit, proto::Encode(req));
  EXPECT_EQ(lost.status, 0) << "no whole reply";
  EXPECT_TRUE(Has(*a, "once")) << "applied all the same";

  proto::CommitResp again;
  ASSERT_TRUE(a->Call(proto::kCommit, req, &again).ok());
  EXPECT_TRUE(again.Refused.empty());
  int named = 0;
  for (const auto& e : Snap(*a, kRootIno).Entries) named += e.Name == "once";
  EXPECT_EQ(named, 1);
  proto::CommitResp next;
  EXPECT_TRUE(a->Call(proto::kCommit, MakeFile(*a, "next"), &next).ok()) << "one reply lost only";
}

// A failed or cut upload stores nothing; the next upload of the key works.
TEST_F(FaultsTest, AFailedOrCutUploadStoresNothing) {
  auto a = Mount("a");
  a->retryDropped = false;
  const std::string bytes(5000, 'u');
  struct Case {
    std::string knob;
    int status;  // 0: the connection ends without a whole reply
  } cases[] = {
      {R"({"upload": {"mode": "fail", "count": 1}})", 503},
      {R"({"upload": {"mode": "fail", "status": 429, "count": 1}})", 429},
      {R"({"upload": {"mode": "cut", "after": 1000, "count": 1}})", 0},
      {R"({"upload": {"mode": "cut", "count": 1}})", 0},
  };
  uint64_t n = 0;
  for (const auto& tc : cases) {
    std::string key = proto::BlockKey(a->client, ++n);
    ASSERT_EQ(Set(tc.knob), 200) << tc.knob;
    Raw r = a->Put("/o/" + key, bytes);
    EXPECT_EQ(r.status, tc.status) << tc.knob;
    EXPECT_EQ(a->GetObject(key).status().code(), 404) << tc.knob;
    ASSERT_TRUE(a->PutObject(key, bytes).ok()) << tc.knob;
    auto got = a->GetObject(key);
    ASSERT_TRUE(got.ok()) << tc.knob;
    EXPECT_EQ(*got, bytes);
  }
}

TEST_F(FaultsTest, KnobsOutsideTheirRangeAreRefused) {
  for (const char* json : {R"({"fail": {"status": 200}})", R"({"fail": {"status": 404}})",
                           R"({"upload": {"mode": "stall"}})", R"({"upload": {"status": 200}})"})
    EXPECT_EQ(Set(json), 400) << json;
}

}  // namespace
}  // namespace vantrel::service::testing
