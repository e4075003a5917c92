// The namespace of a whole mount against the in-memory fake drive: browsing,
// refreshing, look-ahead, other mounts' changes through Poll, and Close.
#include "volume/client/fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "volume/client/testing/fake_drive.h"
#include "volume/util/log.h"

namespace vantrel::client {
namespace {

using testing::FakeDrive;
using namespace std::chrono_literals;

// Runs a whole FS in the test process against FakeDrive: config() sends each exchange into the
// drive, reads time from a counter in nanoseconds that the tests move by hand, and collects
// notices in Received. A test usually fills the drive, mounts, and then asks for names and
// listings, while a script set on the drive can answer in its place. The mount polls and looks
// ahead in the background, so the tests wait for call counts, notices or table state before they
// compare. The count of Watch calls tells whether an answer came from memory or from the service.
constexpr int64_t kSec = 1'000'000'000;

// Notices as the front end receives them, with a wait for a count.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<inval> got;
  void add(uint64_t p, const std::string& n, uint64_t i) {
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(inval{p, n, i});
    cv.notify_all();
  }
  // The predicate runs with mu held, so it must work on the vector it is given and not call all(),
  // which would lock mu again. It is tried before the first wait, so notices that came earlier
  // count too. False after 60 s.
  bool await(const std::function<bool(const std::vector<inval>&)>& pred) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 60s, [&] { return pred(got); });
  }
  // Hands out a copy, so that a caller can walk it without the lock while more notices arrive.
  std::vector<inval> all() {
    std::lock_guard<std::mutex> lk(mu);
    return got;
  }
};

// The tests use two shapes of notice: {0, "", ino} says that an item changed, {parent, name, 0}
// that a name in a directory did.
bool Has(const std::vector<inval>& v, const inval& n) {
  return std::find(v.begin(), v.end(), n) != v.end();
}
long Count(const std::vector<inval>& v, const inval& n) { return std::count(v.begin(), v.end(), n); }

class FSTest : public ::testing::Test {
 protected:
  // The sink goes in before a test can mount, so lines logged during FS::New are caught as well.
  // It takes logMu because the mount's own threads may log.
  FSTest() {
    prevSink = SetLogSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(logMu);
      logs.emplace_back(l);
    });
  }
  // Close comes first: the mount's tasks use the sink, the drive and the notice list, so they must
  // have ended before the sink is put back and the members go. fs is null when a mount failed or a
  // test already dropped it.
  ~FSTest() override {
    if (fs) fs->Close();
    SetLogSink(prevSink);
  }

  // The callbacks capture the fixture, so a mount made from this Config must be closed before the
  // fixture goes.
  Config config() {
    Config c;
    c.LocalUID = 501;
    c.LocalGID = 20;
    c.Clock = [this] { return clock.load(); };
    c.Notify = [this](uint64_t p, const std::string& n, uint64_t i) { received.add(p, n, i); };
    // The stop token is passed on to the drive, which lets Close cancel a Poll that is being held.
    c.exchange = [this](const std::string& m, const std::string& b, std::stop_token st) {
      return drive.handle(m, b, st);
    };
    return c;
  }
  // A failed ASSERT here leaves only this helper, not the calling test, and fs then keeps its
  // former value. Items put on the drive before this call are part of the first listing.
  void mount() {
    auto r = FS::New(config());
    ASSERT_TRUE(r.ok()) << r.status().message();
    fs = std::move(*r);
  }
  // Returns 0 on failure, after recording it, and the test runs on. Each success also adds a
  // kernel reference to the node, which the tests that read kref rely on.
  uint64_t lookup(uint64_t parent, const std::string& name) {
    EntryReply e;
    int err = fs->Lookup(parent, name, &e);
    EXPECT_EQ(err, kOK) << name;
    return err ? 0 : e.nodeid;
  }
  // Waits until the poller has applied every change so far and is held again
  // after its polls-th Poll (not counting the one of the mount's start, which
  // only learns the log's position).
  void pollerCaughtUp(int polls) {
    // For polls = 2 this waits for three Poll calls: the start's, the one that came back with a
    // change, and the one now held. That a further Poll is out shows that the reply before it has
    // been dealt with.
    ASSERT_TRUE(drive.awaitCalls(proto::kPoll, polls + 1));
    ASSERT_TRUE(drive.awaitPollsWaiting(1));
  }
  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> lk(logMu);
    return logs;
  }

  // Stands still unless a test adds to it, so a slow run never makes a listing stale by itself.
  std::atomic<int64_t> clock{1000 * kSec};
  FakeDrive drive;
  Received received;
  // Declared after drive and received, so it is destroyed before them, as its callbacks need. The
  // log members below are destroyed before it, which is why the destructor closes the mount and
  // restores the sink itself.
  std::unique_ptr<FS> fs;
  std::mutex logMu;
  std::vector<std::string> logs;
  LogSink prevSink;
};

TEST_F(FSTest, BrowsesWhatTheDriveHolds) {
  uint64_t a = drive.mkdir(1, "a");
  uint64_t f = drive.create(a, "f", 600);
  drive.create(1, "B", 1);
  mount();

  EXPECT_EQ(lookup(1, "a"), a);
  EntryReply e;
  ASSERT_EQ(fs->Lookup(a, "f", &e), kOK);
  EXPECT_EQ(e.nodeid, f);
  EXPECT_EQ(e.attr.size, 600u);
  // Blocks are counted in units of 512 bytes, rounded up: 600 bytes take 2.
  EXPECT_EQ(e.attr.blocks, 2u);
  // The owner is the LocalUID of config(), not something the drive supplied.
  EXPECT_EQ(e.attr.uid, 501u);
  EXPECT_EQ(e.entryValid, (FuseTime{1, 0}));

  AttrReply at;
  ASSERT_EQ(fs->GetAttr(a, &at), kOK);
  EXPECT_EQ(at.attr.size, 4096u);
  EXPECT_EQ(at.attr.mode, kTypeDir | 0755);

  std::vector<Entry> list;
  ASSERT_EQ(fs->Entries(1, &list), kOK);
  ASSERT_EQ(list.size(), 2u);
  // Names sort by byte value, so "B" (66) precedes "a" (97) although "a" was made first.
  EXPECT_EQ(list[0].Name, "B");
  EXPECT_EQ(list[1].Name, "a");

  // The name of 256 bytes is one over the limit of 255. A parent that is a file gives ENOTDIR, and
  // a number the mount does not know gives ESTALE, not ENOENT.
  struct {
    uint64_t parent;
    std::string name;
    int err;
  } misses[] = {
      {1, ".", kENOENT},
      {1, "..", kENOENT},
      {1, "nothing", kENOENT},
      {1, std::string(256, 'x'), kENAMETOOLONG},
      {f, "x", kENOTDIR},
      {424242, "x", kESTALE},
  };
  // Taken after the root and a have been listed, so that the misses below can be answered from
  // those listings. A miss that asked the service would raise the count.
  int watches = drive.calls(proto::kWatch);
  for (const auto& m : misses) {
    EXPECT_EQ(fs->Lookup(m.parent, m.name, &e), m.err) << m.name.substr(0, 10);
  }
  EXPECT_EQ(drive.calls(proto::kWatch), watches) << "answers from fresh listings send nothing";
}

TEST_F(FSTest, DirectoryHandlesReadInPiecesAndCountLookups) {
  uint64_t a = drive.mkdir(1, "a");
  std::vector<uint64_t> files;
  for (const char* n : {"c", "a", "b"}) files.push_back(drive.create(a, n));
  mount();
  lookup(1, "a");

  uint64_t h = 0;
  ASSERT_EQ(fs->OpenDir(a, &h), kOK);
  // Room for two entries a time: ".", ".."; then "a", "b"; then "c".
  std::vector<DirEntry> part;
  std::vector<std::string> names;
  uint64_t off = 0;
  for (;;) {
    ASSERT_EQ(fs->ReadDir(h, off, 2 * DirentSize(2), &part), kOK);
    if (part.empty()) break;
    for (const DirEntry& d : part) names.push_back(d.name);
    // The offset of the last entry received is where the next read resumes. The end is an empty
    // reply, not a short one: the third read returns just "c" and a fourth is still made.
    off = part.back().off;
  }
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b", "c"}));

  std::vector<DirEntryPlus> plus;
  // Starting again from offset 0 on the same handle rereads the directory from its beginning.
  // Unlike ReadDir, this counts as a lookup of each entry but the dots, and the caller has to give
  // those back through Forget.
  ASSERT_EQ(fs->ReadDirPlus(h, 0, 1 << 16, &plus), kOK);
  ASSERT_EQ(plus.size(), 5u);
  EXPECT_EQ(plus[0].entry.nodeid, 0u) << "dots carry no lookup record";
  EXPECT_EQ(plus[1].dirent.ino, 1u) << "the parent of a is the root";
  // files is in order of creation (c, a, b) and the listing is sorted, so index 2, the first after
  // the dots, is "a", which is files[1].
  EXPECT_EQ(plus[2].entry.nodeid, files[1]);
  {
    // The lock is held just for the look into the table and released before the next call into the
    // mount.
    std::shared_lock<SpreadLock> lk(fs->mu);
    EXPECT_EQ(fs->table.find(files[1])->kref.load(), 1u);
  }
  // Gives back the one reference that ReadDirPlus took. The node stays in the table with a count
  // of 0, since its directory still lists it.
  fs->Forget(files[1], 1);
  {
    std::shared_lock<SpreadLock> lk(fs->mu);
    EXPECT_EQ(fs->table.find(files[1])->kref.load(), 0u);
  }

  ASSERT_EQ(fs->ReleaseDir(h), kOK);
  EXPECT_EQ(fs->ReadDir(h, 0, 4096, &part), kEBADF);
  EXPECT_EQ(fs->OpenDir(files[0], &h), kENOTDIR);
}

TEST_F(FSTest, AnotherMountsChangeArrivesAsANoticeAndAFreshListing) {
  uint64_t a = drive.mkdir(1, "a");
  mount();
  lookup(1, "a");
  EntryReply e;
  // The miss makes the mount list a, so a is a known directory whose later change matters.
  ASSERT_EQ(fs->Lookup(a, "new", &e), kENOENT);
  pollerCaughtUp(1);
  // Loading the root announced a as a new item.
  ASSERT_TRUE(received.await([&](auto& v) { return Count(v, inval{0, "", a}) == 1; }));

  uint64_t n = drive.create(a, "new", 5);
  pollerCaughtUp(2);
  ASSERT_TRUE(received.await([&](auto& v) { return Count(v, inval{0, "", a}) == 2; }));
  // Sampled once the change has been applied and before the next use of a. The single extra Watch
  // below shows that a notice just marks the listing stale and that the lookup is what fetches it.
  int watches = drive.calls(proto::kWatch);
  EXPECT_EQ(lookup(a, "new"), n);
  EXPECT_EQ(drive.calls(proto::kWatch), watches + 1);
  ASSERT_TRUE(received.await([&](auto& v) { return Has(v, inval{a, "new", 0}); }));
  // The entry notice of the refresh comes after the item notice that caused it.
  auto all = received.all();
  auto entry = std::find(all.begin(), all.end(), inval{a, "new", 0});
  // Counts the item notices that stand before the entry notice: one from loading the root and one
  // from the change. A front end told of the name first could ask again too early.
  EXPECT_EQ(std::count(all.begin(), entry, inval{0, "", a}), 2);
}

TEST_F(FSTest, ResyncMakesEveryKnownDirectoryRefreshWithoutNotices) {
  uint64_t a = drive.mkdir(1, "a");
  mount();
  lookup(1, "a");
  EntryReply e;
  EXPECT_EQ(fs->Lookup(a, "x", &e), kENOENT);  // a is now known
  pollerCaughtUp(1);
  ASSERT_TRUE(received.await([&](auto& v) { return Has(v, inval{0, "", a}); }));
  // The notice for a has been awaited above, so this is the index at which the next notice will
  // land.
  size_t before = received.all().size();

  drive.resync();
  pollerCaughtUp(2);
  int watches = drive.calls(proto::kWatch);
  EXPECT_EQ(fs->Lookup(a, "x", &e), kENOENT);
  EXPECT_EQ(fs->Lookup(1, "zz", &e), kENOENT);
  // The resync marks both a and the root stale without fetching them, so each is read again at its
  // own first use, one Watch apiece.
  EXPECT_EQ(drive.calls(proto::kWatch), watches + 2) << "both directories refreshed once";
  EXPECT_EQ(fs->Lookup(1, "zz", &e), kENOENT);
  EXPECT_EQ(drive.calls(proto::kWatch), watches + 2) << "and are fresh again";

  // A change after the resync is the next notice: the resync made none.
  drive.create(a, "marker");
  ASSERT_TRUE(received.await([&](auto& v) { return v.size() > before; }));
  // Notices are appended in order, so one caused by the resync would stand at this index in place
  // of the change's.
  EXPECT_EQ(received.all()[before], (inval{0, "", a}));
}

TEST_F(FSTest, AListingRefreshesAfterThirtySecondsAndSurvivesAFailedRefresh) {
  drive.create(1, "f");
  mount();
  lookup(1, "f");
  int watches = drive.calls(proto::kWatch);

  clock += 29 * kSec;
  lookup(1, "f");
  EXPECT_EQ(drive.calls(proto::kWatch), watches) << "fresh for 30 s";

  // 29 s and 2 s make 31 s since the listing was read, just past the limit of 30 s.
  clock += 2 * kSec;
  lookup(1, "f");
  EXPECT_EQ(drive.calls(proto::kWatch), watches + 1) << "stale after 30 s";

  // A refresh that fails leaves the old listing in use for 2 s.
  std::atomic<bool> fail{true};
  // A script that returns nullopt leaves the answer to the drive; a value replaces it. Scripted
  // calls are counted by drive.calls too, so the failed Watch shows up in the counts below.
  drive.setScript([&](const std::string& m, const std::string&)
                      -> std::optional<Result<std::string>> {
    if (m == proto::kWatch && fail) return Status::Error("Watch: 503 Service Unavailable", 503);
    return std::nullopt;
  });
  clock += 31 * kSec;
  lookup(1, "f");
  EXPECT_EQ(drive.calls(proto::kWatch), watches + 2);
  // 1 s after the failure the old listing still serves without a new try. The next step reaches 2
  // s, and that lookup asks again.
  clock += 1 * kSec;
  lookup(1, "f");
  EXPECT_EQ(drive.calls(proto::kWatch), watches + 2) << "no second try within 2 s";
  fail = false;
  clock += 1 * kSec;
  lookup(1, "f");
  EXPECT_EQ(drive.calls(proto::kWatch), watches + 3);
  // Only 1 s after the good refresh: the listing is again fresh for the full 30 s, and the short
  // retry delay no longer applies.
  clock += 1 * kSec;
  lookup(1, "f");
  EXPECT_EQ(drive.calls(proto::kWatch), watches + 3) << "fresh again after a good refresh";
}

TEST_F(FSTest, AFirstListingIsRetriedUntilTheServiceAnswersAndFailsOnARefusal) {
  uint64_t a = drive.mkdir(1, "a");
  uint64_t b = drive.mkdir(1, "b");
  std::atomic<bool> armed{false};
  // The test failures-- > 0 holds at 2 and at 1, so two Watches of a fail and the third reaches
  // the drive, which leaves the counter at -1.
  std::atomic<int> failures{2};
  drive.setScript([&](const std::string& m, const std::string& body)
                      -> std::optional<Result<std::string>> {
    if (m != proto::kWatch) return std::nullopt;
    proto::WatchReq req;
    (void)proto::Decode(body, &req);
    // The root is always answered, since FS::New fails without its listing.
    if (req.Dirs.size() == 1 && req.Dirs[0].Dir == 1) return std::nullopt;
    // Until armed, look-ahead fails for both directories, so the lookups further down really need
    // a first listing.
    if (!armed) return Status::Error("Watch: look-ahead is not answered");
    if (req.Dirs.size() == 1 && req.Dirs[0].Dir == b) {
      return Status::Error("Watch: 403 Forbidden: not yours", 403);
    }
    if (req.Dirs.size() == 1 && req.Dirs[0].Dir == a && failures-- > 0) {
      return Status::Error("Watch: connection refused");
    }
    return std::nullopt;
  });
  mount();
  lookup(1, "a");
  lookup(1, "b");
  {
    // The failed look-ahead batches are dropped; a and b stay unknown.
    std::unique_lock<SpreadLock> lk(fs->mu);
    // aheadN falls to 0 when no look-ahead is outstanding. Arming before that could let a
    // look-ahead batch use up the failures meant for the lookup of a.
    ASSERT_TRUE(fs->cond.wait_for(lk, 60s, [&] { return fs->table.aheadN == 0; }));
    EXPECT_FALSE(fs->table.find(a)->ds().known);
  }
  armed = true;
  EntryReply e;
  EXPECT_EQ(fs->Lookup(a, "x", &e), kENOENT) << "transport failures are retried";
  EXPECT_LE(failures.load(), 0);
  // An HTTP refusal is final, unlike an error without a status: the lookup gives up with EIO and
  // logs the reason once it knows it.
  EXPECT_EQ(fs->Lookup(b, "x", &e), kEIO);
  auto lines = logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l == fmt::format("directory {}: Watch: 403 Forbidden: not yours", b);
  })) << ::testing::PrintToString(lines);
}

TEST_F(FSTest, TwoRequestsForOneDirectoryShareOneWatch) {
  uint64_t a = drive.mkdir(1, "a");
  drive.create(a, "f");
  mount();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int watchesOfA = 0;
  drive.setScript([&](const std::string& m, const std::string& body)
                      -> std::optional<Result<std::string>> {
    if (m != proto::kWatch) return std::nullopt;
    proto::WatchReq req;
    (void)proto::Decode(body, &req);
    // Looks through the whole request, because a may be asked for alone by a lookup or within a
    // look-ahead batch.
    for (const auto& d : req.Dirs) {
      if (d.Dir != a) continue;
      std::unique_lock<std::mutex> lk(mu);
      watchesOfA += 1;
      cv.notify_all();
      // Waiting gives up mu, so the test can set release, and a second Watch of a, if one were
      // sent, could still be counted.
      cv.wait(lk, [&] { return release; });
    }
    return std::nullopt;
  });
  lookup(1, "a");  // also queues a for look-ahead
  std::atomic<int> ok{0};
  std::thread t1([&] { ok += lookup(a, "f") != 0; });
  std::thread t2([&] { ok += lookup(a, "f") != 0; });
  {
    // Whoever sends it, look-ahead or one of the threads, a Watch of a is now out and stays out
    // until release is set.
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return watchesOfA >= 1; }));
  }
  // Both requests are now waiting for the one Watch in flight (or have not
  // started yet: then they find a fresh listing).
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
    cv.notify_all();
  }
  t1.join();
  t2.join();
  EXPECT_EQ(ok.load(), 2);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(watchesOfA, 1);
}

TEST_F(FSTest, LookAheadFetchesSubdirectoriesThirtyTwoToAWatchFourAtATime) {
  constexpr int kDirs = 128;
  std::vector<uint64_t> subs;
  for (int i = 0; i < kDirs; ++i) {
    subs.push_back(drive.mkdir(1, "d" + std::to_string(i)));
    drive.create(subs.back(), "f");
  }
  std::mutex mu;
  std::condition_variable overlap;
  int inFlight = 0, maxInFlight = 0, batches = 0;
  size_t maxBatch = 0;
  drive.setScript([&](const std::string& m, const std::string& body)
                      -> std::optional<Result<std::string>> {
    if (m != proto::kWatch) return std::nullopt;
    proto::WatchReq req;
    (void)proto::Decode(body, &req);
    // The root's own Watch is left out of the counts, which are about look-ahead.
    if (req.Dirs.size() == 1 && req.Dirs[0].Dir == 1) return std::nullopt;
    std::unique_lock<std::mutex> lk(mu);
    batches += 1;
    maxBatch = std::max(maxBatch, req.Dirs.size());
    inFlight += 1;
    maxInFlight = std::max(maxInFlight, inFlight);
    // Keep the batch in flight a little so that batches overlap; the limit
    // must hold however they overlap.
    overlap.wait_for(lk, 20ms, [&] { return inFlight > kAheadFlights; });
    overlap.notify_all();
    inFlight -= 1;
    return std::nullopt;
  });
  mount();
  std::vector<Entry> list;
  ASSERT_EQ(fs->Entries(1, &list), kOK);  // a use of the root spreads one level
  // Wait until every subdirectory is known through look-ahead.
  ASSERT_TRUE(drive.awaitCalls(proto::kWatch, 2));
  {
    std::unique_lock<SpreadLock> lk(fs->mu);
    ASSERT_TRUE(fs->cond.wait_for(lk, 60s, [&] { return fs->table.aheadN == 0; }))
        << "look-ahead did not finish";
  }
  int watches = drive.calls(proto::kWatch);
  for (uint64_t d : subs) EXPECT_NE(lookup(d, "f"), 0u);
  EXPECT_EQ(drive.calls(proto::kWatch), watches) << "every subdirectory came ahead";
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_LE(maxBatch, kAheadBatch);
  EXPECT_LE(maxInFlight, kAheadFlights);
  // 128 directories at 32 to a Watch need at least 4 batches. Up to 8 are accepted, as some may go
  // out before they are full.
  EXPECT_GE(batches, kDirs / int(kAheadBatch));
  EXPECT_LE(batches, 2 * kDirs / int(kAheadBatch)) << "about one Watch per 32 directories";
}

TEST_F(FSTest, CloseWhileAPollIsHeldReturnsPromptlyAndStopsEverything) {
  drive.mkdir(1, "a");
  mount();
  pollerCaughtUp(1);
  auto t0 = std::chrono::steady_clock::now();
  fs->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the held Poll was cancelled";
  EXPECT_EQ(fs->tasks.running(), 0u);
  int polls = drive.calls(proto::kPoll);
  // This change would end a held Poll and lead to another one if the poller were still running.
  drive.create(1, "later");
  EXPECT_EQ(drive.calls(proto::kPoll), polls);
  EntryReply e;
  // The clock has not moved, so the root's listing is still fresh and no exchange is needed.
  EXPECT_EQ(fs->Lookup(1, "a", &e), kOK) << "the table still answers from memory";
}

TEST_F(FSTest, StatFsShowsTheUsageOfTheLastPoll) {
  mount();
  pollerCaughtUp(1);
  proto::Usage u;
  u.Bytes = 3ull << 30;
  // Setting the usage does not reach the mount by itself; the figures travel with a Poll reply,
  // hence the change that follows.
  drive.setUsage(u);
  drive.create(1, "wake");  // ends the held Poll
  pollerCaughtUp(2);
  StatFsReply s = fs->StatFs();
  // In blocks of 4096 bytes, 268435456 make 1 TiB. The 3 GiB in use are 786432 blocks, and
  // 268435456 - 786432 = 267649024 are left.
  EXPECT_EQ(s.blocks, 268'435'456u);
  EXPECT_EQ(s.bfree, 267'649'024u);
  EXPECT_EQ(s.bavail, 267'649'024u);
  EXPECT_EQ(s.namelen, 255u);
}

TEST_F(FSTest, NewFailsWhenTheRootCannotBeListed) {
  drive.setScript([](const std::string& m, const std::string&)
                      -> std::optional<Result<std::string>> {
    if (m == proto::kWatch) return Status::Error("Watch: 403 Forbidden: no drive", 403);
    return std::nullopt;
  });
  // Calls New directly, because mount() expects success.
  auto r = FS::New(config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "the root directory: 5=Input/output error");
  // The start's Poll goes out before the root is listed, so it is counted although the mount then
  // fails.
  EXPECT_EQ(drive.calls(proto::kPoll), 1) << "only the start's Poll: no task was left running";
}

TEST_F(FSTest, NewInodeNumbersComeFromGrantedRanges) {
  std::mutex mu;
  std::vector<Result<std::string>> grants;  // the Alloc replies still to give
  auto grant = [](uint64_t start, uint64_t n) {
    return Result<std::string>(proto::Encode(proto::AllocResp{start, n}));
  };
  drive.setScript([&](const std::string& m, const std::string&)
                      -> std::optional<Result<std::string>> {
    if (m != proto::kAlloc) return std::nullopt;
    std::lock_guard<std::mutex> lk(mu);
    // Each Alloc takes one prepared reply, so grants must not be empty when a request comes. That
    // holds because the reserve is switched off and requests come only from newIno.
    Result<std::string> r = grants.front();
    grants.erase(grants.begin());
    return r;
  });
  // Without a reserve taken ahead: each range is asked for when the last one
  // is used up (the reserve's filler has tests of its own).
  Config c = config();
  c.InoAhead = -1;
  auto started = FS::New(c);
  ASSERT_TRUE(started.ok()) << started.status().message();
  fs = std::move(*started);
  // The first range gives 1000 and 1001, and the third number needs the second range. Both are
  // then used up, so the first bad case below has to ask again.
  grants = {grant(1000, 2), grant(3000, 1)};
  uint64_t ino = 0;
  for (uint64_t want : {1000, 1001, 3000}) {
    ASSERT_EQ(fs->newIno(&ino), kOK);
    EXPECT_EQ(ino, want);
  }
  EXPECT_EQ(drive.calls(proto::kAlloc), 2);

  // Grants that cannot be used: an empty one, one that starts at the root's number 1, and one that
  // runs past the end of 64 bits, where just two of its five numbers exist. The last case is a
  // refusal instead of a grant.
  struct {
    Result<std::string> reply;
    const char* line;
  } bad[] = {
      {grant(5000, 0), "inode numbers: the service granted 0 numbers from 5000"},
      {grant(1, 10), "inode numbers: the service granted 10 numbers from 1"},
      {grant(~uint64_t{0} - 1, 5), "inode numbers: the service granted 5 numbers from"},
      {Status::Error("Alloc: 404 Not Found: no drive", 404), "inode numbers: Alloc: 404"},
  };
  for (auto& b : bad) {
    {
      std::lock_guard<std::mutex> lk(mu);
      // One reply only: newIno has to give up after a bad grant and not ask a second time.
      grants = {b.reply};
    }
    {
      std::lock_guard<std::mutex> lk(logMu);
      logs.clear();
    }
    EXPECT_EQ(fs->newIno(&ino), kEIO) << b.line;
    auto lines = logLines();
    // rfind from position 0 that returns 0 tests for a beginning, so each expected line may go on
    // after the given text.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind(b.line, 0) == 0; }),
              1)
        << ::testing::PrintToString(lines);
  }
}

// What happens while a Watch is out is not lost: the write-back position and
// the notice count are the ones noted when it was sent.
TEST_F(FSTest, ChangesWhileAWatchIsOutKeepTheDirectoryStale) {
  uint64_t a = drive.mkdir(1, "a");
  mount();
  lookup(1, "a");
  EntryReply e;
  ASSERT_EQ(fs->Lookup(a, "x", &e), kENOENT);  // a is known
  struct Case {
    const char* what;
    std::function<void()> before;  // under mu, before the refresh
    std::function<void()> during;  // under mu, while the Watch is out
    std::function<void()> check;   // under mu, after it
    bool full;  // the reply is a whole listing (else the drive's "unchanged")
  } cases[] = {
      {"a name made here whose commit is acknowledged meanwhile",
       [&] {
         // Builds by hand what creating a file here would leave: the name in the listing, its
         // node, and the sequence number 10 of the change still to be written back.
         node* d = fs->table.find(a);
         (*d->ds().entries)["mine"] = 1'000'001;  // made here, not in the service's listing
         auto n = std::make_shared<node>();
         n->ino = 1'000'001;
         n->typ = kTypeFile;
         n->parent = a;
         n->name = "mine";
         n->attr.Mode = kTypeFile | 0644;
         fs->table.nodes[n->ino] = n;
         d->dsMake().nameSeq["mine"] = 10;
       },
       [&] { fs->flushed = 10; },  // acknowledged after the Watch was sent
       [&] {
         node* d = fs->table.find(a);
         EXPECT_EQ(d->ds().entries->count("mine"), 1u) << "kept: the snapshot may predate it";
         EXPECT_TRUE(d->ds().stale);
         // The refresh is put off by 200,000,000 ns, or 0.2 s, so that a directory that stays
         // stale does not ask the service at each use.
         EXPECT_EQ(d->ds().refreshAt, clock.load() + 200'000'000);
       },
       true},
      {"a change notice", [] {},
       [&] {
         proto::PollResp p;
         // Applies a notice as the poller would. The reply on its way may say "unchanged" from
         // before this change, so it must not clear the stale mark.
         p.Changed = {a};
         p.Pos.Epoch = "e1";
         fs->table.applyPoll(p);
       },
       [&] {
         EXPECT_TRUE(fs->table.find(a)->ds().stale);
         EXPECT_EQ(fs->table.find(a)->ds().refreshAt, clock.load() + 200'000'000);
       },
       false},
  };
  // The cases share one mount, so the second starts from what the first left behind, including the
  // name made by hand.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::unique_lock<SpreadLock> lk(fs->mu);
      c.before();
    }
    int watches = drive.calls(proto::kWatch);
    drive.setScript([&](const std::string& m, const std::string&)
                        -> std::optional<Result<std::string>> {
      if (m != proto::kWatch) return std::nullopt;
      // A request that asks again and again is stopped by a failed refresh
      // (the count below then shows it).
      if (drive.calls(proto::kWatch) > watches + 5) return Status::Error("Watch: 503", 503);
      {
        // This runs inside the exchange, so it can take fs->mu only because the mount does not
        // hold that lock while a Watch is out.
        std::unique_lock<SpreadLock> lk(fs->mu);
        c.during();
      }
      if (!c.full) return std::nullopt;
      proto::WatchResp r;
      // A whole listing without entries: "mine" is absent from it, so keeping the name has to come
      // from the write-back position noted when the Watch was sent, which was still below 10.
      r.Dirs.resize(1);
      r.Dirs[0].Dir = a;
      r.Dirs[0].Changed = 999;
      r.Dirs[0].Attr.Mode = kTypeDir | 0755;
      return proto::Encode(r);
    });
    clock += 31 * kSec;
    ASSERT_EQ(fs->Lookup(a, "x", &e), kENOENT);
    // Although the directory stays stale, the lookup is answered after one Watch and does not loop
    // until the listing is fresh.
    EXPECT_EQ(drive.calls(proto::kWatch), watches + 1);
    drive.setScript(nullptr);
    {
      std::unique_lock<SpreadLock> lk(fs->mu);
      c.check();
    }
    // 1 s is more than the 0.2 s of delay, so this use refreshes the directory again, now with the
    // drive answering.
    clock += 1 * kSec;
    ASSERT_EQ(fs->Lookup(a, "x", &e), kENOENT);
    EXPECT_EQ(drive.calls(proto::kWatch), watches + 2) << "the next use refreshes it";
  }
}

// Replies of the service that are not what was asked: the mount goes on,
// makes no name of them and says so in one line each.
TEST_F(FSTest, BadRepliesOfTheServiceAreDroppedWithOneLine) {
  using Reply = std::optional<Result<std::string>>;
  auto snapOf = [](uint64_t dir, std::vector<proto::Entry> entries) {
    proto::DirSnap s;
    s.Dir = dir;
    s.Changed = 77;
    s.Attr.Mode = kTypeDir | 0755;
    s.Entries = std::move(entries);
    return s;
  };
  auto watchReply = [](std::vector<proto::DirSnap> snaps) {
    proto::WatchResp r;
    r.Dirs = std::move(snaps);
    return proto::Encode(r);
  };
  // Matches requests for exactly one directory. As d is the root's only subdirectory, a look-ahead
  // batch for it has this form too.
  auto isWatchOf = [](const std::string& m, const std::string& body, uint64_t dir) {
    proto::WatchReq req;
    return m == proto::kWatch && proto::Decode(body, &req).ok() && req.Dirs.size() == 1 &&
           req.Dirs[0].Dir == dir;
  };
  struct Case {
    const char* what;
    // Answers instead of the drive (d is the directory "d" of the root).
    std::function<Reply(const std::string&, const std::string&, uint64_t d)> script;
    // Drives the mount into the reply and checks what it did.
    std::function<void(FS&, uint64_t d)> check;
    // Compared as a beginning, and it must occur exactly once, so a reply that is reported twice
    // fails the case as well.
    const char* line;  // the one log line's beginning
  };
  // The drive and its call counter live on through the cases, so Poll counts are taken relative to
  // this.
  int pollBase = 0;  // Polls made before the case's mount
  std::vector<Case> cases = {
      {"a first listing that answers another directory",
       [&](auto& m, auto& b, uint64_t d) -> Reply {
         if (isWatchOf(m, b, d)) return watchReply({snapOf(d + 1, {})});
         return std::nullopt;
       },
       [](FS& fs, uint64_t d) {
         EntryReply e;
         EXPECT_EQ(fs.Lookup(d, "x", &e), kEIO);
         std::shared_lock<SpreadLock> lk(fs.mu);
         EXPECT_FALSE(fs.table.find(d)->ds().known);
       },
       "directory "},
      {"a first listing with two snapshots",
       [&](auto& m, auto& b, uint64_t d) -> Reply {
         if (isWatchOf(m, b, d)) return watchReply({snapOf(d, {}), snapOf(d, {})});
         return std::nullopt;
       },
       [](FS& fs, uint64_t d) {
         EntryReply e;
         EXPECT_EQ(fs.Lookup(d, "x", &e), kEIO);
       },
       "directory "},
      {"a refresh that answers another directory",
       [&](auto& m, auto& b, uint64_t) -> Reply {
         if (isWatchOf(m, b, 1)) {
           proto::WatchReq req;
           (void)proto::Decode(b, &req);
           // Have is 0 in a first listing, so the mount itself gets a true answer and only a
           // refresh gets the wrong one.
           if (req.Dirs[0].Have != 0) return watchReply({snapOf(5, {})});
         }
         return std::nullopt;
       },
       [this](FS& fs, uint64_t d) {
         clock += 31 * kSec;
         EXPECT_EQ(lookup(1, "d"), d) << "the old listing serves on";
       },
       "directory 1: the service answered with directory 5"},
      {"a listing with a name that is a path",
       [&](auto& m, auto& b, uint64_t d) -> Reply {
         if (isWatchOf(m, b, d)) {
           proto::Entry e;
           e.Name = "../escape";
           e.Ino = 500;
           e.Attr.Mode = kTypeFile | 0644;
           return watchReply({snapOf(d, {e})});
         }
         return std::nullopt;
       },
       [](FS& fs, uint64_t d) {
         std::vector<Entry> list;
         // The listing as a whole is accepted and only the bad entry is left out, which is why
         // this succeeds with an empty list and inode 500 stays unknown.
         ASSERT_EQ(fs.Entries(d, &list), kOK);
         EXPECT_TRUE(list.empty());
         AttrReply a;
         EXPECT_EQ(fs.GetAttr(500, &a), kESTALE);
       },
       "directory "},
      {"a look-ahead batch answered for another directory",
       [&](auto& m, auto& b, uint64_t d) -> Reply {
         if (isWatchOf(m, b, d)) return watchReply({snapOf(999, {})});
         return std::nullopt;
       },
       [](FS& fs, uint64_t d) {
         std::vector<Entry> list;
         ASSERT_EQ(fs.Entries(1, &list), kOK);  // spreads to d
         // A unique lock, since waiting on cond has to release and retake it.
         std::unique_lock<SpreadLock> lk(fs.mu);
         ASSERT_TRUE(fs.cond.wait_for(lk, 60s, [&] { return fs.table.aheadN == 0; }));
         EXPECT_FALSE(fs.table.find(d)->ds().known);
         EXPECT_EQ(fs.table.find(999), nullptr);
       },
       "Watch: 1 snapshots of directories not asked for"},
      {"a Poll reply naming inode 0 and a directory not held",
       [&](auto& m, auto&, uint64_t) -> Reply {
         if (m != proto::kPoll || drive.calls(proto::kPoll) > pollBase + 1) return std::nullopt;
         proto::PollResp r;
         // Number 0 is dropped and logged, while 999 is passed over because the mount holds no
         // such directory. Neither may create a node or mark the root stale.
         r.Changed = {0, 999};
         r.Pos.Epoch = "e1";
         r.Pos.Seq = 1'000'000;  // the next Poll is held: nothing more changes
         return proto::Encode(r);
       },
       [&](FS& fs, uint64_t) {
         // A further Poll shows that the poller went on after the bad reply.
         ASSERT_TRUE(drive.awaitCalls(proto::kPoll, pollBase + 2));
         std::shared_lock<SpreadLock> lk(fs.mu);
         EXPECT_EQ(fs.table.find(999), nullptr);
         EXPECT_EQ(fs.table.find(0), nullptr);
         EXPECT_FALSE(fs.table.find(1)->ds().stale);
       },
       "Poll: 1 changed directories numbered 0 ignored"},
      {"a Poll reply that does not decode",
       [&](auto& m, auto&, uint64_t) -> Reply {
         if (m != proto::kPoll || drive.calls(proto::kPoll) > pollBase + 1) return std::nullopt;
         return std::string("\x07garbage", 8);
       },
       [&](FS&, uint64_t) { ASSERT_TRUE(drive.awaitCalls(proto::kPoll, pollBase + 2)); },
       "Poll: a reply that does not decode"},
  };
  uint64_t d = drive.mkdir(1, "d");
  for (const Case& c : cases) {
    pollBase = drive.calls(proto::kPoll);
    SCOPED_TRACE(c.what);
    // Set before the mount, so that the script also sees the exchanges of the start.
    drive.setScript([&](const std::string& m, const std::string& b) { return c.script(m, b, d); });
    {
      std::lock_guard<std::mutex> lk(logMu);
      logs.clear();
    }
    mount();
    c.check(*fs, d);
    // Closing before the log is read ends the background tasks, so no line can come after the
    // count.
    fs->Close();
    fs.reset();
    auto lines = logLines();
    long n = std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.rfind(c.line, 0) == 0; });
    EXPECT_EQ(n, 1) << ::testing::PrintToString(lines);
  }
}

// Files the kernel still holds after their directories were evicted are
// found again by number: the listings are read again from the nearest
// directory held down, and each node comes back with its kernel references
// and nothing left pinned; an item removed meanwhile answers ESTALE.
TEST_F(FSTest, EvictedNodesTheKernelHoldsComeBackByNumber) {
  uint64_t a = drive.mkdir(1, "a");
  uint64_t b = drive.mkdir(a, "b");
  uint64_t f = drive.create(b, "f", 5);
  uint64_t g = drive.create(b, "g", 6);
  mount();
  lookup(1, "a");
  lookup(a, "b");
  lookup(b, "f");
  lookup(b, "g");
  // The nodes were last used 100 s ago, well before the time of one second ago that is passed to
  // evict.
  clock += 100 * kSec;
  {
    std::unique_lock<SpreadLock> lk(fs->mu);
    EXPECT_GT(fs->table.evict(1, clock.load() - kSec, fs->flushed), 0u);
    EXPECT_EQ(fs->table.find(f), nullptr);
    EXPECT_EQ(fs->table.find(b), nullptr);
    // The lookup above left a kernel reference on f, so its number is remembered here although its
    // node is gone.
    EXPECT_EQ(fs->table.ghosts.count(f), 1u);
  }
  // Removed while the mount has no node for it, so the mount can learn of it only by reading b
  // again.
  drive.remove(b, "g");
  int watches = drive.calls(proto::kWatch);
  AttrReply at;
  ASSERT_EQ(fs->GetAttr(f, &at), kOK);
  EXPECT_EQ(at.attr.size, 5u);
  EXPECT_EQ(drive.calls(proto::kWatch), watches + 3) << "the root's listing, a's, then b's";
  {
    std::unique_lock<SpreadLock> lk(fs->mu);
    ASSERT_NE(fs->table.find(f), nullptr);
    EXPECT_EQ(fs->table.find(f)->kref.load(), 1u);
    EXPECT_EQ(fs->table.find(b)->kref.load(), 1u);
    // Directories on the way down may be pinned while they are being read; a pin left behind would
    // keep them from being evicted later.
    for (uint64_t n : {uint64_t{1}, a, b, f}) EXPECT_EQ(fs->table.find(n)->pins, 0) << n;
    EXPECT_EQ(fs->table.ghosts.count(f), 0u);
  }
  EXPECT_EQ(lookup(b, "f"), f);
  // b's new listing no longer has g, so the reference that the kernel still holds cannot bring the
  // number back.
  EXPECT_EQ(fs->GetAttr(g, &at), kESTALE);
}

}  // namespace
}  // namespace vantrel::client
