// Bad input gets a clear answer and changes nothing: every row is one request
// a correct mount would not send.
#include <gtest/gtest.h>

#include <functional>

#include "service/testing/fixture.h"
#include "volume/proto/keys.h"

namespace vantrel::service::testing {
namespace {

// Sends a real service requests it has to turn down, on each store in kStores, and checks both the
// answer and that the drive did not move. The first test breaks whole calls and expects an HTTP
// status with a reason in the body. The second sends well-formed commits whose single operation is
// impossible and expects the call to succeed with that operation listed in Refused. Both do their
// setup first, then take State, run their table of rows, and compare State again.
class BadInputTest : public OverStores<ServiceFixture> {
 protected:
  // A limit of 1048576 bytes keeps the oversized row cheap: its body is one byte longer, and Call
  // refuses only what is larger than the limit.
  void Tune(Options& o) override { o.maxCallBody = 1 << 20; }

  // The drive's change-log position and root listing, to show nothing moved.
  std::pair<uint64_t, size_t> State() {
    auto d = svc_->Drive("home");
    EXPECT_TRUE(d.ok());
    auto c = std::make_unique<TestClient>(svc_->url(), token_);
    // A failed drive lookup gives position 0 here instead of dereferencing an empty result; the
    // EXPECT above has already reported it.
    return {d.ok() ? d->seq : 0, Snap(*c, kRootIno).Entries.size()};
  }
};

TEST_P(BadInputTest, CallsThatCannotBeServedAreAnsweredWithAStatusAndAReason) {
  auto a = Mount("a");
  ASSERT_TRUE(svc_->CreateDrive("other").ok());
  // A second drive with its own token and mount yields a mount number that really exists but
  // belongs elsewhere, which a row below presents with the first drive's token.
  TestClient other(svc_->url(), svc_->AddToken("other")->token);
  ASSERT_TRUE(other.Hello("o").ok());
  uint64_t ino = Alloc(*a);
  // A stored object under the batch's segment key that is no segment; its
  // last 16 bytes claim a data area larger than the object.
  std::string notSegment = std::string("\xff\xff\xff\xff\xff\xff\xff\xf0", 8) + "DRVSEG01";
  // The object is 8 + 8 = 16 bytes long, and its key carries number 1 to match good.Batch, so the
  // segment rows get past the key check.
  ASSERT_TRUE(a->PutObject(proto::SegKey(a->client, 1), notSegment).ok());

  // The rows built with commitWith each spoil one thing in this request, so the expected reason
  // can come only from that edit.
  proto::CommitReq good;
  good.Batch = 1;
  good.Nonce = 1;
  good.Ops = {Mkdir(kRootIno, ino, "d", 1)};
  auto commitWith = [&](std::function<void(proto::CommitReq&)> edit) {
    // Works on a copy, so one row's edit never reaches the next.
    proto::CommitReq r = good;
    edit(r);
    return proto::Encode(r);
  };

  struct Case {
    const char* name;
    std::string method;
    // Alloc accepts an empty body without decoding it, so the Alloc rows with "" can fail only on
    // their headers.
    std::string body;
    std::function<void(TestClient&)> edit;  // changes the caller's headers
    int status;
    // A part of the reply body, which for a failed call is the error message.
    const char* text;
  } cases[] = {
      {"a body that does not decode", "Watch", "\xff\x01garbage", {}, 400, "does not decode"},
      {"a Commit that does not decode", "Commit", std::string(64, '\x7f'), {}, 400,
       "does not decode"},
      {"an unknown method", "Frobnicate", proto::Encode(proto::Empty{}), {}, 404, "no call named"},
      {"another protocol", "Alloc", "", [](TestClient& c) { c.proto = "3"; }, 400, "protocol 4"},
      {"no protocol header", "Alloc", "", [](TestClient& c) { c.proto = ""; }, 400, "protocol 4"},
      {"no token", "Alloc", "", [](TestClient& c) { c.token = ""; }, 401, "no access token"},
      {"a wrong token", "Alloc", "", [](TestClient& c) { c.token += "x"; }, 401, "not valid"},
      {"another drive's mount number", "Commit", proto::Encode(good),
       [&](TestClient& c) { c.client = other.client; }, 401, "unknown client"},
      {"a mount number never given", "Alloc", "", [](TestClient& c) { c.client = 999999; }, 401,
       "unknown client"},
      {"a Commit without a mount number", "Commit", proto::Encode(good),
       [](TestClient& c) { c.client = 0; }, 401, "unknown client"},
      {"a mount made for another drive", "Alloc", "", [](TestClient& c) { c.drive = "12345"; },
       401, "unknown client: the mount was made for another drive (12345)"},
      {"a drive header that is no number", "Alloc", "", [](TestClient& c) { c.drive = "x"; }, 401,
       "unknown client"},
      {"batch number 0", "Commit", commitWith([](proto::CommitReq& r) { r.Batch = 0; }), {}, 400,
       "batch number 0"},
      {"a segment of another batch", "Commit",
       commitWith([&](proto::CommitReq& r) { r.Seg = proto::SegKey(a->client, 7); }), {}, 400,
       "is not the segment"},
      {"a segment whose data length exceeds it", "Commit",
       commitWith([&](proto::CommitReq& r) {
         r.Seg = proto::SegKey(a->client, 1);
         // Equal to the stored size, so it is the object's content that gets refused; the next row
         // says 17 and is stopped by the size.
         r.SegSize = 16;
       }),
       {}, 400, "not a segment"},
      {"a segment of another size than stored", "Commit",
       commitWith([&](proto::CommitReq& r) {
         r.Seg = proto::SegKey(a->client, 1);
         r.SegSize = 17;
       }),
       {}, 400, "holds 16 bytes"},
      {"an object name outside the two forms", "Commit",
       commitWith([](proto::CommitReq& r) { r.Objects = {proto::Object{"../meta.db", 1}}; }), {},
       400, "not an object key"},
      {"an oversized body", "Commit", std::string((1 << 20) + 1, '\0'), {}, 413, "larger than"},
      {"Blocks of an inode that does not exist", "Blocks",
       proto::Encode(proto::BlocksReq{ino + 500}), {}, 404, "does not exist"},
  };
  // Taken after the drive, inode and object setup, so only the rows can make a difference.
  auto before = State();
  for (const auto& tc : cases) {
    // A new client per row keeps a changed token, protocol or drive header from leaking into later
    // rows.
    TestClient c(svc_->url(), token_);
    // Borrows the live mount's number without a Hello; edit runs afterwards and may replace it.
    c.client = a->client;
    // Rows with {} hold an empty function, and calling one would throw.
    if (tc.edit) tc.edit(c);
    Raw r = c.Post(tc.method, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    EXPECT_NE(r.body.find(tc.text), std::string::npos) << tc.name << ": " << r.body;
  }
  EXPECT_EQ(State(), before);
  // The service still serves.
  proto::AllocResp al;
  // Uses the mount whose number the rows borrowed, so it also shows that their failures did not
  // cost it that number.
  EXPECT_TRUE(a->Call(proto::kAlloc, proto::Empty{}, &al).ok());
}

TEST_P(BadInputTest, OperationsOnWhatCannotBeAreRefusedAlone) {
  auto a = Mount("a");
  uint64_t i = Alloc(*a);
  uint32_t c = a->client;
  proto::CommitReq setup;
  // Leaves directory i, named d, holding file i + 1, named f. The rows about a full directory, a
  // file used as a parent, an inode in use and a rename into itself all depend on this tree.
  setup.Ops = {Mkdir(kRootIno, i, "d", Ver(c, 1)), Create(i, i + 1, "f", FileAttr(), Ver(c, 2))};
  auto s = Commit(*a, setup);
  // Stops here if the setup was refused, since rows would then fail for other reasons, such as a
  // missing parent.
  ASSERT_TRUE(s.ok() && s->Refused.empty());

  proto::Op badKind = Mkdir(kRootIno, i + 9, "k", Ver(c, 3));
  // Overwrites the kind of an otherwise valid Mkdir, so nothing else in it can be refused.
  badKind.Kind = 9;
  // 0644 holds permission bits alone, without S_IFREG or S_IFDIR.
  proto::Op noType = Create(kRootIno, i + 9, "t", proto::Attr{0644}, Ver(c, 3));
  // The service's Alloc hands out 1024 numbers at a time, so i + 9 falls inside the mount's range
  // and i + 100000 far outside it.
  proto::Op foreignIno = Mkdir(kRootIno, i + 100000, "far", Ver(c, 3));
  // Ver(c, 2) is the version the setup gave the file, which leaves the length of -1 as the only
  // thing wrong.
  proto::Op badBlock = Write(i, i + 1, FileAttr(10), {proto::Block{0, proto::BlockKey(c, 1), 0, -1}},
                             Ver(c, 2), Ver(c, 3));
  struct Case {
    const char* name;
    proto::Op op;
    const char* why;
  } cases[] = {
      {"a name with a slash", Mkdir(kRootIno, i + 9, "a/b", Ver(c, 3)), "not a valid name"},
      {"a name with NUL", Mkdir(kRootIno, i + 9, std::string("a\0b", 3), Ver(c, 3)),
       "not a valid name"},
      {"the name .", Mkdir(kRootIno, i + 9, ".", Ver(c, 3)), "not a valid name"},
      {"the name ..", Mkdir(kRootIno, i + 9, "..", Ver(c, 3)), "not a valid name"},
      {"an empty name", Mkdir(kRootIno, i + 9, "", Ver(c, 3)), "not a valid name"},
      {"a name of 256 bytes", Mkdir(kRootIno, i + 9, std::string(256, 'n'), Ver(c, 3)),
       "not a valid name"},
      {"a rename to a bad name", Rename(i, "f", i, "..", i + 1), "not a valid name"},
      {"a create in a missing directory", Mkdir(i + 50, i + 9, "x", Ver(c, 3)), "does not exist"},
      {"a create in a file", Mkdir(i + 1, i + 9, "x", Ver(c, 3)), "not a directory"},
      {"a change of a missing inode", SetAttr(kRootIno, i + 60, FileAttr(), 0, Ver(c, 3)),
       "does not exist"},
      {"a write of a directory", Write(kRootIno, i, FileAttr(), {}, Ver(c, 1), Ver(c, 3)),
       "not a regular file"},
      {"a removal of a full directory", Remove(kRootIno, i, "d", true), "not empty"},
      {"a removal of a directory as a file", Remove(kRootIno, i, "d", false), "is a directory"},
      {"a rename of a directory into itself", Rename(kRootIno, "d", i, "d2", i), "into itself"},
      {"an inode not given out", foreignIno, "not given out"},
      {"an inode in use", Mkdir(kRootIno, i + 1, "again", Ver(c, 3)), "exists already"},
      {"an unknown kind", badKind, "not known"},
      {"a mode with no file type", noType, "names no file type"},
      {"a block of negative length", badBlock, "length"},
  };
  auto before = State();
  for (const auto& tc : cases) {
    proto::CommitReq r;
    // One operation per commit, so a refusal can belong only to this row. Rows can share i + 9 and
    // Ver(c, 3) because none of them is meant to take effect.
    r.Ops = {tc.op};
    auto resp = Commit(*a, r);
    // A refused operation is not a failed call: the commit itself must still be answered as a
    // success.
    ASSERT_TRUE(resp.ok()) << tc.name << ": " << resp.status().message();
    // Must be an ASSERT, because the next check reads Refused[0].
    ASSERT_EQ(resp->Refused.size(), 1u) << tc.name;
    EXPECT_NE(resp->Refused[0].Why.find(tc.why), std::string::npos)
        << tc.name << ": " << resp->Refused[0].Why;
  }
  EXPECT_EQ(State(), before);
}

// Runs both tests once for each entry of kStores, with StoreName supplying the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Stores, BadInputTest, ::testing::ValuesIn(kStores), StoreName);
}  // namespace
}  // namespace vantrel::service::testing
