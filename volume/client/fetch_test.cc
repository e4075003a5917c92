#include "volume/client/fetch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "volume/objstore/faulty.h"
#include "volume/objstore/memstore.h"
#include "volume/util/disk.h"
#include "volume/util/testing/fault_disk.h"
#include "volume/util/testing/sized_dir.h"
#include "volume/util/testing/temp_dir.h"

namespace vantrel::client {
namespace {

using objstore::Fault;
using objstore::FaultyStore;
using objstore::MemStore;

constexpr int64_t kSec = 1'000'000'000;

TEST(Hedge, DelayFollowsTheMeasuredFetchTime) {
  struct Case {
    int64_t flyTime, began, now, want;
  } cases[] = {
      {0, 0, 50 * kSec, 5 * kSec},                 // nothing measured yet
      {3 * kSec, 0, 50 * kSec, 6 * kSec},          // twice the fetch time
      {kSec / 5, 0, 50 * kSec, kSec},              // never below 1 s
      {3 * kSec, 46 * kSec, 50 * kSec, 2 * kSec},  // out for 4 s already
      {3 * kSec, 40 * kSec, 50 * kSec, 0},         // out longer than the delay
      {0, 49 * kSec, 50 * kSec, 4 * kSec},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HedgeDelay(c.flyTime, c.began, c.now), c.want) << c.flyTime << " " << c.began;
}

TEST(Hedge, SmoothingWeighsANewMeasurementAnEighth) {
  EXPECT_EQ(Smooth(0, 7), 7);
  EXPECT_EQ(Smooth(8 * kSec, 16 * kSec), 9 * kSec);
  EXPECT_EQ(Smooth(100, 93), 100);  // -7/8 truncates toward zero
  EXPECT_EQ(Smooth(100, 91), 99);
}

TEST(Holds, RangeOfAnObject) {
  EXPECT_TRUE(Holds(10, 0, 10));
  EXPECT_TRUE(Holds(10, 10, 0));
  EXPECT_FALSE(Holds(10, 5, 6));
  EXPECT_FALSE(Holds(10, 11, 0));
  EXPECT_FALSE(Holds(10, INT64_MAX, 1 << 24));  // no overflow
}

class TempDir {
 public:
  TempDir() {
    path_ = vantrel::testing::MakeTempDir("vantrel-fetch");
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto base = vantrel::testing::OpenRoomyDir(tmp_.path(), false);
    ASSERT_TRUE(base.ok());
    auto c = Cache::Open(**base, tmp_.path(), 1, int64_t{256} << 20, {});
    ASSERT_TRUE(c.ok()) << c.status().message();
    cache_ = std::move(*c);
  }
  Fetcher& Make(int downloads = kDownloads) {
    f_ = std::make_unique<Fetcher>(&faulty_, cache_.get(), &clock_, downloads);
    return *f_;
  }
  void TearDown() override {
    faulty_.Release();
    if (f_) f_->Stop();
  }
  std::string Read(const bref& b, int64_t at, int64_t want, Status* err = nullptr) {
    std::string out(static_cast<size_t>(want), '\0');
    auto r = f_->fetchAt(b, at, want, out.data());
    if (!r.ok()) {
      if (err) *err = r.status();
      return "<error: " + r.status().message() + ">";
    }
    out.resize(static_cast<size_t>(*r));
    return out;
  }
  static size_t Count(const std::vector<objstore::Call>& calls, const std::string& method) {
    size_t n = 0;
    for (const auto& c : calls) n += c.method == method;
    return n;
  }

  TempDir tmp_;
  std::unique_ptr<Cache> cache_;
  MemStore mem_;
  FaultyStore faulty_{&mem_};
  FakeClock clock_;
  std::unique_ptr<Fetcher> f_;
};

TEST_F(FetchTest, ConcurrentReadersShareOneRequestAndFillTheCache) {
  Fetcher& f = Make();
  std::string obj = Bytes(3 << 20, 1);
  mem_.Set("blk/1/1", obj);
  faulty_.Queue(Fault::kHold);
  std::vector<std::thread> readers;
  std::vector<Result<std::shared_ptr<const std::string>>> got(16, Status::Error("unset"));
  for (int i = 0; i < 16; ++i) readers.emplace_back([&, i] { got[i] = f.object("blk/1/1"); });
  ASSERT_TRUE(faulty_.WaitCalls(1));
  ASSERT_TRUE(clock_.waitQuiet(16));  // every reader waits on the one flight
  faulty_.Release();
  for (auto& t : readers) t.join();
  EXPECT_EQ(faulty_.count(), 1u);
  for (auto& g : got) {
    ASSERT_TRUE(g.ok()) << g.status().message();
    EXPECT_EQ(**g, obj);
  }
  EXPECT_TRUE(cache_->has("blk/1/1"));
  // Later reads come from the cache, not the store.
  bref b{"blk/1/1", 0, 3 << 20, nullptr, false};
  EXPECT_EQ(Read(b, 100, 10), obj.substr(100, 10));
  EXPECT_EQ(faulty_.count(), 1u);
}

TEST_F(FetchTest, SlowFetchIsHedgedAfterTwiceTheMeasuredTime) {
  Fetcher& f = Make();
  f.setFlyTime(3 * kSec);
  mem_.Set("blk/1/2", "object");
  faulty_.Queue(Fault::kHold);
  Result<std::shared_ptr<const std::string>> got = Status::Error("unset");
  std::thread reader([&] { got = f.object("blk/1/2"); });
  ASSERT_TRUE(faulty_.WaitCalls(1));
  ASSERT_TRUE(clock_.waitQuiet(1));
  clock_.advance(6 * kSec - 1);
  ASSERT_TRUE(clock_.waitQuiet(1));
  EXPECT_EQ(faulty_.count(), 1u);  // not a nanosecond early
  clock_.advance(1);
  ASSERT_TRUE(faulty_.WaitCalls(2));  // the second request answers at once
  reader.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(**got, "object");
  faulty_.Release();
}

TEST_F(FetchTest, FailedRequestIsIgnoredWhileTheOtherIsOut) {
  Fetcher& f = Make();
  mem_.Set("blk/1/3", "late but good");
  faulty_.Queue(Fault::kHold);         // the first request hangs
  faulty_.Queue(Fault::kServerError);  // the hedge fails
  Result<std::shared_ptr<const std::string>> got = Status::Error("unset");
  std::thread reader([&] { got = f.object("blk/1/3"); });
  ASSERT_TRUE(faulty_.WaitCalls(1));
  ASSERT_TRUE(clock_.waitQuiet(1));
  clock_.advance(5 * kSec);  // nothing measured: 5 s
  ASSERT_TRUE(faulty_.WaitCalls(2));
  faulty_.Release();
  reader.join();
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(**got, "late but good");
}

TEST_F(FetchTest, FetchFailsWhenNoRequestIsLeft) {
  Fetcher& f = Make();
  faulty_.Queue(Fault::kServerError);
  auto got = f.object("blk/1/4");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().code(), 500);
  mem_.Set("blk/1/4", "now");
  auto again = f.object("blk/1/4");  // a settled flight is not reused
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(**again, "now");
}

// A fetch that fails for a reason that may pass is tried again after 100 ms,
// doubling, for as long as retryTransient allows from its first try; a
// missing object is not tried again.
TEST_F(FetchTest, TransientFailuresAreTriedAgainWithBackoffUpToTheBound) {
  struct Case {
    std::vector<Fault::Kind> faults;
    int64_t bound;
    std::vector<int64_t> steps;  // clock moves, each answered by one more request
    bool ok;
    int code;
  } cases[] = {
      // 503s and a cut body, then the object: 100, 200 and 400 ms apart.
      {{Fault::kServerError, Fault::kCut, Fault::kServerError}, 20 * kSec,
       {kSec / 10, kSec / 5, 2 * kSec / 5}, true, 0},
      {{Fault::kNotFound}, 20 * kSec, {}, false, 0},
      // Failing for good (last, as faults stay queued): the last pause is
      // cut to what is left of 1 s.
      {std::vector<Fault::Kind>(50, Fault::kServerError), kSec,
       {kSec / 10, kSec / 5, 2 * kSec / 5, 3 * kSec / 10}, false, 500},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(k);
    const std::string key = "blk/9/" + std::to_string(++k);
    mem_.Set(key, "there");
    Fetcher& f = Make();
    f.retryTransient(c.bound);
    for (Fault::Kind kind : c.faults) faulty_.Queue(kind);
    const size_t before = faulty_.count();
    Result<std::shared_ptr<const std::string>> got = Status::Error("unset");
    std::thread reader([&] { got = f.object(key); });
    ASSERT_TRUE(faulty_.WaitCalls(before + 1));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      ASSERT_TRUE(clock_.waitQuiet(2));  // the reader and the pause
      clock_.advance(c.steps[i] - 1);
      ASSERT_TRUE(clock_.waitQuiet(2));
      EXPECT_EQ(faulty_.count(), before + 1 + i) << "not a nanosecond early";
      clock_.advance(1);
      ASSERT_TRUE(faulty_.WaitCalls(before + 2 + i));
    }
    reader.join();
    EXPECT_EQ(faulty_.count(), before + 1 + c.steps.size());
    ASSERT_EQ(got.ok(), c.ok) << got.status().message();
    if (c.ok) {
      EXPECT_EQ(**got, "there");
    } else {
      EXPECT_EQ(got.status().code(), c.code);
      EXPECT_EQ(got.status().Is(objstore::ErrNotFound), c.code == 0);
    }
    f.Stop();
  }
}

// A segment with three small blocks: the first block wanted is fetched by
// range and held in memory; once another block of the same object is wanted,
// the whole object is fetched and cached instead.
TEST_F(FetchTest, SmallBlocksAreFetchedByRangeUntilASecondIsWanted) {
  Make();
  std::string seg = Bytes(3000, 5);
  mem_.Set("seg/1/9", seg);
  bref a{"seg/1/9", 0, 1000, nullptr, false};
  bref b{"seg/1/9", 1000, 1000, nullptr, false};
  EXPECT_EQ(Read(a, 10, 20), seg.substr(10, 20));
  EXPECT_EQ(Count(faulty_.calls(), "RANGE"), 1u);
  EXPECT_EQ(Read(a, 0, 1000), seg.substr(0, 1000));  // held piece
  EXPECT_EQ(faulty_.count(), 1u);
  EXPECT_EQ(cache_->hits.load(), 1);
  EXPECT_FALSE(cache_->has("seg/1/9"));
  EXPECT_EQ(Read(b, 0, 1000), seg.substr(1000, 1000));
  EXPECT_EQ(Count(faulty_.calls(), "GET"), 1u);
  EXPECT_TRUE(cache_->has("seg/1/9"));
}

TEST_F(FetchTest, OnlyBlocksUpToOneMebibyteAreFetchedByRange) {
  Make();
  struct Case {
    int32_t n;
    const char* method;
  } cases[] = {{1 << 20, "RANGE"}, {(1 << 20) + 1, "GET"}};
  int i = 0;
  for (const auto& c : cases) {
    std::string key = "seg/2/" + std::to_string(++i);
    mem_.Set(key, Bytes(static_cast<size_t>(c.n) + 10, 3));
    bref b{key, 10, c.n, nullptr, false};
    size_t before = faulty_.count();
    EXPECT_EQ(Read(b, c.n - 5, 5), Bytes(static_cast<size_t>(c.n) + 10, 3).substr(c.n + 5, 5));
    auto calls = faulty_.calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().method, c.method) << c.n;
  }
}

// A ranged reply that is the whole object, or of the wrong length, never hands
// wrong bytes to the reader.
TEST_F(FetchTest, RangeRepliesThatDoNotFit) {
  Make();
  std::string seg = Bytes(4000, 9);
  struct Case {
    Fault::Kind fault;
    size_t gets;       // whole-object fetches that follow
    bool cachedWhole;  // the object went to the cache
  } cases[] = {
      {Fault::kWhole, 0, true},  // the block is cut from the whole object
      {Fault::kShort, 1, true},  // "%d bytes for %d at %d of %s": fetched whole
      {Fault::kServerError, 1, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string key = "seg/3/" + std::to_string(++i);
    mem_.Set(key, seg);
    faulty_.Queue(c.fault);
    size_t before = faulty_.count();
    bref b{key, 2000, 1500, nullptr, false};
    EXPECT_EQ(Read(b, 0, 1500), seg.substr(2000, 1500)) << c.fault;
    auto calls = faulty_.calls();
    std::vector<objstore::Call> mine(calls.begin() + before, calls.end());
    EXPECT_EQ(Count(mine, "GET"), c.gets) << c.fault;
    EXPECT_EQ(cache_->has(key), c.cachedWhole) << c.fault;
  }
}

TEST_F(FetchTest, MissingObjectFromARangeIsAnError) {
  Make();
  faulty_.Queue(Fault::kNotFound);
  Status err;
  Read(bref{"seg/4/1", 0, 100, nullptr, false}, 0, 100, &err);
  EXPECT_TRUE(err.Is(objstore::ErrNotFound)) << err.message();
}

TEST_F(FetchTest, ObjectShorterThanTheBlockIsAnError) {
  Make();
  mem_.Set("blk/5/1", Bytes(2 << 20, 1));
  Status err;
  Read(bref{"blk/5/1", 1 << 20, 3 << 20, nullptr, false}, 0, 10, &err);
  EXPECT_EQ(err.message(), "object blk/5/1 is 2097152 bytes, block wants 3145728 at 1048576");
}

TEST_F(FetchTest, BlockOutOfRangeIsRefused) {
  Make();
  mem_.Set("blk/5/2", Bytes(100, 1));
  for (bref b : {bref{"blk/5/2", 0, (1 << 24) + 1, nullptr, false},
                 bref{"blk/5/2", -1, 10, nullptr, false}, bref{"blk/5/2", 0, -5, nullptr, false}}) {
    Status err;
    Read(b, 0, 10, &err);
    EXPECT_FALSE(err.ok()) << b.n << " at " << b.off;
  }
  EXPECT_EQ(faulty_.count(), 0u);
}

TEST_F(FetchTest, BytesInMemoryAndPastTheStoredLength) {
  Make();
  auto mem = std::make_shared<const std::string>("0123456789");
  bref b{"", 0, 10, mem, true};
  EXPECT_EQ(Read(b, 4, 100), "456789");
  EXPECT_EQ(Read(b, 10, 5), "");
  EXPECT_EQ(Read(bref{"blk/6/1", 0, 0, nullptr, false}, 0, 5), "");
  EXPECT_EQ(faulty_.count(), 0u);
}

TEST_F(FetchTest, WithoutACacheRecentObjectsServeSmallReads) {
  f_ = std::make_unique<Fetcher>(&faulty_, nullptr, &clock_);
  std::string obj = Bytes(2 << 20, 4);
  mem_.Set("blk/9/1", obj);
  bref b{"blk/9/1", 0, 2 << 20, nullptr, false};
  for (int64_t at = 0; at < (2 << 20); at += 128 << 10)
    EXPECT_EQ(Read(b, at, 4096), obj.substr(at, 4096));
  EXPECT_EQ(faulty_.count(), 1u);
}

// A cache file damaged on disk is dropped when it is first read, and the
// object is fetched again: the reader gets the stored bytes, never the file's.
TEST_F(FetchTest, DamagedCacheFileIsFetchedAgain) {
  std::string obj = Bytes(3 << 20, 6);
  mem_.Set("blk/9/2", obj);
  cache_->put("blk/9/2", obj);
  cache_.reset();
  std::string file = tmp_.path() + "/objects/" + CacheSubdir(1) + "/blk_9_2";
  {
    FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 1000, SEEK_SET);
    std::fputc('X' ^ obj[1000], f);
    std::fclose(f);
  }
  auto base = vantrel::testing::OpenRoomyDir(tmp_.path(), false);
  auto c = Cache::Open(**base, tmp_.path(), 1, int64_t{256} << 20, {});
  ASSERT_TRUE(c.ok());
  cache_ = std::move(*c);
  EXPECT_TRUE(cache_->has("blk/9/2"));
  Make();
  bref b{"blk/9/2", 0, 3 << 20, nullptr, false};
  EXPECT_EQ(Read(b, 990, 20), obj.substr(990, 20));
  EXPECT_EQ(faulty_.count(), 1u);
  EXPECT_EQ(cache_->misses.load(), 1);
}

// A store that counts how many Gets run at once.
// A reader that missed an object in the cache just before the fetch that
// brought it settled finds no fetch under way: the one it starts is settled
// from the cache, held in memory or in a file, without a
// request to the store.
TEST_F(FetchTest, AFetchStartedForAnObjectCachedMeanwhileTakesItFromTheCache) {
  Fetcher& f = Make();
  const std::string obj = Bytes(2 << 20, 3);
  cache_->put("blk/1/5", obj);
  auto held = std::make_shared<const std::string>(Bytes(4096, 4));
  cache_->hold("blk/1/6", held);
  for (const auto& [key, want] : {std::pair<std::string, std::string>{"blk/1/5", obj},
                                  std::pair<std::string, std::string>{"blk/1/6", *held}}) {
    SCOPED_TRACE(key);
    auto got = f.object(key);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(**got, want);
  }
  EXPECT_EQ(faulty_.count(), 0u) << "fetched from the store";
}

class CountingStore : public objstore::Store {
 public:
  Result<std::string> Get(const std::string& key) override {
    int now = ++inflight;
    int m = most.load();
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let overlaps show
    --inflight;
    ++gets;
    return key;
  }
  Status Put(const std::string&, std::string_view) override { return Status(); }
  std::atomic<int> inflight{0}, most{0}, gets{0};
};

TEST_F(FetchTest, PrefetchesTakeDownloadSlots) {
  CountingStore store;
  Fetcher f(&store, cache_.get(), &clock_, 2);
  std::vector<std::string> keys;
  for (int i = 1; i <= 8; ++i) keys.push_back("blk/7/" + std::to_string(i));
  cache_->put("blk/7/3", "held");  // cached: not fetched
  f.prefetchMissing(keys);
  for (const auto& k : keys) {
    if (k == "blk/7/3") continue;
    // Joins the prefetch's flight, or finds its result in the cache.
    std::string out(k.size(), '\0');
    bref b{k, 0, static_cast<int32_t>(k.size()), nullptr, false};
    auto r = f.fetchAt(b, 0, b.n, out.data());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(out, k);
  }
  EXPECT_EQ(store.gets.load(), 7);
  EXPECT_LE(store.most.load(), 2);
  f.Stop();
}

TEST_F(FetchTest, StopFailsPrefetchesThatNeverGotASlot) {
  Fetcher& f = Make(1);
  mem_.Set("blk/8/1", "a");
  mem_.Set("blk/8/2", "b");
  faulty_.Queue(Fault::kHold);
  f.prefetchMissing({"blk/8/1", "blk/8/2"});
  ASSERT_TRUE(faulty_.WaitCalls(1));  // blk/8/1 holds the only slot
  Result<std::shared_ptr<const std::string>> got = Status::Error("unset");
  std::thread reader([&] { got = f.object("blk/8/2"); });
  ASSERT_TRUE(clock_.waitQuiet(1));
  std::thread stopper([&] { f.Stop(); });
  reader.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "the mount is closing");
  faulty_.Release();
  stopper.join();
  EXPECT_EQ(faulty_.count(), 1u);
}

// A store that streams an object in pieces: the first goes out at once, the
// rest when the test lets them go (or the transfer breaks instead).
class StreamingStore : public objstore::Store, public objstore::Streamer {
 public:
  StreamingStore(std::string key, std::string obj, size_t piece)
      : key_(std::move(key)), obj_(std::move(obj)), piece_(piece) {}
  Result<std::string> Get(const std::string&) override {
    ++gets;
    return obj_;
  }
  Status Put(const std::string&, std::string_view) override { return Status::Error("read-only"); }
  Status GetTo(const std::string& key, objstore::Sink& sink) override {
    if (key != key_) return objstore::NotFound(key);
    ++streams;
    RETURN_IF_ERROR(sink.Add(std::string_view(obj_).substr(0, piece_)));
    std::unique_lock<std::mutex> l(mu_);
    first_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return go_; });
    if (broken_) return Status::Error("the connection was reset");
    for (size_t at = piece_; at < obj_.size(); at += piece_)
      RETURN_IF_ERROR(sink.Add(std::string_view(obj_).substr(at, piece_)));
    return Status();
  }
  void awaitFirst() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return first_; });
  }
  void letGo(bool broken) {
    std::lock_guard<std::mutex> l(mu_);
    go_ = true;
    broken_ = broken;
    cv_.notify_all();
  }
  std::atomic<int> gets{0}, streams{0};

 private:
  const std::string key_, obj_;
  const size_t piece_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool first_ = false, go_ = false, broken_ = false;
};

// A reader of a cold block gets its bytes as soon as they have arrived, not
// once the whole object has; a reader of later bytes waits for them; the
// object then sits in the cache, written as it came (its trailer checks out
// after a restart), and no request held it all in memory.
TEST_F(FetchTest, AStreamedObjectIsReadAsItArrivesAndEndsInTheCache) {
  const std::string obj = Bytes(4 << 20, 3);
  StreamingStore store("blk/9/1", obj, 1 << 20);
  Fetcher f(&store, cache_.get(), &clock_);
  const bref b{"blk/9/1", 0, 4 << 20, nullptr, false};
  auto read = [&](int64_t at, int64_t n) {
    std::string out(static_cast<size_t>(n), '\0');
    auto r = f.fetchAt(b, at, n, out.data());
    return r.ok() ? out : "<error: " + r.status().message() + ">";
  };
  auto early = std::async(std::launch::async, [&] { return read(4096, 8192); });
  store.awaitFirst();
  // The store holds the rest back: only the first piece can answer this.
  ASSERT_EQ(early.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(early.get() == obj.substr(4096, 8192));
  auto late = std::async(std::launch::async, [&] { return read((3 << 20) + 5, 100); });
  EXPECT_EQ(late.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  store.letGo(false);
  EXPECT_TRUE(late.get() == obj.substr((3 << 20) + 5, 100));
  // The reader may have its bytes before the fetch has ended and put the
  // file in place.
  for (int i = 0; i < 1000 && !cache_->has("blk/9/1"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(cache_->has("blk/9/1"));
  EXPECT_EQ(store.streams.load(), 1);
  EXPECT_EQ(store.gets.load(), 0);
  EXPECT_TRUE(read(1 << 20, 1 << 20) == obj.substr(1 << 20, 1 << 20));
  EXPECT_EQ(store.streams.load(), 1) << "later reads come from the cache";
  f.Stop();

  cache_.reset();
  SetUp();  // a restart: the file is verified whole on its first read
  std::string all(obj.size(), '\0');
  ASSERT_TRUE(cache_->read("blk/9/1", 0, static_cast<int64_t>(obj.size()), all.data()));
  EXPECT_TRUE(all == obj);
}

// A transfer that breaks after its first piece fails the readers still
// waiting (those served already keep what they got), caches nothing and
// leaves no file; the next read fetches the object again.
TEST_F(FetchTest, ABrokenStreamFailsItsWaitersAndCachesNothing) {
  const std::string obj = Bytes(3 << 20, 4);
  StreamingStore store("blk/9/2", obj, 1 << 20);
  Fetcher f(&store, cache_.get(), &clock_);
  const bref b{"blk/9/2", 0, 3 << 20, nullptr, false};
  std::string out(100, '\0');
  auto late = std::async(std::launch::async, [&] { return f.fetchAt(b, 2 << 20, 100, out.data()); });
  store.awaitFirst();
  store.letGo(true);
  auto r = late.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "the connection was reset");
  EXPECT_FALSE(cache_->has("blk/9/2"));
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path()))
    EXPECT_FALSE(e.is_regular_file()) << e.path() << " left behind";
  // The next read is a new fetch; this store now breaks at once after the
  // first piece, so only that piece can answer.
  auto again = f.fetchAt(b, 10, 100, out.data());
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_TRUE(out == obj.substr(10, 100));
  EXPECT_EQ(store.streams.load(), 2);
  f.Stop();
}

// While a streamed fetch runs, bytes that have arrived are handed out as a
// span of its file (the reply then needs no copy); bytes still to come are
// not, and asking for them starts nothing. A span taken before the transfer
// broke and its file went still reads what it held; after a fetch that
// completed, the spans come from the cached file.
TEST_F(FetchTest, AFetchInProgressGivesSpansOfWhatHasArrived) {
  auto bytesOf = [](const FileSpan& s) {
    std::string got(s.len, '\0');
    ssize_t n = ::pread(s.fd, got.data(), got.size(), s.off);
    return n == static_cast<ssize_t>(got.size()) ? got : "<short read>";
  };
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "broken" : "whole");
    const std::string key = broken ? "blk/9/4" : "blk/9/3";
    const std::string obj = Bytes(3 << 20, broken ? 6 : 5);
    StreamingStore store(key, obj, 1 << 20);
    Fetcher f(&store, cache_.get(), &clock_);
    const bref b{key, 0, 3 << 20, nullptr, false};
    FileSpan none;
    EXPECT_FALSE(f.span(b, 0, 4096, &none)) << "nothing is being fetched";
    std::string out(100, '\0');
    auto late = std::async(std::launch::async, [&] { return f.fetchAt(b, 2 << 20, 100, out.data()); });
    store.awaitFirst();
    const int64_t misses = cache_->misses.load();
    FileSpan early;
    ASSERT_TRUE(f.span(b, 4096, 8192, &early));
    EXPECT_EQ(cache_->misses.load(), misses + 1);
    EXPECT_TRUE(bytesOf(early) == obj.substr(4096, 8192));
    EXPECT_FALSE(f.span(b, 2 << 20, 100, &none)) << "not arrived yet";
    EXPECT_FALSE(f.span(b, (1 << 20) - 10, 100, &none)) << "partly arrived";
    store.letGo(broken);
    auto r = late.get();
    EXPECT_EQ(r.ok(), !broken);
    EXPECT_TRUE(bytesOf(early) == obj.substr(4096, 8192)) << "the span outlives the fill";
    if (!broken) {
      for (int i = 0; i < 1000 && !cache_->has(key); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      FileSpan cached;
      ASSERT_TRUE(f.span(b, 2 << 20, 100, &cached));
      EXPECT_TRUE(bytesOf(cached) == obj.substr(2 << 20, 100));
    }
    EXPECT_EQ(store.streams.load(), 1);
    f.Stop();
  }
}

// A store that streams every object in 64 KiB pieces, counting its replies.
class PieceStore : public objstore::Store, public objstore::Streamer {
 public:
  explicit PieceStore(std::string obj) : obj_(std::move(obj)) {}
  Result<std::string> Get(const std::string&) override {
    ++gets;
    return obj_;
  }
  Status Put(const std::string&, std::string_view) override { return Status::Error("read-only"); }
  Status GetTo(const std::string&, objstore::Sink& sink) override {
    ++streams;
    for (size_t at = 0; at < obj_.size(); at += 64 << 10)
      RETURN_IF_ERROR(sink.Add(std::string_view(obj_).substr(at, 64 << 10)));
    return Status();
  }
  std::atomic<int> gets{0}, streams{0};

 private:
  const std::string obj_;
};

// A cache disk that fills up while an object streams into it (no space for
// the fill's next write) fails neither the read waiting for later bytes nor
// the next one: the object is fetched again whole, once, and served.
TEST(FetchDisk, AFillTheDiskCannotTakeIsFetchedWholeInstead) {
  vantrel::testing::FaultDisk disk;
  auto root = disk.Root();
  auto c = Cache::Open(*root, "/c", 1, int64_t{256} << 20, {});
  ASSERT_TRUE(c.ok()) << c.status().message();
  const std::string obj = Bytes(4 << 20, 9);
  PieceStore store(obj);
  FakeClock clock;
  Fetcher f(&store, c->get(), &clock);
  disk.FailNth(vantrel::testing::FaultDisk::Fault::kWrite, 3, ENOSPC, 1 << 20);
  const bref b{"blk/6/1", 0, static_cast<int32_t>(obj.size()), nullptr, false};
  for (int64_t at : {int64_t{3} << 20, int64_t{100}}) {
    std::string out(1000, '\0');
    auto r = f.fetchAt(b, at, 1000, out.data());
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(out, obj.substr(static_cast<size_t>(at), 1000)) << at;
  }
  f.Stop();
  EXPECT_EQ(store.streams.load(), 1);
  EXPECT_EQ(store.gets.load(), 1);
}

}  // namespace
}  // namespace vantrel::client
