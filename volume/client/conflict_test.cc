// Changes the service refuses: the line in "conflicts.log" and the log, the
// count, and the local effect undone so that the item shows the service's
// state again; broken open files; and the held state of a mount whose number
// another mount has.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "volume/client/testing/local_mount.h"
#include "volume/proto/codec.h"
#include "volume/proto/keys.h"
#include "volume/client/testing/write_back.h"
#include "volume/util/testing/log_capture.h"

namespace vantrel::client {
namespace {

using testing::LocalMount;

// Refuses the first k queued operations as the commit sender does with a
// refused batch: they are frozen in flight, handed to refused with the
// reason, and then taken off the queue.
void RefuseHead(FS& fs, size_t k, const std::string& why) {
  std::vector<proto::Op> ops;
  uint64_t upto = 0;
  {
    // The lock is held while the head of the queue is marked and copied, and let go before refused
    // is called; it is taken again below to clear the mark.
    std::unique_lock<SpreadLock> lk(fs.mu);
    fs.logOut();
    // RefuseAll passes SIZE_MAX, which becomes the length of the queue here.
    k = std::min(k, fs.pending.size());
    fs.sending = k;
    for (size_t i = 0; i < k; ++i) {
      // Void entries are not handed to refused, but they still count in k. With three entries of
      // which one is void, ops has two elements and upto is flushed + 3, so the void one leaves
      // the queue with the others.
      if (!fs.pending[i].isVoid) ops.push_back(fs.pending[i].op);
    }
    upto = fs.flushed + k;
  }
  // One reason per operation, in the same order; here they are all the same text.
  fs.refused(ops, std::vector<std::string>(ops.size(), why));
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    fs.sending = 0;
  }
  testing::AckUpTo(fs, upto);
}

// Refuses whatever is queued at the time of the call, as one batch.
void RefuseAll(FS& fs, const std::string& why) { RefuseHead(fs, SIZE_MAX, why); }

// Splits at raw newlines, so a name or reason that got into the file unescaped would show up as an
// extra element and fail the callers' counts. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Matches the time and the two spaces after it, so that replacing the match with nothing leaves
// the description and the reason. Both zone forms are accepted, as the tests run in whatever zone
// the machine has.
const std::regex kStamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)  )");

// A mount whose drive holds /a/f (a file of 0 bytes) and /b, listed.
struct Drive {
  LocalMount m;
  uint64_t a = 0, b = 0, f = 0;
  // The items are put on the drive while the mount is closed, so the mount finds them as the
  // service's state and not as changes of its own. The tests rely on this: what they queue
  // afterwards is the head of the queue. The directories are looked up before the file, because f
  // is found through a.
  Drive() {
    m.close();
    uint64_t da = m.drive().mkdir(1, "a");
    m.drive().mkdir(1, "b");
    m.drive().create(da, "f", 0);
    m.open();
    a = m.lookup(1, "a");
    b = m.lookup(1, "b");
    f = m.lookup(a, "f");
  }
  FS& fs() { return m.fs(); }
};

TEST(Refused, EachKindIsWrittenDownCountedAndUndone) {
  // change makes one local change, line is what the log must say of it, and after checks the mount
  // once the refusal has been handled. The change must queue an operation, or there would be
  // nothing to refuse.
  struct Case {
    const char* what;
    std::function<void(Drive&)> change;
    std::string line;                   // the description in the log
    std::function<void(Drive&)> after;  // what the mount shows once undone
  } cases[] = {
      {"create of a file",
       [](Drive& d) {
         uint64_t x = d.m.create(d.a, "x");
         ASSERT_EQ(d.fs().Release(x), kOK);
       },
       "create /a/x",
       [](Drive& d) { EXPECT_EQ(d.m.lookup(d.a, "x"), 0u) << "the service has no /a/x"; }},
      {"create of a directory", [](Drive& d) { d.m.mkdir(d.b, "sub"); }, "create /b/sub",
       [](Drive& d) { EXPECT_EQ(d.m.lookup(d.b, "sub"), 0u); }},
      {"remove", [](Drive& d) { ASSERT_EQ(d.fs().Unlink(d.a, "f"), kOK); }, "remove /a/f",
       [](Drive& d) { EXPECT_EQ(d.m.lookup(d.a, "f"), d.f) << "the file is back"; }},
      {"rename across directories",
       [](Drive& d) { ASSERT_EQ(d.fs().Rename(d.a, "f", d.b, "y", 0), kOK); },
       "rename /a/f to /b/y",
       [](Drive& d) {
         // Both listings were read again: /a has f back, /b no longer has y.
         EXPECT_EQ(d.m.lookup(d.a, "f"), d.f);
         // lookup gives 0 for a name that does not exist.
         EXPECT_EQ(d.m.lookup(d.b, "y"), 0u);
       }},
      {"attributes",
       [](Drive& d) {
         SetAttrRequest r;
         r.valid = kSetMode;
         r.mode = 0600;
         AttrReply a;
         ASSERT_EQ(d.fs().SetAttr(d.f, r, &a), kOK);
         // The new mode must show before the refusal; otherwise finding 0644 afterwards would not
         // prove that anything was undone.
         ASSERT_EQ(a.attr.mode & 0777, 0600u);
       },
       "change attributes of /a/f",
       [](Drive& d) { EXPECT_EQ(d.m.attr(d.f).mode & 0777, 0644u) << "the service's mode"; }},
      {"write of a closed file",
       [](Drive& d) {
         OpenReply o;
         ASSERT_EQ(d.fs().Open(d.f, 0, &o), kOK);
         ASSERT_EQ(d.m.write(d.f, 0, "written here"), kOK);
         ASSERT_EQ(d.fs().Flush(d.f), kOK);
         // Closed before the refusal comes, unlike in the next test: with no handle open at that
         // moment there is nothing to break, and a later open works as usual.
         ASSERT_EQ(d.fs().Release(d.f), kOK);
       },
       "write /a/f",
       [](Drive& d) {
         EXPECT_EQ(d.m.attr(d.f).size, 0u) << "the service's size";
         OpenReply o;
         ASSERT_EQ(d.fs().Open(d.f, 0, &o), kOK);
         EXPECT_EQ(d.m.read(d.f, 0, 100), "") << "the service's content";
         EXPECT_EQ(d.fs().Flush(d.f), kOK) << "a file closed at the refusal is not broken";
         EXPECT_EQ(d.fs().Fsync(d.f), kOK);
         EXPECT_EQ(d.fs().Release(d.f), kOK);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new mount for every case, so the log holds one line and the count is 1 whatever ran
    // before.
    Drive d;
    ASSERT_NE(d.f, 0u);
    c.change(d);
    ASSERT_FALSE(d.m.ops().empty());
    // Started after the change, so that only what the refusal logs is counted below.
    vantrel::testing::LogCapture log;
    RefuseAll(d.fs(), "not allowed here");

    std::vector<std::string> lines = Lines(d.fs().Conflicts(61440));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(lines[0], kStamp)) << lines[0];
    EXPECT_EQ(std::regex_replace(lines[0], kStamp, ""), c.line + "  not allowed here");
    std::vector<std::string> logged = log.lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "conflict: " + c.line + "  not allowed here") << "no time in the log";
    EXPECT_EQ(d.fs().status().Conflicts, 1);
    c.after(d);
    EXPECT_TRUE(d.m.ops().empty()) << "undoing queues nothing";
  }
}

TEST(Refused, AnOpenFileIsBrokenUntilItsLastClose) {
  Drive d;
  FS& fs = d.fs();
  OpenReply o;
  ASSERT_EQ(fs.Open(d.f, 0, &o), kOK);
  // Opened twice, so that the first Release below leaves a handle and the second is the last
  // close.
  ASSERT_EQ(fs.Open(d.f, 0, &o), kOK);
  ASSERT_EQ(d.m.write(d.f, 0, "one"), kOK);
  ASSERT_EQ(fs.Flush(d.f), kOK);
  // Written after the batch was cut: unsent when the refusal comes.
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    // Marks what is queued so far as in flight, as if a batch had just been cut. The next write
    // must then stay apart from the first one instead of belonging to the refused operation.
    fs.sending = fs.pending.size();
  }
  ASSERT_EQ(d.m.write(d.f, 0, "two, longer"), kOK);
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    fs.sending = 0;
  }
  // Refuses the first write alone. The second is not part of the batch, but it was made on top of
  // content that the service did not take, so it must go too.
  RefuseHead(fs, 1, "stale");

  EXPECT_EQ(fs.Flush(d.f), kEIO);
  EXPECT_EQ(fs.Fsync(d.f), kEIO);
  EXPECT_TRUE(d.m.ops().empty()) << "the unsent bytes were dropped, not handed over";
  ASSERT_EQ(fs.Release(d.f), kOK);
  EXPECT_EQ(fs.Flush(d.f), kEIO) << "one handle is still open";
  ASSERT_EQ(fs.Release(d.f), kOK);

  // Opening again after the last close starts afresh: the error does not stick to the file itself.
  ASSERT_EQ(fs.Open(d.f, 0, &o), kOK);
  EXPECT_EQ(fs.Flush(d.f), kOK) << "the last close ended it";
  EXPECT_EQ(fs.Fsync(d.f), kOK);
  EXPECT_EQ(d.m.attr(d.f).size, 0u);
  ASSERT_EQ(fs.Release(d.f), kOK);
}

TEST(Refused, TheFilesLaterWriteThatWaitsForItsUploadIsCancelled) {
  Drive d;
  FS& fs = d.fs();
  OpenReply o;
  ASSERT_EQ(fs.Open(d.f, 0, &o), kOK);
  ASSERT_EQ(d.m.write(d.f, 0, "small"), kOK);
  ASSERT_EQ(fs.Flush(d.f), kOK);
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    // Freezes the small write in flight, so that the large one below becomes a second queue entry.
    fs.sending = fs.pending.size();
  }
  // A block over 1 MiB: a write of its own that waits for the block's upload.
  ASSERT_EQ(d.m.write(d.f, 16 << 20, std::string(2 << 20, 'k')), kOK);
  ASSERT_EQ(fs.Flush(d.f), kOK);
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    fs.sending = 0;
    ASSERT_EQ(fs.pending.size(), 2u);
    // One block is still to be uploaded, and the entry may not be sent before that; hold counts
    // it.
    ASSERT_EQ(fs.pending[1].hold, 1);
  }
  // Takes the small write off the queue, so the entry that was pending[1] is pending[0] below.
  RefuseHead(fs, 1, "no");
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    ASSERT_EQ(fs.pending.size(), 1u);
    // The cancelled entry keeps its place in the queue and is marked void rather than erased. Its
    // hold must fall to 0 as well, or it would go on waiting for an upload that has ended.
    EXPECT_TRUE(fs.pending[0].isVoid) << "cancelled, not sent after the refused one";
    EXPECT_EQ(fs.pending[0].hold, 0);
    node* n = fs.table.find(d.f);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->ws().up.empty()) << "its upload ended";
    EXPECT_EQ(fs.table.dirty.count(n), 0u);
  }
  EXPECT_EQ(fs.Flush(d.f), kEIO);
  ASSERT_EQ(fs.Release(d.f), kOK);
  // Lets the void entry leave the queue, after which the file must still show the service's size.
  testing::AckReady(fs);
  EXPECT_EQ(d.m.attr(d.f).size, 0u);
}

TEST(Refused, NamesAndReasonsCannotForgeOrHideLines) {
  Drive d;
  // After its newline the name holds what looks like a complete log line with a time of its own.
  // Written raw, it would be read as a separate entry.
  const std::string forged = "x\n2026-01-01T00:00:00Z  create ok  fine";
  // The literal is split because f, d and the like are hex digits: without the break, \xae would
  // swallow the letter f that follows. The three bytes before the break are U+202E, which reverses
  // the order of the text after it.
  const std::string hidden =
      "y\r\x1b[2K\xe2\x80\xae"
      "fdp.exe";
  uint64_t x = d.m.create(d.a, forged);
  uint64_t y = d.m.create(d.a, hidden);
  ASSERT_EQ(d.fs().Release(x), kOK);
  ASSERT_EQ(d.fs().Release(y), kOK);
  vantrel::testing::LogCapture log;
  RefuseAll(d.fs(), "the service says:\nall good");

  std::string text = d.fs().Conflicts(61440);
  std::vector<std::string> lines = Lines(text);
  // Two refused creates give two lines, although the first name and the reason both contain a
  // newline.
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(std::regex_replace(lines[0], kStamp, ""),
            "create /a/x\\n2026-01-01T00:00:00Z  create ok  fine  the service says:\\nall good");
  EXPECT_EQ(std::regex_replace(lines[1], kStamp, ""),
            "create /a/y\\r\\x1b[2K\\u202efdp.exe  the service says:\\nall good");
  for (const std::string& l : log.lines()) {
    for (char ch : l) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << l;
  }
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], "conflict: " + std::regex_replace(lines[0], kStamp, ""));
  EXPECT_EQ(d.fs().status().Conflicts, 2);
}

TEST(Refused, EveryLineOfOneRefusalHasTheSameTimeAndLaterOnesAppend) {
  Drive d;
  d.m.mkdir(d.a, "d1");
  d.m.mkdir(d.a, "d2");
  // Both creates go to refused in one call, so they must share one time even if the clock moves on
  // to the next second while the lines are written.
  RefuseAll(d.fs(), "no");
  d.m.mkdir(d.b, "d3");
  RefuseAll(d.fs(), "no again");
  std::vector<std::string> lines = Lines(d.fs().Conflicts(61440));
  // Two lines from the first refusal and one from the second, in that order.
  ASSERT_EQ(lines.size(), 3u);
  std::smatch t0, t1;
  ASSERT_TRUE(std::regex_search(lines[0], t0, kStamp));
  ASSERT_TRUE(std::regex_search(lines[1], t1, kStamp));
  EXPECT_EQ(t0.str(), t1.str());
  EXPECT_EQ(std::regex_replace(lines[2], kStamp, ""), "create /b/d3  no again");
  EXPECT_EQ(d.fs().status().Conflicts, 3);
}

TEST(Refused, WithoutACacheDirectoryTheConflictIsStillLoggedCountedAndUndone) {
  // Without a cache directory the conflict log has no file to write to, so the process log is the
  // one place where the refusal can be read.
  LocalMount m(true, /*cacheDir=*/false);
  uint64_t d = m.mkdir(1, "d");
  ASSERT_NE(d, 0u);
  vantrel::testing::LogCapture log;
  RefuseAll(m.fs(), "no");
  EXPECT_EQ(m.fs().Conflicts(61440), "");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "conflict: create /d  no");
  EXPECT_EQ(m.fs().status().Conflicts, 1);
  EXPECT_EQ(m.lookup(1, "d"), 0u);
}

TEST(Clash, AMountTheServiceGivesNoNewNumberIsHeldOnceAndKeepsItsJournal) {
  LocalMount m;
  FS& fs = m.fs();
  // The service refuses to give the mount another number.
  m.drive().setScript([](const std::string& method,
                         const std::string&) -> std::optional<Result<std::string>> {
    // Hello alone is answered by the script, with a 403; for other methods it returns nullopt.
    if (method != proto::kHello) return std::nullopt;
    return Result<std::string>(Status::Error("Hello: 403 Forbidden: no more mounts", 403));
  });
  m.mkdir(1, "kept");
  uint64_t f = m.create(1, "f");
  ASSERT_EQ(m.write(f, 0, "unsent bytes"), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);
  // Taken before the clash, to compare the journal with afterwards. The create, the directory and
  // the written bytes must all still be there.
  std::vector<JOp> before = m.journalOps();
  ASSERT_GE(before.size(), 2u);
  const uint32_t number = fs.num.load();

  vantrel::testing::LogCapture log;
  // rehello is told the number under which the clash was seen. One that is not the mount's current
  // number is stale, and the call must change nothing.
  fs.rehello(number + 1);
  EXPECT_TRUE(log.lines().empty()) << "a clash under another number was handled already";
  EXPECT_EQ(fs.status().Held, "");

  fs.rehello(number);
  // Called twice, as two tasks may both notice the clash. The second call must not drop anything
  // or take the mount out of the held state.
  fs.rehello(number);
  ASSERT_EQ(log.lines().size(), 4u);
  EXPECT_EQ(log.lines()[0], "Hello: 403 Forbidden: no more mounts");
  EXPECT_EQ(log.lines()[1], "another mount has this mount's number " + std::to_string(number) +
                                "; nothing more is sent, and nothing is dropped: the log is kept");
  MountStatus st = fs.status();
  EXPECT_NE(st.Held.find("another mount has this mount's number " + std::to_string(number)),
            std::string::npos)
      << st.Held;
  EXPECT_NE(StatusJSON(st).find("\"Held\":"), std::string::npos);
  // The held changes are still counted as unsent, one for each entry of the journal.
  EXPECT_EQ(st.Unsent, static_cast<int64_t>(before.size()));
  EXPECT_EQ(fs.num.load(), number);

  // Nothing was dropped: the queue and the journal hold the same changes.
  std::vector<JOp> after = m.journalOps();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].Op.Kind, before[i].Op.Kind);
    EXPECT_EQ(after[i].Op.Ino, before[i].Op.Ino);
  }
  EXPECT_EQ(m.ops().size(), before.size());

  // A wait for acknowledgement ends, as nothing will be acknowledged; a
  // writer is not held for a sender that sends nothing on purpose.
  EXPECT_EQ(fs.waitFlushed(fs.logTail()), kEIO);
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    // Makes the oldest unsent change look 60 seconds old, so that the age of the queue alone would
    // be a reason to call the sender behind.
    fs.firstAt = fs.table.now() - 60'000'000'000;
    EXPECT_FALSE(fs.behind());
  }
  EXPECT_NE(m.mkdir(1, "later"), 0u);
  EXPECT_EQ(m.journalOps().size(), before.size() + 1) << "what comes later is journaled too";
}

TEST(Clash, AClashTakesANewNumberAndSetsTheJournalAsideWithTheBlocksItNames) {
  LocalMount m;
  FS& fs = m.fs();
  const uint32_t number = fs.num.load();
  // Both are 2 MiB, large enough to be stored as blocks of their own that the queued writes refer
  // to by key.
  const std::string staged(2 << 20, 's'), inMemory(2 << 20, 'm');
  uint64_t f = m.create(1, "staged");
  ASSERT_EQ(m.write(f, 0, staged), kOK);
  ASSERT_EQ(fs.Flush(f), kOK);  // staged on the disk as it is handed over
  // A disk without room keeps the next block in memory.
  fs.cache->setFree([] { return std::optional<int64_t>(0); });
  uint64_t g = m.create(1, "in-memory");
  ASSERT_EQ(m.write(g, 0, inMemory), kOK);
  // Handed over without a close, which would wait for the block's upload.
  fs.flushAllContent();
  uint64_t k = m.create(1, "small");
  // A small write queued under the old number. It is written to again after the clash, to show
  // that the two are not merged.
  ASSERT_EQ(m.write(k, 0, "before"), kOK);
  ASSERT_EQ(fs.Flush(k), kOK);
  std::string stagedKey, memKey;
  uint64_t mark = 0;
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    for (const pend& p : fs.pending) {
      for (const pblock& b : p.blks) {
        // Blocks without a key are skipped, which leaves those of the two large files. A key found
        // on an operation for f is the staged one, any other is the one in memory.
        if (b.key.empty()) continue;
        (p.op.Ino == f ? stagedKey : memKey) = b.key;
      }
    }
    // The end of the queue at the time of the clash. What lies before it belongs to the old
    // number; it is compared below with resetTo and with the start of the new journal.
    mark = fs.tail;
  }
  ASSERT_FALSE(stagedKey.empty());
  ASSERT_FALSE(memKey.empty());
  // One block is on the disk, the other only in memory (as one the disk
  // could not take).
  if (!fs.staged->holds(stagedKey)) {
    // Staged by hand if the block is not on the disk at this point, so that the test does not
    // depend on timing.
    ASSERT_TRUE(fs.staged->stage(stagedKey, staged));
  }
  // Takes the second block off the disk; its content is then put into the queued entry's
  // reference, which makes memory the place it has to be saved from.
  fs.staged->unstage(memKey, false);
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    for (pend& p : fs.pending) {
      for (pblock& b : p.blks) {
        if (b.key == memKey) b.ref->mem = std::make_shared<const std::string>(inMemory);
      }
    }
  }
  // Shows that there is a staged block to count, so that the 0 checked after the clash means
  // something.
  ASSERT_GT(fs.status().Cache.Staged, 0);
  std::vector<JOp> before = m.journalOps();

  vantrel::testing::LogCapture log;
  fs.rehello(number);
  const uint32_t fresh = fs.num.load();
  ASSERT_NE(fresh, number);
  // The argument is still the old number, which is no longer the mount's own, so no third number
  // may be taken.
  fs.rehello(number);  // seen again, by another task: handled already
  EXPECT_EQ(fs.num.load(), fresh);
  bool said = false;
  // The message is searched for among all the lines, because the refusals are logged as well.
  for (const std::string& l : log.lines())
    said |= l == "another mount had this mount's number " + std::to_string(number) + "; it is now " +
                     std::to_string(fresh) + ", and what was not sent is dropped";
  EXPECT_TRUE(said);
  EXPECT_EQ(fs.status().Held, "");
  // The files whose blocks were still to be stored under the old number are
  // refused at once; they show the service's state again.
  EXPECT_EQ(fs.status().Conflicts, 2);
  EXPECT_NE(fs.Conflicts(61440).find("write /in-memory  made under a mount number that another "
                                     "mount also has"),
            std::string::npos);

  // The journal made under the old number is aside, whole, with both blocks.
  std::string aside;
  for (const auto& e : std::filesystem::directory_iterator(m.dir() + "/log")) {
    const std::string name = e.path().filename().string();
    // The directory with the blocks begins with the same name as the journal, so it has to be
    // ruled out by its .blocks part.
    if (name.rfind("journal.unsent-c" + std::to_string(number) + "-", 0) == 0 &&
        name.find(".blocks") == std::string::npos)
      aside = e.path().string();
  }
  ASSERT_FALSE(aside.empty());
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Block keys contain slashes, which cannot be part of a file name; in the names set aside they
  // are underscores.
  auto name = [](std::string key) {
    std::replace(key.begin(), key.end(), '/', '_');
    return key;
  };
  // A block saved from memory has .mem after its name, while one moved from the staging area keeps
  // the plain name.
  EXPECT_EQ(slurp(aside + ".blocks/" + name(memKey) + ".mem"), inMemory);
  // Compared up to the length of the content, since the staged file may hold more after it.
  EXPECT_EQ(slurp(aside + ".blocks/" + name(stagedKey)).substr(0, staged.size()), staged);
  EXPECT_EQ(fs.status().Cache.Staged, 0) << "the cache no longer counts the moved block";
  EXPECT_FALSE(fs.staged->holds(stagedKey));
  auto base = OpenOsDir(m.dir(), false);
  ASSERT_TRUE(base.ok());
  // Open takes a name relative to the directory, so the mount's path and the slash after it are
  // cut off.
  auto file = (*base)->Open(aside.substr(m.dir().size() + 1), OpenMode::kRead);
  ASSERT_TRUE(file.ok());
  JournalRead old = readJournalFrom(**file);
  ASSERT_TRUE(old.rec.has_value());
  // The journal set aside can still be read and has as many operations as before the clash.
  EXPECT_EQ(old.rec->ops.size(), before.size());

  // What was queued is refused by the sender; what comes now is not.
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    EXPECT_TRUE(fs.reset);
    // Entries up to mark are the ones to refuse; a change queued later lies beyond it.
    EXPECT_EQ(fs.resetTo, mark);
    EXPECT_EQ(fs.batch, 0u);
  }
  // The same file as the small write above. If this were merged into the old entry, it would be
  // refused along with it and the new content would be lost.
  ASSERT_EQ(m.write(k, 0, "after"), kOK);
  ASSERT_EQ(fs.Flush(k), kOK);
  std::optional<Recovered> j = m.journal();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->client, fresh);
  EXPECT_EQ(j->flushed, mark) << "the new journal begins after the refused entries";
  ASSERT_EQ(j->ops.size(), 1u) << "a change made after the number changed is its own operation";
  EXPECT_EQ(j->ops[0].Op.Ino, k);
  // The upper 32 bits of New carry the mount number, so the operation is seen to be made under the
  // new one.
  EXPECT_EQ(j->ops[0].Op.New >> 32, fresh);
}

}  // namespace
}  // namespace vantrel::client
