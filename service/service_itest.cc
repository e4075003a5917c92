// Contract tests of the calls: two mounts share a drive through the service
// started in process on a loopback port.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "service/import.h"
#include "service/testing/fixture.h"
#include "volume/proto/keys.h"
#include "volume/proto/segment.h"

namespace vantrel::service::testing {
namespace {

using namespace std::chrono_literals;

class CallsTest : public OverStores<ServiceFixture> {};

proto::PollResp PollAt(TestClient& c, const proto::Pos& pos) {
  proto::PollResp r;
  Status st = c.Call(proto::kPoll, proto::PollReq{pos}, &r);
  EXPECT_TRUE(st.ok()) << st.message();
  return r;
}

TEST_P(CallsTest, TwoMountsSeeEachOthersChangesThroughPollAndWatch) {
  auto a = Mount("a");
  auto b = Mount("b");
  ASSERT_NE(a->client, b->client);

  // B's first poll cannot know what it missed; the next one is held.
  proto::PollResp first = PollAt(*b, {});
  EXPECT_TRUE(first.Resync);

  uint64_t ino = Alloc(*a);
  uint64_t docs = ino, file = ino + 1, link = ino + 2;
  uint32_t ca = a->client;

  // Batch 1 of A: a directory, a file whose blocks are one keyed object and
  // one inline block in the batch's segment, and a symbolic link.
  std::string blockBytes(3000, 'k');
  ASSERT_TRUE(a->PutObject(proto::BlockKey(ca, 1), blockBytes).ok());
  proto::CommitReq req;
  req.Batch = 1;
  batches_[ca] = 1;
  proto::Op mk = Mkdir(kRootIno, docs, "docs", Ver(ca, 1));
  proto::Op cr = Create(docs, file, "a.txt", FileAttr(0), Ver(ca, 2));
  proto::Op wr = Write(docs, file, FileAttr(16777216 + 5),
                       {proto::Block{0, proto::BlockKey(ca, 1), 0, 3000},
                        proto::Block{1, "", 0, 5}},
                       Ver(ca, 2), Ver(ca, 3));
  proto::Op ln = Create(docs, link, "ln", proto::Attr{S_IFLNK | 0777}, Ver(ca, 4));
  ln.Target = "a.txt";
  req.Ops = {mk, cr, wr, ln};
  req.Objects = {proto::Object{proto::BlockKey(ca, 1), 3000}};
  std::string seg = proto::EncodeSegment("hello", req.Ops);
  req.Seg = proto::SegKey(ca, 1);
  req.SegSize = static_cast<int64_t>(seg.size());
  ASSERT_TRUE(a->PutObject(req.Seg, seg).ok());

  auto held = std::async(std::launch::async, [&] {
    auto t0 = std::chrono::steady_clock::now();
    proto::PollResp r = PollAt(*b, first.Pos);
    return std::make_pair(r, std::chrono::steady_clock::now() - t0);
  });
  // The poll is held by the service before the commit is sent.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       svc_->heldPolls() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  ASSERT_EQ(svc_->heldPolls(), 1) << "Poll must wait for a change";
  auto resp = Commit(*a, req);
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_TRUE(resp->Refused.empty()) << resp->Refused[0].Why;
  EXPECT_EQ(resp->Usage.Files, 3u);
  EXPECT_EQ(resp->Usage.Bytes, 3005u);

  auto [changed, waited] = held.get();
  EXPECT_LT(waited, 2500ms) << "Poll must answer as soon as a commit lands";
  EXPECT_FALSE(changed.Resync);
  EXPECT_EQ(std::set<uint64_t>(changed.Changed.begin(), changed.Changed.end()),
            (std::set<uint64_t>{kRootIno, docs}));

  proto::DirSnap snap = Snap(*b, docs);
  ASSERT_EQ(snap.Entries.size(), 2u);
  auto f = Find(snap, "a.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Ino, file);
  EXPECT_EQ(f->Ver, Ver(ca, 3));
  EXPECT_EQ(f->Attr.Size, 16777216u + 5);
  ASSERT_EQ(f->Blocks.size(), 2u);
  EXPECT_EQ(f->Blocks[0].Key, proto::BlockKey(ca, 1));
  EXPECT_EQ(f->Blocks[1].Key, req.Seg);  // the inline block now lives in the segment
  EXPECT_EQ(f->Blocks[1].Off, 0);
  EXPECT_EQ(f->Blocks[1].Len, 5);
  auto l = Find(snap, "ln");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Target, "a.txt");
  EXPECT_EQ(l->Attr.Size, 5u);
  auto got = b->GetObject(req.Seg);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->substr(0, 5), "hello");

  // An unchanged directory answers Unchanged for the stamp B holds.
  proto::DirSnap again = Snap(*b, docs, snap.Changed);
  EXPECT_TRUE(again.Unchanged);

  // Batch 2 of A: rename, change of attributes, remove.
  proto::Attr mode = FileAttr(16777216 + 5);
  mode.Mode = S_IFREG | 0600;
  req = {};
  req.Ops = {Rename(docs, "a.txt", kRootIno, "b.txt", file),
             SetAttr(kRootIno, file, mode, Ver(ca, 3), Ver(ca, 5)),
             Remove(docs, link, "ln")};
  resp = Commit(*a, req);
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_TRUE(resp->Refused.empty()) << resp->Refused[0].Why;

  proto::PollResp next = PollAt(*b, changed.Pos);
  EXPECT_EQ(std::set<uint64_t>(next.Changed.begin(), next.Changed.end()),
            (std::set<uint64_t>{kRootIno, docs}));
  EXPECT_TRUE(Snap(*b, docs).Entries.empty());
  proto::DirSnap root = Snap(*b, kRootIno);
  auto moved = Find(root, "b.txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Attr.Mode, S_IFREG | 0600u);
  EXPECT_EQ(moved->Attr.Size, 16777216u + 5);  // a change of attributes keeps the size
  EXPECT_EQ(moved->Ver, Ver(ca, 5));
  EXPECT_EQ(moved->Blocks.size(), 2u);

  proto::BlocksResp blocks;
  ASSERT_TRUE(b->Call(proto::kBlocks, proto::BlocksReq{file}, &blocks).ok());
  EXPECT_EQ(blocks.Ver, Ver(ca, 5));
  EXPECT_EQ(blocks.Blocks.size(), 2u);

  // Removing the directory leaves it Gone for its watchers.
  req = {};
  req.Ops = {Remove(kRootIno, docs, "docs", true)};
  resp = Commit(*a, req);
  ASSERT_TRUE(resp.ok());
  EXPECT_TRUE(resp->Refused.empty());
  EXPECT_TRUE(Snap(*b, docs, snap.Changed).Gone);
}

TEST_P(CallsTest, PollWithNothingNewIsHeldForTheWholeHold) {
  auto a = Mount("a");
  proto::PollResp first = PollAt(*a, {});
  auto t0 = std::chrono::steady_clock::now();
  proto::PollResp r = PollAt(*a, first.Pos);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_TRUE(r.Changed.empty());
  EXPECT_FALSE(r.Resync);
  proto::Pos other = first.Pos;
  other.Epoch = "another";
  EXPECT_TRUE(PollAt(*a, other).Resync);
}

TEST_P(CallsTest, AllocGivesDisjointRanges) {
  auto a = Mount("a");
  auto b = Mount("b");
  proto::AllocResp x, y;
  ASSERT_TRUE(a->Call(proto::kAlloc, proto::Empty{}, &x).ok());
  ASSERT_TRUE(b->Call(proto::kAlloc, proto::Empty{}, &y).ok());
  EXPECT_GT(x.N, 0u);
  EXPECT_TRUE(x.Start + x.N <= y.Start || y.Start + y.N <= x.Start);
  EXPECT_GT(x.Start, kRootIno);
}

TEST_P(CallsTest, ARepeatedBatchGetsTheSameAnswerAndChangesNothing) {
  auto a = Mount("a");
  uint64_t ino = Alloc(*a);
  proto::CommitReq req;
  req.Batch = 1;
  req.Nonce = 42;
  req.Ops = {Mkdir(kRootIno, ino, "d", Ver(a->client, 1)),
             Mkdir(kRootIno, ino + 1, "x/y", Ver(a->client, 2))};  // refused: not a name
  auto first = Commit(*a, req);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->Refused.size(), 1u);
  auto second = Commit(*a, req);
  ASSERT_TRUE(second.ok());
  // Only the free space of the service's disk may differ: it is read for
  // every reply, and other writers on the disk move it.
  first->Usage.Free = second->Usage.Free = 0;
  EXPECT_EQ(proto::Encode(*first), proto::Encode(*second));
  EXPECT_EQ(Snap(*a, kRootIno).Entries.size(), 1u);

  // The same number with another nonce, or an older number, is another mount.
  req.Nonce = 43;
  auto clash = Commit(*a, req);
  EXPECT_EQ(clash.status().code(), 409);
  req.Batch = 2;
  req.Nonce = 1;
  req.Ops = {Mkdir(kRootIno, ino + 2, "e", Ver(a->client, 3))};
  ASSERT_TRUE(Commit(*a, req).ok());
  req.Batch = 1;
  req.Nonce = 9;
  EXPECT_EQ(Commit(*a, req).status().code(), 409);
}

TEST_P(CallsTest, AStaleBaseIsAnsweredNotApplied) {
  auto a = Mount("a");
  auto b = Mount("b");
  uint32_t ca = a->client, cb = b->client;
  uint64_t f = Alloc(*a);
  for (auto [c, n] : {std::pair{a.get(), 1}, std::pair{b.get(), 2}})
    ASSERT_TRUE(c->PutObject(proto::BlockKey(c->client, n), std::string(100, 'a' + n)).ok());
  ASSERT_TRUE(a->PutObject(proto::BlockKey(ca, 3), std::string(100, 'z')).ok());

  proto::CommitReq req;
  proto::Op cr = Create(kRootIno, f, "f", FileAttr(100, 1000), Ver(ca, 1));
  cr.Blocks = {proto::Block{0, proto::BlockKey(ca, 1), 0, 100}};  // a create with folded blocks
  req.Ops = {cr};
  req.Objects = {proto::Object{proto::BlockKey(ca, 1), 100}};
  ASSERT_TRUE(Commit(*a, req).ok());

  // B writes on A's version: applied.
  req = {};
  req.Ops = {Write(kRootIno, f, FileAttr(100, 2000), {proto::Block{0, proto::BlockKey(cb, 2), 0, 100}},
                   Ver(ca, 1), Ver(cb, 1))};
  req.Objects = {proto::Object{proto::BlockKey(cb, 2), 100}};
  auto rb = Commit(*b, req);
  ASSERT_TRUE(rb.ok());
  EXPECT_TRUE(rb->Refused.empty() && rb->Stale.empty());

  // A writes on its old version, together with a create: Stale, nothing kept.
  uint64_t g = f + 1;
  proto::CommitReq ra;
  ra.Batch = 10;
  batches_[ca] = 10;
  ra.Ops = {Create(kRootIno, g, "g", FileAttr(), Ver(ca, 2)),
            Write(kRootIno, f, FileAttr(100, 3000), {proto::Block{0, proto::BlockKey(ca, 3), 0, 100}},
                  Ver(ca, 1), Ver(ca, 3))};
  ra.Objects = {proto::Object{proto::BlockKey(ca, 3), 100}};
  auto stale = Commit(*a, ra);
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(stale->Stale, std::vector<int32_t>{1});
  EXPECT_FALSE(Find(Snap(*a, kRootIno), "g"));
  EXPECT_EQ(Find(Snap(*a, kRootIno), "f")->Ver, Ver(cb, 1));

  // With its base, A's later change wins whole.
  ra.Ops[1].HasBase = true;
  ra.Ops[1].BaseBlocks = {proto::Block{0, proto::BlockKey(ca, 1), 0, 100}};
  auto won = Commit(*a, ra);
  ASSERT_TRUE(won.ok());
  EXPECT_TRUE(won->Stale.empty() && won->Over.empty() && won->Refused.empty());
  auto e = Find(Snap(*a, kRootIno), "f");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Ver, Ver(ca, 3));
  EXPECT_EQ(e->Blocks[0].Key, proto::BlockKey(ca, 3));
  EXPECT_TRUE(Find(Snap(*a, kRootIno), "g"));

  // An older change than the other mount's keeps the other content: Over.
  proto::CommitReq old;
  old.Ops = {Write(kRootIno, f, FileAttr(100, 10), {proto::Block{0, proto::BlockKey(cb, 2), 0, 100}},
                   Ver(cb, 1), Ver(cb, 2))};
  old.Ops[0].HasBase = true;
  old.Ops[0].BaseBlocks = {proto::Block{0, proto::BlockKey(ca, 1), 0, 100}};
  old.Ops[0].Attr.Mode = S_IFREG | 0600;
  old.Objects = {proto::Object{proto::BlockKey(cb, 2), 100}};
  auto over = Commit(*b, old);
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->Over, std::vector<int32_t>{0});
  e = Find(Snap(*a, kRootIno), "f");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Blocks[0].Key, proto::BlockKey(ca, 3));  // content stands
  EXPECT_EQ(e->Attr.Mode, S_IFREG | 0600u);              // attributes taken
  EXPECT_EQ(e->Ver, Ver(cb, 2));

  // Strict applies onto the service's content and has the mount reload it.
  proto::CommitReq strict;
  strict.Ops = {Write(kRootIno, f, FileAttr(16777216 + 100, 20),
                      {proto::Block{1, proto::BlockKey(ca, 1), 0, 100}}, 12345, Ver(ca, 9))};
  strict.Ops[0].Strict = true;
  strict.Objects = {proto::Object{proto::BlockKey(ca, 1), 100}};
  auto s = Commit(*a, strict);
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->Over, std::vector<int32_t>{0});
  e = Find(Snap(*a, kRootIno), "f");
  ASSERT_TRUE(e);
  ASSERT_EQ(e->Blocks.size(), 2u);
  EXPECT_EQ(e->Blocks[0].Key, proto::BlockKey(ca, 3));
  EXPECT_EQ(e->Blocks[1].Key, proto::BlockKey(ca, 1));
}

TEST_P(CallsTest, MissingObjectsAreAskedForAgainBeforeAnythingIsApplied) {
  auto a = Mount("a");
  uint64_t f = Alloc(*a);
  std::string key = proto::BlockKey(a->client, 7);
  proto::CommitReq req;
  req.Batch = 1;
  batches_[a->client] = 1;
  proto::Op cr = Create(kRootIno, f, "f", FileAttr(10), Ver(a->client, 1));
  cr.Blocks = {proto::Block{0, key, 0, 10}};
  req.Ops = {cr};
  req.Objects = {proto::Object{key, 10}};
  req.Again = true;
  auto r = Commit(*a, req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Again, std::vector<std::string>{key});
  EXPECT_FALSE(Find(Snap(*a, kRootIno), "f"));
  ASSERT_TRUE(a->PutObject(key, "0123456789").ok());
  r = Commit(*a, req);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Again.empty() && r->Refused.empty());
  EXPECT_TRUE(Find(Snap(*a, kRootIno), "f"));

  // Without Again the change that needs the object is refused alone.
  req = {};
  std::string lost = proto::BlockKey(a->client, 8);
  proto::Op cr2 = Create(kRootIno, f + 1, "g", FileAttr(10), Ver(a->client, 2));
  cr2.Blocks = {proto::Block{0, lost, 0, 10}};
  req.Ops = {Mkdir(kRootIno, f + 2, "h", Ver(a->client, 3)), cr2};
  req.Objects = {proto::Object{lost, 10}};
  r = Commit(*a, req);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Refused.size(), 1u) << r->Stale.size() << r->Again.size() << r->Merged.size();
  EXPECT_EQ(r->Refused[0].Op, 1);
  EXPECT_NE(r->Refused[0].Why.find("not stored"), std::string::npos) << r->Refused[0].Why;
  EXPECT_TRUE(Find(Snap(*a, kRootIno), "h"));
}

TEST_P(CallsTest, ConcurrentCreatesOfOneNameMerge) {
  auto a = Mount("a");
  auto b = Mount("b");
  uint64_t ia = Alloc(*a), ib = Alloc(*b);
  proto::CommitReq req;
  req.Ops = {Mkdir(kRootIno, ia, "shared", Ver(a->client, 1))};
  ASSERT_TRUE(Commit(*a, req).ok());
  req.Ops = {Mkdir(kRootIno, ib, "shared", Ver(b->client, 1)),
             Create(ib, ib + 1, "inside", FileAttr(), Ver(b->client, 2))};
  auto r = Commit(*b, req);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Refused.empty()) << r->Refused[0].Why;
  ASSERT_EQ(r->Merged.size(), 1u);
  EXPECT_EQ(r->Merged[0].Op, 0);
  EXPECT_EQ(r->Merged[0].Ino, ia);
  // The create inside the merged directory landed in the kept one.
  EXPECT_TRUE(Find(Snap(*a, ia), "inside"));

  // Items of different kinds do not merge.
  req.Ops = {Create(kRootIno, ib + 2, "shared", FileAttr(), Ver(b->client, 3))};
  r = Commit(*b, req);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Refused.size(), 1u);
  EXPECT_NE(r->Refused[0].Why.find("exists already"), std::string::npos);
}

TEST_P(CallsTest, QuotasRefuseWhatWouldExceedThem) {
  ASSERT_TRUE(svc_->SetQuota("home", 150, 2).ok());
  auto a = Mount("a");
  uint64_t f = Alloc(*a);
  ASSERT_TRUE(a->PutObject(proto::BlockKey(a->client, 1), std::string(100, 'x')).ok());
  ASSERT_TRUE(a->PutObject(proto::BlockKey(a->client, 2), std::string(100, 'y')).ok());
  proto::CommitReq req;
  proto::Op cr = Create(kRootIno, f, "f", FileAttr(100), Ver(a->client, 1));
  cr.Blocks = {proto::Block{0, proto::BlockKey(a->client, 1), 0, 100}};
  req.Ops = {cr};
  req.Objects = {proto::Object{proto::BlockKey(a->client, 1), 100}};
  auto r = Commit(*a, req);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Refused.empty());
  EXPECT_EQ(r->Usage.Quota, 150u);
  EXPECT_EQ(r->Usage.Bytes, 100u);

  req = {};
  req.Ops = {Write(kRootIno, f, FileAttr(16777216 + 100),
                   {proto::Block{1, proto::BlockKey(a->client, 2), 0, 100}}, Ver(a->client, 1),
                   Ver(a->client, 2)),
             Mkdir(kRootIno, f + 1, "d1", Ver(a->client, 3)),
             Mkdir(kRootIno, f + 2, "d2", Ver(a->client, 4))};
  req.Objects = {proto::Object{proto::BlockKey(a->client, 2), 100}};
  r = Commit(*a, req);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Refused.size(), 2u);
  EXPECT_EQ(r->Refused[0].Op, 0);
  EXPECT_NE(r->Refused[0].Why.find("quota"), std::string::npos);
  EXPECT_EQ(r->Refused[1].Op, 2);
  EXPECT_EQ(r->Usage.Bytes, 100u);
  EXPECT_EQ(r->Usage.Files, 2u);

  // Writing less is always allowed, even over the quota.
  ASSERT_TRUE(svc_->SetQuota("home", 50, 0).ok());
  req = {};
  req.Ops = {Write(kRootIno, f, FileAttr(0), {}, Ver(a->client, 1), Ver(a->client, 5))};
  req.Ops[0].Trunc = true;
  r = Commit(*a, req);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Refused.empty());
  EXPECT_EQ(r->Usage.Bytes, 0u);
}

TEST_P(CallsTest, ADeadMountsNumberIsGivenAgainOnRequest) {
  auto a = Mount("a");
  uint32_t num = a->client;
  // While a mount with the number is live, a request for it gets a new one.
  auto b = Mount("b", num);
  EXPECT_NE(b->client, num);
  // After its Bye the number is free.
  proto::Empty e;
  ASSERT_TRUE(a->Call(proto::kBye, proto::Empty{}, &e).ok());
  auto c = Mount("c", num);
  EXPECT_EQ(c->client, num);
  // A mount that stops calling is dead after its time.
  uint32_t cnum = c->client;
  std::this_thread::sleep_for(500ms);
  auto d = Mount("d", cnum);
  EXPECT_EQ(d->client, cnum);
  // A number of another drive is never given.
  ASSERT_TRUE(svc_->CreateDrive("other").ok());
  auto tok = svc_->AddToken("other");
  TestClient o(svc_->url(), tok->token);
  std::this_thread::sleep_for(500ms);
  auto h = o.Hello("o", cnum);
  ASSERT_TRUE(h.ok());
  EXPECT_NE(h->Client, cnum);
  EXPECT_EQ(h->Drive, "other");
}

TEST_P(CallsTest, RenameRulesKeepTheTree) {
  auto a = Mount("a");
  uint64_t i = Alloc(*a);
  uint32_t c = a->client;
  proto::CommitReq req;
  req.Ops = {Mkdir(kRootIno, i, "p", Ver(c, 1)), Mkdir(i, i + 1, "q", Ver(c, 2)),
             Create(kRootIno, i + 2, "x", FileAttr(), Ver(c, 3)),
             Create(kRootIno, i + 3, "y", FileAttr(), Ver(c, 4))};
  ASSERT_TRUE(Commit(*a, req).ok());
  struct Case {
    const char* name;
    proto::Op op;
    const char* why;  // empty: applied
  } cases[] = {
      {"into its own child", Rename(kRootIno, "p", i + 1, "p2", i), "into itself"},
      {"into itself", Rename(kRootIno, "p", i, "p2", i), "into itself"},
      {"over an item it did not know", Rename(kRootIno, "x", kRootIno, "y", i + 2, 0), "another item"},
      {"a directory over a file", Rename(kRootIno, "p", kRootIno, "y", i, i + 3), "cannot replace"},
      {"over a known file", Rename(kRootIno, "x", kRootIno, "y", i + 2, i + 3), ""},
      {"a name that is gone", Rename(kRootIno, "x", kRootIno, "z", i + 2), "no longer"},
      {"a directory to another parent", Rename(i, "q", kRootIno, "q", i + 1), ""},
  };
  for (const auto& tc : cases) {
    proto::CommitReq r;
    r.Ops = {tc.op};
    auto resp = Commit(*a, r);
    ASSERT_TRUE(resp.ok()) << tc.name;
    if (!*tc.why) {
      EXPECT_TRUE(resp->Refused.empty()) << tc.name << ": " << resp->Refused[0].Why;
    } else {
      ASSERT_EQ(resp->Refused.size(), 1u) << tc.name;
      EXPECT_NE(resp->Refused[0].Why.find(tc.why), std::string::npos) << tc.name << ": " << resp->Refused[0].Why;
    }
  }
  proto::DirSnap root = Snap(*a, kRootIno);
  EXPECT_EQ(root.Entries.size(), 3u);  // p, y (was x), q
  EXPECT_EQ(Find(root, "y")->Ino, i + 2);
  EXPECT_EQ(root.Attr.Nlink, 4u);  // ".", and ".." of p and q
  EXPECT_EQ(Snap(*a, i).Attr.Nlink, 2u);
  EXPECT_EQ(root.Attr.Mtime, 7000);
}

TEST_P(CallsTest, ASecondServerOnAPortInUseFailsToStart) {
  std::string addr = svc_->url().substr(std::string("http://").size());
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  Options o;
  o.dataDir = dir_ + "/data";
  o.meta = metaUrl_;
  auto other = Service::Open(o);
  ASSERT_TRUE(other.ok()) << other.status().message();
  auto started = (*other)->Start(addr);
  ASSERT_FALSE(started.ok()) << "two servers share port " << port;
  EXPECT_EQ(started.status().message(),
            "cannot listen on " + addr + ": address in use (another server listens there)");
  // Every connection still reaches the first server.
  for (int i = 0; i < 8; ++i) {
    TestClient c(svc_->url(), token_);
    auto h = c.Hello("m");
    EXPECT_TRUE(h.ok()) << h.status().message();
  }

  // Once the first has stopped, the port is free again at once, although
  // its connections linger.
  svc_->Stop();
  auto again = (*other)->Start(addr);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(*again, port);
  (*other)->Stop();
}

// A mount number stays live through a long held Poll, as it does after its
// mount was killed while the Poll was out.
class HeldNumberTest : public OverStores<ServiceFixture> {
 protected:
  void Tune(Options& o) override {
    o.pollHold = std::chrono::seconds(60);
    o.liveFor = std::chrono::seconds(30);
  }
  // A Poll of c that the service holds, once it does.
  std::future<proto::PollResp> HeldPoll(TestClient& c) {
    proto::PollResp start = PollAt(c, {});
    const int before = svc_->heldPolls();
    auto held = std::async(std::launch::async, [&c, pos = start.Pos] { return PollAt(c, pos); });
    auto until = std::chrono::steady_clock::now() + 10s;
    while (svc_->heldPolls() == before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(svc_->heldPolls(), before + 1);
    return held;
  }
};

TEST_P(HeldNumberTest, TheHolderOfANumberGetsItBackWhileItsPollIsHeld) {
  TestClient a(svc_->url(), token_);
  auto h = a.Hello("a");
  ASSERT_TRUE(h.ok()) << h.status().message();
  const uint32_t num = h->Client;
  ASSERT_EQ(h->Key.size(), 64u);
  auto held = HeldPoll(a);

  // Without the number's key a live number goes to nobody else.
  for (const std::string& key : {std::string(), std::string(64, '0'), h->Key.substr(1), h->Key + "0"}) {
    SCOPED_TRACE(key);
    TestClient other(svc_->url(), token_);
    other.key = key;
    auto r = other.Hello("other", num);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_NE(r->Client, num);
  }
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "the holder is untouched";

  TestClient back(svc_->url(), token_);
  back.key = h->Key;
  auto r = back.Hello("back", num);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->Client, num);
  EXPECT_NE(r->Key, h->Key) << "every grant gives a new key";
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready) << "the earlier holding's Poll ends";

  // The earlier key is spent: the number is held by `back` now.
  TestClient late(svc_->url(), token_);
  late.key = h->Key;
  auto l = late.Hello("late", num);
  ASSERT_TRUE(l.ok());
  EXPECT_NE(l->Client, num);
}

TEST_P(HeldNumberTest, ANumberAskedForByManyAtOnceGoesToOne) {
  TestClient a(svc_->url(), token_);
  auto h = a.Hello("a");
  ASSERT_TRUE(h.ok());
  proto::Empty e;
  ASSERT_TRUE(a.Call(proto::kBye, proto::Empty{}, &e).ok());
  // Every asker shows the key, and the number is free: the first to come gets
  // it, and the key it was given spends the one the others show.
  constexpr int kAskers = 8;
  std::vector<std::future<uint32_t>> asks;
  for (int i = 0; i < kAskers; ++i) {
    asks.push_back(std::async(std::launch::async, [&] {
      TestClient c(svc_->url(), token_);
      c.key = h->Key;
      auto r = c.Hello("m", h->Client);
      EXPECT_TRUE(r.ok()) << r.status().message();
      return r.ok() ? r->Client : 0;
    }));
  }
  std::set<uint32_t> nums;
  int got = 0;
  for (auto& f : asks) {
    uint32_t n = f.get();
    nums.insert(n);
    got += n == h->Client;
  }
  EXPECT_EQ(got, 1);
  EXPECT_EQ(nums.size(), size_t{kAskers}) << "no two live mounts share a number";
}

class FewThreadsTest : public ServiceFixture {
 protected:
  void Tune(Options& o) override {
    o.threads = 8;
    o.pollHold = std::chrono::seconds(60);
  }
};

TEST_F(FewThreadsTest, HeldPollsNeverTakeTheLastThreads) {
  constexpr int kPollers = 10;
  std::vector<std::unique_ptr<TestClient>> mounts;
  for (int i = 0; i < kPollers; ++i) mounts.push_back(Mount("p" + std::to_string(i)));
  proto::PollResp start = PollAt(*mounts[0], {});
  std::vector<std::future<proto::PollResp>> polls;
  for (auto& m : mounts)
    polls.push_back(std::async(std::launch::async, [&, c = m.get()] { return PollAt(*c, start.Pos); }));
  // Four of eight threads may hold polls; the other polls are answered at once.
  auto until = std::chrono::steady_clock::now() + 30s;
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    answered = 0;
    for (auto& p : polls) answered += p.wait_for(0s) == std::future_status::ready;
    if (svc_->heldPolls() == 4 && answered == kPollers - 4) break;
    std::this_thread::yield();
  }
  ASSERT_EQ(svc_->heldPolls(), 4);
  ASSERT_EQ(answered, kPollers - 4);

  // A commit still finds a thread, and wakes the held polls.
  auto a = Mount("a");
  proto::CommitReq req;
  req.Ops = {Mkdir(kRootIno, Alloc(*a), "d", Ver(a->client, 1))};
  auto committed = std::async(std::launch::async, [&] { return Commit(*a, req); });
  ASSERT_EQ(committed.wait_for(30s), std::future_status::ready) << "the commit found no thread";
  ASSERT_TRUE(committed.get().ok());
  int sawIt = 0;
  for (auto& p : polls) {
    ASSERT_EQ(p.wait_for(30s), std::future_status::ready);
    sawIt += !p.get().Changed.empty();
  }
  EXPECT_EQ(sawIt, 4);
}

class LongHoldTest : public OverStores<ServiceFixture> {
 protected:
  void Tune(Options& o) override {
    o.pollHold = std::chrono::seconds(60);
    o.pollRecheck = std::chrono::seconds(1);
  }
};

TEST_P(LongHoldTest, AHeldPollSeesChangesOfAnotherProcess) {
  auto a = Mount("a");
  proto::PollResp start = PollAt(*a, {});
  auto held = std::async(std::launch::async, [&] { return PollAt(*a, start.Pos); });
  // Another Service object on the same data directory stands for another
  // process, such as `vantrel-service import`: its commits wake no poll here.
  std::string tree = dir_ + "/tree";
  std::filesystem::create_directories(tree + "/sub");
  Options o;
  o.dataDir = dir_ + "/data";
  o.meta = metaUrl_;
  auto other = Service::Open(o);
  ASSERT_TRUE(other.ok()) << other.status().message();
  auto st = Import(**other, "home", tree);
  ASSERT_TRUE(st.ok()) << st.status().message();
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready) << "the poll waits for its whole hold";
  EXPECT_FALSE(held.get().Changed.empty());
}

// A token revoked (by this process or by `vantrel-service token revoke`)
// while a mount's Poll is held ends the hold with the refusal, so the mount
// shows it within a recheck rather than after the whole hold.
TEST_P(LongHoldTest, ARevokedTokenEndsItsHeldPoll) {
  auto a = Mount("a");
  proto::PollResp start = PollAt(*a, {});
  auto held = std::async(std::launch::async,
                         [&] { return a->Post(proto::kPoll, proto::Encode(proto::PollReq{start.Pos})); });
  while (svc_->heldPolls() == 0) std::this_thread::sleep_for(1ms);
  auto tokens = svc_->Tokens("home");
  ASSERT_TRUE(tokens.ok() && tokens->size() == 1);
  ASSERT_TRUE(svc_->RevokeToken((*tokens)[0].id).ok());
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready) << "the poll waits for its whole hold";
  Raw r = held.get();
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("the access token is not valid"), std::string::npos) << r.body;
}

// The embedded form: a fresh data directory, opened again and again.
TEST(EmbedTest, EnsureDriveIsIdempotentAndItsTokenLivesWithTheService) {
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  Options o;
  o.dataDir = dir + "/data";
  o.create = true;
  o.keepAlive = std::chrono::seconds(1);
  std::string firstToken;
  int64_t id = 0;
  {
    auto svc = Service::Open(o);
    ASSERT_TRUE(svc.ok()) << svc.status().message();
    auto local = (*svc)->EnsureDrive("local");
    ASSERT_TRUE(local.ok()) << local.status().message();
    auto again = (*svc)->EnsureDrive("local");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->drive.id, local->drive.id);
    EXPECT_NE(again->token, local->token);
    ASSERT_TRUE((*svc)->Start("127.0.0.1:0").ok());
    for (const auto& tok : {local->token, again->token}) {
      TestClient c((*svc)->url(), tok);
      auto h = c.Hello("m");
      ASSERT_TRUE(h.ok()) << h.status().message();
      EXPECT_EQ(h->Drive, "local");
      EXPECT_EQ(h->ID, DriveIdentity(local->drive.epoch));
    }
    firstToken = local->token;
    id = local->drive.id;
    (*svc)->Stop();
  }
  auto svc = Service::Open(o);
  ASSERT_TRUE(svc.ok());
  auto local = (*svc)->EnsureDrive("local");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->drive.id, id);
  auto drives = (*svc)->Drives();
  ASSERT_TRUE(drives.ok());
  EXPECT_EQ(drives->size(), 1u);
  EXPECT_TRUE((*svc)->Tokens("local")->empty()) << "session tokens are never stored";
  ASSERT_TRUE((*svc)->Start("127.0.0.1:0").ok());
  TestClient old((*svc)->url(), firstToken);
  EXPECT_EQ(old.Hello("m").status().code(), 401);
  TestClient now((*svc)->url(), local->token);
  EXPECT_TRUE(now.Hello("m").ok());
  (*svc)->Stop();
  std::filesystem::remove_all(dir);
}

// A service whose objects' disk has as much free as the test says.
class FreeSpaceTest : public ServiceFixture {
 protected:
  void Tune(Options& o) override {
    o.minFree = kFloor;
    o.diskFree = [this]() -> Result<int64_t> {
      if (free_ < 0) return Status::Error("free space of the disk: Input/output error");
      return free_.load();
    };
  }
  static constexpr int64_t kFloor = int64_t{1} << 30;
  std::atomic<int64_t> free_{int64_t{10} << 30};  // below 0: the disk does not say
};

TEST_F(FreeSpaceTest, PollAndCommitRepliesTellTheFreeSpaceAboveTheFloor) {
  auto a = Mount("a");
  EXPECT_EQ(PollAt(*a, {}).Usage.Free, uint64_t{9} << 30);

  proto::CommitReq req;
  req.Ops = {Mkdir(kRootIno, Alloc(*a), "d", Ver(a->client, 1))};
  req.Batch = 1;
  batches_[a->client] = 1;
  auto r = Commit(*a, req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_TRUE(r->Refused.empty());
  EXPECT_EQ(r->Usage.Files, 1u);
  EXPECT_EQ(r->Usage.Free, uint64_t{9} << 30);

  // The disk is read for every reply, also for the stored answer of a batch
  // sent again.
  free_ = int64_t{5} << 30;
  EXPECT_EQ(PollAt(*a, {}).Usage.Free, uint64_t{4} << 30);
  r = Commit(*a, req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->Usage.Files, 1u) << "the repeat applied nothing";
  EXPECT_EQ(r->Usage.Free, uint64_t{4} << 30);

  // At or below the floor the service has nothing to give, and says so with
  // 1 byte, which no mount takes for "cannot tell".
  svc_->SetMinFree(int64_t{5} << 30);
  EXPECT_EQ(PollAt(*a, {}).Usage.Free, 1u);
  svc_->SetMinFree(int64_t{8} << 30);
  EXPECT_EQ(PollAt(*a, {}).Usage.Free, 1u);
  svc_->SetMinFree(0);
  EXPECT_EQ(PollAt(*a, {}).Usage.Free, uint64_t{5} << 30);

  // A disk that does not tell: 0, "cannot tell"; the calls still succeed.
  free_ = -1;
  EXPECT_EQ(PollAt(*a, {}).Usage.Free, 0u);
  req = {};
  req.Ops = {Mkdir(kRootIno, Alloc(*a), "e", Ver(a->client, 2))};
  r = Commit(*a, req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->Usage.Files, 2u);
  EXPECT_EQ(r->Usage.Free, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, CallsTest, ::testing::ValuesIn(kStores), StoreName);
INSTANTIATE_TEST_SUITE_P(Stores, HeldNumberTest, ::testing::ValuesIn(kStores), StoreName);
INSTANTIATE_TEST_SUITE_P(Stores, LongHoldTest, ::testing::ValuesIn(kStores), StoreName);
}  // namespace
}  // namespace vantrel::service::testing
