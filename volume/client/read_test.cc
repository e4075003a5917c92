#include "volume/client/read.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "volume/client/config.h"
#include "volume/client/errno.h"
#include "volume/client/remote.h"
#include "volume/objstore/faulty.h"
#include "volume/objstore/http.h"
#include "volume/objstore/memstore.h"
#include "volume/util/log.h"
#include "volume/util/testing/log_capture.h"
#include "volume/util/testing/sized_dir.h"
#include "volume/util/testing/temp_dir.h"

namespace vantrel::client {
namespace {

using objstore::Fault;

proto::Block B(uint32_t idx, std::string key, int64_t off, int32_t len) {
  proto::Block b;
  b.Idx = idx;
  b.Key = std::move(key);
  b.Off = off;
  b.Len = len;
  return b;
}

// A mount side over an in-memory store, with scripted Blocks replies.
class FakeReadHost : public ReadHost {
 public:
  // store: the store reads go to; none: faulty, over mem.
  explicit FakeReadHost(int64_t limit = -1, Cache* cache = nullptr,
                        objstore::Store* store = nullptr)
      : limit_(limit), fetch_(store ? store : &faulty, cache, &clock) {}
  ~FakeReadHost() override {
    faulty.Release();
    fetch_.Stop();
  }
  void underMu(const std::function<void()>& fn) override {
    std::lock_guard<std::mutex> l(mu);
    fn();
  }
  Result<proto::BlocksResp> callBlocks(uint64_t) override {
    ++blocksCalls;
    if (!fail.ok()) return fail;
    proto::BlocksResp r;
    r.Blocks = reply;
    if (!replies.empty()) {
      r.Blocks = replies.front();
      replies.erase(replies.begin());
    }
    return r;
  }
  uint64_t flushed() override { return 0; }
  bool localChanges(const node&) override { return false; }
  int gate(node&) override { return gateStatus; }
  int recheck(node& n, bool* refresh, int64_t* size) override {
    std::lock_guard<std::mutex> l(mu);
    if (refreshes > 0) {
      --refreshes;
      *refresh = true;
      return 0;
    }
    *size = static_cast<int64_t>(n.attr.Size);
    return 0;
  }
  Fetcher& fetcher() override { return fetch_; }
  int64_t readAheadLimit() override { return limit_; }
  std::stop_token stopping() override { return {}; }

  std::mutex mu;
  std::vector<proto::Block> reply;
  std::vector<std::vector<proto::Block>> replies;  // taken one per call, then `reply` stays
  Status fail;
  int blocksCalls = 0;
  int gateStatus = 0;
  int refreshes = 0;
  objstore::MemStore mem;
  objstore::FaultyStore faulty{&mem};
  FakeClock clock;

 private:
  int64_t limit_;
  Fetcher fetch_;
};

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13 + i / 509);
  return s;
}

NodeRef File(uint64_t ino, uint64_t size) {
  auto n = std::make_shared<node>();
  n->ino = ino;
  n->typ = kTypeFile;
  n->attr.Size = size;
  return n;
}

using vantrel::testing::LogCapture;

// One file of every kind of block: a whole block object, a hole, a block
// stored shorter than 16 MiB inside a segment, bytes still unsent, bytes held
// in the map's memory, and a size that ends inside the last block. Reads at
// many places are compared with a model of the file's bytes.
TEST(ReadFile, AssemblesEverySource) {
  FakeReadHost h;
  const int64_t S = kBlockSize;
  std::string b0 = Pattern(S, 1);
  std::string seg = Pattern(3000, 2) + Pattern(1000, 3);  // block 2: 1000 bytes at 3000
  h.mem.Set("blk/1/1", b0);
  h.mem.Set("seg/1/1", seg);
  h.reply = {B(0, "blk/1/1", 0, S), B(2, "seg/1/1", 3000, 1000), B(4, "blk/1/5", 0, 10)};
  const int64_t size = 5 * S - 100;
  NodeRef np = File(7, size);
  node& n = *np;
  std::string unsent = Pattern(5000, 4);
  n.unsentMake()[3] = unsent;
  // The model: what every byte must read as.
  std::string model(static_cast<size_t>(size), '\0');
  model.replace(0, S, b0);
  model.replace(2 * S, 1000, seg.substr(3000, 1000));
  model.replace(3 * S, unsent.size(), unsent);
  // Block 4 is in memory (written here, not yet uploaded): its key is unused.
  auto mem = std::make_shared<const std::string>(Pattern(10, 5));
  model.replace(4 * S, 10, *mem);
  ASSERT_TRUE(loadBlocks(h, n).ok());
  n.blocks.set(4, std::make_shared<bref>(bref{"", 0, 10, mem, true}));

  struct Case {
    int64_t off, len;
  } cases[] = {
      {0, 4096},          {S - 10, 20},    {S + 5, 100},      {2 * S - 1, 1002}, {2 * S + 999, 2},
      {3 * S + 4990, 20}, {4 * S - 5, 20}, {size - 50, 1000}, {0, 5 * S},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_EQ(readFile(h, n, c.off, c.len, &out), 0) << c.off;
    int64_t want = std::min(c.len, size - c.off);
    ASSERT_EQ(static_cast<int64_t>(out.size()), want) << c.off;
    EXPECT_TRUE(out == model.substr(c.off, want)) << "bytes differ at " << c.off;
    // Into a caller's buffer that holds other bytes: the holes and the ends
    // of short blocks read as zeroes there too, and nothing past the count
    // is touched.
    std::string buf(static_cast<size_t>(c.len) + 64, '\x5a');
    size_t count = 99;
    ASSERT_EQ(readFileInto(h, n, c.off, c.len, buf.data(), &count), 0) << c.off;
    ASSERT_EQ(static_cast<int64_t>(count), want) << c.off;
    EXPECT_TRUE(buf.compare(0, count, model, c.off, want) == 0) << "buffer differs at " << c.off;
    EXPECT_EQ(buf.find_first_not_of('\x5a', count), std::string::npos) << c.off;
  }
  EXPECT_EQ(h.blocksCalls, 1);
}

TEST(ReadFile, NothingAtOrPastTheEnd) {
  FakeReadHost h(32);
  const uint64_t huge = uint64_t{1} << 60;
  struct Case {
    uint64_t size, off;
  } cases[] = {{100, 100}, {100, 5000}, {huge, uint64_t{1} << 56}, {huge, ~uint64_t{0} - 4095}};
  for (const auto& c : cases) {
    NodeRef np = File(3, c.size);
    node& n = *np;
    std::string out = "x";
    EXPECT_EQ(readFile(h, n, c.off, 4096, &out), 0);
    EXPECT_TRUE(out.empty()) << c.off;
    char buf[8] = "kept";
    size_t count = 99;
    EXPECT_EQ(readFileInto(h, n, c.off, sizeof buf, buf, &count), 0);
    EXPECT_EQ(count, 0u) << c.off;
    EXPECT_STREQ(buf, "kept");
    EXPECT_FALSE(n.raOn);  // no read-ahead either
  }
  // Just below the largest size, a read is cut there and reads zeros (a hole).
  NodeRef np = File(3, huge);
  node& n = *np;
  std::string out;
  EXPECT_EQ(readFile(h, n, (uint64_t{1} << 56) - 10, 4096, &out), 0);
  EXPECT_EQ(out, std::string(10, '\0'));
}

TEST(ReadFile, MissingObjectIsLookedUpAgain) {
  FakeReadHost h;
  h.mem.Set("blk/2/9", "moved here");
  h.replies = {{B(0, "blk/2/1", 0, 10)}};
  h.reply = {B(0, "blk/2/9", 0, 10)};
  NodeRef np = File(4, 10);
  node& n = *np;
  std::string out;
  ASSERT_EQ(readFile(h, n, 0, 100, &out), 0);
  EXPECT_EQ(out, "moved here");
  EXPECT_EQ(h.blocksCalls, 2);
}

TEST(ReadFile, FailuresAnswerEIOWithOneLogLine) {
  struct Case {
    const char* name;
    std::function<void(FakeReadHost&)> setup;
    std::string line;
  } cases[] = {
      {"blocks", [](FakeReadHost& h) { h.fail = Status::Error("service down"); },
       "blocks of 4: service down"},
      {"missing", [](FakeReadHost& h) { h.reply = {B(0, "blk/2/1", 0, 10)}; },
       "read block 0 of 4: blk/2/1: object not found"},
      {"server",
       [](FakeReadHost& h) {
         h.reply = {B(0, "blk/2/1", 0, 10)};
         h.mem.Set("blk/2/1", "0123456789");
         h.faulty.Queue(Fault::kServerError, 2);  // the ranged fetch, then the whole object
       },
       "read block 0 of 4: fetch blk/2/1: 500: Internal Server Error"},
  };
  for (const auto& c : cases) {
    FakeReadHost h;
    c.setup(h);
    NodeRef np = File(4, 10);
    node& n = *np;
    LogCapture log;
    std::string out;
    EXPECT_EQ(readFile(h, n, 0, 10, &out), kEIO) << c.name;
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.name;
  }
}

TEST(ReadFile, GateStatusAndRefreshes) {
  FakeReadHost h;
  NodeRef np = File(4, 10);
  node& n = *np;
  std::string out;
  h.gateStatus = kESTALE;
  EXPECT_EQ(readFile(h, n, 0, 10, &out), kESTALE);
  h.gateStatus = 0;
  h.refreshes = 2;  // the gate asks again twice before it lets the read on
  EXPECT_EQ(readFile(h, n, 0, 10, &out), 0);
  EXPECT_EQ(out, std::string(10, '\0'));
  EXPECT_EQ(h.refreshes, 0);
}

TEST(ReadAhead, Limit) {
  const int64_t M = 1 << 20;
  struct Case {
    int64_t configured, cacheMax, want;
  } cases[] = {
      {0, 512 * M, 16}, {0, 2048 * M, 32}, {0, 4096 * M, 32},  {8, 2048 * M, 8},
      {0, 32 * M, 1},   {0, 31 * M, -1},   {-1, 2048 * M, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LimitReadAhead(c.configured == 0 ? kDefaultReadAhead : c.configured, c.cacheMax),
              c.want)
        << c.configured << " " << c.cacheMax;
}

// Reads of 128 KiB in order from offset 0: the window doubles at each block
// change and stays put inside a block.
TEST(ReadAhead, WindowsWhenReadingInOrder) {
  raState s;
  std::vector<int64_t> windows;
  const int64_t step = 128 << 10;
  for (int64_t off = 0; off < 8 * kBlockSize; off += step) {
    auto next = RaWindow(s, BlockIndex(off), BlockIndex(off + step - 1), 16);
    if (!next) continue;
    windows.push_back(next->first);
    s = next->second;
  }
  EXPECT_EQ(windows, (std::vector<int64_t>{2, 4, 8, 16, 16, 16, 16, 16}));
}

TEST(ReadAhead, WindowTable) {
  raState none;
  raState at5{true, 5, 4};
  struct Case {
    const char* name;
    raState s;
    uint32_t first, last;
    std::optional<int64_t> want;
  } cases[] = {
      {"first read at block 0", none, 0, 0, 2},
      {"first read elsewhere", none, 5, 5, 0},
      {"same block", at5, 5, 5, std::nullopt},
      {"block before", at5, 4, 4, std::nullopt},
      {"continues", at5, 5, 6, 8},
      {"next block", at5, 6, 6, 8},
      {"skips a block", at5, 7, 7, 0},
      {"back by two", at5, 3, 3, 0},
  };
  for (const auto& c : cases) {
    auto next = RaWindow(c.s, c.first, c.last, 32);
    ASSERT_EQ(next.has_value(), c.want.has_value()) << c.name;
    if (next) {
      EXPECT_EQ(next->first, *c.want) << c.name;
    }
  }
  // A first read elsewhere gives no read-ahead, the next one continuing it gives 2.
  auto a = RaWindow(none, 5, 5, 32);
  auto b = RaWindow(a->second, 6, 6, 32);
  EXPECT_EQ(b->first, 2);
}

TEST(ReadAhead, FetchesTheNextBlocksObjects) {
  FakeReadHost h(32);
  for (uint32_t i = 0; i < 6; ++i) {
    std::string key = "blk/3/" + std::to_string(i + 1);
    h.mem.Set(key, Pattern(4096, static_cast<char>(i)));
    h.reply.push_back(B(i, key, 0, 4096));
  }
  h.reply.push_back(B(2, "blk/3/2", 0, 4096));  // the same object twice: fetched once
  NodeRef np = File(9, 6 * kBlockSize);
  node& n = *np;
  std::string out;
  ASSERT_EQ(readFile(h, n, 0, 4096, &out), 0);
  ASSERT_TRUE(h.faulty.WaitCalls(2));
  h.fetcher().Stop();  // waits for the prefetches
  std::set<std::string> keys;
  for (const auto& c : h.faulty.calls()) keys.insert(c.key);
  EXPECT_EQ(keys, (std::set<std::string>{"blk/3/1", "blk/3/2"}));
  EXPECT_TRUE(n.raOn);
  EXPECT_EQ(n.raWin, 2);
}

// Reads answered from a cached object file's descriptor: only a range that
// lies whole in one block's stored bytes, in a verified file, with nothing
// unsent, becomes a span, and the span's bytes are the file's bytes, at the
// object's edges too. Anything else is copied as before.
TEST(ReadSpan, ServesVerifiedCacheFilesAndCopiesTheRest) {
  const std::string dir = vantrel::testing::MakeTempDir("vantrel-span");
  struct Gone {
    std::string dir;
    ~Gone() { std::filesystem::remove_all(dir); }
  } gone{dir};
  auto base = vantrel::testing::OpenRoomyDir(dir, false);
  ASSERT_TRUE(base.ok());
  auto cache = Cache::Open(**base, dir, 7, int64_t{8} << 20, {});
  ASSERT_TRUE(cache.ok());
  FakeReadHost h(-1, cache->get());
  const int64_t S = kBlockSize, n0 = 2 << 20;  // block 0 stores 2 MiB, fetched whole
  std::string obj = Pattern(n0 + 100, 5);
  h.mem.Set("blk/1/1", obj);
  h.mem.Set("blk/1/2", Pattern(3 << 20, 6));
  h.reply = {B(0, "blk/1/1", 0, n0), B(1, "blk/1/2", 0, 3 << 20)};
  NodeRef np = File(7, 2 * S);
  node& n = *np;
  n.unsentMake()[1] = "unsent";
  std::string model(2 * S, '\0');
  model.replace(0, n0, obj.substr(0, n0));
  model.replace(S, 6, "unsent");

  std::string out;
  FileSpan span;
  // Cold: the object is fetched (and cached) and the bytes copied.
  ASSERT_EQ(readFile(h, n, 0, 4096, &out, &span), 0);
  EXPECT_EQ(span.fd, -1);
  EXPECT_EQ(out, model.substr(0, 4096));

  struct Case {
    int64_t off;
    size_t size;
    bool span;
  } cases[] = {
      {0, 4096, true},             // the object's first bytes
      {n0 - 4096, 4096, true},     // its last stored bytes, to the block's end of data
      {n0 - 10, 4096, false},      // past the stored bytes: zeros follow
      {S - 100, 200, false},       // across two blocks
      {S, 4096, false},            // a block with unsent bytes
      {n0 + 5, 10, false},         // wholly past the stored bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.off);
    ASSERT_EQ(readFile(h, n, c.off, c.size, &out, &span), 0);
    ASSERT_EQ(span.fd >= 0, c.span);
    std::string got = out;
    if (span.fd >= 0) {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(span.len, c.size);
      got.assign(span.len, '\0');
      ASSERT_EQ(::pread(span.fd, got.data(), got.size(), span.off),
                static_cast<ssize_t>(got.size()));
    }
    EXPECT_EQ(got, model.substr(c.off, c.size));
  }

  // A span outlives the cache's copy: evicted and removed from the disk
  // while the reply is pending, its descriptor still reads the object.
  ASSERT_EQ(readFile(h, n, 1000, 8192, &out, &span), 0);
  ASSERT_GE(span.fd, 0);
  FileSpan kept = span;
  cache->get()->put("blk/1/9", std::string(7 << 20, 'x'));  // leaves no room for blk/1/1
  EXPECT_FALSE(cache->get()->has("blk/1/1"));
  std::string got(kept.len, '\0');
  ASSERT_EQ(::pread(kept.fd, got.data(), got.size(), kept.off), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, model.substr(1000, 8192));
  // The next read of it is fetched again and copied.
  ASSERT_EQ(readFile(h, n, 1000, 8192, &out, &span), 0);
  EXPECT_EQ(span.fd, -1);
  EXPECT_EQ(out, model.substr(1000, 8192));
}


constexpr int64_t kSec = 1'000'000'000;

// The signed-URL store over a fake service and store: Sign answers URLs that
// name the key and the signature's number; GETs serve objects by key, after
// the refusals queued.
class SignedStore {
 public:
  SignedStore() {
    remote::Options o;
    o.proxy = std::make_unique<objstore::HTTP>(objstore::HTTP::Options{});
    o.now = [this] { return now.load(); };
    o.sign = [this](const proto::SignReq& req) -> Result<proto::SignResp> {
      std::lock_guard<std::mutex> l(mu);
      signed_.push_back(req.Get);
      proto::SignResp r;
      r.Expires = expires;
      for (const auto& k : req.Get) r.Get.push_back("https://store/" + k + "?sig=" + std::to_string(signed_.size()));
      return r;
    };
    o.exchange = [this](const std::string& method, const std::string& url, std::string_view,
                        const std::string&) -> Result<ObjReply> {
      std::lock_guard<std::mutex> l(mu);
      asked.push_back(method + " " + url);
      if (!refusals.empty()) {
        int st = refusals.front();
        refusals.pop_front();
        return ObjReply{st, "refused"};
      }
      std::string key = url.substr(std::string("https://store/").size());
      auto it = objects.find(key.substr(0, key.find('?')));
      if (it == objects.end()) return ObjReply{404, ""};
      return ObjReply{200, it->second};
    };
    r = std::make_unique<remote>(std::move(o));
  }
  // The Sign calls so far, each with the keys it signed.
  std::vector<std::vector<std::string>> signs() {
    std::lock_guard<std::mutex> l(mu);
    return signed_;
  }
  // Waits (generously) until n Sign calls have been answered.
  bool waitSigns(size_t n) {
    for (int i = 0; i < 10000 && signs().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return signs().size() >= n;
  }

  std::atomic<int64_t> now{1000 * kSec};
  int64_t expires = 1000 + 3600;  // seconds
  std::mutex mu;
  std::map<std::string, std::string> objects;
  std::deque<int> refusals;
  std::vector<std::string> asked;
  std::unique_ptr<remote> r;

 private:
  std::vector<std::vector<std::string>> signed_;
};

// Opening a file signs its first block's object in the background, and the
// first read then uses that URL. A map that changed names other objects,
// which are signed for themselves: an address signed for the old block is
// never used for the new one.
TEST(SignAhead, TheFirstReadUsesTheURLsSignedAtOpenAndANewMapItsOwn) {
  SignedStore store;
  const int64_t S = kBlockSize;
  store.objects["blk/1/1"] = Pattern(100, 1);
  store.objects["seg/1/3"] = Pattern(50, 2);
  store.objects["blk/1/7"] = Pattern(100, 3);
  FakeReadHost h(-1, nullptr, store.r.get());
  NodeRef np = File(7, S + 50);
  node& n = *np;
  n.blocks = InstallBlocks({B(0, "blk/1/1", 0, 100), B(1, "seg/1/3", 0, 50)}).value();
  n.loaded = true;
  signAhead(h, n);
  ASSERT_TRUE(store.waitSigns(1));
  EXPECT_EQ(store.signs()[0], std::vector<std::string>{"blk/1/1"});
  std::string out;
  ASSERT_EQ(readFile(h, n, 0, 100, &out), 0);
  EXPECT_EQ(out, store.objects["blk/1/1"]);
  EXPECT_EQ(store.signs().size(), 1u) << "the read signed nothing of its own";

  // Block 0 now lies in another object (another mount wrote it).
  h.underMu([&] {
    n.blocks = InstallBlocks({B(0, "blk/1/7", 0, 100), B(1, "seg/1/3", 0, 50)}).value();
  });
  ASSERT_EQ(readFile(h, n, 0, 100, &out), 0);
  EXPECT_EQ(out, store.objects["blk/1/7"]);
  ASSERT_EQ(store.signs().size(), 2u);
  EXPECT_EQ(store.signs()[1].front(), "blk/1/7");
  EXPECT_EQ(store.asked.back(), "GET https://store/blk/1/7?sig=2");
}

// A URL signed at open that the store refuses (403), or that is about to
// expire when the read comes, is signed again once and the read gets the
// object's bytes.
TEST(SignAhead, ARefusedOrStaleAddressIsSignedAgain) {
  struct Case {
    const char* what;
    int refusal;      // the store's answer to the first GET, 0: none
    int64_t laterBy;  // how long after the open the read comes
  } cases[] = {
      {"refused", 403, 0},
      {"about to expire", 0, int64_t{3600 - 300} * kSec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignedStore store;
    store.objects["blk/1/1"] = Pattern(100, 4);
    FakeReadHost h(-1, nullptr, store.r.get());
    NodeRef np = File(7, 100);
    np->blocks = InstallBlocks({B(0, "blk/1/1", 0, 100)}).value();
    np->loaded = true;
    signAhead(h, *np);
    ASSERT_TRUE(store.waitSigns(1));
    if (c.refusal) store.refusals.push_back(c.refusal);
    store.now += c.laterBy;
    std::string out;
    ASSERT_EQ(readFile(h, *np, 0, 100, &out), 0);
    EXPECT_EQ(out, store.objects["blk/1/1"]);
    EXPECT_EQ(store.signs().size(), 2u);
    EXPECT_EQ(store.asked.back(), "GET https://store/blk/1/1?sig=2");
  }
}

// A store over memory that counts the fetches of each object, whole or
// streamed (in 1 MiB pieces, as a reply arrives), and streams when asked to.
class CountingStore : public objstore::Store, public objstore::Streamer {
 public:
  Result<std::string> Get(const std::string& key) override {
    count(key);
    return mem.Get(key);
  }
  Status Put(const std::string& key, std::string_view b) override { return mem.Put(key, b); }
  Status GetTo(const std::string& key, objstore::Sink& sink) override {
    count(key);
    ASSIGN_OR_RETURN(std::string all, mem.Get(key));
    sink.Expect(static_cast<int64_t>(all.size()));
    for (size_t at = 0; at < all.size(); at += 1 << 20)
      RETURN_IF_ERROR(sink.Add(std::string_view(all).substr(at, 1 << 20)));
    return Status();
  }
  std::map<std::string, int> fetches() {
    std::lock_guard<std::mutex> l(mu_);
    return fetches_;
  }
  objstore::MemStore mem;

 private:
  void count(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    ++fetches_[key];
  }
  std::mutex mu_;
  std::map<std::string, int> fetches_;
};

// A store that cannot stream: every fetch is a whole Get.
class WholeStore : public objstore::Store {
 public:
  explicit WholeStore(CountingStore* s) : s_(s) {}
  Result<std::string> Get(const std::string& key) override { return s_->Get(key); }
  Status Put(const std::string& key, std::string_view b) override { return s_->Put(key, b); }

 private:
  CountingStore* s_;
};

// A file of 8 whole blocks read from start to end in 128 KiB reads, as the
// kernel reads it, with read-ahead on, while the cache's disk is below its
// reserve (every object refused) or hovers at it (room for one object
// above it, so puts are taken by evicting the last one): every object is
// fetched once. A cache that cannot keep what read-ahead fetches must not
// fetch more than it keeps, or the reader's block is pushed out before it
// is read and fetched again.
TEST(ReadAhead, ACacheShortOfDiskFetchesEachBlockOnce) {
  struct Case {
    const char* name;
    bool stream;
    int64_t above;  // free space above the reserve besides the cache's files; < 0: below
  };
  const Case cases[] = {
      {"below the reserve, streamed", true, -1},
      {"below the reserve, whole", false, -1},
      {"hovering at the reserve, streamed", true, (int64_t{20} << 20)},
      {"hovering at the reserve, whole", false, (int64_t{20} << 20)},
  };
  constexpr uint32_t kBlocks = 8;
  constexpr size_t kRead = 128 << 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = vantrel::testing::MakeTempDir("vantrel-lowcache");
    struct Gone {
      std::string dir;
      ~Gone() { std::filesystem::remove_all(dir); }
    } gone{dir};
    auto base = OpenOsDir(dir, false);
    ASSERT_TRUE(base.ok());
    auto opened = Cache::Open(**base, dir, 7, int64_t{1} << 30, {});
    ASSERT_TRUE(opened.ok());
    Cache& cache = **opened;
    if (cache.keep() <= 0) GTEST_SKIP() << "disk size unknown";
    const std::string files = (*opened)->dir();
    // Free space as a disk would report it: what is above the reserve less
    // the cache's own files (those being written included). A listing can
    // miss a file renamed while it runs (a finished fill), which no disk's
    // free space does: the listing is taken again until two agree on the names.
    const int64_t room = cache.keep() + c.above;
    cache.setFree([room, files] {
      auto list = [&files](int64_t* used) {
        std::set<std::string> names;
        *used = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(files, ec)) {
          const uintmax_t n = e.file_size(ec);
          if (ec) continue;  // removed meanwhile: the names differ
          names.insert(e.path().filename().string());
          *used += static_cast<int64_t>(n);
        }
        return names;
      };
      int64_t used = 0;
      for (std::set<std::string> before = list(&used);;) {
        std::set<std::string> now = list(&used);
        if (now == before) break;
        before = std::move(now);
      }
      return std::optional<int64_t>(room - used);
    });
    CountingStore counting;
    WholeStore whole(&counting);
    FakeReadHost h(32, &cache, c.stream ? static_cast<objstore::Store*>(&counting) : &whole);
    std::string model;
    for (uint32_t i = 0; i < kBlocks; ++i) {
      std::string key = "blk/3/" + std::to_string(i + 1);
      std::string obj = Pattern(kBlockSize, static_cast<char>(i));
      model += obj;
      ASSERT_TRUE(counting.mem.Put(key, obj).ok());
      h.reply.push_back(B(i, key, 0, static_cast<int32_t>(kBlockSize)));
    }
    NodeRef np = File(9, kBlocks * kBlockSize);
    std::string out;
    for (uint64_t off = 0; off < model.size(); off += kRead) {
      ASSERT_EQ(readFile(h, *np, off, kRead, &out), 0) << off;
      ASSERT_TRUE(out == std::string_view(model).substr(off, kRead)) << "bytes at " << off;
    }
    h.fetcher().Stop();  // waits for the prefetches still out
    auto fetches = counting.fetches();
    std::vector<int> perBlock;
    for (uint32_t i = 0; i < kBlocks; ++i) perBlock.push_back(fetches["blk/3/" + std::to_string(i + 1)]);
    EXPECT_EQ(perBlock, std::vector<int>(kBlocks, 1)) << "fetches of each block";
  }
}

}  // namespace
}  // namespace vantrel::client
