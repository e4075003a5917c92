#include "volume/client/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "volume/util/log.h"

namespace vantrel::client {
namespace {

constexpr int64_t kMs = 1'000'000;

proto::Entry File(std::string name, uint64_t ino, uint64_t ver = 1, uint64_t size = 10) {
  proto::Entry e;
  e.Name = std::move(name);
  e.Ino = ino;
  e.Ver = ver;
  e.Attr.Mode = kTypeFile | 0644;
  e.Attr.Nlink = 1;
  e.Attr.Size = size;
  return e;
}

proto::Entry Dir(std::string name, uint64_t ino, uint64_t ver = 1) {
  proto::Entry e = File(std::move(name), ino, ver, 0);
  e.Attr.Mode = kTypeDir | 0755;
  e.Attr.Nlink = 2;
  return e;
}

proto::DirSnap Snap(uint64_t dir, std::vector<proto::Entry> entries, uint64_t changed = 1) {
  proto::DirSnap s;
  s.Dir = dir;
  s.Changed = changed;
  s.Attr.Mode = kTypeDir | 0755;
  s.Attr.Nlink = 2;
  s.Ver = 7;
  s.Entries = std::move(entries);
  return s;
}

// A node table on a clock the test moves, with a root directory and a
// captured log.
class TableTest : public ::testing::Test {
 protected:
  TableTest() : aheads(kAheadCap), t(env(), &notices) {
    root = &t.makeRoot();
    prevSink = SetLogSink([this](std::string_view l) { logs.emplace_back(l); });
  }
  ~TableTest() override { SetLogSink(prevSink); }

  TableEnv env() {
    TableEnv e;
    e.now = [this] { return clock; };
    e.notify = true;
    e.localUid = 501;
    e.localGid = 20;
    e.aheads = &aheads;
    return e;
  }
  // Loads a listing of the root, as a successful Watch does.
  void load(uint64_t dir, std::vector<proto::Entry> entries, uint64_t flushed = 0) {
    node* d = t.find(dir);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(t.took(*d, Snap(dir, std::move(entries)), flushed, d->ds().notices), kOK);
  }
  std::vector<std::string> names(uint64_t dir) {
    std::vector<Entry> out;
    Step st = t.entriesStep(dir, &out);
    EXPECT_EQ(st.err, 0);
    std::vector<std::string> n;
    for (auto& e : out) n.push_back(e.Name);
    std::sort(n.begin(), n.end());
    return n;
  }

  int64_t clock = 1'000'000'000'000;
  Notices notices;
  AheadQueue aheads;
  NodeTable t;
  node* root;
  std::vector<std::string> logs;
  LogSink prevSink;
};

TEST_F(TableTest, RootIsItsOwnParentAndItsPathIsSlash) {
  EXPECT_EQ(root->ino, kRootIno);
  EXPECT_EQ(root->parent, kRootIno);
  EXPECT_TRUE(root->isDir());
  EXPECT_EQ(t.path(kRootIno), "/");
}

// A link's target comes from its entry, and follows the entry when another
// mount points the link elsewhere; a number the mount does not know is stale.
TEST_F(TableTest, ReadlinkAnswersTheTargetOfTheLatestEntry) {
  proto::Entry link = File("l", 30);
  link.Attr.Mode = kTypeLink | 0777;
  link.Target = "../a b/\xff";
  load(1, {link});
  std::string got;
  ASSERT_EQ(t.readlinkStep(30, &got).err, 0);
  EXPECT_EQ(got, link.Target);
  link.Ver = 2;
  link.Target = "elsewhere";
  load(1, {link});
  ASSERT_EQ(t.readlinkStep(30, &got).err, 0);
  EXPECT_EQ(got, "elsewhere");
  EXPECT_EQ(t.readlinkStep(99, &got).err, kESTALE);
}

TEST_F(TableTest, MergeFillsTheListingAndAnnouncesNewNames) {
  load(1, {File("a", 10), Dir("d", 11)});
  EXPECT_EQ(names(1), (std::vector<std::string>{"a", "d"}));
  EXPECT_FALSE(root->ds().stale);
  EXPECT_EQ(root->attr.Mode, kTypeDir | 0755u);
  EXPECT_EQ(root->ver, 7u);
  node* a = t.find(10);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->parent, 1u);
  EXPECT_EQ(a->name, "a");
  EXPECT_TRUE(a->loaded);
  EXPECT_EQ(t.path(10), "/a");
  EXPECT_EQ(notices.take(), (std::vector<inval>{{1, "a", 0}, {0, "", 10}, {1, "d", 0}, {0, "", 11}}));
}

// A listing hands the objects of its files' first blocks over to be signed,
// once for each map it brings (a file whose map it leaves as it was is not
// handed over again), at most kSignedPerListing of them.
TEST_F(TableTest, AListingHasItsFilesFirstBlocksSigned) {
  std::vector<std::vector<std::string>> handed;
  TableEnv e = env();
  e.signAhead = [&](std::vector<std::string> keys) { handed.push_back(std::move(keys)); };
  t.configure(std::move(e), &notices);
  auto withBlocks = [](proto::Entry f, std::vector<std::pair<uint32_t, std::string>> blocks) {
    for (auto& [idx, key] : blocks) {
      proto::Block b;
      b.Idx = idx;
      b.Key = key;
      b.Len = 10;
      f.Blocks.push_back(b);
    }
    return f;
  };
  proto::Entry link = File("l", 13);
  link.Attr.Mode = kTypeLink | 0777;
  link.Target = "a";
  // Block 3 comes first in the list, block 0 is the file's first.
  load(1, {withBlocks(File("a", 10), {{3, "blk/1/9"}, {0, "blk/1/7"}}), File("hollow", 11),
           Dir("d", 12), link, withBlocks(File("b", 14), {{0, "seg/1/2"}})});
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], (std::vector<std::string>{"blk/1/7", "seg/1/2"}));

  // Again with "b" changed: only its new map is handed over.
  load(1, {withBlocks(File("a", 10), {{3, "blk/1/9"}, {0, "blk/1/7"}}),
           withBlocks(File("b", 14, 2), {{0, "seg/1/5"}})});
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[1], std::vector<std::string>{"seg/1/5"});

  std::vector<proto::Entry> many;
  for (uint64_t i = 0; i < kSignedPerListing + 10; ++i)
    many.push_back(withBlocks(File("f" + std::to_string(i), 100 + i), {{0, "blk/2/" + std::to_string(i + 1)}}));
  load(1, many);
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_EQ(handed[2].size(), kSignedPerListing);
}

// Local changes that the service has not seen survive a snapshot that does
// not show them yet; the directory stays stale and is refreshed again 200 ms
// later.
TEST_F(TableTest, MergeKeepsLocalPendingNamesAndAttributes) {
  load(1, {File("kept", 10), File("gone-here", 11), File("busy", 12)});
  notices.take();
  node* busy = t.find(12);
  // "new": made here, not committed (pending). "gone-here": removed here, not
  // committed. "late": made here, committed after the Watch was sent
  // (nameSeq above the flushed position the Watch noted). "busy": a file with
  // a pending change of its attributes.
  auto made = std::make_shared<node>();
  made->ino = 20;
  made->typ = kTypeFile;
  made->parent = 1;
  made->name = "new";
  made->pend = 1;
  t.nodes[20] = made;
  (*root->ds().entries)["new"] = 20;
  root->dsMake().pendNames["new"] = 1;
  root->ds().entries->erase("gone-here");
  root->dsMake().pendNames["gone-here"] = 1;
  auto late = std::make_shared<node>();
  late->ino = 21;
  late->typ = kTypeFile;
  late->parent = 1;
  late->name = "late";
  late->seq = 9;
  t.nodes[21] = late;
  (*root->ds().entries)["late"] = 21;
  root->dsMake().nameSeq["late"] = 9;
  root->dsMake().namesSeq = 9;
  busy->pend = 1;
  busy->attr.Mode = kTypeFile | 0600;
  root->attr.Mode = kTypeDir | 0700;

  const uint64_t flushed = 8;  // the write-back position when the Watch was sent
  proto::DirSnap snap =
      Snap(1, {File("kept", 10, 2, 99), File("gone-here", 11), File("busy", 12, 5, 77)}, 2);
  ASSERT_EQ(t.took(*root, snap, flushed, root->ds().notices), kOK);

  EXPECT_EQ(names(1), (std::vector<std::string>{"busy", "kept", "late", "new"}));
  EXPECT_EQ(t.find(10)->attr.Size, 99u);  // not held: taken from the snapshot
  EXPECT_EQ(busy->attr.Mode, kTypeFile | 0600u);
  EXPECT_EQ(busy->ver, 1u);
  EXPECT_EQ(root->attr.Mode, kTypeDir | 0700u);  // the directory has pending names
  EXPECT_TRUE(root->ds().stale);
  EXPECT_EQ(root->ds().refreshAt, clock + 200 * kMs);
  EXPECT_FALSE(t.wants(*root));
  clock += 200 * kMs;
  EXPECT_TRUE(t.wants(*root));

  // Once committed (nothing pending, flushed past every position), the next
  // snapshot is taken as it is.
  root->dsMake().pendNames.clear();
  made->pend = 0;
  busy->pend = 0;
  snap = Snap(1, {File("kept", 10, 2, 99), File("busy", 12, 5, 77), File("new", 20, 3),
                  File("late", 21, 4)}, 3);
  ASSERT_EQ(t.took(*root, snap, 9, root->ds().notices), kOK);
  EXPECT_EQ(names(1), (std::vector<std::string>{"busy", "kept", "late", "new"}));
  EXPECT_EQ(busy->attr.Size, 77u);
  EXPECT_TRUE(root->ds().nameSeq.empty());
  EXPECT_FALSE(root->ds().stale);
  EXPECT_EQ(root->attr.Mode, kTypeDir | 0755u);
}

TEST_F(TableTest, NameSeqAtOrBelowFlushedNoLongerHoldsTheName) {
  load(1, {File("x", 10)});
  root->dsMake().nameSeq["x"] = 5;
  ASSERT_EQ(t.took(*root, Snap(1, {}), 5, root->ds().notices), kOK);
  EXPECT_TRUE(names(1).empty());
  EXPECT_EQ(t.find(10), nullptr);
  EXPECT_FALSE(root->ds().stale);
}

TEST_F(TableTest, ANameWithANewInodeDropsTheOldNodeAndIsAnnounced) {
  load(1, {File("f", 10)});
  notices.take();
  t.find(10)->opens = 1;  // open: it lives on, gone
  NodeRef old = t.ref(10);
  load(1, {File("f", 30)});
  EXPECT_TRUE(old->gone);
  EXPECT_EQ(old->attr.Nlink, 0u);
  EXPECT_EQ(t.find(10), old.get());  // kept until its last close
  EXPECT_EQ((*root->ds().entries)["f"], 30u);
  EXPECT_EQ(notices.take(), (std::vector<inval>{{1, "f", 0}, {0, "", 30}}));
  // Removed while open: its attributes still answer, with link count 0.
  AttrReply a;
  EXPECT_EQ(t.getAttrStep(10, &a).err, 0);
  EXPECT_EQ(a.attr.nlink, 0u);
  EntryReply e;
  EXPECT_EQ(t.lookupStep(1, "f", &e).err, 0);
  EXPECT_EQ(e.nodeid, 30u);
}

TEST_F(TableTest, AVanishedDirectoryLeavesItsParentAndFailsWithENOENT) {
  load(1, {Dir("d", 11)});
  notices.take();
  node* d = t.find(11);
  load(11, {File("x", 12)});
  notices.take();
  proto::DirSnap gone;
  gone.Dir = 11;
  gone.Gone = true;
  EXPECT_EQ(t.took(*d, gone, 0, d->ds().notices), kENOENT);
  EXPECT_EQ(t.find(11), nullptr);
  EXPECT_TRUE(names(1).empty());
  EXPECT_EQ(notices.take(), (std::vector<inval>{{1, "d", 0}}));
  // Its child is left in the table but no longer vouched for.
  AttrReply a;
  EXPECT_EQ(t.getAttrStep(12, &a).err, kESTALE);
  EXPECT_EQ(t.path(12), "/<inode 11>/x");
}

TEST_F(TableTest, TheRootNeverLeaves) {
  load(1, {File("a", 10)});
  proto::DirSnap gone;
  gone.Dir = 1;
  gone.Gone = true;
  EXPECT_EQ(t.took(*root, gone, 0, root->ds().notices), kOK);
  EXPECT_EQ(t.find(1), root);
  EXPECT_FALSE(root->gone);
  EXPECT_EQ(names(1), (std::vector<std::string>{"a"}));
  EXPECT_EQ(logs.size(), 1u);
}

// Bad entries from the service are skipped, one log line per snapshot, and
// never become names that a path could be made of.
TEST_F(TableTest, BadEntriesAreSkippedWithOneLogLine) {
  load(1, {Dir("sub", 11)});
  node* sub = t.find(11);
  load(11, {});
  proto::Entry badBlock = File("badblock", 40);
  badBlock.Blocks.push_back(proto::Block{0, "blk/1/1", 0, (1 << 24) + 1});
  proto::Entry farBlock = File("farblock", 40);
  farBlock.Blocks.push_back(proto::Block{0, "blk/1/1", int64_t{1} << 40, 10});
  proto::Entry badKey = File("badkey", 40);
  badKey.Blocks.push_back(proto::Block{0, "../../etc/passwd", 0, 10});
  struct Case {
    proto::Entry e;
    uint64_t dir;
  } cases[] = {
      {File("", 40), 11},
      {File(".", 40), 11},
      {File("..", 40), 11},
      {File("a/b", 40), 11},
      {File(std::string("a\0b", 3), 40), 11},
      {File(std::string(256, 'x'), 40), 11},
      {File("zero", 0), 11},
      {Dir("root", 1), 11},
      {Dir("self", 11), 11},
      {badBlock, 11},
      {farBlock, 11},
      {badKey, 11},
      {Dir("loop", 11), 11},  // the directory inside itself
  };
  for (auto& c : cases) {
    logs.clear();
    std::vector<proto::Entry> list = {c.e, File("ok", 41)};
    ASSERT_EQ(t.took(*sub, Snap(11, list), 0, sub->ds().notices), kOK) << c.e.Name;
    EXPECT_EQ(names(11), (std::vector<std::string>{"ok"})) << c.e.Name;
    EXPECT_EQ(logs.size(), 1u) << c.e.Name;
  }
  // The root's parent and a directory's ancestors stay as they are.
  EXPECT_EQ(root->parent, 1u);
  EXPECT_EQ(sub->parent, 1u);
  logs.clear();
  node* deep = nullptr;
  load(11, {Dir("deep", 12)});
  deep = t.find(12);
  ASSERT_TRUE(deep);
  ASSERT_EQ(t.took(*deep, Snap(12, {Dir("up", 11)}), 0, deep->ds().notices), kOK);
  EXPECT_EQ(sub->parent, 1u);
  EXPECT_EQ(logs.size(), 1u);
  // A name given twice: the first one counts.
  logs.clear();
  ASSERT_EQ(t.took(*sub, Snap(11, {File("twice", 50), File("twice", 51)}), 0, sub->ds().notices),
            kOK);
  EXPECT_EQ((*sub->ds().entries)["twice"], 50u);
  EXPECT_EQ(logs.size(), 1u);
}

TEST_F(TableTest, UnchangedForAListingNotHeldIsAnError) {
  proto::DirSnap s;
  s.Dir = 1;
  s.Unchanged = true;
  EXPECT_EQ(t.took(*root, s, 0, 0), kEIO);
  load(1, {});
  clock += 31'000 * kMs;
  EXPECT_TRUE(t.wants(*root));  // 30 s without confirmation
  EXPECT_EQ(t.took(*root, s, 0, root->ds().notices), kOK);
  EXPECT_FALSE(t.wants(*root));
}

TEST_F(TableTest, ANoticeDuringAWatchLeavesTheDirectoryStale) {
  load(1, {});
  uint64_t noted = root->ds().notices;
  proto::PollResp p;
  p.Changed = {1};
  t.applyPoll(p);  // arrives while the Watch is out
  ASSERT_EQ(t.took(*root, Snap(1, {}, 2), 0, noted), kOK);
  EXPECT_TRUE(root->ds().stale);
  ASSERT_EQ(t.took(*root, Snap(1, {}, 2), 0, root->ds().notices), kOK);
  EXPECT_FALSE(root->ds().stale);
}

TEST_F(TableTest, PollMarksKnownDirectoriesAndAnnouncesChangedOnes) {
  load(1, {Dir("d", 11), Dir("e", 12)});
  load(11, {});
  notices.take();
  proto::PollResp resync;
  resync.Resync = true;
  resync.Usage.Bytes = 42;
  resync.Pos.Seq = 9;
  t.applyPoll(resync);
  EXPECT_TRUE(root->ds().stale);
  EXPECT_TRUE(t.find(11)->ds().stale);
  EXPECT_FALSE(t.find(12)->ds().stale);  // not known: nothing to refresh
  EXPECT_EQ(t.find(12)->ds().notices, 1u);
  EXPECT_TRUE(notices.take().empty());
  EXPECT_EQ(t.usage.Bytes, 42u);
  EXPECT_EQ(t.pos.Seq, 9u);

  load(1, {Dir("d", 11), Dir("e", 12)});
  notices.take();
  proto::PollResp changed;
  changed.Changed = {1, 12, 999, 0};  // 999 and 0 are not in the table
  t.applyPoll(changed);
  EXPECT_TRUE(root->ds().stale);
  EXPECT_EQ(root->ds().refreshAt, 0);
  EXPECT_EQ(notices.take(), (std::vector<inval>{{0, "", 1}}));
  EXPECT_TRUE(t.wants(*root));
}

// With a refresh list asked for, the listings held that a reply makes stale
// are listed once each, for a resync too (which still announces nothing).
TEST_F(TableTest, PollListsTheChangedListingsHeldForRefresh) {
  load(1, {Dir("d", 11), Dir("e", 12)});
  load(11, {});
  notices.take();
  std::vector<uint64_t> refresh;
  proto::PollResp changed;
  changed.Changed = {11, 12, 999};  // 12 is not known, 999 not held
  t.applyPoll(changed, &refresh);
  EXPECT_EQ(refresh, (std::vector<uint64_t>{11}));
  EXPECT_EQ(notices.take(), (std::vector<inval>{{0, "", 11}}));

  refresh.clear();
  proto::PollResp resync;
  resync.Resync = true;
  resync.Changed = {1};
  t.applyPoll(resync, &refresh);
  std::sort(refresh.begin(), refresh.end());
  EXPECT_EQ(refresh, (std::vector<uint64_t>{1, 11}));
  EXPECT_TRUE(notices.take().empty());
}

TEST_F(TableTest, ForgetLowersKrefAndEndsGhosts) {
  load(1, {File("a", 10)});
  EntryReply e;
  ASSERT_EQ(t.lookupStep(1, "a", &e).err, 0);
  ASSERT_EQ(t.lookupStep(1, "a", &e).err, 0);
  EXPECT_EQ(t.find(10)->kref.load(), 2u);
  t.forget(10, 5);
  EXPECT_EQ(t.find(10)->kref.load(), 0u);

  t.ghosts[50] = ghost{1, 3, 4};
  t.aliases[51] = 50;
  t.forget(51, 2);
  EXPECT_EQ(t.ghosts[50].kref, 1u);
  EXPECT_EQ(t.lost(50).want, (std::vector<uint64_t>{50}));
  t.forget(50, 1);
  EXPECT_TRUE(t.ghosts.empty());
  EXPECT_TRUE(t.aliases.empty());
  EXPECT_EQ(t.lost(50).err, kESTALE);
}

TEST_F(TableTest, AGhostComingBackKeepsItsReferencesAndAliases) {
  t.ghosts[10] = ghost{1, 3, 4};
  t.aliases[60] = 10;
  load(1, {File("a", 10, 4)});
  node* n = t.find(10);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kref.load(), 3u);
  EXPECT_EQ(t.find(60), n);
  EXPECT_TRUE(t.ghosts.empty());
  // Same version as when evicted: the entry is announced, the item is not.
  EXPECT_EQ(notices.take(), (std::vector<inval>{{1, "a", 0}}));
  EXPECT_EQ(t.distinct(), 2u);
  t.drop(*n);
  EXPECT_EQ(t.find(60), nullptr);
}

TEST_F(TableTest, AttributeRecords) {
  load(1, {Dir("d", 11), File("f", 12, 1, 1000)});
  node* f = t.find(12);
  f->attr.Mtime = -1'500'000'000;  // before 1970
  f->attr.Uid = 7;
  AttrReply a;
  ASSERT_EQ(t.getAttrStep(12, &a).err, 0);
  EXPECT_EQ(a.attr.size, 1000u);
  EXPECT_EQ(a.attr.blocks, 2u);
  EXPECT_EQ(a.attr.mtime, (FuseTime{-2, 500'000'000}));
  EXPECT_EQ(a.attr.uid, 501u);  // MapOwner
  EXPECT_EQ(a.attr.gid, 20u);
  EXPECT_EQ(a.attr.blksize, 4096u);
  EXPECT_EQ(a.attrValid, (FuseTime{1, 0}));
  t.find(11)->attr.Size = 123456;
  ASSERT_EQ(t.getAttrStep(11, &a).err, 0);
  EXPECT_EQ(a.attr.size, 4096u);
  EXPECT_EQ(a.attr.blocks, 8u);
}

TEST_F(TableTest, StepStatuses) {
  load(1, {Dir("d", 11), File("f", 12)});
  EntryReply e;
  AttrReply a;
  EXPECT_EQ(t.lookupStep(1, ".", &e).err, kENOENT);
  EXPECT_EQ(t.lookupStep(1, "..", &e).err, kENOENT);
  EXPECT_EQ(t.lookupStep(1, "nope", &e).err, kENOENT);
  EXPECT_EQ(t.lookupStep(12, "x", &e).err, kENOTDIR);
  EXPECT_EQ(t.lookupStep(999, "x", &e).err, kESTALE);
  EXPECT_EQ(t.getAttrStep(999, &a).err, kESTALE);
  // A directory not loaded asks for itself; a file asks for its parent once
  // the parent's listing is stale.
  Step st = t.lookupStep(11, "x", &e);
  EXPECT_EQ(st.want, (std::vector<uint64_t>{11}));
  clock += 31'000 * kMs;
  EXPECT_EQ(t.getAttrStep(12, &a).want, (std::vector<uint64_t>{1}));
  // The parent's listing now names another item under the file's name.
  NodeRef f12 = t.ref(12);
  f12->pend = 1;  // busy: the merge keeps the node as it is
  load(1, {Dir("d", 11), File("f", 13)});
  f12->pend = 0;
  ASSERT_EQ(t.find(12), f12.get());
  EXPECT_FALSE(f12->gone);
  EXPECT_EQ(t.getAttrStep(12, &a).err, kESTALE);
  f12->broken = true;
  EXPECT_EQ(t.getAttrStep(12, &a).err, kEIO);
}

TEST_F(TableTest, DirListPutsDotsFirstAndSortsByBytes) {
  load(1, {File("b", 10), File("a", 11), File("B", 12), Dir("d", 13)});
  std::vector<dirent> l;
  ASSERT_EQ(t.dirListStep(1, &l).err, 0);
  std::vector<std::string> n;
  for (auto& d : l) n.push_back(d.name);
  EXPECT_EQ(n, (std::vector<std::string>{".", "..", "B", "a", "b", "d"}));
  EXPECT_EQ(l[1].ino, 1u);
  EXPECT_EQ(l[5].typ, kTypeDir);
  EXPECT_EQ(l[2].typ, kTypeFile);
}

TEST_F(TableTest, EightFirstUsesWithinTwoSecondsLookThreeLevelsAhead) {
  std::vector<proto::Entry> top;
  for (int i = 0; i < 10; ++i) top.push_back(Dir("d" + std::to_string(i), 100 + i));
  load(1, top);
  EXPECT_TRUE(t.wants(*root) == false);
  // A normal use spreads one level: every unknown subdirectory is queued.
  EXPECT_EQ(aheads.size(), 10u);
  while (aheads.poll()) {
  }
  for (int i = 0; i < 10; ++i) {
    node* d = t.find(100 + i);
    load(100 + i, {Dir("x", 200 + i)});
    clock += 100 * kMs;
    t.wants(*d);
  }
  // The first seven uses spread one level (7 dirs queued with 0 levels
  // below), the eighth switches to walking and queues with 2 levels below.
  std::vector<aheadDir> q;
  while (auto d = aheads.poll()) q.push_back(*d);
  ASSERT_EQ(q.size(), 10u);
  EXPECT_EQ(q[5].levels, 0);
  EXPECT_EQ(q[6].levels, 2);  // the root counted as the first use
  EXPECT_EQ(q[9].levels, 2);
  EXPECT_GT(t.walkUntil, clock);
}

TEST(StatFsOf, QuotasAndDefaults) {
  proto::Usage u;
  u.Bytes = 3ull << 30;
  u.Files = 10;
  StatFsReply s = StatFsOf(u);
  EXPECT_EQ(s.blocks, 268'435'456u);
  EXPECT_EQ(s.bfree, 267'649'024u);
  EXPECT_EQ(s.bavail, s.bfree);
  EXPECT_EQ(s.files, 1'073'741'824u);
  EXPECT_EQ(s.ffree, 1'073'741'814u);
  EXPECT_EQ(s.bsize, 4096u);
  EXPECT_EQ(s.frsize, 4096u);
  EXPECT_EQ(s.namelen, 255u);
  u.Quota = 1 << 20;
  u.FileQuota = 5;
  s = StatFsOf(u);  // usage beyond the quotas reports nothing free
  EXPECT_EQ(s.blocks, 256u);
  EXPECT_EQ(s.bfree, 0u);
  EXPECT_EQ(s.ffree, 0u);
}

TEST(StatFsOf, TheServicesFreeSpaceSizesADriveWithoutAQuota) {
  constexpr uint64_t GiB = uint64_t{1} << 30, MiB = uint64_t{1} << 20;
  constexpr uint64_t kMax = ~uint64_t{0};
  struct Case {
    const char* name;
    uint64_t bytes, quota, free;
    uint64_t blocks, bfree;  // in 4096-byte blocks
  };
  const Case cases[] = {
      {"no quota, free told", 3 * GiB, 0, 10 * GiB, 13 * GiB / 4096, 10 * GiB / 4096},
      {"no quota, not told", 3 * GiB, 0, 0, 268'435'456, 267'649'024},
      {"no quota, disk full", 3 * GiB, 0, 1, 3 * GiB / 4096, 0},
      {"no quota, more than 1 TiB in use", 2048 * GiB, 0, GiB, 2049 * GiB / 4096, GiB / 4096},
      {"no quota, counts past 64 bits", kMax - GiB, 0, 2 * GiB, kMax / 4096, 2 * GiB / 4096},
      {"quota below free", 40 * MiB, 100 * MiB, 10 * GiB, 25'600, 15'360},
      {"quota above free", 40 * GiB, 100 * GiB, 10 * GiB, 100 * GiB / 4096, 10 * GiB / 4096},
      {"quota, free not told", 40 * GiB, 100 * GiB, 0, 100 * GiB / 4096, 60 * GiB / 4096},
      {"quota used up, free told", 120 * MiB, 100 * MiB, 10 * GiB, 25'600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Usage u;
    u.Bytes = c.bytes;
    u.Quota = c.quota;
    u.Free = c.free;
    StatFsReply s = StatFsOf(u);
    EXPECT_EQ(s.blocks, c.blocks);
    EXPECT_EQ(s.bfree, c.bfree);
    EXPECT_EQ(s.bavail, s.bfree);
    EXPECT_LE(s.bfree, s.blocks);
    EXPECT_EQ(s.files, 1'073'741'824u) << "the file quota rules do not change";
  }
}

// ---- eviction

// A tree for eviction: the root holds directories d0..d<dirs-1>, each with
// `files` files; directory i was last used i seconds after the first.
class EvictTest : public TableTest {
 protected:
  static uint64_t DirIno(int i) { return 100 + static_cast<uint64_t>(i); }
  static uint64_t FileIno(int i, int j) { return 10000 + static_cast<uint64_t>(i) * 1000 + j; }
  void grow(int dirs, int files) {
    std::vector<proto::Entry> top;
    for (int i = 0; i < dirs; i++) top.push_back(Dir("d" + std::to_string(i), DirIno(i)));
    load(1, top);
    for (int i = 0; i < dirs; i++) {
      std::vector<proto::Entry> in;
      for (int j = 0; j < files; j++) in.push_back(File("f" + std::to_string(j), FileIno(i, j)));
      load(DirIno(i), in);
      t.find(DirIno(i))->usedAt = clock + i * kSec;
    }
    root->usedAt = clock + 1000 * kSec;  // in use: stays
    clock += 2000 * kSec;
  }
  static constexpr int64_t kSec = 1'000'000'000;
};

// Over the limit, the listings of idle directories go, the oldest used first,
// until the table is at nine tenths of the limit; the rest stay as they were.
TEST_F(EvictTest, IdleListingsGoOldestFirstDownToNineTenthsOfTheLimit) {
  grow(12, 99);  // 1 + 12 + 1188 = 1201 numbers
  ASSERT_EQ(t.nodes.size(), 1201u);
  EXPECT_EQ(t.evict(0, clock, 0), 0u) << "no limit";
  EXPECT_EQ(t.evict(1300, clock, 0), 0u) << "under the limit";
  uint64_t dropped = t.evict(1000, clock, 0);
  EXPECT_LE(t.nodes.size(), 900u);
  EXPECT_EQ(dropped, 1201u - t.nodes.size());
  EXPECT_EQ(t.dropped, dropped);
  int gone = 0;
  for (int i = 0; i < 12; i++) {
    node* d = t.find(DirIno(i));
    ASSERT_NE(d, nullptr) << "a directory node itself stays with its parent's listing";
    if (!d->ds().known) {
      EXPECT_EQ(gone, i) << "the oldest go first";
      gone++;
      EXPECT_EQ(t.find(FileIno(i, 0)), nullptr);
    }
  }
  EXPECT_EQ(gone, 4);  // 1201 - 4 * 99 = 805: the fourth is the first that reaches 900
  EXPECT_TRUE(t.ghosts.empty()) << "nothing the kernel holds";
  EXPECT_TRUE(root->ds().known);
  // Each dropped listing is announced, so that a kernel drops its copy.
  auto sent = notices.take();
  for (int i = 0; i < 4; i++) EXPECT_TRUE(std::count(sent.begin(), sent.end(), inval{0, "", DirIno(i)}));
  // A directory used after the cut-off is no candidate.
  grow(12, 99);
  for (int i = 0; i < 12; i++) t.find(DirIno(i))->usedAt = clock;
  EXPECT_EQ(t.evict(1000, clock - 1, 0), 0u);
}

// Whatever must stay keeps its directory's listing, and every directory above
// it, in the same pass: an open file, a pinned node, an unsent or
// unacknowledged change, a pending name, a refresh in flight.
TEST_F(EvictTest, WhatMustStayKeepsItsDirectoryAndTheOnesAbove) {
  struct Case {
    const char* what;
    std::function<void(node& dir, node& file)> make;
  } cases[] = {
      {"an open file", [](node&, node& f) { f.opens = 1; }},
      {"a pinned file", [](node&, node& f) { f.pins = 1; }},
      {"a pinned directory", [](node& d, node&) { d.pins = 1; }},
      {"a pending operation", [](node&, node& f) { f.pend = 1; }},
      {"an unacknowledged change", [](node&, node& f) { f.seq = 5; }},
      {"a name change not acknowledged", [](node& d, node&) { d.dsMake().namesSeq = 5; }},
      {"a pending name", [](node& d, node&) { d.dsMake().pendNames["x"] = 1; }},
      {"a Watch in flight", [](node& d, node&) { d.dsMake().watching = true; }},
      {"a broken file", [](node&, node& f) { f.broken = true; }},
  };
  for (const auto& c : cases) {
    load(1, {Dir("a", 20)});
    load(20, {Dir("b", 21)});
    load(21, {File("f", 22)});
    for (uint64_t d : {uint64_t{20}, uint64_t{21}}) t.find(d)->usedAt = clock;
    root->usedAt = clock + kSec;
    c.make(*t.find(21), *t.find(22));
    EXPECT_FALSE(t.evictDir(*t.find(20), clock, 0, 1)) << c.what;
    EXPECT_TRUE(t.find(20)->ds().known) << c.what;
    EXPECT_TRUE(t.find(21)->ds().known) << c.what;
    EXPECT_NE(t.find(22), nullptr) << c.what;
    // Undone, the same pass takes both listings.
    node& b = *t.find(21);
    node& f = *t.find(22);
    f.opens = f.pins = b.pins = f.pend = 0;
    f.seq = b.dsMake().namesSeq = 0;
    b.dsMake().pendNames.clear();
    b.dsMake().watching = f.broken = false;
    EXPECT_TRUE(t.evictDir(*t.find(20), clock, 0, 1)) << c.what;
    EXPECT_EQ(t.find(22), nullptr) << c.what;
    EXPECT_EQ(t.find(21), nullptr) << c.what;
    EXPECT_FALSE(t.find(20)->ds().known) << c.what;
  }
}

// A node the kernel still holds leaves a ghost (with its other numbers as
// aliases); reading its directory again brings it back with its references,
// and a forget that gives them all back ends a ghost.
TEST_F(EvictTest, KernelReferencesLeaveGhostsThatAListingBringsBack) {
  load(1, {Dir("a", 20)});
  load(20, {File("kept", 21), File("free", 22)});
  EntryReply e;
  ASSERT_EQ(t.lookupStep(20, "kept", &e).err, 0);
  ASSERT_EQ(t.lookupStep(20, "kept", &e).err, 0);
  t.find(21)->akaMake().push_back(71);
  t.nodes[71] = t.ref(21);
  t.find(20)->usedAt = clock;
  ASSERT_TRUE(t.evictDir(*t.find(20), clock, 0, 0));
  EXPECT_EQ(t.find(21), nullptr);
  EXPECT_EQ(t.find(71), nullptr);
  ASSERT_EQ(t.ghosts.count(21), 1u);
  EXPECT_EQ(t.ghosts[21].parent, 20u);
  EXPECT_EQ(t.ghosts[21].kref, 2u);
  EXPECT_EQ(t.aliases[71], 21u);
  EXPECT_EQ(t.ghosts.count(22), 0u) << "nothing holds it";
  EXPECT_EQ(t.lost(71).want, (std::vector<uint64_t>{71}));

  load(20, {File("kept", 21), File("free", 22)});
  ASSERT_NE(t.find(21), nullptr);
  EXPECT_EQ(t.find(21)->kref.load(), 2u);
  EXPECT_EQ(t.find(71), t.find(21));
  EXPECT_TRUE(t.ghosts.empty());
  EXPECT_TRUE(t.aliases.empty());

  t.find(20)->usedAt = clock;
  ASSERT_TRUE(t.evictDir(*t.find(20), clock, 0, 0));
  t.forget(71, 2);  // through the alias
  EXPECT_TRUE(t.ghosts.empty());
  EXPECT_TRUE(t.aliases.empty());
}

}  // namespace
}  // namespace vantrel::client
