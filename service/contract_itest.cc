// The contract with the mount, spoken by the mount's own service client: two
// mounts share a drive; one commits creates, writes, renames, removes and
// attribute changes, the other learns of them through Poll and sees them
// through Watch with the block maps and versions committed.
#include <gtest/gtest.h>

#include <future>

#include "service/testing/fixture.h"
#include "volume/client/rpc.h"
#include "volume/proto/keys.h"
#include "volume/proto/segment.h"

namespace vantrel::service::testing {
namespace {

using namespace std::chrono_literals;

class ContractTest : public OverStores<ServiceFixture> {
 protected:
  void Tune(Options& o) override { o.pollHold = std::chrono::seconds(30); }

  // A mount's service client that has said Hello.
  std::unique_ptr<client::ServiceClient> Mount(const std::string& label) {
    auto c = std::make_unique<client::ServiceClient>();
    c->conf.Server = svc_->url();
    c->conf.Token = token_;
    proto::HelloResp h;
    Status st = c->rpc1(proto::kHello, proto::HelloReq{label, 0}, &h);
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(h.ID, DriveIdentity(drive_.epoch));
    c->num = h.Client;
    return c;
  }

  static proto::DirSnap Watch(client::ServiceClient& c, uint64_t dir) {
    proto::WatchResp w;
    Status st = c.rpc1(proto::kWatch, proto::WatchReq{{proto::WatchDir{dir, 0}}}, &w);
    EXPECT_TRUE(st.ok()) << st.message();
    return w.Dirs.size() == 1 ? w.Dirs[0] : proto::DirSnap{};
  }

  static proto::CommitResp Send(client::ServiceClient& c, uint64_t batch,
                                std::vector<proto::Op> ops, std::vector<proto::Object> objects,
                                const std::string& seg = "", int64_t segSize = 0) {
    proto::CommitReq req;
    req.Batch = batch;
    req.Nonce = batch * 977;
    req.Ops = std::move(ops);
    req.Objects = std::move(objects);
    req.Seg = seg;
    req.SegSize = segSize;
    req.LastWins = true;
    req.Again = true;
    proto::CommitResp resp;
    Status st = c.rpc1(proto::kCommit, req, &resp);
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_TRUE(resp.Refused.empty() && resp.Stale.empty() && resp.Again.empty() &&
                resp.Over.empty() && resp.Merged.empty())
        << "batch " << batch << (resp.Refused.empty() ? "" : ": " + resp.Refused[0].Why);
    return resp;
  }
};

TEST_P(ContractTest, AnotherMountSeesEveryKindOfChangeThroughPollThenWatch) {
  auto a = Mount("a");
  auto b = Mount("b");
  ASSERT_NE(a->num.load(), b->num.load());
  uint32_t ca = a->num;
  proto::AllocResp al;
  ASSERT_TRUE(a->rpc1(proto::kAlloc, proto::Empty{}, &al).ok());
  uint64_t docs = al.Start, f = al.Start + 1, g = al.Start + 2, ln = al.Start + 3;

  proto::PollResp p0;
  ASSERT_TRUE(b->rpc1(proto::kPoll, proto::PollReq{}, &p0).ok());
  EXPECT_TRUE(p0.Resync);
  auto poll = [&](const proto::Pos& pos) {
    return std::async(std::launch::async, [&b, pos] {
      proto::PollResp r;
      Status st = b->rpc1(proto::kPoll, proto::PollReq{pos}, &r);
      EXPECT_TRUE(st.ok()) << st.message();
      return r;
    });
  };

  // Objects go up through the proxy as a mount without signing would send them.
  TestClient up(svc_->url(), token_);
  up.client = ca;
  std::string block(4096, 'b');
  ASSERT_TRUE(up.PutObject(proto::BlockKey(ca, 1), block).ok());

  // Batch 1: creates, one of them with its first write folded in and one with
  // an inline block in the batch's segment.
  auto held = poll(p0.Pos);
  proto::Op mk = Mkdir(kRootIno, docs, "docs", Ver(ca, 1));
  proto::Op cf = Create(docs, f, "f.txt", FileAttr(4096), Ver(ca, 2));
  cf.Blocks = {proto::Block{0, proto::BlockKey(ca, 1), 0, 4096}};
  proto::Op cg = Create(docs, g, "g.txt", FileAttr(3), Ver(ca, 3));
  cg.Blocks = {proto::Block{0, "", 0, 3}};
  proto::Op cl = Create(kRootIno, ln, "ln", proto::Attr{S_IFLNK | 0777}, Ver(ca, 4));
  cl.Target = "docs/f.txt";
  std::vector<proto::Op> ops1 = {mk, cf, cg, cl};
  std::string seg = proto::EncodeSegment("abc", ops1);
  ASSERT_TRUE(up.PutObject(proto::SegKey(ca, 1), seg).ok());
  Send(*a, 1, ops1, {proto::Object{proto::BlockKey(ca, 1), 4096}}, proto::SegKey(ca, 1),
       static_cast<int64_t>(seg.size()));
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  proto::PollResp p1 = held.get();
  EXPECT_EQ(std::set<uint64_t>(p1.Changed.begin(), p1.Changed.end()),
            (std::set<uint64_t>{kRootIno, docs}));
  EXPECT_EQ(p1.Usage.Files, 4u);
  EXPECT_EQ(p1.Usage.Bytes, 4099u);

  proto::DirSnap d1 = Watch(*b, docs);
  auto g1 = Find(d1, "g.txt");
  ASSERT_TRUE(g1);
  EXPECT_EQ(g1->Ver, Ver(ca, 3));
  ASSERT_EQ(g1->Blocks.size(), 1u);
  EXPECT_EQ(g1->Blocks[0].Key, proto::SegKey(ca, 1)) << "inline blocks live in the segment";
  EXPECT_EQ(g1->Blocks[0].Off, 0);
  EXPECT_EQ(Find(Watch(*b, kRootIno), "ln")->Target, "docs/f.txt");

  // Batch 2: a write that truncates and replaces a block, a rename over an
  // item the mount knew, an attribute change and a removal.
  held = poll(p1.Pos);
  ASSERT_TRUE(up.PutObject(proto::BlockKey(ca, 2), "xyz").ok());
  proto::Op wr = Write(docs, f, FileAttr(3, 9000), {proto::Block{0, proto::BlockKey(ca, 2), 0, 3}},
                       Ver(ca, 2), Ver(ca, 5));
  wr.Trunc = true;
  wr.TruncFrom = 0;
  proto::Attr dirAttr = DirAttr();
  dirAttr.Mode = S_IFDIR | 0700;
  proto::Op sa = SetAttr(docs, docs, dirAttr, Ver(ca, 1), Ver(ca, 6));
  Send(*a, 2,
       {wr, Rename(docs, "f.txt", docs, "g.txt", f, g), sa, Remove(kRootIno, ln, "ln")},
       {proto::Object{proto::BlockKey(ca, 2), 3}});
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  proto::PollResp p2 = held.get();
  EXPECT_EQ(std::set<uint64_t>(p2.Changed.begin(), p2.Changed.end()),
            (std::set<uint64_t>{kRootIno, docs}));
  EXPECT_EQ(p2.Usage.Files, 2u);
  EXPECT_EQ(p2.Usage.Bytes, 3u);

  proto::DirSnap d2 = Watch(*b, docs);
  EXPECT_GT(d2.Changed, d1.Changed);
  EXPECT_EQ(d2.Attr.Mode, S_IFDIR | 0700u);
  EXPECT_EQ(d2.Ver, Ver(ca, 6));
  ASSERT_EQ(d2.Entries.size(), 1u);
  const proto::Entry& e = d2.Entries[0];
  EXPECT_EQ(e.Name, "g.txt");
  EXPECT_EQ(e.Ino, f);
  EXPECT_EQ(e.Ver, Ver(ca, 5));
  EXPECT_EQ(e.Attr.Size, 3u);
  EXPECT_EQ(e.Attr.Mtime, 9000);
  ASSERT_EQ(e.Blocks.size(), 1u);
  EXPECT_EQ(e.Blocks[0].Key, proto::BlockKey(ca, 2));
  proto::BlocksResp blocks;
  ASSERT_TRUE(b->rpc1(proto::kBlocks, proto::BlocksReq{f}, &blocks).ok());
  EXPECT_EQ(blocks.Ver, Ver(ca, 5));
  EXPECT_EQ(blocks.Blocks.size(), 1u);
  EXPECT_FALSE(Find(Watch(*b, kRootIno), "ln"));

  // The watcher's stamp now answers Unchanged; the removed item's directory
  // answers Gone once it is removed.
  proto::WatchResp again;
  ASSERT_TRUE(b->rpc1(proto::kWatch, proto::WatchReq{{proto::WatchDir{docs, d2.Changed}}}, &again)
                  .ok());
  EXPECT_TRUE(again.Dirs.at(0).Unchanged);
  Send(*a, 3, {Remove(docs, f, "g.txt"), Remove(kRootIno, docs, "docs", true)}, {});
  EXPECT_TRUE(Watch(*b, docs).Gone);

  // A Bye frees the number for the next mount that asks for it.
  ASSERT_TRUE(a->rpc1(proto::kBye, proto::Empty{}, static_cast<proto::Empty*>(nullptr)).ok());
  auto c = std::make_unique<client::ServiceClient>();
  c->conf.Server = svc_->url();
  c->conf.Token = token_;
  proto::HelloResp h;
  ASSERT_TRUE(c->rpc1(proto::kHello, proto::HelloReq{"c", ca}, &h).ok());
  EXPECT_EQ(h.Client, ca);
}

INSTANTIATE_TEST_SUITE_P(Stores, ContractTest, ::testing::ValuesIn(kStores), StoreName);
}  // namespace
}  // namespace vantrel::service::testing
