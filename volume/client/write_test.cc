// Writing and truncating files in one mount: the unsent buffers, what reads
// see at once, the hand-overs to write-back and the operations they make.
#include <gtest/gtest.h>

#include <mutex>

#include "volume/client/data.h"
#include "volume/proto/keys.h"
#include "volume/client/testing/local_mount.h"
#include "volume/client/testing/write_back.h"

namespace vantrel::client {
namespace {

using testing::LocalMount;

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t kBlock = 16 * MiB;

// The node's unsent buffer lengths by block index.
std::map<uint32_t, size_t> Unsent(FS& fs, uint64_t ino) {
  std::map<uint32_t, size_t> out;
  std::unique_lock<SpreadLock> lk(fs.mu);
  const node* n = fs.table.find(ino);
  if (n->unsent) {
    for (const auto& [i, b] : *n->unsent) out[i] = b.size();
  }
  return out;
}

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251);
  return s;
}

TEST(Write, BytesLandInUnsentBuffersAndReadBackAtOnce) {
  LocalMount m;
  uint64_t f = m.create(1, "f");
  ASSERT_EQ(m.write(f, 100, "0123456789"), kOK);
  EXPECT_EQ(m.attr(f).size, 110u);
  EXPECT_EQ(m.read(f, 0, 200), std::string(100, '\0') + "0123456789");
  EXPECT_EQ(Unsent(m.fs(), f), (std::map<uint32_t, size_t>{{0, 110}}));

  // A write across a block edge changes both buffers, each over its part.
  std::string across = Pattern(4096, 'a');
  ASSERT_EQ(m.write(f, kBlock - 1000, across), kOK);
  EXPECT_EQ(Unsent(m.fs(), f), (std::map<uint32_t, size_t>{{0, kBlock}, {1, 3096}}));
  EXPECT_EQ(m.read(f, kBlock - 1000, 4096), across);
  EXPECT_EQ(m.read(f, 100, 10), "0123456789");
  EXPECT_EQ(m.attr(f).size, kBlock + 3096);
}

TEST(Write, AWriteByAnyoneButRootClearsSetIdBits) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f", 06755);
  ASSERT_EQ(m.write(f, 0, "x", /*uid=*/0), kOK);
  EXPECT_EQ(m.attr(f).mode & 07777, 06755u);
  ASSERT_EQ(m.write(f, 0, "x", /*uid=*/501), kOK);
  EXPECT_EQ(m.attr(f).mode & 07777, 0755u);
  // The kill-suid request clears setgid only with group execute.
  SetAttrRequest req;
  req.valid = kSetMode;
  req.mode = 06745;
  AttrReply a;
  ASSERT_EQ(fs.SetAttr(f, req, &a), kOK);
  req.valid = kSetKillSuid;
  ASSERT_EQ(fs.SetAttr(f, req, &a), kOK);
  EXPECT_EQ(a.attr.mode & 07777, 02745u);
}

TEST(Write, OffsetsPastTheLargestFileAreRefused) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  const uint64_t max = uint64_t{1} << 56;
  struct {
    uint64_t off;
    size_t len;
    int err;
  } cases[] = {
      {max - 4, 4, kOK},
      {max - 4, 5, kEFBIG},
      {max, 1, kEFBIG},
      {uint64_t{1} << 60, 1, kEFBIG},
      {~uint64_t{0} - 4095, 4096, kEINVAL},  // a negative offset from a signed caller
  };
  for (const auto& c : cases) {
    WriteReply n;
    n.size = 7;
    EXPECT_EQ(fs.Write(m.who, f, c.off, std::string(c.len, 'z'), &n), c.err) << c.off;
    EXPECT_EQ(n.size, c.err ? 0u : c.len);
  }
  EXPECT_EQ(m.read(f, 0, 8), std::string(8, '\0')) << "block 0 is untouched";
  EXPECT_EQ(m.attr(f).size, max);
  EXPECT_EQ(m.setSize(f, max + 1), kEFBIG);
  EXPECT_EQ(m.setSize(f, max), kOK);
}

// The requests of fallocate that no kernel sends (it refuses them itself)
// are refused here too, and change nothing; a grow-only allocation never
// shortens a file.
TEST(Write, FallocateRefusesWhatItDoesNotDoAndNeverShortensAFile) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  ASSERT_EQ(m.write(f, 0, "0123456789"), kOK);
  uint64_t d = m.mkdir(1, "d");
  const uint64_t max = uint64_t{1} << 56;
  struct {
    const char* what;
    uint64_t ino;
    uint32_t mode;
    uint64_t off, len;
    int err;
  } cases[] = {
      {"an empty range", f, 0, 0, 0, kEINVAL},
      {"a hole that changes the size", f, kFallocPunchHole, 0, 4, kENOTSUP},
      {"a hole and zeros at once", f, kFallocPunchHole | kFallocZeroRange | kFallocKeepSize, 0, 4,
       kENOTSUP},
      {"another mode bit", f, 0x08, 0, 4, kENOTSUP},
      {"past the largest file", f, 0, max - 4, 5, kEFBIG},
      {"a negative offset", f, 0, ~uint64_t{0} - 4095, 4096, kEINVAL},
      {"a directory", d, 0, 0, 4, kEISDIR},
      {"an unknown item", 999'999'999, 0, 0, 4, kESTALE},
      {"inside the file", f, 0, 2, 4, kOK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs.Fallocate(m.who, c.ino, c.mode, c.off, c.len), c.err) << c.what;
    EXPECT_EQ(m.read(f, 0, 100), "0123456789") << c.what;
  }
  EXPECT_EQ(fs.Fallocate(m.who, f, kFallocZeroRange, 8, 8), kOK);
  EXPECT_EQ(m.read(f, 0, 100), std::string("01234567") + std::string(8, '\0'));
}

TEST(Write, TruncationCutsBuffersAndRemembersTheLowestCut) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  std::string data = Pattern(40 * MiB, 'q');
  for (uint64_t off = 0; off < data.size(); off += 4 * MiB)
    ASSERT_EQ(m.write(f, off, data.substr(off, 4 * MiB)), kOK);
  testing::FinishUploads(fs, f);
  testing::AckReady(fs);
  ASSERT_EQ(m.setSize(f, 20 * MiB), kOK);
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    node& n = *fs.table.find(f);
    EXPECT_TRUE(n.ws().trunc);
    EXPECT_EQ(n.ws().truncFrom, 2u);
    EXPECT_EQ(n.ws().truncSize, 20 * MiB);
    EXPECT_EQ(n.blocks.find(2), nullptr);
  }
  EXPECT_EQ(Unsent(fs, f), (std::map<uint32_t, size_t>{{1, 4 * MiB}}));
  ASSERT_EQ(m.setSize(f, 30 * MiB), kOK);
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    node& n = *fs.table.find(f);
    EXPECT_EQ(n.ws().truncFrom, 2u) << "growing again leaves the cut alone";
    EXPECT_EQ(n.ws().truncSize, 20 * MiB);
  }
  EXPECT_EQ(m.read(f, 20 * MiB - 4, 8), data.substr(20 * MiB - 4, 4) + std::string(4, '\0'));
  EXPECT_EQ(m.read(f, 0, 16), data.substr(0, 16)) << "block 0 reads from its handed-over bytes";
  EXPECT_EQ(m.attr(f).size, 30 * MiB);
}

TEST(Write, ASequentialWriterHandsOverEachFullBlockAsItMovesOn) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  testing::AckUpTo(fs, fs.logTail());
  std::string mib = Pattern(MiB, 's');
  for (uint64_t off = 0; off < kBlock; off += MiB) ASSERT_EQ(m.write(f, off, mib), kOK);
  EXPECT_TRUE(m.ops().empty()) << "a write that ends at 16 MiB hands over nothing";
  ASSERT_EQ(m.write(f, kBlock, mib), kOK);
  std::vector<proto::Op> ops = m.ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Kind, kOpWrite);
  EXPECT_EQ(ops[0].Attr.Size, kBlock) << "announces only the blocks it carries";
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    EXPECT_EQ(fs.pending[0].hold, 1) << "a keyed block waits for its upload";
    EXPECT_EQ(fs.pending[0].blks.at(0).key, proto::BlockKey(fs.num.load(), 1));
    EXPECT_EQ(fs.upBytes, static_cast<int64_t>(kBlock));
    EXPECT_EQ(fs.blksMax, 4096u) << "keys are reserved 4096 at a time";
  }
  std::optional<Recovered> rec = m.journal();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->blks, 4096u) << "the reservation is in the journal before the key";
  EXPECT_EQ(Unsent(fs, f), (std::map<uint32_t, size_t>{{1, MiB}}));
  EXPECT_EQ(m.read(f, kBlock - 4, 8), mib.substr(MiB - 4, 4) + mib.substr(0, 4));

  // Writing on while the upload runs makes a second operation: a held one is
  // not folded into.
  for (uint64_t off = kBlock + MiB; off <= 2 * kBlock; off += MiB)
    ASSERT_EQ(m.write(f, off, mib), kOK);
  ops = m.ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1].Attr.Size, 2 * kBlock);
  // Once stored, the second one takes the rest by folding.
  testing::FinishUploads(fs, f);
  ASSERT_EQ(fs.Flush(f), kOK);
  ops = m.ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1].Attr.Size, 2 * kBlock + MiB) << "the whole hand-over announces the size";
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    EXPECT_EQ(fs.upBytes, 0);
    ASSERT_EQ(fs.pending[1].blks.size(), 2u);
    EXPECT_EQ(fs.pending[1].blks[1].idx, 2u);
    EXPECT_EQ(fs.pending[1].blks[1].data->size(), MiB) << "1 MiB travels inline";
    EXPECT_EQ(fs.pending[1].hold, 0);
    EXPECT_TRUE(fs.table.dirty.empty());
  }
}

// Acknowledged, a stored block's entry takes the block map's small form and
// reads as before. An entry that a later hand-over replaced before the first
// acknowledgement stays the later one until that one is acknowledged too.
TEST(Write, AnAcknowledgedBlockIsKeptSmallUnlessItWasReplacedMeanwhile) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  // Block 0's entry and, when it is write-back's, the record and the
  // operation that carries it.
  struct Held {
    std::optional<BlockEntry> entry;
    std::shared_ptr<bref> ref;
    uint64_t seq = 0;
  };
  auto held = [&] {
    Held h;
    std::unique_lock<SpreadLock> lk(fs.mu);
    if (const BlockEntry* e = fs.table.find(f)->blocks.find(0)) h.entry = *e;
    for (size_t i = 0; i < fs.pending.size(); ++i) {
      for (const pblock& b : fs.pending[i].blks) {
        if (h.entry && b.ref && b.ref.get() == h.entry->ref()) {
          h.ref = b.ref;
          h.seq = fs.flushed + i + 1;
        }
      }
    }
    return h;
  };
  const std::string first = Pattern(kBlock, 'a'), second = Pattern(kBlock, 'b');
  ASSERT_EQ(m.write(f, 0, first), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  const Held one = held();
  ASSERT_TRUE(one.ref) << "a handed-over block is write-back's";
  ASSERT_EQ(m.write(f, 0, second), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  const Held two = held();
  ASSERT_TRUE(two.ref);
  ASSERT_NE(two.ref, one.ref);
  ASSERT_LT(one.seq, two.seq) << "an operation that waits for an upload is not folded into";

  testing::FinishUploads(fs, f);
  testing::AckUpTo(fs, one.seq);
  Held now = held();
  ASSERT_TRUE(now.entry);
  EXPECT_EQ(now.entry->ref(), two.ref.get()) << "the first acknowledgement left the later entry";
  EXPECT_TRUE(now.entry->own());
  EXPECT_FALSE(one.ref->own);
  EXPECT_EQ(m.read(f, kBlock - 5, 5), second.substr(kBlock - 5));

  testing::AckUpTo(fs, two.seq);
  now = held();
  ASSERT_TRUE(now.entry);
  EXPECT_FALSE(now.entry->shared());
  EXPECT_EQ(now.entry->key(), two.ref->key);
  EXPECT_EQ(now.entry->n(), static_cast<int32_t>(kBlock));
  EXPECT_EQ(m.read(f, 0, 5), second.substr(0, 5));
  EXPECT_EQ(m.read(f, kBlock - 5, 5), second.substr(kBlock - 5));
}

// A file's write-back state lives only while it has changes on their way:
// freed once they are handed over, stored and acknowledged, made again by the
// next change, which reads back and is handed over as the first was.
TEST(Write, TheWriteStateIsFreedWhenTheFileIsCleanAndMadeAgainByTheNextChange) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  auto state = [&] {
    std::unique_lock<SpreadLock> lk(fs.mu);
    const node* n = fs.table.find(f);
    return std::pair<bool, bool>{n->w != nullptr, n->unsent != nullptr};
  };
  auto settle = [&] {
    ASSERT_EQ(fs.Flush(f), kOK);
    testing::FinishUploads(fs, f);
    testing::AckReady(fs);
    std::unique_lock<SpreadLock> lk(fs.mu);
    fs.reread(f);  // what the sender does for an acknowledged batch's files
  };
  const std::string big = Pattern(kBlock + MiB, 'w');  // one keyed block, one inline
  ASSERT_EQ(m.write(f, 0, big), kOK);
  EXPECT_EQ(state(), std::make_pair(true, true));
  settle();
  EXPECT_EQ(state(), std::make_pair(false, false)) << "clean again";
  EXPECT_EQ(m.read(f, kBlock - 3, 6), big.substr(kBlock - 3, 6));

  ASSERT_EQ(m.setSize(f, 100), kOK);
  ASSERT_EQ(m.write(f, 50, "later"), kOK);
  EXPECT_EQ(state(), std::make_pair(true, true));
  EXPECT_EQ(m.read(f, 48, 10), big.substr(48, 2) + "later" + big.substr(55, 3));
  settle();
  EXPECT_EQ(state(), std::make_pair(false, false));
  EXPECT_EQ(m.read(f, 48, 10), big.substr(48, 2) + "later" + big.substr(55, 3));
  std::vector<proto::Op> ops = m.ops();
  EXPECT_TRUE(ops.empty());
  EXPECT_EQ(m.attr(f).size, 100u);
}

TEST(Write, APendingCutInsideABlockHoldsPartialHandOversBack) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  std::string mib = Pattern(MiB, 't');
  for (uint64_t off = 0; off < 40 * MiB; off += MiB) ASSERT_EQ(m.write(f, off, mib), kOK);
  testing::FinishUploads(fs, f);
  testing::AckReady(fs);
  ASSERT_EQ(fs.Flush(f), kOK);
  testing::FinishUploads(fs, f);
  testing::AckReady(fs);
  ASSERT_TRUE(m.ops().empty());
  ASSERT_EQ(m.setSize(f, 20 * MiB), kOK);
  for (uint64_t off = 20 * MiB; off < 40 * MiB; off += MiB) ASSERT_EQ(m.write(f, off, mib), kOK);
  EXPECT_TRUE(m.ops().empty()) << "no partial hand-over while a cut inside a block waits";
  ASSERT_EQ(fs.Flush(f), kOK);
  std::vector<proto::Op> ops = m.ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_TRUE(ops[0].Trunc);
  EXPECT_EQ(ops[0].TruncFrom, 2u);
  EXPECT_EQ(ops[0].Attr.Size, 40 * MiB);
}

TEST(Write, HandOversFollowTheFoldRules) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  ASSERT_EQ(m.write(f, 0, Pattern(3 * MiB, 'c')), kOK);
  ASSERT_EQ(m.setSize(f, MiB), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  std::vector<proto::Op> ops = m.ops();
  ASSERT_EQ(ops.size(), 1u) << "the content folds into the create";
  EXPECT_EQ(ops[0].Kind, kOpCreate);
  EXPECT_FALSE(ops[0].Trunc) << "a create is never a truncation";
  EXPECT_EQ(ops[0].Attr.Size, MiB);

  // A whole hand-over of a file with nothing new makes no operation.
  ASSERT_EQ(fs.Flush(f), kOK);
  EXPECT_EQ(m.ops().size(), 1u);

  // An attribute change into which a truncation folds becomes a write.
  testing::AckReady(fs);
  SetAttrRequest chmod;
  chmod.valid = kSetMode;
  chmod.mode = 0600;
  AttrReply a;
  ASSERT_EQ(fs.SetAttr(f, chmod, &a), kOK);
  ASSERT_EQ(m.setSize(f, 10), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  ops = m.ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Kind, kOpWrite);
  EXPECT_TRUE(ops[0].Trunc);
  EXPECT_EQ(ops[0].TruncFrom, 1u);
  EXPECT_EQ(ops[0].Attr.Mode & 07777, 0600u);
  EXPECT_EQ(ops[0].Attr.Size, 10u);

  // A rename between two writes ends the window: the second write is an
  // operation of its own, after the rename, so the service applies them in
  // the order they were made.
  ASSERT_EQ(fs.Rename(1, "f", 1, "g", 0), kOK);
  ASSERT_EQ(m.write(f, 0, "after"), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  ops = m.ops();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[1].Kind, kOpRename);
  EXPECT_EQ(ops[2].Kind, kOpWrite);
  EXPECT_EQ(ops[2].Dir, 1u);
  EXPECT_EQ(ops[2].Base, ops[0].New);
}

TEST(Write, RepeatedFoldsWriteAnOperationToTheJournalOncePerSync) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  ASSERT_EQ(fs.Flush(f), kOK);
  int64_t before = fs.journal->length();
  std::string page = Pattern(4096, 'j');
  NodeRef n;
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    n = fs.table.ref(f);
  }
  // Hand-overs without a close, as the ticker makes them.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(m.write(f, uint64_t(i) * 4096, page), kOK);
    fs.flushContent(*n);
  }
  EXPECT_EQ(m.ops().size(), 1u);
  EXPECT_EQ(fs.journal->length(), before) << "folds are written at the next sync";
  std::vector<JOp> back = m.journalOps();
  ASSERT_EQ(back.size(), 1u);
  ASSERT_EQ(back[0].Blks.size(), 1u);
  EXPECT_EQ(back[0].Blks[0].Data.size(), 200u * 4096);
  EXPECT_LT(fs.journal->length() - before, 2 * 200 * 4096);
}

TEST(Write, WhatACloseHandedOverIsInTheJournalFileAtOnceAndWrittenAtMostTwice) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  ASSERT_EQ(fs.Flush(f), kOK);
  const int64_t before = fs.journal->length();
  std::string page = Pattern(4096, 'c');
  auto onDisk = [&] {
    // The file as a killed process leaves it: nothing synced, nothing
    // written out of memory.
    Result<std::unique_ptr<Dir>> d = OpenOsDir(m.dir(), false);
    EXPECT_TRUE(d.ok());
    std::optional<Recovered> rec = readJournal(**d).rec;
    uint64_t size = 0;
    for (const JOp& op : rec ? rec->ops : std::vector<JOp>{}) size = std::max(size, op.Op.Attr.Size);
    return size;
  };
  int64_t blocks = 0;  // the inline block each close hands over, whole
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(m.write(f, uint64_t(i) * 4096, page), kOK);
    ASSERT_EQ(fs.Flush(f), kOK);
    ASSERT_EQ(onDisk(), uint64_t(i + 1) * 4096) << "close " << i;
    blocks += (i + 1) * 4096;
  }
  EXPECT_EQ(m.ops().size(), 1u) << "the closes still fold into one operation";
  // A keyed block folded in makes the operation wait for its upload; the
  // close writes it all the same.
  ASSERT_EQ(m.write(f, 0, Pattern(2 * MiB, 'k')), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  Result<std::unique_ptr<Dir>> d = OpenOsDir(m.dir(), false);
  ASSERT_TRUE(d.ok());
  std::optional<Recovered> rec = readJournal(**d).rec;
  ASSERT_TRUE(rec.has_value());
  ASSERT_FALSE(rec->ops.empty());
  bool keyed = false;
  for (const JBlock& b : rec->ops.back().Blks) keyed |= !b.Key.empty() && b.N == 2 * MiB;
  EXPECT_TRUE(keyed);
  EXPECT_LT(fs.journal->length() - before, blocks + 200 * 1024)
      << "one copy of the handed-over block per close";
}

TEST(Write, AnOperationsInlineDataIsCappedByCuttingANewOne) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  // Twelve blocks of 1 MiB each: more inline data than one operation keeps.
  for (uint64_t i = 0; i < 12; ++i) ASSERT_EQ(m.write(f, i * kBlock, Pattern(MiB, 'k')), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  std::unique_lock<SpreadLock> lk(fs.mu);
  ASSERT_EQ(fs.pending.size(), 2u);
  EXPECT_LE(fs.pending[0].bytes, kOpInlineCap + kOpWeight);
  EXPECT_EQ(fs.pending[0].blks.size() + fs.pending[1].blks.size(), 12u);
  EXPECT_EQ(fs.pending[1].op.Attr.Size, 11 * kBlock + MiB);
}

}  // namespace
}  // namespace vantrel::client
