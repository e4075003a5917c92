/*
 * Drives the journal through its writer (begin, op, add, sync, cut, reserve) and its reader on an
 * in-memory disk that can fail chosen calls or lose power, then compares what is read back with
 * what had to survive. A rewrite through begin installs a header and a queue; later records are
 * appended and become durable at a sync, cut or reserve. Reading replays the file in order and
 * stops at the first record that breaks a rule, keeping what came before it. The corruption tests
 * damage bytes at known record boundaries, and the crash test near the end cuts the power after
 * every disk change of a whole session.
 */
#include "volume/client/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "volume/client/journal_json.h"
#include "volume/proto/codec.h"
#include "volume/util/crc32c.h"
#include "volume/util/testing/fault_disk.h"
#include "volume/util/testing/temp_dir.h"

namespace vantrel::client {
namespace {

using testing::FaultDisk;
using ::testing::HasSubstr;
using Fault = FaultDisk::Fault;

constexpr uint32_t kClient = 7;

// The mount number fills the high 32 bits and the counter the low ones, so Ver(7, 9) is 7 * 2^32 +
// 9. Widening comes before the shift because shifting a 32-bit value by 32 is undefined.
uint64_t Ver(uint32_t client, uint32_t v) { return (uint64_t{client} << 32) | v; }

// An operation told apart by its Ino and Name: "<ino><name>" in expectations.
JOp Op(uint64_t ino, std::string name = "", uint64_t made = 0, std::string data = "") {
  JOp j;
  // The data decides the kind: empty data makes a create without blocks, anything else a write
  // with a single block that carries the bytes inline.
  j.Op.Kind = data.empty() ? proto::kOpCreate : proto::kOpWrite;
  j.Op.Ino = ino;
  j.Op.Name = std::move(name);
  j.Op.New = made;
  if (!data.empty()) {
    JBlock b;
    b.N = static_cast<int32_t>(data.size());
    b.Data.assign(data.begin(), data.end());
    j.Blks.push_back(b);
  }
  return j;
}

// Keeps the order of r.ops, so comparing the result checks the replay order as well as the
// content. Op(11, "b") shows up as "11b".
std::vector<std::string> Names(const Recovered& r) {
  std::vector<std::string> out;
  for (const auto& o : r.ops) out.push_back(std::to_string(o.Op.Ino) + o.Op.Name);
  return out;
}

// With the default flushed number of 10, the first operation a journal may hold is 11. Tests that
// number their operations differently pass their own value, such as Header(12) before operation
// 13.
JRec Header(uint64_t flushed = 10) { return HeaderRecord(kClient, 42, 3, flushed, 4096, 2); }

// Silences the journal's warnings and keeps them for the tests that read them.
class Journaled : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = SetLogSink([this](std::string_view l) { logged_.emplace_back(l); });
    root_ = disk_.Root();
  }
  // The sink installed by SetUp points into this fixture, so the former one has to be back before
  // the fixture is destroyed; a later log line would otherwise write to a dead logged_.
  void TearDown() override { SetLogSink(std::move(old_)); }

  // Sees what has been written so far, synced or not; a test that wants just the durable part
  // calls Crash first.
  JournalRead Read() { return readJournal(*disk_.Root()); }
  // A listing that fails yields an empty vector, so a missing log directory looks the same here as
  // an empty one.
  std::vector<std::string> Files() {
    auto names = disk_.Root()->List("log");
    return names.ok() ? *names : std::vector<std::string>{};
  }

  FaultDisk disk_;
  std::shared_ptr<Dir> root_;
  LogSink old_;
  std::vector<std::string> logged_;
};

// ------------------------------------------------------------ reading rules

struct ReplayCase {
  const char* name;
  std::vector<JRec> recs;  // after Header(): client 7, vers 3, flushed 10, blks 4096, batch 2
  // The defaults from here on are the values Header() writes, so a case names just what its own
  // records change.
  std::vector<std::string> ops = {};
  uint64_t flushed = 10;
  uint32_t vers = 3;
  uint64_t blks = 4096;
  uint64_t batch = 2;
  // Set while the last cut has no flushed record answering it. The nonce and count below outlive
  // the answer: the answered case expects redo false with nonce 99 and n 5.
  bool redo = false;
  uint64_t nonce = 0;
  int64_t n = 0;
  std::vector<std::string> stored = {};
  const char* stop = "";  // in the reason reading stopped; "" for the clean end
};

TEST_F(Journaled, ReadingFollowsTheOrderOfSequenceNumbers) {
  // The admitted ranges move with the replay. With 10 flushed and 11 read, an operation may carry
  // 11 (replaces the one held) or 12 (extends the queue), while 13 would leave a gap; a flushed
  // record may name 10 or 11. A cut of 5 with just 11 and 12 queued comes back as n = 2, since no
  // more than those can be sent again.
  const ReplayCase cases[] = {
      {.name = "a flushed record drops what it acknowledges",
       .recs = {OpRecord(11, Op(11)), OpRecord(12, Op(12)), OpRecord(13, Op(13)),
                OpRecord(14, Op(14)), FlushedRecord(12, 3)},
       .ops = {"13", "14"},
       .flushed = 12},
      {.name = "an operation two past the last ends the reading",
       .recs = {OpRecord(11, Op(11)), OpRecord(13, Op(13)), OpRecord(12, Op(12))},
       .ops = {"11"},
       .stop = "sequence number 13 outside 11..12"},
      {.name = "an already acknowledged operation ends the reading",
       .recs = {OpRecord(11, Op(11)), OpRecord(10, Op(10))},
       .ops = {"11"},
       .stop = "sequence number 10 outside"},
      {.name = "the later record for a sequence number wins",
       .recs = {OpRecord(11, Op(11, "a")), OpRecord(12, Op(12)), OpRecord(11, Op(11, "b"))},
       .ops = {"11b", "12"}},
      {.name = "an answered cut leaves nothing to repeat",
       .recs = {OpRecord(11, Op(11)), CutRecord(3, 99, 5), FlushedRecord(11, 3)},
       .ops = {},
       .flushed = 11,
       .batch = 3,
       .nonce = 99,
       .n = 5},
      {.name = "an unanswered cut is repeated, its count cut to the operations left",
       .recs = {OpRecord(11, Op(11)), OpRecord(12, Op(12)), CutRecord(3, 99, 5)},
       .ops = {"11", "12"},
       .batch = 3,
       .redo = true,
       .nonce = 99,
       .n = 2},
      {.name = "a cut of no entries ends the reading",
       .recs = {OpRecord(11, Op(11)), CutRecord(3, 99, 0), OpRecord(12, Op(12))},
       .ops = {"11"},
       .stop = "a cut record with 0 entries"},
      {.name = "a flushed record past the last operation ends the reading",
       .recs = {OpRecord(11, Op(11)), FlushedRecord(12, 3)},
       .ops = {"11"},
       .stop = "flushed record for sequence number 12 outside 10..11"},
      {.name = "a flushed record below the acknowledged one ends the reading",
       .recs = {OpRecord(11, Op(11)), FlushedRecord(9, 3)},
       .ops = {"11"},
       .stop = "flushed record for sequence number 9"},
      {.name = "reservations only raise the key count",
       .recs = {ReserveRecord(8192), ReserveRecord(5000)},
       .blks = 8192},
      {.name = "versions of this mount raise the counter, others do not",
       .recs = {OpRecord(11, Op(11, "", Ver(kClient, 9))), OpRecord(12, Op(12, "", Ver(8, 50))),
                OpRecord(13, Op(13, "", Ver(kClient, 5)))},
       .ops = {"11", "12", "13"},
       .vers = 9},
      {.name = "stored keys are collected",
       .recs = {StoredRecord("blk/7/1"), StoredRecord("blk/7/2")},
       .stored = {"blk/7/1", "blk/7/2"}},
      {.name = "a kind this reader does not know is skipped",
       .recs = {OpRecord(11, Op(11)), [] { JRec r; r.Kind = 9; r.Seq = 500; return r; }(),
                OpRecord(12, Op(12))},
       .ops = {"11", "12"}},
      {.name = "a second header ends the reading",
       .recs = {OpRecord(11, Op(11)), Header(20), OpRecord(21, Op(21))},
       .ops = {"11"},
       .stop = "a second header"},
      {.name = "an operation record without its operation ends the reading",
       .recs = {OpRecord(11, Op(11)), [] { JRec r; r.Kind = kJOp; r.Seq = 12; return r; }()},
       .ops = {"11"},
       .stop = "without its operation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j(root_, "cache");
    // begin writes the records as they are given, gaps and old numbers included, which is how the
    // reader gets to meet them; op and add would drop the ones that lie behind. Each round
    // replaces the file of the round before.
    ASSERT_TRUE(j.begin(Header(), c.recs).ok());
    JournalRead got = Read();
    // A reading that stops early still returns a result, so this holds for the cases with a stop
    // reason too. Without a valid header there would be nothing to dereference below.
    ASSERT_TRUE(got.rec.has_value()) << got.stop.text();
    const Recovered& r = *got.rec;
    EXPECT_EQ(Names(r), c.ops);
    EXPECT_EQ(r.client, kClient);
    EXPECT_EQ(r.drive, 42);
    EXPECT_EQ(r.flushed, c.flushed);
    EXPECT_EQ(r.vers, c.vers);
    EXPECT_EQ(r.blks, c.blks);
    EXPECT_EQ(r.batch, c.batch);
    EXPECT_EQ(r.redo, c.redo);
    EXPECT_EQ(r.nonce, c.nonce);
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(std::vector<std::string>(r.stored.begin(), r.stored.end()), c.stored);
    if (*c.stop) {
      EXPECT_THAT(got.stop.why, HasSubstr(c.stop));
    } else {
      EXPECT_TRUE(got.stop.clean()) << got.stop.text();
    }
  }
}

TEST_F(Journaled, NoUsableJournalWithoutAHeaderWithAMountNumber) {
  struct Case {
    const char* name;
    JRec first;
    const char* why;
  } cases[] = {
      {"an operation first", OpRecord(1, Op(1)), "not a header"},
      {"a header of mount 0", HeaderRecord(0, 42, 1, 0, 0, 0), "without a mount number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file;
    std::string payload = proto::Encode(c.first);
    char frame[8];
    // The frame is built by hand because these files must start with something other than a usable
    // header. It is 8 bytes: the payload's length, then the CRC-32C of the payload alone, both
    // little-endian.
    uint32_t len = static_cast<uint32_t>(payload.size()), crc = Crc32c(payload);
    // Byte i takes bits 8i to 8i+7, lowest first: a length of 300 (0x12C) becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(len >> (8 * i));
    for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<char>(crc >> (8 * i));
    // The explicit size of 8 matters, as the frame usually contains zero bytes and a plain C
    // string would end at the first one.
    disk_.Plant("log/journal", std::string(frame, 8) + payload);
    JournalRead got = Read();
    EXPECT_FALSE(got.rec.has_value());
    EXPECT_THAT(got.stop.why, HasSubstr(c.why));
  }
  EXPECT_FALSE(readJournal(*FaultDisk().Root()).rec.has_value()) << "no file at all";
}

// ------------------------------------------------------------ corruption

class Corruption : public Journaled {
 protected:
  // A journal of a header, three operations and a flushed record; offsets_
  // holds where each record begins, and the file's size last.
  void SetUp() override {
    // The base class opens root_, which the journal below needs.
    Journaled::SetUp();
    Journal j(root_, "cache");
    ASSERT_TRUE(j.begin(Header(), {}).ok());
    offsets_.push_back(0);
    // length() counts appended bytes at once, before any sync, so each call records where the next
    // record will begin. The result has six entries, from 0 for the header to the file's size.
    auto mark = [&] { offsets_.push_back(static_cast<uint64_t>(j.length())); };
    mark();
    // 300 bytes of inline data make the payload long enough for the damage tests to hit a byte
    // well inside it.
    j.op(11, Op(11, "", 0, std::string(300, 'a')));
    mark();
    j.op(12, Op(12, "", 0, std::string(300, 'b')));
    mark();
    j.op(13, Op(13));
    mark();
    j.add(FlushedRecord(11, 3));
    mark();
    ASSERT_TRUE(j.sync());
    good_ = *disk_.Contents("log/journal");
    // Ties the offsets to the real file: if length() and the bytes on the disk disagreed, the
    // damage below would land in the wrong record.
    ASSERT_EQ(good_.size(), offsets_.back());
  }

  JournalRead ReadBytes(const std::string& bytes) {
    disk_.Plant("log/journal", bytes);
    return Read();
  }

  std::string good_;
  std::vector<uint64_t> offsets_;  // header, op 11, op 12, op 13, flushed, end
};

TEST_F(Corruption, DamageEndsTheReadingAtTheDamagedRecord) {
  // Inverts one bit in a copy, so good_ stays intact for the next case.
  auto flip = [&](uint64_t at) {
    std::string b = good_;
    b[at] = static_cast<char>(b[at] ^ 0x40);
    return b;
  };
  // Overwrites the length field of operation 12 alone; its checksum and payload stay as they were,
  // so the length is what the reader must object to.
  auto withLength = [&](uint32_t len) {
    std::string b = good_;
    for (int i = 0; i < 4; ++i) b[offsets_[2] + i] = static_cast<char>(len >> (8 * i));
    return b;
  };
  // Within a frame, +0 to +3 is the length, +4 to +7 the checksum and +8 the first payload byte.
  // Flipping 0x40 in the second length byte changes the length by 16384. A length equal to the cap
  // passes the limit check and fails for lack of bytes, whereas 0xFFFFFFF0 has to be refused
  // before anything that large is read.
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"a flipped byte in a payload", flip(offsets_[2] + 8 + 100), "checksum does not match"},
      {"a flipped byte in a length", flip(offsets_[2] + 1), "record of"},
      {"a flipped byte in a checksum", flip(offsets_[2] + 5), "checksum does not match"},
      {"a length of 0", withLength(0), "length of 0"},
      {"a huge declared length", withLength(0xFFFFFFF0u), "above the limit"},
      {"a length of 64 MiB in a small file", withLength(kMaxJournalRecord), "cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalRead got = ReadBytes(c.bytes);
    ASSERT_TRUE(got.rec.has_value());
    // Operation 13 and the flushed record behind the damage are intact but must not be used:
    // nothing after a damaged length can be located reliably, and skipping 12 would leave a gap.
    EXPECT_EQ(Names(*got.rec), std::vector<std::string>{"11"}) << "what came before is used";
    EXPECT_EQ(got.stop.offset, offsets_[2]);
    // The header and operation 11; the damaged record is not counted.
    EXPECT_EQ(got.stop.records, 2u);
    EXPECT_THAT(got.stop.why, HasSubstr(c.why));
    EXPECT_THAT(got.stop.text(), HasSubstr("stopped at byte " + std::to_string(offsets_[2])));
  }
}

TEST_F(Corruption, FilesWithNothingUsable) {
  // Zeros need a rule of their own: the CRC-32C of no bytes is 0, so a frame of zeros would pass
  // as a valid empty record if a length of 0 were allowed. Byte 10 of the damaged header is the
  // third byte of its payload, just past the 8-byte frame.
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"an empty file", "", "no header"},
      {"a file of zeros", std::string(64 << 10, '\0'), "length of 0"},
      {"a torn header", good_.substr(0, offsets_[1] - 1), "cut short"},
      {"a damaged header", std::string(good_).replace(10, 1, "\x7f"), "checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalRead got = ReadBytes(c.bytes);
    EXPECT_FALSE(got.rec.has_value());
    EXPECT_EQ(got.stop.offset, 0u);
    EXPECT_THAT(got.stop.why, HasSubstr(c.why));
  }
}

TEST_F(Corruption, ATornLastRecordLeavesEverythingBeforeIt) {
  const uint64_t last = offsets_[4];
  JournalRead before = ReadBytes(good_.substr(0, last));
  ASSERT_TRUE(before.rec.has_value());
  ASSERT_TRUE(before.stop.clean());
  ASSERT_EQ(Names(*before.rec), (std::vector<std::string>{"11", "12", "13"}));
  // Starts one byte past the record's beginning, because a cut exactly there is a clean end, and
  // stops before the full size. The cuts therefore fall inside the length, the checksum and the
  // payload in turn.
  for (uint64_t cut = last + 1; cut < good_.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    JournalRead got = ReadBytes(good_.substr(0, cut));
    ASSERT_TRUE(got.rec.has_value());
    EXPECT_EQ(Names(*got.rec), Names(*before.rec));
    // The torn record would have acknowledged 11. As it does not count, flushed stays at 10 and 11
    // is still queued, so it would be sent again rather than lost.
    EXPECT_EQ(got.rec->flushed, 10u);
    EXPECT_EQ(got.stop.offset, last);
    EXPECT_THAT(got.stop.why, HasSubstr("cut short"));
  }
}

TEST_F(Corruption, ARepeatedLastRecordChangesNothing) {
  JournalRead once = ReadBytes(good_);
  // Starts at 1 because a second header ends the reading. For the others a repeat is harmless:
  // operation 12 replaces itself, and a second flushed record for 11 still lies within the range
  // 11..13.
  for (size_t r = 1; r + 1 < offsets_.size(); ++r) {
    SCOPED_TRACE("record " + std::to_string(r));
    std::string rec = good_.substr(offsets_[r], offsets_[r + 1] - offsets_[r]);
    std::string prefix = good_.substr(0, offsets_[r + 1]);
    JournalRead a = ReadBytes(prefix);
    JournalRead b = ReadBytes(prefix + rec);
    ASSERT_TRUE(a.rec && b.rec);
    EXPECT_EQ(Names(*a.rec), Names(*b.rec));
    EXPECT_EQ(a.rec->flushed, b.rec->flushed);
    EXPECT_TRUE(b.stop.clean()) << b.stop.text();
  }
  ASSERT_TRUE(once.rec.has_value());
  EXPECT_EQ(Names(*once.rec), (std::vector<std::string>{"12", "13"}));
}

// ------------------------------------------------------------ writing

TEST_F(Journaled, OnlyWhatWasMadeDurableSurvivesAPowerCut) {
  Journal j(root_, "cache");
  ASSERT_TRUE(j.begin(Header(), {OpRecord(11, Op(11))}).ok());
  j.op(12, Op(12));
  // Without an argument the crash drops everything unsynced. begin made operation 11 durable by
  // itself, while op just appends and promises nothing.
  disk_.Crash();
  JournalRead got = Read();
  ASSERT_TRUE(got.rec.has_value());
  EXPECT_EQ(Names(*got.rec), std::vector<std::string>{"11"}) << "12 was never synced";
}

TEST_F(Journaled, RecordsAboutEntriesBehindTheFilesPositionAreNotAppended) {
  // A late cancel of an entry that was acknowledged meanwhile, or refused
  // under an old number, would end the reading of everything after it.
  Journal j(root_, "cache");
  ASSERT_TRUE(j.begin(Header(), {}).ok());  // flushed 10
  // The position starts at 10, so operation 10 and the later flushed record for 9 are dropped.
  // Once 11 is acknowledged, the late operation 11 is dropped as well. What reaches the file is
  // 11, 12, flushed 11, 13, which reads back without a stop as 12 and 13.
  j.op(10, Op(10));
  j.op(11, Op(11));
  j.add(FlushedRecord(9, 2));
  j.op(12, Op(12));
  j.add(FlushedRecord(11, 3));
  j.op(11, Op(11, "late"));
  j.op(13, Op(13));
  JournalRead got = Read();
  ASSERT_TRUE(got.rec.has_value());
  EXPECT_TRUE(got.stop.clean()) << got.stop.text();
  EXPECT_EQ(got.rec->flushed, 11u);
  EXPECT_EQ(Names(*got.rec), (std::vector<std::string>{"12", "13"}));
}

TEST_F(Journaled, EachDurabilityPointCoversEveryRecordBeforeIt) {
  struct Case {
    const char* name;
    // Returns true when the call claims durability. The cut also leaves redo set, since no flushed
    // record answers it before the crash.
    std::function<bool(Journal&)> point;
    bool redo;
    uint64_t blks;
  } cases[] = {
      {"sync", [](Journal& j) { return j.sync(); }, false, 4096},
      {"cut", [](Journal& j) { return j.cut(3, 77, 1) == CutResult::kDurable; }, true, 4096},
      {"reserve", [](Journal& j) { return j.reserve(8192) == CutResult::kDurable; }, false, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultDisk disk;
    Journal j(disk.Root(), "cache");
    ASSERT_TRUE(j.begin(Header(), {}).ok());
    j.op(11, Op(11));
    j.add(StoredRecord("blk/7/1"));
    ASSERT_TRUE(c.point(j));
    // Comes after the durability point, so it must vanish in the crash; it shows that the point is
    // a boundary and that appending does not sync by itself.
    j.op(12, Op(12));
    disk.Crash();
    JournalRead got = readJournal(*disk.Root());
    ASSERT_TRUE(got.rec.has_value());
    EXPECT_EQ(Names(*got.rec), std::vector<std::string>{"11"});
    EXPECT_EQ(got.rec->stored.count("blk/7/1"), 1u);
    EXPECT_EQ(got.rec->redo, c.redo);
    EXPECT_EQ(got.rec->blks, c.blks);
  }
}

TEST_F(Journaled, AFailedSyncIsAFailureAndMovesTheJournalAside) {
  Journal j(root_, "cache");
  ASSERT_TRUE(j.begin(Header(), {}).ok());
  j.op(11, Op(11));
  // Faults are counted from this call on, so the syncs begin has already done do not use it up.
  disk_.FailNth(Fault::kSync, 1);
  EXPECT_FALSE(j.sync());
  EXPECT_TRUE(j.broken());
  // Broken and stale differ: a broken journal takes no more records, and a stale one also still
  // lies at its usual path. Here the move succeeded, so no later mount can take the outdated file
  // for a current one.
  EXPECT_FALSE(j.stale());
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_THAT(logged_[0], HasSubstr("the log on the disk (cache/log/journal) cannot be written: "));
  EXPECT_THAT(logged_[0], HasSubstr("; what is not sent yet is in memory only"));
  auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0], ::testing::StartsWith("journal.broken-"));

  // Broken: nothing more is written, no sync claims success, sending goes on.
  j.op(12, Op(12));
  EXPECT_FALSE(j.sync());
  EXPECT_EQ(j.cut(3, 1, 1), CutResult::kUnrecorded);
  EXPECT_EQ(j.reserve(8192), CutResult::kUnrecorded);
  EXPECT_FALSE(disk_.Contents("log/journal").has_value());
  EXPECT_EQ(logged_.size(), 1u) << "the warning is written at most once a minute";

  // The next rewrite heals it.
  ASSERT_TRUE(j.begin(Header(12), {}).ok());
  EXPECT_FALSE(j.broken());
  j.op(13, Op(13));
  // The cut's sync covers operation 13 too, which is why it survives the crash below.
  EXPECT_EQ(j.cut(4, 2, 1), CutResult::kDurable);
  disk_.Crash();
  JournalRead got = Read();
  ASSERT_TRUE(got.rec.has_value());
  EXPECT_EQ(Names(*got.rec), std::vector<std::string>{"13"});
}

TEST_F(Journaled, FailuresOfEachKindBreakTheJournal) {
  struct Case {
    const char* name;
    Fault fault;
    std::function<bool(Journal&)> call;  // true when the call claims durability
  } cases[] = {
      {"a write of an appended record", Fault::kWrite,
       [](Journal& j) {
         // op has no result, so a failed write shows up first in broken() and then in the sync,
         // which must not claim success for a record that never reached the file.
         j.op(11, Op(11));
         return j.sync();
       }},
      {"the sync of a cut", Fault::kSync,
       [](Journal& j) { return j.cut(3, 1, 1) == CutResult::kDurable; }},
      {"the write of a cut", Fault::kWrite,
       [](Journal& j) { return j.cut(3, 1, 1) == CutResult::kDurable; }},
      {"the sync of a reservation", Fault::kSync,
       [](Journal& j) { return j.reserve(9999) == CutResult::kDurable; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultDisk disk;
    Journal j(disk.Root(), "cache");
    ASSERT_TRUE(j.begin(Header(), {}).ok());
    // Armed after begin so that the fault hits the call under test and not the setup.
    disk.FailNth(c.fault, 1);
    EXPECT_FALSE(c.call(j));
    EXPECT_TRUE(j.broken());
    EXPECT_FALSE(disk.Contents("log/journal").has_value()) << "moved aside";
  }
}

TEST_F(Journaled, AFailedRewriteNeverPutsAPartialJournalInPlace) {
  struct Case {
    const char* name;
    Fault fault;
    int nth;
  } cases[] = {
      {"creating the new file", Fault::kCreate, 1},
      {"writing its third record", Fault::kWrite, 3},
      {"syncing it", Fault::kSync, 1},
      {"renaming it", Fault::kRename, 1},
      {"syncing the directory after the rename", Fault::kSync, 2},
  };
  const std::vector<JRec> queue = {OpRecord(11, Op(11)), OpRecord(12, Op(12)),
                                   OpRecord(13, Op(13))};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultDisk disk;
    Journal j(disk.Root(), "cache");
    // The name "old" tells the two journals apart: an old operation would read back as "11old",
    // which the expectation below does not accept.
    ASSERT_TRUE(j.begin(Header(), {OpRecord(11, Op(11, "old"))}).ok());
    // The count starts here, so nth refers to the disk calls of the second begin.
    disk.FailNth(c.fault, c.nth);
    Status st = j.begin(Header(), queue);
    EXPECT_FALSE(st.ok());
    EXPECT_TRUE(j.broken());
    EXPECT_FALSE(disk.Contents("log/journal.new").has_value());
    // Whatever is at "log/journal" after a power cut is never a part of the
    // new journal: the old one was moved aside, the new one never installed.
    for (int keep : {0, 1 << 20}) {
      disk.Crash(keep);
      JournalRead got = readJournal(*disk.Root());
      // Finding no journal is acceptable. If one is found, it has to hold the whole new queue; a
      // prefix of it or the old content fails.
      if (got.rec) {
        EXPECT_EQ(Names(*got.rec), (std::vector<std::string>{"11", "12", "13"}));
      }
    }
  }
}

TEST_F(Journaled, AStaleJournalThatCannotBeMovedHoldsTheSender) {
  Journal j(root_, "cache");
  ASSERT_TRUE(j.begin(Header(), {}).ok());
  // The sync fails, and then neither renaming nor removing the file succeeds at first, so it stays
  // at its path without a durable record of the cut.
  disk_.FailNth(Fault::kSync, 1);
  disk_.FailNth(Fault::kRename, 1, 5, 2);
  disk_.FailNth(Fault::kRemove, 1, 5, 2);
  // Sending now would be wrong: a mount starting later would read the file left behind and know
  // nothing of this cut. The sender has to wait until the file is out of the way.
  EXPECT_EQ(j.cut(3, 1, 1), CutResult::kHold);
  EXPECT_TRUE(j.stale());
  EXPECT_FALSE(maySend(CutResult::kHold));
  EXPECT_TRUE(disk_.Contents("log/journal").has_value());
  // Once it can be moved, sending goes on without a journal.
  EXPECT_EQ(j.cut(3, 1, 1), CutResult::kUnrecorded);
  EXPECT_FALSE(j.stale());
  EXPECT_FALSE(disk_.Contents("log/journal").has_value());
}

TEST_F(Journaled, RecordsUpToTheCapAreWrittenAndOneByteMoreFails) {
  // Size the inline data so that the record's payload is exactly the cap.
  auto record = [](size_t data) { return OpRecord(11, Op(11, "", 0, std::string(data, 'x'))); };
  // The overhead is measured close to the cap so that any length fields in the encoding are as
  // wide as they will be at the cap. If it came to 40 bytes, fit would be the cap minus 40; the
  // assertion below confirms the sum.
  size_t probe = kMaxJournalRecord - 4096;
  size_t overhead = proto::Encode(record(probe)).size() - probe;
  size_t fit = kMaxJournalRecord - overhead;
  ASSERT_EQ(proto::Encode(record(fit)).size(), kMaxJournalRecord);

  Journal j(root_, "cache");
  ASSERT_TRUE(j.begin(Header(), {}).ok());
  j.add(record(fit));
  ASSERT_TRUE(j.sync());
  JournalRead got = Read();
  ASSERT_TRUE(got.rec.has_value()) << got.stop.text();
  ASSERT_EQ(got.rec->ops.size(), 1u);
  EXPECT_EQ(got.rec->ops[0].Blks[0].Data.size(), fit);
  EXPECT_TRUE(got.stop.clean());

  // Sequence number 11 may be written again, so the size is the sole reason for refusal. The
  // journal breaks at once, without waiting for a sync.
  j.add(record(fit + 1));
  EXPECT_TRUE(j.broken());
  ASSERT_FALSE(logged_.empty());
  // The reported size is the payload alone; the 8 bytes of the frame do not count towards the cap.
  EXPECT_THAT(logged_.back(),
              HasSubstr("a record of " + std::to_string(kMaxJournalRecord + 1) + " bytes"));
}

TEST_F(Journaled, RecordsAcrossTheReadBufferEdgesReadBackWhole) {
  // Payloads of unequal sizes put record frames and payloads across the
  // reader's 1 MiB buffer edges at many different offsets.
  Journal j(root_, "cache");
  ASSERT_TRUE(j.begin(Header(0), {}).ok());
  std::vector<std::string> want;
  for (uint64_t s = 1; s <= 40; ++s) {
    // Sizes run from 73,001 to 190,040 bytes in steps of 3,001, about 5.2 million in all. Letters
    // repeat after 26 operations, but the sizes never do, so swapped or shifted payloads cannot
    // compare equal.
    std::string data(70'000 + 3'001 * s, static_cast<char>('a' + s % 26));
    j.op(s, Op(s, "", 0, data));
    want.push_back(data);
  }
  ASSERT_TRUE(j.sync());
  ASSERT_GT(j.length(), 3 << 20);
  JournalRead got = Read();
  ASSERT_TRUE(got.rec.has_value()) << got.stop.text();
  EXPECT_TRUE(got.stop.clean()) << got.stop.text();
  // One header and 40 operations.
  EXPECT_EQ(got.stop.records, 41u);
  ASSERT_EQ(got.rec->ops.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const proto::Bytes& d = got.rec->ops[i].Blks.at(0).Data;
    EXPECT_EQ(std::string(d.begin(), d.end()), want[i]) << "operation " << i + 1;
  }
}

TEST_F(Journaled, AJournalWithoutACacheDirectoryDoesNothing) {
  Journal j(nullptr, "");
  EXPECT_TRUE(j.off());
  EXPECT_TRUE(j.begin(Header(), {OpRecord(11, Op(11))}).ok());
  j.op(12, Op(12));
  // Off is not broken: begin succeeds and sending is allowed, yet sync returns false because
  // nothing was made durable. A caller must not take a successful begin as proof that a journal
  // exists.
  EXPECT_FALSE(j.sync());
  EXPECT_TRUE(maySend(j.cut(1, 2, 3)));
  EXPECT_FALSE(j.broken());
  EXPECT_EQ(j.length(), 0);
}

TEST_F(Journaled, LengthCountsTheBytesSinceTheRewrite) {
  Journal j(root_, "cache");
  ASSERT_TRUE(j.begin(Header(), {OpRecord(11, Op(11))}).ok());
  j.op(12, Op(12));
  // The appended record counts although it was never synced. The next begin starts the count
  // afresh, so the length shrinks with the file.
  EXPECT_EQ(static_cast<size_t>(j.length()), disk_.Contents("log/journal")->size());
  ASSERT_TRUE(j.begin(Header(12), {}).ok());
  EXPECT_EQ(static_cast<size_t>(j.length()), disk_.Contents("log/journal")->size());
  EXPECT_EQ(Files(), std::vector<std::string>{"journal"}) << "no journal.new left behind";
}

TEST(JournalOnDisk, PrivateFilesAndARoundTripThroughTheRealDisk) {
 std::string root = vantrel::testing::MakeTempDir("vantrel-journal");
  ASSERT_FALSE(root.empty());
  {
    auto d = OpenOsDir(root + "/cache", true);
    ASSERT_TRUE(d.ok());
    std::shared_ptr<Dir> dir = std::move(*d);
    Journal j(dir, root + "/cache");
    ASSERT_TRUE(j.begin(Header(), {OpRecord(11, Op(11, "", 0, "inline"))}).ok());
    j.add(StoredRecord("blk/7/1"));
    EXPECT_EQ(j.cut(3, 5, 1), CutResult::kDurable);
    JournalRead got = readJournal(*dir);
    ASSERT_TRUE(got.rec.has_value()) << got.stop.text();
    // The parts are mount number 7, batch 3 and flushed number 10. The batch comes from the cut,
    // which replaced the header's 2.
    EXPECT_EQ(got.rec->tag(), "c7-b3-10");
    EXPECT_TRUE(got.rec->redo);
    ASSERT_EQ(got.rec->ops.size(), 1u);
    EXPECT_EQ(got.rec->ops[0].Blks[0].Data, proto::Bytes({'i', 'n', 'l', 'i', 'n', 'e'}));
  }
  struct stat st;
  ASSERT_EQ(stat((root + "/cache/log").c_str(), &st), 0);
  // The mask removes the file type bits. The directory and the journal must be closed to group and
  // others, since inline file data is stored in them.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root + "/cache/log/journal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (void)std::system(("rm -rf " + root).c_str());
}

// ------------------------------------------------------------ crashes

// What the reader must return: compared field by field.
struct Want {
  std::vector<std::string> ops;
  uint64_t flushed = 0;
  uint64_t blks = 4096;
  uint64_t batch = 0;
  bool redo = false;
  std::vector<std::string> stored = {};
};

// The version counter, the nonce and the cut's count are left out, so the crash test does not
// notice a change in those.
bool Matches(const Recovered& r, const Want& w) {
  return Names(r) == w.ops && r.flushed == w.flushed && r.blks == w.blks && r.batch == w.batch &&
         r.redo == w.redo && std::vector<std::string>(r.stored.begin(), r.stored.end()) == w.stored;
}

std::string Show(const JournalRead& r) {
  if (!r.rec) return "none (" + r.stop.text() + ")";
  return jsonLine(journalReadJson(r)) + " ops " + ::testing::PrintToString(Names(*r.rec));
}

// One step of a mount's session with the journal, and what a reader must see
// once the step is done. A step that claims durability returns whether it did.
struct Step {
  const char* name;
  std::function<bool(Journal&)> run;
  // True for a step whose success means that everything up to and including it survives a power
  // cut. The other steps return true without claiming anything.
  bool promise;
  // The state after all steps so far, not the effect of this one alone.
  Want after;
};

std::vector<Step> Session() {
  // The steps copy this lambda: they run after Session has returned, when a reference to it would
  // dangle.
  auto hdr = [](uint64_t flushed, uint64_t blks, uint64_t batch) {
    return HeaderRecord(kClient, 42, 1, flushed, blks, batch);
  };
  // The order exercises each way the state changes. Folding sends number 2 again and turns "2a"
  // into "2b"; flushed 2 drops both operations and clears redo but keeps the stored key; the
  // rewrite then drops that key, as no stored record is passed to it.
  return {
      {"begin", [=](Journal& j) { return j.begin(hdr(0, 4096, 0), {}).ok(); }, true, {}},
      {"op 1",
       [](Journal& j) {
         j.op(1, Op(1, "a"));
         return true;
       },
       false,
       {{"1a"}}},
      {"op 2",
       [](Journal& j) {
         j.op(2, Op(2, "a", 0, "bytes"));
         return true;
       },
       false,
       {{"1a", "2a"}}},
      {"sync", [](Journal& j) { return j.sync(); }, true, {{"1a", "2a"}}},
      {"fold into 2",
       [](Journal& j) {
         j.op(2, Op(2, "b", 0, "more bytes"));
         return true;
       },
       false,
       {{"1a", "2b"}}},
      {"stored",
       [](Journal& j) {
         j.add(StoredRecord("blk/7/1"));
         return true;
       },
       false,
       {{"1a", "2b"}, 0, 4096, 0, false, {"blk/7/1"}}},
      {"cut",
       [](Journal& j) { return j.cut(1, 99, 2) == CutResult::kDurable; },
       true,
       {{"1a", "2b"}, 0, 4096, 1, true, {"blk/7/1"}}},
      {"op 3",
       [](Journal& j) {
         j.op(3, Op(3, "a"));
         return true;
       },
       false,
       {{"1a", "2b", "3a"}, 0, 4096, 1, true, {"blk/7/1"}}},
      {"flushed",
       [](Journal& j) {
         j.add(FlushedRecord(2, 1));
         return true;
       },
       false,
       {{"3a"}, 2, 4096, 1, false, {"blk/7/1"}}},
      {"reserve",
       [](Journal& j) { return j.reserve(8192) == CutResult::kDurable; },
       true,
       {{"3a"}, 2, 8192, 1, false, {"blk/7/1"}}},
      {"op 4",
       [](Journal& j) {
         j.op(4, Op(4, "a", 0, "data"));
         return true;
       },
       false,
       {{"3a", "4a"}, 2, 8192, 1, false, {"blk/7/1"}}},
      {"rewrite",
       [=](Journal& j) {
         return j
             .begin(hdr(2, 8192, 1), {OpRecord(3, Op(3, "a")), OpRecord(4, Op(4, "a", 0, "data"))})
             .ok();
       },
       true,
       {{"3a", "4a"}, 2, 8192, 1}},
      {"op 5",
       [](Journal& j) {
         j.op(5, Op(5, "a"));
         return true;
       },
       false,
       {{"3a", "4a", "5a"}, 2, 8192, 1}},
      {"flushed all",
       [](Journal& j) {
         j.add(FlushedRecord(5, 2));
         return true;
       },
       false,
       {{}, 5, 8192, 1}},
      {"sync", [](Journal& j) { return j.sync(); }, true, {{}, 5, 8192, 1}},
  };
}

TEST_F(Journaled, ACrashAtEveryWritePointLeavesExactlyADurableState) {
  const auto steps = Session();
  // A run without faults gives the number of disk changes each step ends at.
  std::vector<uint64_t> endsAt;
  {
    FaultDisk disk;
    Journal j(disk.Root(), "cache");
    for (const auto& s : steps) {
      ASSERT_TRUE(s.run(j)) << s.name;
      // The count is cumulative: entry i is the number of changes made once step i has returned.
      endsAt.push_back(disk.changes());
    }
  }
  // Both ends are included: 0 cuts the power before the first change, and the last value lets the
  // whole session finish.
  for (uint64_t k = 0; k <= endsAt.back(); ++k) {
    // Keeping 0 bytes loses the unsynced tail, 5 tears a record inside its 8-byte frame, and 1 MiB
    // is more than the session writes, so the tail survives whole.
    for (size_t keep : {size_t{0}, size_t{5}, size_t{1} << 20}) {
      SCOPED_TRACE("power cut after change " + std::to_string(k) + ", keeping " +
                   std::to_string(keep) + " unsynced bytes");
      FaultDisk disk;
      {
        Journal j(disk.Root(), "cache");
        disk.PowerCutAfter(k);
        // Results are ignored because steps after the cut are expected to fail; what counts is
        // what the disk holds afterwards.
        for (const auto& s : steps) (void)s.run(j);
      }
      disk.Crash(keep);
      JournalRead got = readJournal(*disk.Root());
      // The last promise kept before the cut bounds what may be lost; the
      // step the cut fell in bounds what may be seen.
      int kept = -1;
      size_t during = steps.size() - 1;
      // Suppose begin, op 1, op 2 and sync end at changes 6, 7, 8 and 9. With k = 8, kept is begin
      // and during is op 2, so a torn tail may show any state from begin to op 2, and without one
      // just begin's. With k = 9 both are sync.
      for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].promise && endsAt[i] <= k) kept = static_cast<int>(i);
        if (endsAt[i] >= k) {
          during = i;
          break;
        }
      }
      // Without a torn tail nothing unsynced survives: the journal itself
      // makes nothing durable between its promises, so the state is the last
      // promise kept, or the one the cut interrupted.
      auto possible = [&](size_t i) {
        return keep != 0 || static_cast<int>(i) == kept || (i == during && steps[i].promise);
      };
      bool ok = false;
      // No journal at all is acceptable just as long as the first begin had not yet returned.
      if (!got.rec) ok = kept < 0;
      // With nothing promised yet the search still starts at step 0, because begin may have put
      // its file in place before the cut kept it from reporting success.
      for (int i = std::max(kept, 0); !ok && got.rec && i <= static_cast<int>(during); ++i)
        ok = possible(static_cast<size_t>(i)) &&
             Matches(*got.rec, steps[static_cast<size_t>(i)].after);
      EXPECT_TRUE(ok) << "read " << Show(got) << "; steps "
                      << (kept < 0 ? "none" : steps[kept].name) << " .. " << steps[during].name;
      if (got.rec) {
        EXPECT_EQ(got.rec->client, kClient);
      }
    }
  }
}

TEST(JournalJson, RecordsShowTheirSentFieldsAndDataByLengthAndSum) {
  JRec r = OpRecord(11, Op(5, "x", 0, "123456789"));
  nlohmann::json j = journalRecordJson(r);
  EXPECT_EQ(j["Kind"], 2);
  EXPECT_EQ(j["Seq"], 11);
  EXPECT_FALSE(j.contains("Client")) << "zero fields are not in the record";
  EXPECT_EQ(j["Op"]["Op"]["Name"], "x");
  EXPECT_EQ(j["Op"]["Blks"][0]["Data"]["len"], 9);
  // The published check value of CRC-32C for the digits 1 to 9, so this also pins down which
  // checksum is used.
  EXPECT_EQ(j["Op"]["Blks"][0]["Data"]["crc32c"], "e3069283");
  // The byte FF is never valid in UTF-8. It comes out as the replacement character U+FFFD, encoded
  // EF BF BD, between the quotes of a JSON string.
  EXPECT_EQ(jsonLine(std::string("\xff")), "\"\xEF\xBF\xBD\"") << "never throws on non-UTF-8";
}

}  // namespace
}  // namespace vantrel::client
