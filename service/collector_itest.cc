// Collection of objects that no file names (replaced ones once mounts can no
// longer read them, ones not named yet once no mount may still commit them),
// on a clock the test moves on; the free-space floor of stores; gc's report.
#include <gtest/gtest.h>

#include <functional>

#include "service/collector.h"
#include "service/space.h"
#include "service/testing/fixture.h"
#include "volume/proto/keys.h"

namespace vantrel::service::testing {
namespace {

using namespace std::chrono_literals;

class CollectTest : public OverStores<ServiceFixture> {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    a_ = Mount("a");
  }
  void TearDown() override {
    a_.reset();  // its idle connection would hold Stop for the keep-alive time
    ServiceFixture::TearDown();
  }

  // Stores bytes under the mount's next block key.
  std::string Store(const std::string& bytes) {
    std::string key = proto::BlockKey(a_->client, ++blocks_);
    Status st = a_->PutObject(key, bytes);
    EXPECT_TRUE(st.ok()) << st.message();
    return key;
  }

  // Commits one operation; its refusals fail the test unless allowed.
  proto::CommitResp Send(proto::Op op, bool refusalsAllowed = false) {
    proto::CommitReq req;
    for (const auto& b : op.Blocks) req.Objects.push_back(proto::Object{b.Key, b.Len});
    req.Ops = {std::move(op)};
    req.Again = true;
    auto r = Commit(*a_, req);
    EXPECT_TRUE(r.ok()) << r.status().message();
    if (!r.ok()) return {};
    EXPECT_TRUE(r->Again.empty());
    if (!refusalsAllowed && !r->Refused.empty()) ADD_FAILURE() << r->Refused[0].Why;
    return *r;
  }

  // A new file of the root whose block 0 is the object key (len bytes).
  uint64_t NewFile(const std::string& name, const std::string& key, int32_t len) {
    uint64_t ino = Alloc(*a_);
    proto::Op cr = Create(kRootIno, ino, name, FileAttr(len), Ver(a_->client, ++vers_));
    cr.Blocks = {proto::Block{0, key, 0, len}};
    Send(cr);
    vers_of_[ino] = Ver(a_->client, vers_);
    return ino;
  }

  // Writes block 0 of the file anew from the object key.
  proto::CommitResp WriteBlock0(uint64_t ino, const std::string& key, int32_t len,
                                bool refusalsAllowed = false) {
    uint64_t base = vers_of_[ino];
    uint64_t ver = Ver(a_->client, ++vers_);
    auto r = Send(Write(kRootIno, ino, FileAttr(len), {proto::Block{0, key, 0, len}}, base, ver),
                  refusalsAllowed);
    if (r.Refused.empty()) vers_of_[ino] = ver;
    return r;
  }

  bool Stored(const std::string& key) {
    auto size = svc_->objects().Size(drive_.id, key);
    EXPECT_TRUE(size.ok()) << size.status().message();
    return size.ok() && size->has_value();
  }

  GcReport Gc() {
    auto rep = svc_->Gc();
    EXPECT_TRUE(rep.ok()) << rep.status().message();
    return rep.ok() ? *rep : GcReport{};
  }

  std::unique_ptr<TestClient> a_;
  uint32_t blocks_ = 0;
  uint32_t vers_ = 0;
  std::map<uint64_t, uint64_t> vers_of_;
};

TEST_P(CollectTest, TheReadWindowCoversSignedURLsPollsLivenessAndATransfer) {
  // The fixture's service: URLs for 1 h, polls held 3 s, mounts live 300 ms.
  EXPECT_EQ(svc_->readWindow(), 3600s + 3000ms + 300ms + kObjectRequestLimit);
}

TEST_P(CollectTest, AReplacedObjectIsKeptWhileMountsMayReadItThenRemoved) {
  const std::string old = Store("one"), now = Store("two!");
  uint64_t f = NewFile("f", old, 3);
  WriteBlock0(f, now, 4);

  GcReport rep = Gc();
  EXPECT_EQ(rep.removed, 0);
  EXPECT_EQ(rep.recentlyReplaced.objects, 1);
  EXPECT_EQ(rep.recentlyReplaced.bytes, 3);
  EXPECT_EQ(rep.named.objects, 1);
  EXPECT_TRUE(a_->GetObject(old).ok()) << "a mount with the old listing still reads it";

  Advance(svc_->readWindow() - 1s);
  EXPECT_EQ(Gc().removed, 0) << "within the read window";
  EXPECT_TRUE(Stored(old));

  Advance(2s);
  rep = Gc();
  EXPECT_EQ(rep.removed, 1);
  EXPECT_EQ(rep.removedBytes, 3);
  EXPECT_EQ(rep.named.objects, 1);
  EXPECT_EQ(a_->GetObject(old).status().code(), 404);
  EXPECT_TRUE(a_->GetObject(now).ok());
  // The replacement was settled: a later pass has nothing of it to do.
  EXPECT_EQ(Gc().removed, 0);
}

// What lets an object go, and what does not.
TEST_P(CollectTest, RemovalsTruncationsSharedKeysAndRefusals) {
  struct Case {
    const char* name;
    // Makes a file naming key, then changes the drive; whether that let key go.
    std::function<void(const std::string& key)> change;
    bool letGo;
  };
  const Case cases[] = {
      {"the file is removed",
       [&](const std::string& key) {
         uint64_t f = NewFile("removed", key, 5);
         Send(Remove(kRootIno, f, "removed"));
       },
       true},
      {"the file is truncated to nothing",
       [&](const std::string& key) {
         uint64_t f = NewFile("truncated", key, 5);
         proto::Op w = Write(kRootIno, f, FileAttr(0), {}, vers_of_[f], Ver(a_->client, ++vers_));
         w.Trunc = true;
         w.TruncFrom = 0;
         Send(w);
       },
       true},
      {"another file names the key still",
       [&](const std::string& key) {
         uint64_t f = NewFile("shared1", key, 5);
         NewFile("shared2", key, 5);
         Send(Remove(kRootIno, f, "shared1"));
       },
       false},
      {"the change is refused",
       [&](const std::string& key) {
         uint64_t f = NewFile("refused", key, 5);
         // Over the quota: the write is refused, and its file keeps the key.
         ASSERT_TRUE(svc_->SetQuota("home", 1, 0).ok());
         auto r = WriteBlock0(f, Store(std::string(1000, 'x')), 1000, true);
         EXPECT_EQ(r.Refused.size(), 1u);
         ASSERT_TRUE(svc_->SetQuota("home", 0, 0).ok());
       },
       false},
  };
  std::vector<std::string> keys;
  for (const auto& c : cases) {
    keys.push_back(Store("bytes"));
    c.change(keys.back());
  }
  Advance(svc_->readWindow() + 1s);
  GcReport rep = Gc();
  EXPECT_EQ(rep.removed, 2);
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(Stored(keys[i]), !cases[i].letGo) << cases[i].name;
}

// An object no file names yet may still be committed by a mount: it is kept
// for the commit window, and a batch that names it after it went is asked to
// store it again instead of naming a missing object.
TEST_P(CollectTest, AnObjectNotNamedYetIsKeptForTheCommitWindow) {
  const std::string key = Store("later");
  Advance(svc_->readWindow() + 1h);
  GcReport rep = Gc();
  EXPECT_EQ(rep.removed, 0);
  EXPECT_EQ(rep.notNamedYet.objects, 1);

  Advance(24h * 6);
  rep = Gc();
  EXPECT_EQ(rep.removed, 1);
  EXPECT_FALSE(Stored(key));

  proto::CommitReq req;
  uint64_t ino = Alloc(*a_);
  proto::Op cr = Create(kRootIno, ino, "late", FileAttr(5), Ver(a_->client, ++vers_));
  cr.Blocks = {proto::Block{0, key, 0, 5}};
  req.Ops = {cr};
  req.Objects = {proto::Object{key, 5}};
  req.Again = true;
  auto r = Commit(*a_, req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->Again, std::vector<std::string>{key});
  ASSERT_TRUE(a_->PutObject(key, "later").ok());
  r = Commit(*a_, req);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Again.empty() && r->Refused.empty());
  EXPECT_EQ(Find(Snap(*a_, kRootIno), "late")->Blocks.at(0).Key, key);
}

// A pass decides from a snapshot of the block maps, and removes later. An
// object that the snapshot shows named by no file, which a commit then names
// and another replaces before the removal, was readable a moment ago: it
// stays for the read window.
TEST_P(CollectTest, AnObjectNamedAndReplacedDuringAPassStaysForTheReadWindow) {
  const std::string late = Store("late!");
  Advance(24h * 7);  // older than the commit window, and named by no file
  CollectRules rules;
  rules.readWindow = svc_->readWindow();
  rules.commitWindow = 24h * 6;
  int asked = 0;
  // Asked once for the drive, then for each object of the scan, which reads
  // the snapshot taken before: the commits come between.
  rules.stopping = [&] {
    if (++asked == 2) {
      uint64_t f = NewFile("late", late, 5);
      WriteBlock0(f, Store("newer"), 5);
    }
    return false;
  };
  auto rep = Collect(svc_->meta(), svc_->objects(), rules, NowNs() + clockAhead_.load());
  ASSERT_TRUE(rep.ok()) << rep.status().message();
  EXPECT_GE(asked, 2);
  EXPECT_EQ(rep->removed, 0);
  EXPECT_EQ(rep->recentlyReplaced.objects, 1);
  EXPECT_TRUE(Stored(late));
}

// A mount that comes back with a write made on a base that another mount's
// change replaced: once the base's objects are collected, the batch is not
// asked to store them (they are not the mount's to store) but applied; a
// change that writes every block it keeps still wins whole.
TEST_P(CollectTest, AStaleWriteOnACollectedBaseIsAppliedWithoutAskingForIt) {
  struct Case {
    const char* name;
    bool rewritesAll;  // the stale write replaces every block of the base
  };
  for (const Case& c : {Case{"writes every block", true}, Case{"keeps a base block", false}}) {
    SCOPED_TRACE(c.name);
    const std::string b0 = Store("base0"), b1 = Store("base1");
    uint64_t ino = Alloc(*a_);
    const std::string name = std::string("stale ") + c.name;
    proto::Op cr = Create(kRootIno, ino, name, FileAttr(10), Ver(a_->client, ++vers_));
    cr.Blocks = {proto::Block{0, b0, 0, 5}, proto::Block{1, b1, 0, 5}};
    Send(cr);
    const uint64_t base = Ver(a_->client, vers_);
    // Another change replaces both blocks.
    const std::string o0 = Store("othr0"), o1 = Store("othr1");
    Send(Write(kRootIno, ino, FileAttr(10, 2000),
               {proto::Block{0, o0, 0, 5}, proto::Block{1, o1, 0, 5}}, base,
               Ver(a_->client, ++vers_)));
    Advance(svc_->readWindow() + 1s);
    Gc();
    ASSERT_FALSE(Stored(b0));

    // The stale write, later by its modification time, sent with its base.
    const std::string n1 = Store("mine1");
    std::vector<proto::Block> blocks = {proto::Block{1, n1, 0, 5}};
    std::string n0;
    if (c.rewritesAll) {
      n0 = Store("mine0");
      blocks.insert(blocks.begin(), proto::Block{0, n0, 0, 5});
    }
    proto::Op w = Write(kRootIno, ino, FileAttr(10, 3000), blocks, base, Ver(a_->client, ++vers_));
    w.HasBase = true;
    w.BaseBlocks = {proto::Block{0, b0, 0, 5}, proto::Block{1, b1, 0, 5}};
    proto::CommitResp r = Send(w);
    EXPECT_TRUE(r.Again.empty());
    auto f = Find(Snap(*a_, kRootIno), name);
    ASSERT_TRUE(f && f->Blocks.size() == 2);
    if (c.rewritesAll) {
      EXPECT_TRUE(r.Over.empty()) << "the later change wins whole";
      EXPECT_EQ(f->Blocks[0].Key, n0);
      EXPECT_EQ(f->Blocks[1].Key, n1);
    } else {
      EXPECT_EQ(r.Over, std::vector<int32_t>{0}) << "the other mount's content stays";
      EXPECT_EQ(f->Blocks[0].Key, o0);
      EXPECT_EQ(f->Blocks[1].Key, o1);
    }
  }
}

class ServeCollectTest : public CollectTest {
 protected:
  void Tune(Options& o) override { o.collectEvery = 1s; }
};

TEST_P(ServeCollectTest, TheServiceCollectsReplacedObjectsByItself) {
  const std::string old = Store("one"), now = Store("two!");
  uint64_t f = NewFile("f", old, 3);
  WriteBlock0(f, now, 4);
  Advance(svc_->readWindow() + 1s);
  // A pass that began after the clock moved on has ended once two more have.
  const uint64_t seen = svc_->collections();
  ASSERT_TRUE(svc_->WaitCollections(seen + 1, std::chrono::steady_clock::now() + 120s));
  EXPECT_FALSE(Stored(old));
  EXPECT_TRUE(Stored(now));
}

// Below the floor no object is stored, through the proxy or a signed URL,
// and the refusal says why; once there is room the same store succeeds.
TEST_P(CollectTest, TheFreeSpaceFloorRefusesStoresWith507) {
  struct Path {
    const char* name;
    std::function<Raw(const std::string& key, const std::string& bytes)> put;
  };
  const Path paths[] = {
      {"proxy", [&](const std::string& key,
                    const std::string& bytes) { return a_->Put("/o/" + key, bytes); }},
      {"signed URL",
       [&](const std::string& key, const std::string& bytes) {
         proto::SignResp s;
         EXPECT_TRUE(a_->Call(proto::kSign, proto::SignReq{{key}, {}}, &s).ok());
         if (s.Put.size() != 1) return Raw{};
         const std::string& url = s.Put[0];
         return a_->Put(url.substr(url.find("/s/")), bytes);
       }},
  };
  auto free = FreeBytes(dynamic_cast<const ObjectFiles&>(svc_->objects()).root());
  ASSERT_TRUE(free.ok()) << free.status().message();
  for (const auto& p : paths) {
    SCOPED_TRACE(p.name);
    const std::string key = proto::BlockKey(a_->client, ++blocks_);
    svc_->SetMinFree(*free + (int64_t{1} << 40));
    const uint64_t refused = svc_->roomRefusals();
    Raw r = p.put(key, "bytes");
    EXPECT_EQ(r.status, kNoRoom);
    EXPECT_NE(r.body.find("the service's disk is nearly full"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("objects are stored again once room is made"), std::string::npos);
    EXPECT_EQ(svc_->roomRefusals(), refused + 1);
    EXPECT_FALSE(Stored(key));

    svc_->SetMinFree(0);
    r = p.put(key, "bytes");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(Stored(key));
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, CollectTest, ::testing::ValuesIn(kStores), StoreName);
INSTANTIATE_TEST_SUITE_P(Stores, ServeCollectTest, ::testing::ValuesIn(kStores), StoreName);

TEST(GcReportLines, SayWhatWasKeptAndWhy) {
  GcReport rep;
  rep.rules.readWindow = 3930s;
  rep.rules.commitWindow = 24h * 6;
  EXPECT_EQ(ReportLines(rep), std::vector<std::string>{"removed 0 objects (0 B)"});

  rep.removed = 3;
  rep.removedBytes = 3 << 20;
  rep.named = Tally{1, 4};
  rep.recentlyReplaced = Tally{2, 2048};
  rep.notNamedYet = Tally{1200, 5};
  EXPECT_EQ(ReportLines(rep),
            (std::vector<std::string>{
                "removed 3 objects (3.0 MiB)",
                "kept 1 object (4 B): files name them",
                "kept 2 objects (2.0 KiB): replaced less than 1h5m30s ago, so mounts may still "
                "read them",
                "kept 1,200 objects (5 B): no file names them yet and they were stored less than "
                "6 days ago, so a mount may still commit them",
            }));
}

TEST(GcReportLines, DurationsReadAsPeopleSayThem) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {24h * 6, "6 days"}, {24h, "1 day"}, {3930s, "1h5m30s"}, {1h, "1h"},
      {90s, "1m30s"},      {45s, "45s"},   {0s, "0s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(DurationText(d), text);
}

}  // namespace
}  // namespace vantrel::service::testing
