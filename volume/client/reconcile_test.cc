// Reconciliation with other mounts, driven the way the commit sender drives
// it: stale changes sent again with their base or strictly, the base kept in
// step with acknowledged changes, files whose content another mount kept
// loaded again, and creates the service merged into an existing inode.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "volume/client/testing/local_mount.h"
#include "volume/client/testing/write_back.h"
#include "volume/proto/codec.h"
#include "volume/proto/keys.h"
#include "volume/util/testing/log_capture.h"

namespace vantrel::client {
namespace {

using testing::LocalMount;

constexpr int64_t MiB = 1 << 20;
constexpr uint64_t kBlock = uint64_t{1} << 24;

// A batch of the first `count` queue entries as the sender cuts it: the
// entries frozen, the request's operations with their blocks (inline bytes
// laid out one after the other in the segment) and where each came from.
struct Batch {
  proto::CommitReq req;
  std::vector<size_t> positions;
  size_t count = 0;
};

Batch Cut(FS& fs, size_t count, uint64_t number) {
  Batch b;
  std::unique_lock<SpreadLock> lk(fs.mu);
  fs.logOut();
  b.count = std::min(count, fs.pending.size());
  fs.sending = b.count;
  b.req.Batch = number;
  b.req.Seg = proto::SegKey(fs.num.load(), number);
  int64_t off = 0;
  for (size_t i = 0; i < b.count; ++i) {
    const pend& p = fs.pending[i];
    if (p.isVoid) continue;
    proto::Op o = p.op;
    for (const pblock& pb : p.blks) {
      proto::Block blk{pb.idx, pb.key, 0, pb.n};
      if (pb.key.empty()) {
        blk.Off = off;
        off += pb.n;
      }
      o.Blocks.push_back(std::move(blk));
    }
    b.req.Ops.push_back(std::move(o));
    b.positions.push_back(i);
  }
  return b;
}

// The sender's handling of a final answer, in the order of its cycle:
// writes lost to a later change written down, merges, the entries
// acknowledged (their blocks now the service's, inline ones in the
// segment), Over marked, every operation's node read again, the entries
// removed. The bytes stay in memory: the test stores no segment.
void Answer(FS& fs, const Batch& b, const proto::CommitResp& resp) {
  fs.lostToLater(LostToLater(b.req, resp));
  std::unique_lock<SpreadLock> lk(fs.mu);
  fs.adopt(b.req.Ops, resp.Merged, b.count);
  for (size_t i = 0; i < b.count; ++i) {
    pend& p = fs.pending[i];
    for (const NodeRef& n : p.nodes) n->pend -= 1;
    for (const nameRef& r : p.names) {
      auto& names = r.dir->dsMake().pendNames;
      auto it = names.find(r.name);
      if (it != names.end() && --it->second <= 0) names.erase(it);
    }
    if (p.isVoid) continue;
    auto at = std::find(b.positions.begin(), b.positions.end(), i);
    const proto::Op& sent = b.req.Ops[static_cast<size_t>(at - b.positions.begin())];
    for (size_t k = 0; k < p.blks.size(); ++k) {
      const pblock& pb = p.blks[k];
      if (!pb.ref) continue;
      pb.ref->own = false;
      if (pb.key.empty()) {
        pb.ref->key = b.req.Seg;
        pb.ref->off = sent.Blocks[k].Off;
        pb.ref->n = sent.Blocks[k].Len;
      }
    }
    fs.ackBase(p, b.req.Seg);
  }
  fs.markOver(b.req, resp);
  for (const proto::Op& o : b.req.Ops) fs.reread(o.Ino);
  for (size_t i = 0; i < b.count; ++i) {
    const pend& p = fs.pending.front();
    if (p.op.Kind == kOpCreate) fs.pendCreates -= 1;
    fs.untally(p);
    fs.pending.pop_front();
  }
  fs.sending = 0;
  fs.flushed += b.count;
  fs.cond.notify_all();
}

size_t Queued(FS& fs) {
  std::unique_lock<SpreadLock> lk(fs.mu);
  return fs.pending.size();
}

NodeRef NodeOf(FS& fs, uint64_t ino) {
  std::unique_lock<SpreadLock> lk(fs.mu);
  return fs.table.ref(ino);
}

int Chmod(FS& fs, uint64_t ino, uint32_t mode) {
  SetAttrRequest req;
  req.valid = kSetMode;
  req.mode = mode;
  AttrReply a;
  return fs.SetAttr(ino, req, &a);
}

// The item another mount made, once this mount's listing of parent is old
// enough to be read again.
uint64_t Seen(LocalMount& m, uint64_t parent, const std::string& name) {
  m.clock += 31'000'000'000;
  return m.lookup(parent, name);
}

long Lines(const std::vector<std::string>& lines, std::string_view part) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

TEST(GiveBase, AStaleChangeGoesWithItsBaseThenStrictAndAFileWithoutOneStraightToStrict) {
  vantrel::testing::LogCapture log;
  LocalMount m;
  FS& fs = m.fs();
  // f: made here, blocks 3 and 1 written and acknowledged, so its base is
  // what the service holds of it. g: another mount's file, never written
  // here, so there is no base.
  uint64_t f = m.create(1, "f");
  ASSERT_EQ(m.write(f, 3 * kBlock, "three"), kOK);
  ASSERT_EQ(m.write(f, 1 * kBlock, "one"), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  m.drive().create(1, "g", 0);
  uint64_t g = Seen(m, 1, "g");
  ASSERT_NE(g, 0u);
  Batch first = Cut(fs, Queued(fs), 1);
  Answer(fs, first, {});

  ASSERT_EQ(m.write(f, 0, "zero"), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  ASSERT_EQ(Chmod(fs, g, 0600), kOK);
  Batch b = Cut(fs, Queued(fs), 2);
  ASSERT_EQ(b.req.Ops.size(), 2u);
  const uint64_t seq = fs.logTail() - 1;  // the write of f

  fs.giveBase(b.req, b.positions, {0, 1, 7, -1});
  const proto::Op& wf = b.req.Ops[0];
  EXPECT_TRUE(wf.HasBase);
  EXPECT_FALSE(wf.Strict);
  ASSERT_EQ(wf.BaseBlocks.size(), 2u);
  EXPECT_EQ(wf.BaseBlocks[0].Idx, 1u);
  EXPECT_EQ(wf.BaseBlocks[1].Idx, 3u);
  for (const proto::Block& bb : wf.BaseBlocks) {
    EXPECT_EQ(bb.Key, first.req.Seg) << "the acknowledged inline blocks are in the segment";
  }
  EXPECT_EQ(wf.BaseBlocks[0].Off + wf.BaseBlocks[0].Len + wf.BaseBlocks[1].Len, 8)
      << "block 1 was laid out after block 3";
  EXPECT_TRUE(b.req.Ops[1].Strict) << "g has no base";
  EXPECT_FALSE(b.req.Ops[1].HasBase);
  EXPECT_EQ(Lines(log.lines(), "the file \"f\" (inode " + std::to_string(f) + ") was changed"), 0)
      << "which change is the later one is the answer's to say";

  // The batch's entries say the same, in memory and in the journal, so a
  // repeat after a crash sends what was sent.
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    EXPECT_TRUE(fs.pending[b.positions[0]].op.HasBase);
    EXPECT_EQ(fs.pending[b.positions[0]].op.BaseBlocks.size(), 2u);
    EXPECT_TRUE(fs.pending[b.positions[1]].op.Strict);
  }
  std::vector<JOp> logged = m.journalOps();
  std::optional<Recovered> rec = m.journal();
  ASSERT_TRUE(rec);
  ASSERT_GE(seq, rec->flushed + 1);
  const proto::Op& jw = logged.at(seq - rec->flushed - 1).Op;
  EXPECT_TRUE(jw.HasBase);
  EXPECT_EQ(jw.BaseBlocks, wf.BaseBlocks);

  // Stale again: strict, without blocks; and again: it stays strict.
  fs.giveBase(b.req, b.positions, {0, 0});
  EXPECT_TRUE(b.req.Ops[0].Strict) << "an index listed twice is one step";
  EXPECT_FALSE(b.req.Ops[0].HasBase);
  EXPECT_TRUE(b.req.Ops[0].BaseBlocks.empty());
  fs.giveBase(b.req, b.positions, {0});
  EXPECT_TRUE(b.req.Ops[0].Strict);
  logged = m.journalOps();
  EXPECT_TRUE(logged.at(seq - rec->flushed - 1).Op.Strict);
  EXPECT_TRUE(logged.at(seq - rec->flushed - 1).Op.BaseBlocks.empty());
  Answer(fs, b, {});

  // A change of attributes alone goes with its base too, but the file does
  // not become what this mount has: its content stays the other mount's,
  // which is said once the answer comes.
  ASSERT_EQ(Chmod(fs, g, 0700), kOK);
  Batch c = Cut(fs, Queued(fs), 3);
  ASSERT_EQ(c.req.Ops.size(), 1u);
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    fs.table.find(g)->wsMake().base.emplace();
  }
  const std::string attrs = "the file \"g\" (inode " + std::to_string(g) +
                            ") was changed by another mount meanwhile; this mount's attributes";
  const long before = Lines(log.lines(), attrs);
  fs.giveBase(c.req, c.positions, {0});
  EXPECT_TRUE(c.req.Ops[0].HasBase);
  Answer(fs, c, {});
  EXPECT_EQ(Lines(log.lines(), "(inode " + std::to_string(g) +
                                   ") was changed by another mount "
                                   "meanwhile; this mount's change is the later one"),
            0);
  EXPECT_EQ(Lines(log.lines(), attrs), before + 1);
}

// A write sent again with its base: the answer says which of the two
// mounts' changes is the later one, and the log says what the answer says.
// A write that lost (Over) is a conflict: one line in the conflict log, one
// count; one that won or was refused is not.
TEST(GiveBase, TheLogSaysWhatTheAnswerSaysAndAWriteThatLostIsAConflict) {
  vantrel::testing::LogCapture log;
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  ASSERT_EQ(m.write(f, 0, "first"), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  Answer(fs, Cut(fs, Queued(fs), 1), {});
  const std::string about =
      "the file \"f\" (inode " + std::to_string(f) + ") was changed by another mount meanwhile; ";
  const std::string won = about + "this mount's change is the later one";
  const std::string lost = about + "the other mount's change is the later one";
  auto conflicts = [&] { return fs.status().Conflicts; };

  struct Case {
    const char* name;
    bool over;
    bool refused;
    long won, lost;  // log lines of each kind after the answer
    int64_t counted;
  } cases[] = {
      {"taken", false, false, 1, 0, 0},
      {"refused", false, true, 0, 0, 0},
      {"over", true, false, 0, 1, 1},  // last: the file is loaded again after it
  };
  uint64_t batch = 2;
  for (const Case& c : cases) {
    const long wonBefore = Lines(log.lines(), won), lostBefore = Lines(log.lines(), lost);
    const int64_t before = conflicts();
    ASSERT_EQ(m.write(f, 0, std::string("by ") + c.name), kOK);
    ASSERT_EQ(fs.Flush(f), kOK);
    Batch b = Cut(fs, Queued(fs), batch++);
    ASSERT_EQ(b.req.Ops.size(), 1u) << c.name;
    fs.giveBase(b.req, b.positions, {0});
    ASSERT_TRUE(b.req.Ops[0].HasBase) << c.name;
    EXPECT_EQ(Lines(log.lines(), about), wonBefore + lostBefore) << c.name << ": before the answer";
    proto::CommitResp resp;
    if (c.over) resp.Over = {0};
    if (c.refused) resp.Refused = {proto::Refusal{0, "no"}};
    Answer(fs, b, resp);
    EXPECT_EQ(Lines(log.lines(), won), wonBefore + c.won) << c.name;
    EXPECT_EQ(Lines(log.lines(), lost), lostBefore + c.lost) << c.name;
    EXPECT_EQ(conflicts(), before + c.counted) << c.name;
  }
  const std::string text = fs.Conflicts(61440);
  EXPECT_NE(text.find("  write /f  another mount changed the file later, and the later change "
                      "wins: the file has that mount's content, and the bytes of this change "
                      "were not taken\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(AckBase, ATruncationCutsTheBaseBeforeTheWrittenBlocksGoInAndInlineBlocksAreInTheSegment) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  for (uint64_t i = 0; i < 4; ++i) ASSERT_EQ(m.write(f, i * kBlock, "b" + std::to_string(i)), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  Batch one = Cut(fs, Queued(fs), 1);
  // Behind it: cut from block 2 on, then block 2 written again (inline) and
  // block 5 past 1 MiB (a keyed block), one write with a truncation.
  ASSERT_EQ(m.setSize(f, 2 * kBlock), kOK);
  ASSERT_EQ(m.write(f, 2 * kBlock, "new two"), kOK);
  ASSERT_EQ(m.write(f, 5 * kBlock, std::string(MiB + 1, 'k')), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  testing::FinishUploads(fs, f);
  Answer(fs, one, {});
  NodeRef n = NodeOf(fs, f);
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    ASSERT_TRUE(n->ws().base) << "a change of f is still queued";
    ASSERT_EQ(n->ws().base->size(), 4u);
    for (const auto& [idx, r] : *n->ws().base) {
      EXPECT_EQ(r.key, one.req.Seg) << idx;
      EXPECT_FALSE(r.mem);
      EXPECT_FALSE(r.own);
    }
    EXPECT_EQ(n->ws().base->at(1).off, 2) << "block 1's bytes follow block 0's in the segment";
  }

  Batch two = Cut(fs, Queued(fs), 2);
  ASSERT_EQ(two.req.Ops.size(), 1u);
  ASSERT_TRUE(two.req.Ops[0].Trunc);
  ASSERT_EQ(two.req.Ops[0].TruncFrom, 2u);
  std::string keyed;
  for (const proto::Block& b : two.req.Ops[0].Blocks) {
    if (b.Idx == 5) keyed = b.Key;
  }
  ASSERT_FALSE(keyed.empty());
  ASSERT_EQ(m.write(f, 6 * kBlock, "six"), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  Answer(fs, two, {});
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    ASSERT_TRUE(n->ws().base);
    const std::map<uint32_t, bref>& base = *n->ws().base;
    ASSERT_EQ(base.size(), 4u);
    EXPECT_EQ(base.at(0).key, one.req.Seg);
    EXPECT_EQ(base.at(1).key, one.req.Seg);
    EXPECT_EQ(base.count(3), 0u) << "the truncation removed block 3";
    EXPECT_EQ(base.at(2).key, two.req.Seg) << "the written block 2 survives the cut";
    EXPECT_EQ(base.at(2).off, 0);
    EXPECT_EQ(base.at(2).n, 7);
    EXPECT_EQ(base.at(5).key, keyed);
    EXPECT_EQ(base.at(5).off, 0);
    EXPECT_EQ(base.at(5).n, MiB + 1);
  }
  Batch three = Cut(fs, Queued(fs), 3);
  Answer(fs, three, {});
  std::unique_lock<SpreadLock> lk(fs.mu);
  EXPECT_FALSE(n->ws().base) << "nothing of f is unacknowledged";
}

TEST(AckBase, LeavesDirectoriesRemovalsAndFilesWithoutABaseAlone) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t d = m.mkdir(1, "d");
  uint64_t f = m.create(1, "f");
  testing::AckReady(fs);
  NodeRef dn = NodeOf(fs, d), fn = NodeOf(fs, f);
  std::unique_lock<SpreadLock> lk(fs.mu);
  pend p;
  p.op.Kind = kOpWrite;
  p.op.Ino = f;
  pblock b;
  b.idx = 0;
  b.key = "blk/1/1";
  b.n = 10;
  p.blks.push_back(b);
  fs.ackBase(p, "seg/1/1");
  EXPECT_FALSE(fn->ws().base) << "no base: nothing to keep in step";
  fn->wsMake().base.emplace();
  p.op.Kind = kOpRemove;
  fs.ackBase(p, "seg/1/1");
  EXPECT_TRUE(fn->ws().base->empty()) << "a removal changes no content";
  p.op.Kind = kOpWrite;
  p.op.Ino = d;
  p.op.IsDir = true;
  dn->wsMake().base.emplace();
  fs.ackBase(p, "seg/1/1");
  EXPECT_TRUE(dn->ws().base->empty());
}

TEST(Over, TheMapIsLoadedAgainAfterTheLastUnacknowledgedChangeAndSaidOncePerEpisode) {
  vantrel::testing::LogCapture log;
  LocalMount m;
  FS& fs = m.fs();
  m.drive().create(1, "f", 0);
  const uint64_t f = Seen(m, 1, "f");
  ASSERT_NE(f, 0u);
  ASSERT_EQ(m.write(f, 0, "mine, first"), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  Batch one = Cut(fs, Queued(fs), 1);
  ASSERT_EQ(m.write(f, 0, "mine, second"), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  // Meanwhile the other mount wrote f, and the service keeps its content.
  const std::string theirs = "the other mount's bytes";
  const std::string key = proto::BlockKey(77, 1);
  ASSERT_TRUE(fs.objStore->Put(key, theirs).ok());
  m.drive().write(1, "f", {proto::Block{0, key, 0, static_cast<int32_t>(theirs.size())}},
                  theirs.size());
  NodeRef n = NodeOf(fs, f);
  uint64_t gen = 0;
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    gen = n->gen;
  }
  // The first write comes back Over; the second is still queued, so
  // nothing is loaded yet.
  proto::CommitResp over;
  over.Over = {0};
  Answer(fs, one, over);
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    EXPECT_TRUE(n->over);
    EXPECT_TRUE(n->loaded);
    EXPECT_EQ(n->gen, gen);
  }
  EXPECT_EQ(m.read(f, 0, 100), "mine, second") << "this mount's change is still on its way";

  Batch two = Cut(fs, Queued(fs), 2);
  Answer(fs, two, over);
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    EXPECT_FALSE(n->over);
    EXPECT_FALSE(n->loaded);
    EXPECT_EQ(n->gen, gen + 1);
    EXPECT_FALSE(n->ws().base);
  }
  EXPECT_EQ(m.attr(f).size, theirs.size()) << "the size is the other mount's";
  EXPECT_EQ(m.read(f, 0, 100), theirs);
  const std::string said = "the file \"f\" (inode " + std::to_string(f) +
                           ") was changed by "
                           "another mount meanwhile; this mount's attributes";
  EXPECT_EQ(Lines(log.lines(), said), 1) << "one episode, one line";

  // A second episode is said again, and loads again.
  ASSERT_EQ(m.write(f, 0, "mine, third"), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  Batch three = Cut(fs, Queued(fs), 3);
  Answer(fs, three, over);
  EXPECT_EQ(Lines(log.lines(), said), 2);
  EXPECT_EQ(m.read(f, 0, 100), theirs);

  // A change of attributes sent strict is an episode too, though the
  // service lists only writes in Over.
  ASSERT_EQ(Chmod(fs, f, 0600), kOK);
  Batch four = Cut(fs, Queued(fs), 4);
  fs.giveBase(four.req, four.positions, {0});
  ASSERT_TRUE(four.req.Ops[0].Strict);
  Answer(fs, four, {});
  EXPECT_EQ(Lines(log.lines(), said), 3);
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    EXPECT_FALSE(n->loaded);
  }

  // Unless a write of the file earlier in the batch won: the content is this
  // mount's then.
  ASSERT_EQ(m.attr(f).size, theirs.size());
  ASSERT_EQ(m.write(f, 0, "mine, fourth"), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  ASSERT_EQ(Chmod(fs, f, 0640), kOK);
  Batch won = Cut(fs, Queued(fs), 5);
  ASSERT_EQ(won.req.Ops.size(), 1u) << "the change of mode folds into the write";
  won.req.Ops.push_back(won.req.Ops[0]);
  won.req.Ops[1].Kind = kOpAttr;
  won.req.Ops[1].Strict = true;
  Answer(fs, won, {});
  EXPECT_EQ(Lines(log.lines(), said), 3);
  EXPECT_EQ(m.read(f, 0, 100), "mine, fourth" + theirs.substr(12));

  // Indexes out of range and directories are not marked.
  uint64_t d = m.mkdir(1, "d");
  Batch six = Cut(fs, Queued(fs), 6);
  proto::CommitResp odd;
  odd.Over = {0, 5, -2};
  Answer(fs, six, odd);
  std::unique_lock<SpreadLock> lk(fs.mu);
  EXPECT_FALSE(fs.table.find(d)->over);
}

// A listing of the parent that left before the file was loaded again was
// asked against a stamp that no longer says what this mount holds: its
// answer must not take the place of the whole listing the reload asked for,
// or the next Watch is answered "unchanged" and the old size stays for good.
TEST(Over, AListingOutWhileTheFileIsLoadedAgainLeavesTheWholeListingToCome) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holdNextWatch{false};
  LocalMount m;
  FS& fs = m.fs();
  m.drive().create(1, "f", 0);
  const uint64_t f = Seen(m, 1, "f");
  ASSERT_NE(f, 0u);
  ASSERT_EQ(m.write(f, 0, "mine"), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  Batch one = Cut(fs, Queued(fs), 1);
  const std::string theirs = "the other mount's bytes";
  const std::string key = proto::BlockKey(77, 1);
  ASSERT_TRUE(fs.objStore->Put(key, theirs).ok());
  m.drive().write(1, "f", {proto::Block{0, key, 0, static_cast<int32_t>(theirs.size())}},
                  theirs.size());

  // A lookup refreshes the root; its Watch is answered once the batch is.
  m.drive().setScript([&](const std::string& method,
                          const std::string&) -> std::optional<Result<std::string>> {
    if (method == proto::kWatch && holdNextWatch.exchange(false)) released.wait();
    return std::nullopt;
  });
  holdNextWatch = true;
  const int watches = m.drive().calls(proto::kWatch);
  m.clock += 31'000'000'000;
  std::thread lister([&] { (void)m.lookup(1, "f"); });
  ASSERT_TRUE(m.drive().awaitCalls(proto::kWatch, watches + 1));
  proto::CommitResp over;
  over.Over = {0};
  Answer(fs, one, over);
  release.set_value();
  lister.join();

  // Past any pause a held-back listing waits: the reply may be a stale one.
  m.clock += 1'000'000'000;
  EXPECT_EQ(m.attr(f).size, theirs.size()) << "the size is the other mount's";
  EXPECT_EQ(m.read(f, 0, 100), theirs);
}

proto::CommitResp Merged(int32_t op, uint64_t ino) {
  proto::CommitResp r;
  r.Merged.push_back(proto::Merge{op, ino});
  return r;
}

TEST(Adopt, ACreatedDirectoryTakesTheServicesNumberWithItsChildrenAndTheOperationsBehindTheBatch) {
  LocalMount m;
  FS& fs = m.fs();
  const uint64_t old = m.mkdir(1, "d");
  const uint64_t c = m.create(old, "c");
  Batch b = Cut(fs, Queued(fs), 1);
  ASSERT_EQ(b.req.Ops.size(), 2u);
  // Behind the batch: a create in d, a change of d, a rename out of d.
  const uint64_t e = m.create(old, "e");
  ASSERT_EQ(Chmod(fs, old, 0700), kOK);
  ASSERT_EQ(fs.Rename(old, "c", 1, "c2", 0), kOK);
  const size_t behind = Queued(fs) - b.count;
  ASSERT_EQ(behind, 3u);

  // The kernel still holds the number the service keeps, from before this
  // mount evicted it, and under an alias.
  const uint64_t now = 5000, alias = 5001;
  uint64_t kref = 0;
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    fs.table.ghosts[now] = ghost{1, 2, 0};
    fs.table.aliases[alias] = now;
    kref = fs.table.find(old)->kref.load();
  }
  proto::CommitResp r = Merged(0, now);
  r.Merged.push_back(proto::Merge{1, 0});    // no inode: ignored
  r.Merged.push_back(proto::Merge{1, c});    // its own number: ignored
  r.Merged.push_back(proto::Merge{9, 777});  // no such operation
  Answer(fs, b, r);

  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    node* d = fs.table.find(now);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ino, now);
    EXPECT_EQ(fs.table.find(old), d);
    EXPECT_EQ(fs.table.find(alias), d);
    EXPECT_NE(std::find(d->aka().begin(), d->aka().end(), old), d->aka().end());
    EXPECT_NE(std::find(d->aka().begin(), d->aka().end(), alias), d->aka().end());
    EXPECT_EQ(d->kref.load(), kref + 2) << "the ghost's references are the node's now";
    EXPECT_EQ(fs.table.ghosts.count(now), 0u);
    EXPECT_EQ(fs.table.aliases.count(alias), 0u);
    EXPECT_TRUE(d->ds().stale);
    EXPECT_EQ(fs.table.find(c)->parent, 1u) << "renamed out of d";
    EXPECT_EQ(fs.table.find(e)->parent, now);
    EXPECT_EQ(fs.table.find(777), nullptr);
    EXPECT_TRUE(fs.table.find(1)->ds().stale) << "the parent is asked for again";

    const proto::Op& create = fs.pending[0].op;
    EXPECT_EQ(create.Kind, kOpCreate);
    EXPECT_EQ(create.Dir, now);
    EXPECT_EQ(create.Ino, e) << "a create keeps its own number";
    EXPECT_EQ(fs.pending[1].op.Ino, now);
    EXPECT_EQ(fs.pending[2].op.Dir, now);
    EXPECT_EQ(fs.pending[2].op.Dir2, 1u);
  }
  // The journal holds them renumbered (behind the batch's, which this
  // stand-in for the sender does not mark flushed).
  std::vector<JOp> all = m.journalOps();
  ASSERT_GE(all.size(), behind);
  std::vector<JOp> logged(all.end() - static_cast<std::ptrdiff_t>(behind), all.end());
  EXPECT_EQ(logged[0].Op.Dir, now);
  EXPECT_EQ(logged[0].Op.Ino, e);
  EXPECT_EQ(logged[1].Op.Ino, now);
  EXPECT_EQ(logged[2].Op.Dir, now);

  // Requests under either number reach the same directory.
  EXPECT_EQ(m.lookup(1, "d"), now);
  EXPECT_EQ(m.lookup(old, "e"), e);
  EXPECT_EQ(m.lookup(now, "c"), 0u) << "renamed away";
}

TEST(Adopt, AMergeIntoANodeHeldUnderTheKeptNumberMovesEverythingTheMergedNodeHeld) {
  LocalMount m;
  FS& fs = m.fs();
  // Another mount's directory e with z in it, listed here.
  const uint64_t now = m.drive().mkdir(1, "e");
  m.drive().create(now, "z");
  ASSERT_EQ(Seen(m, 1, "e"), now);
  const uint64_t z = m.lookup(now, "z");
  ASSERT_NE(z, 0u);
  // d made here, looked up once more; c made in it behind the batch.
  const uint64_t old = m.mkdir(1, "d");
  ASSERT_EQ(m.lookup(1, "d"), old);
  Batch b = Cut(fs, Queued(fs), 1);
  const uint64_t c = m.create(old, "c");
  uint64_t krefX = 0, krefY = 0;
  NodeRef x = NodeOf(fs, old), y = NodeOf(fs, now);
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    krefX = x->kref.load();
    krefY = y->kref.load();
  }
  Answer(fs, b, Merged(0, now));
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    EXPECT_EQ(fs.table.find(old), y.get());
    EXPECT_EQ(fs.table.find(now), y.get());
    EXPECT_EQ(y->ino, now);
    EXPECT_NE(std::find(y->aka().begin(), y->aka().end(), old), y->aka().end());
    ASSERT_TRUE(y->ds().entries);
    EXPECT_EQ(y->ds().entries->at("z"), z);
    EXPECT_EQ(y->ds().entries->at("c"), c);
    EXPECT_EQ(y->ds().pendNames.at("c"), 1);
    EXPECT_EQ(y->kref.load(), krefX + krefY);
    EXPECT_EQ(fs.table.find(c)->parent, now);
    EXPECT_TRUE(x->gone);
    EXPECT_FALSE(x->ds().entries);
    EXPECT_TRUE(x->ds().pendNames.empty());
    EXPECT_EQ(x->kref.load(), 0u);
    EXPECT_EQ(x->pend, 0);
    EXPECT_EQ(fs.pending[0].op.Dir, now);
  }
  // The counts moved with the references: once the rest is acknowledged
  // nothing of the kept directory is pending.
  testing::AckReady(fs);
  std::unique_lock<SpreadLock> lk(fs.mu);
  EXPECT_EQ(y->pend, 0);
  EXPECT_TRUE(y->ds().pendNames.empty());
}

TEST(Adopt, ACreatedFileMergedIntoAnotherKeepsItsUnsentDataOpensAndQueuedChanges) {
  LocalMount m(true, true, true);
  FS& fs = m.fs();
  const uint64_t now = m.drive().create(1, "theirs", 0);
  ASSERT_EQ(Seen(m, 1, "theirs"), now);
  OpenReply o;
  ASSERT_EQ(fs.Open(now, 0, &o), kOK);
  const uint64_t old = m.create(1, "mine");
  ASSERT_EQ(m.write(old, 0, "handed over"), kOK);
  ASSERT_EQ(fs.Flush(old), kOK);
  Batch b = Cut(fs, Queued(fs), 1);
  ASSERT_EQ(b.req.Ops.size(), 1u);
  // Behind the batch a write; after it bytes not handed over yet.
  ASSERT_EQ(m.write(old, 0, "HANDED"), kOK);
  ASSERT_EQ(fs.Flush(old), kOK);
  ASSERT_EQ(m.write(old, 100, "unsent"), kOK);
  NodeRef x = NodeOf(fs, old), y = NodeOf(fs, now);
  // Delivered notices are counted after the mount's own (the lookup of
  // "theirs" announced it).
  ASSERT_TRUE(m.awaitNotice(inval{0, "", now}));
  const size_t mark = m.noticeMark();
  Answer(fs, b, Merged(0, now));

  std::string want = "HANDED over";
  want.resize(100, '\0');
  want += "unsent";
  EXPECT_EQ(m.read(now, 0, 200), want) << "what was written here is the kept file's";
  EXPECT_EQ(m.read(old, 0, 200), want);
  // The kernel drops what it holds under both numbers and the name.
  EXPECT_TRUE(m.awaitNotice(inval{0, "", old}, mark));
  EXPECT_TRUE(m.awaitNotice(inval{0, "", now}, mark)) << "its pages were the other file's";
  EXPECT_TRUE(m.awaitNotice(inval{1, "mine", 0}, mark));
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    node* k = fs.table.find(now);
    EXPECT_EQ(fs.table.find(old), k);
    EXPECT_EQ(k->ino, now);
    EXPECT_EQ(k->opens, 2) << "both opens count on the kept node";
    EXPECT_TRUE(y->gone || k == y.get());
    EXPECT_EQ(k->pend, 1) << "the queued write";
    ASSERT_EQ(fs.pending.size(), 1u);
    EXPECT_EQ(fs.pending[0].op.Ino, now);
  }
  ASSERT_EQ(fs.Flush(now), kOK);
  std::vector<proto::Op> ops = m.ops();
  ASSERT_EQ(ops.size(), 1u) << "the unsent bytes fold into the queued write";
  EXPECT_EQ(ops[0].Ino, now);
  EXPECT_EQ(ops[0].Attr.Size, 106u);
  EXPECT_EQ(fs.Release(now), kOK);
  EXPECT_EQ(fs.Release(old), kOK);
  std::unique_lock<SpreadLock> lk(fs.mu);
  EXPECT_EQ(fs.table.find(now)->opens, 0);
}

TEST(Adopt, WhenBothFilesHaveChangesHereTheCreatedOnesDataIsSentUnderTheKeptNumber) {
  LocalMount m;
  FS& fs = m.fs();
  const uint64_t now = m.drive().create(1, "theirs", 0);
  ASSERT_EQ(Seen(m, 1, "theirs"), now);
  ASSERT_EQ(m.write(now, 0, "written to theirs"), kOK);
  const uint64_t old = m.create(1, "mine");
  Batch b = Cut(fs, Queued(fs), 1);
  ASSERT_EQ(b.req.Ops.size(), 1u);
  ASSERT_EQ(b.req.Ops[0].Ino, old);
  ASSERT_EQ(m.write(old, 4096, "written to mine"), kOK);
  Answer(fs, b, Merged(0, now));
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    EXPECT_EQ(fs.table.find(old), fs.table.find(now));
  }
  fs.flushAllContent();
  bool theirs = false, mine = false;
  std::unique_lock<SpreadLock> lk(fs.mu);
  for (const pend& p : fs.pending) {
    for (const pblock& blk : p.blks) {
      if (!blk.data) continue;
      if (blk.data->find("written to theirs") != std::string::npos) theirs = p.op.Ino == now;
      if (blk.data->find("written to mine") != std::string::npos) mine = p.op.Ino == now;
    }
  }
  EXPECT_TRUE(theirs);
  EXPECT_TRUE(mine) << "the created file's unsent bytes are not lost";
}

}  // namespace
}  // namespace vantrel::client
