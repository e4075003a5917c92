// Write-back against the reference service over loopback HTTP: what one mount
// records reaches the service (small blocks in the batch's segment, large
// ones as objects of their own) and a second mount; an fsync returns once the
// service has it; and the service's faults (503 storms, failed and cut
// uploads, lost replies, objects it lost) leave every change on the service
// exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "volume/client/fs.h"
#include "volume/client/testing/mount_calls.h"
#include "volume/client/testing/service_mount.h"
#include "volume/objstore/http.h"
#include "volume/proto/keys.h"
#include "volume/util/testing/log_capture.h"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using service::testing::TestClient;

// Also the inline limit these tests expect: a block of up to this many bytes lies in a segment, a
// longer one is an object of its own.
constexpr int64_t MiB = int64_t{1} << 20;
// A file is split every 16 MiB: block i starts at i * kBlock, and only the last block may be
// shorter.
constexpr int64_t kBlock = int64_t{1} << 24;

using testing::Content;
using testing::Lookup;
using testing::Pattern;

class WriteBack : public testing::ServiceMountFixture {
 protected:
  void Tune(service::Options& o) override { o.pollHold = 300ms; }
  void TearDown() override {
    // Close waits until what a mount recorded is committed, so the mounts must end before the base
    // fixture is torn down.
    for (auto& m : mounts_) m->Close();
    mounts_.clear();
    ServiceFixture::TearDown();
  }

  // The one name serves for both arguments of MountConfig, so mounts open at the same time take
  // different names. At a 50ms interval the sender may start a batch by itself, before a test asks
  // for an fsync.
  Config conf(const std::string& cache) {
    Config c = MountConfig(cache, cache);
    c.CacheMax = 256 * MiB;
    c.Interval = 50ms;
    return c;
  }
  // The reference stays good while later mounts are added, because the vector holds pointers and
  // only those move when it grows. It ends at TearDown.
  FS& mount(Config c) {
    auto m = FS::New(std::move(c));
    EXPECT_TRUE(m.ok()) << m.status().message();
    mounts_.push_back(std::move(*m));
    return *mounts_.back();
  }
  FS& mount(const std::string& cache) { return mount(conf(cache)); }
  uint64_t put(FS& m, uint64_t parent, const std::string& name, const std::string& bytes) {
    return testing::Put(m, who_, parent, name, bytes);
  }
  // The lock is needed because the sender may change the count while a test reads it.
  int64_t conflicts(FS& m) {
    std::shared_lock<SpreadLock> lk(m.mu);
    return m.conflicts;
  }

  Caller who_{501, 20, 022};
  std::vector<std::unique_ptr<FS>> mounts_;
};

TEST_F(WriteBack, ChangesReachTheServiceAndASecondMountInlineKeyedAndAcrossBlocks) {
  // Sizes on both sides of the two limits, 1 MiB for inline blocks and 16 MiB for a block, plus
  // the empty file, which has no block at all.
  const int64_t sizes[] = {0,         1,         MiB - 1,   MiB,           MiB + 1,
                           kBlock - 1, kBlock, kBlock + 1, 2 * kBlock + 5};
  FS& a = mount("a");
  EntryReply d;
  ASSERT_EQ(a.Mkdir(who_, 1, "d", 0755, &d), kOK);
  std::map<std::string, std::string> want;
  std::map<std::string, uint64_t> inos;
  for (int64_t n : sizes) {
    std::string name = "f" + std::to_string(n);
    want[name] = Pattern(static_cast<size_t>(n), static_cast<uint32_t>(n));
    inos[name] = put(a, d.nodeid, name, want[name]);
  }
  EntryReply l;
  ASSERT_EQ(a.Symlink(who_, d.nodeid, "f1", "link", &l), kOK);
  // A sync of the root answers for the mount's whole queue, the files inside d included, so the
  // counters below must be zero without any waiting.
  ASSERT_EQ(a.FsyncDir(1), kOK);
  MountStatus st = a.status();
  EXPECT_EQ(st.Unsent, 0);
  EXPECT_EQ(st.UnsentBytes, 0);
  EXPECT_EQ(st.Uploads, 0);
  EXPECT_EQ(conflicts(a), 0);

  // Where the service keeps each block: up to 1 MiB in a segment, more in
  // an object of its own.
  auto c = Mount("check");
  proto::DirSnap root = Snap(*c, 1);
  auto dir = Find(root, "d");
  ASSERT_TRUE(dir.has_value());
  proto::DirSnap snap = Snap(*c, dir->Ino);
  for (int64_t n : sizes) {
    SCOPED_TRACE(n);
    auto e = Find(snap, "f" + std::to_string(n));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Attr.Size, static_cast<uint64_t>(n));
    // Division rounded up: 0 bytes give 0 blocks, kBlock gives 1 and kBlock + 1 gives 2.
    ASSERT_EQ(e->Blocks.size(), static_cast<size_t>((n + kBlock - 1) / kBlock));
    for (const proto::Block& b : e->Blocks) {
      // What is left from this block's start, capped at a full block. For 2 * kBlock + 5, blocks 0
      // and 1 are 16 MiB and block 2 is 5 bytes.
      int64_t len = std::min<int64_t>(kBlock, n - int64_t{b.Idx} * kBlock);
      EXPECT_EQ(b.Len, len);
      // The place is chosen per block, not per file: a file of kBlock + 1 bytes has one block
      // under blk/ and a last one of a single byte under seg/. rfind from position 0 matches only
      // at the start of the key.
      EXPECT_EQ(b.Key.rfind(len > MiB ? "blk/" : "seg/", 0), 0u) << b.Key;
    }
    // The writer's own map, acknowledged, names the same places in the
    // block map's small form.
    std::shared_lock<SpreadLock> lk(a.mu);
    // The node is read only under lk, which is held to the end of this round of the loop.
    const node* mine = a.table.find(inos["f" + std::to_string(n)]);
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(mine->blocks.size(), e->Blocks.size());
    for (const proto::Block& b : e->Blocks) {
      const BlockEntry* r = mine->blocks.find(b.Idx);
      ASSERT_NE(r, nullptr);
      EXPECT_FALSE(r->shared()) << "block " << b.Idx;
      EXPECT_EQ(r->key(), b.Key);
      EXPECT_EQ(r->off(), b.Off);
      EXPECT_EQ(r->n(), b.Len);
    }
  }
  auto link = Find(snap, "link");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->Target, "f1");

  // A second mount reads every byte back.
  FS& b = mount("b");
  uint64_t bd = Lookup(b, 1, "d");
  ASSERT_NE(bd, 0u);
  for (const auto& [name, bytes] : want) {
    uint64_t ino = Lookup(b, bd, name);
    ASSERT_NE(ino, 0u) << name;
    // Compared inside EXPECT_TRUE so that a mismatch prints the name and not megabytes of content.
    EXPECT_TRUE(Content(b, ino) == bytes) << name << " differs";
  }
  std::string target;
  ASSERT_EQ(b.Readlink(Lookup(b, bd, "link"), &target), kOK);
  EXPECT_EQ(target, "f1");

  // And what b changes, a sees.
  std::string fromB = Pattern(3 * MiB, 77);
  put(b, bd, "fromB", fromB);
  ASSERT_EQ(b.FsyncDir(1), kOK);
  uint64_t seen = 0;
  // b's fsync promises only that the service has the file, not that a has heard of it. So a is
  // asked again until Lookup stops returning 0, for at most 30 seconds.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       seen == 0 && std::chrono::steady_clock::now() < until;) {
    seen = Lookup(a, d.nodeid, "fromB");
    if (seen == 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(seen, 0u);
  EXPECT_TRUE(Content(a, seen) == fromB);
}

TEST_F(WriteBack, AnFsyncReturnsOnceTheServiceHasTheChange) {
  FS& a = mount("a");
  CreateReply c;
  ASSERT_EQ(a.Create(who_, 1, "f", 0644, 0, &c), kOK);
  WriteReply w;
  ASSERT_EQ(a.Write(who_, c.entry.nodeid, 0, "hello", &w), kOK);
  ASSERT_EQ(a.Fsync(c.entry.nodeid), kOK);
  // No waiting here: the answer came before the fsync returned.
  auto t = Mount("check");
  auto e = Find(Snap(*t, 1), "f");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Attr.Size, 5u);
  ASSERT_EQ(e->Blocks.size(), 1u);
  Result<std::string> seg = t->GetObject(e->Blocks[0].Key);
  ASSERT_TRUE(seg.ok()) << seg.status().message();
  // Off counts from the start of the stored object, so it indexes the raw segment directly,
  // without parsing it.
  EXPECT_EQ(seg->substr(static_cast<size_t>(e->Blocks[0].Off), 5), "hello");
  EXPECT_EQ(a.Release(c.entry.nodeid), kOK);
}

// A batch of every kind of change, made under each fault: the service ends
// with each change once, nothing refused, nothing applied twice.
TEST_F(WriteBack, FaultsOfTheServiceLeaveEveryChangeOnItExactlyOnce) {
  // Each fault has a count and so runs out, which lets the sender's retries get through in the
  // end.
  struct Case {
    const char* what;
    const char* faults;
  } cases[] = {
      {"a storm of 503s on Commit", R"({"fail": {"method": "Commit", "status": 503, "count": 6}})"},
      {"408s on Commit", R"({"fail": {"method": "Commit", "status": 408, "count": 3}})"},
      {"429s on Commit", R"({"fail": {"method": "Commit", "status": 429, "count": 3}})"},
      {"failed uploads", R"({"upload": {"mode": "fail", "status": 503, "count": 4}})"},
      {"cut uploads", R"({"upload": {"mode": "cut", "after": 4096, "count": 3}})"},
      {"a lost Commit reply", R"({"lose": {"method": "Commit", "count": 1}})"},
  };
  // All rounds use one service, so the number goes into mount and directory names to keep a round
  // from meeting what an earlier one left.
  int round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    vantrel::testing::LogCapture log;
    const std::string tag = std::to_string(round++);
    FS& a = mount("a" + tag);
    // Set before the first change, since the sender may begin a batch before the fsync below.
    ASSERT_TRUE(svc_->faults()->SetFromJson(k.faults).ok());
    EntryReply d;
    ASSERT_EQ(a.Mkdir(who_, 1, "dir" + tag, 0755, &d), kOK);
    // One file above the inline limit and one below it, so the batch has both an object upload and
    // a segment upload.
    const std::string big = Pattern(3 * MiB, 1), small = Pattern(1000, 2);
    uint64_t moved = put(a, d.nodeid, "f", big);
    put(a, d.nodeid, "small", small);
    put(a, d.nodeid, "gone", "x");
    ASSERT_EQ(a.Rename(d.nodeid, "f", d.nodeid, "g", 0), kOK);
    ASSERT_EQ(a.Unlink(d.nodeid, "gone"), kOK);
    ASSERT_EQ(a.FsyncDir(1), kOK);
    EXPECT_EQ(conflicts(a), 0);
    bool retried = false;
    // Without a retry in the log, a fault that never struck would pass unnoticed. A refusal would
    // mean that a change was dropped rather than tried again.
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find("refused"), std::string::npos) << line;
      retried = retried || line.find("; retrying") != std::string::npos;
    }
    EXPECT_TRUE(retried) << "the fault was met and ridden out";
    svc_->faults()->Clear();

    auto t = Mount("check" + tag);
    auto dir = Find(Snap(*t, 1), "dir" + tag);
    ASSERT_TRUE(dir.has_value());
    proto::DirSnap snap = Snap(*t, dir->Ino);
    std::vector<std::string> names;
    for (const proto::Entry& e : snap.Entries) names.push_back(e.Name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"g", "small"}));
    auto g = Find(snap, "g");
    ASSERT_TRUE(g.has_value());
    // The same inode number shows that the file was renamed, not made anew under the second name.
    EXPECT_EQ(g->Ino, moved);
    FS& b = mount("b" + tag);
    uint64_t bd = Lookup(b, 1, "dir" + tag);
    EXPECT_TRUE(Content(b, Lookup(b, bd, "g")) == big);
    EXPECT_TRUE(Content(b, Lookup(b, bd, "small")) == small);
  }
}

// The proxy store of the service, through which the test makes the service
// lose an object right after it was stored (gc of objects no file names), as
// a gc run between an upload and its commit would.
class LosingStore : public objstore::Store,
                    public objstore::Ranger,
                    public objstore::ClientNumbered,
                    public objstore::RowsReporter {
 public:
  LosingStore(const std::string& url, const std::string& token, std::function<void()> lose)
      : inner_(Proxy(url, token)), lose_(std::move(lose)) {}
  // The next object stored under a key with this prefix is lost at once.
  void loseNext(std::string prefix) {
    std::lock_guard<std::mutex> lk(mu_);
    prefix_ = std::move(prefix);
  }
  int puts(const std::string& key) {
    std::lock_guard<std::mutex> lk(mu_);
    return puts_[key];
  }

  Result<std::string> Get(const std::string& key) override { return inner_.Get(key); }
  Result<objstore::RangeReply> GetRange(const std::string& key, int64_t off, int64_t n) override {
    return inner_.GetRange(key, off, n);
  }
  // The object is stored first and lost before Put returns, so the sender sees a success and goes
  // on to name an object that is already gone.
  Status Put(const std::string& key, std::string_view bytes) override {
    Status s = inner_.Put(key, bytes);
    bool lose = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      puts_[key] += 1;
      // The empty check matters because every key starts with an empty prefix. A failed upload
      // leaves the prefix armed for the next try.
      if (s.ok() && !prefix_.empty() && key.starts_with(prefix_)) {
        // Disarmed after one loss, so the copy stored again stays.
        prefix_.clear();
        lose = true;
      }
    }
    // Called after mu_ is released, so other uploads and loseNext are not held up while the
    // collection runs.
    if (lose) lose_();
    return s;
  }
  void SetClient(uint32_t n) override { inner_.SetClient(n); }
  bool Rows() override { return true; }

 private:
  // Static because the constructor calls it to build inner_, before the members exist.
  static objstore::HTTP::Options Proxy(const std::string& url, const std::string& token) {
    objstore::HTTP::Options o;
    o.Base = url + "/o";
    o.Token = token;
    return o;
  }

  objstore::HTTP inner_;
  std::function<void()> lose_;
  std::mutex mu_;
  std::string prefix_;
  std::map<std::string, int> puts_;
};

TEST_F(WriteBack, AnObjectTheServiceLostIsStoredAgainWhenItAsks) {
  for (const char* prefix : {"seg/", "blk/"}) {
    SCOPED_TRACE(prefix);
    vantrel::testing::LogCapture log;
    // ASSERT_TRUE leaves only this lambda, not the test. The removed count confirms that an object
    // really went.
    auto store = std::make_shared<LosingStore>(svc_->url(), token_, [this] {
      auto gc = svc_->Gc(0s);
      ASSERT_TRUE(gc.ok()) << gc.status().message();
      EXPECT_GE(gc->removed, 1);
    });
    Config c = conf(std::string("a") + prefix[0]);
    c.Obj = store;
    FS& a = mount(c);
    const std::string name = std::string("f") + prefix[0];
    // The size has to fit the prefix: 1000 bytes go into a segment, 2 MiB become a blk/ object.
    // Otherwise no stored key would match and nothing would be lost.
    const std::string bytes = Pattern(std::string(prefix) == "seg/" ? 1000 : 2 * MiB, 5);
    // Armed before the file is written, because its upload may start before the fsync.
    store->loseNext(prefix);
    put(a, 1, name, bytes);
    // The first Commit names the lost object and the service asks for it again, so this returns
    // only after the sender has stored it a second time and committed.
    ASSERT_EQ(a.FsyncDir(1), kOK);
    EXPECT_EQ(conflicts(a), 0);
    // The log line proves the path was taken; the content check alone would also pass if nothing
    // had been lost.
    bool said = false;
    for (const std::string& line : log.lines())
      said = said || (line.find("storing " + std::string(prefix)) != std::string::npos &&
                      line.find("again: the service no longer has it") != std::string::npos);
    EXPECT_TRUE(said);
    // A mount with a cache of its own has to get the bytes from the service, not from what a kept
    // locally.
    FS& b = mount(std::string("b") + prefix[0]);
    EXPECT_TRUE(Content(b, Lookup(b, 1, name)) == bytes);
  }
}

}  // namespace
}  // namespace vantrel::client
