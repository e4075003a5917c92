#include "volume/client/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "volume/util/crc32c.h"
#include "volume/util/testing/fault_disk.h"
#include "volume/util/testing/log_capture.h"
#include "volume/util/testing/sized_dir.h"
#include "volume/util/testing/temp_dir.h"

namespace vantrel::client {
namespace {

namespace fs = std::filesystem;

// A temporary cache directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    path_ = vantrel::testing::MakeTempDir("vantrel-cache");
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using vantrel::testing::LogCapture;

using vantrel::testing::SizedDir;

// A cache in a directory of its own on a disk with room to spare: the tests
// of the reserve give their own free-space readings.
class CacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<Cache> Open(int64_t drive = 7, int64_t max = 1 << 20,
                              std::set<std::string> keep = {}) {
    auto base = vantrel::testing::OpenRoomyDir(tmp_.path(), false);
    EXPECT_TRUE(base.ok());
    auto c = Cache::Open(**base, tmp_.path(), drive, max, keep);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  std::string File(const std::string& name, int64_t drive = 7) {
    return Sub(drive) + "/" + name;
  }
  std::string Sub(int64_t drive) { return tmp_.path() + "/objects/" + CacheSubdir(drive); }
  static std::string Read(Cache& c, const std::string& key, int64_t off, int64_t n) {
    std::string out(static_cast<size_t>(n), '\0');
    return c.read(key, off, n, out.data()) ? out : "<miss>";
  }
  TempDir tmp_;
};

TEST_F(CacheTest, PutWritesTheObjectWithItsChecksumTrailer) {
  auto c = Open();
  c->put("blk/3/17", "hello world");
  EXPECT_TRUE(c->has("blk/3/17"));
  EXPECT_EQ(Read(*c, "blk/3/17", 6, 5), "world");
  std::ifstream f(File("blk_3_17"), std::ios::binary);
  std::string disk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(disk.size(), 15u);
  // The checksum covers the key, then the bytes.
  uint32_t crc = Crc32c(std::string_view("hello world"), Crc32c(std::string_view("blk/3/17")));
  EXPECT_EQ(disk.substr(11), std::string({char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24)}));
  struct stat st;
  ASSERT_EQ(::stat(File("blk_3_17").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Sub(7).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(c->status().Bytes, 15);
  // A block map that wants more than the copy holds makes the copy suspect.
  LogCapture log;
  EXPECT_EQ(Read(*c, "blk/3/17", 6, 6), "<miss>");
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "the cache's copy of blk/3/17 is dropped: 6 bytes at 6 of an object of 11"});
  EXPECT_FALSE(c->has("blk/3/17"));
}

// An object written as it arrives: readable through the fill at once, then
// a cached file like put's, whose trailer a cache opened later verifies.
TEST_F(CacheTest, AFillBecomesACachedFileThatAReopenedCacheServes) {
  const std::string obj = "the first piece, then the second";
  {
    auto c = Open();
    auto f = c->begin("blk/3/18");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->append(obj.substr(0, 16)).ok());
    std::string got(5, '\0');
    ASSERT_TRUE(f->readAt(4, 5, got.data()).ok());
    EXPECT_EQ(got, "first");
    EXPECT_FALSE(f->readAt(10, 10, got.data()).ok()) << "past what has arrived";
    EXPECT_FALSE(c->has("blk/3/18"));
    EXPECT_EQ(c->status().Bytes, 16) << "the bytes on the disk already count";
    ASSERT_TRUE(f->append(obj.substr(16)).ok());
    ASSERT_TRUE(c->finish(*f));
    EXPECT_TRUE(c->has("blk/3/18"));
    EXPECT_EQ(c->begin("blk/3/18"), nullptr) << "cached already";
    EXPECT_EQ(Read(*c, "blk/3/18", 26, 6), "second");
    EXPECT_EQ(c->status().Bytes, static_cast<int64_t>(obj.size()) + 4);
  }
  auto c = Open();
  EXPECT_EQ(Read(*c, "blk/3/18", 0, static_cast<int64_t>(obj.size())), obj);
  EXPECT_EQ(fs::file_size(File("blk_3_18")), obj.size() + 4);
}

// A fill that is given up, or that the cache has no room for, leaves no file
// behind; the bytes of the one refused stay readable through it.
// Past its eager start a fill gathers pieces into large writes: readers see
// only bytes in the file, always the right ones, all of them after a flush,
// and the finished file passes the check of a reopened cache.
TEST_F(CacheTest, AFillGathersPiecesPastItsStartIntoLargeWrites) {
  const size_t total = kFillEager + kFillChunk + 12345;
  std::string obj(total, '\0');
  for (size_t i = 0; i < total; ++i) obj[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
  {
    auto c = Open(7, 8 << 20);
    auto f = c->begin("blk/3/19");
    ASSERT_NE(f, nullptr);
    size_t sent = 0;
    bool gathered = false;
    for (; sent < total; sent += std::min<size_t>(16 << 10, total - sent)) {
      ASSERT_TRUE(f->append(std::string_view(obj).substr(sent, 16 << 10)).ok());
      const size_t appended = std::min(total, sent + (16 << 10));
      const int64_t in = f->size();
      ASSERT_LE(in, static_cast<int64_t>(appended));
      if (appended <= kFillEager) {
        EXPECT_EQ(in, static_cast<int64_t>(appended));
      }
      if (in < static_cast<int64_t>(appended)) gathered = true;
      std::string got(static_cast<size_t>(in), '\0');
      ASSERT_TRUE(f->readAt(0, in, got.data()).ok());
      ASSERT_TRUE(got == obj.substr(0, got.size()));
    }
    EXPECT_TRUE(gathered) << "pieces past the start wait for a large write";
    ASSERT_TRUE(f->flush().ok());
    EXPECT_EQ(f->size(), static_cast<int64_t>(total));
    ASSERT_TRUE(c->finish(*f));
  }
  auto c = Open(7, 8 << 20);
  EXPECT_TRUE(Read(*c, "blk/3/19", 0, static_cast<int64_t>(total)) == obj);
}

// Past the eager start, a fill's file grows only to chunk boundaries (so its
// pages are chunk-sized), whatever the pieces' sizes, and the bytes that reach
// it are the object's in order; fills one after another reuse the buffers.
TEST_F(CacheTest, AFillWritesPastItsStartOnlyUpToChunkBoundaries) {
  struct Case {
    const char* what;
    size_t piece;
  } cases[] = {
      {"small pieces", 16 << 10},
      {"odd pieces", 100003},
      {"pieces larger than a chunk", kFillChunk + kFillChunk / 2 + 7},
  };
  const size_t total = kFillEager + 3 * kFillChunk + 12345;
  std::string obj(total, '\0');
  for (size_t i = 0; i < total; ++i) obj[i] = static_cast<char>((i * 13 + i / 7001) & 0xff);
  auto c = Open(7, 64 << 20);
  uint32_t n = 40;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::string key = "blk/3/" + std::to_string(n++);
    auto f = c->begin(key);
    ASSERT_NE(f, nullptr);
    f->expect(static_cast<int64_t>(total));
    for (size_t sent = 0; sent < total; sent += tc.piece) {
      ASSERT_TRUE(f->append(std::string_view(obj).substr(sent, tc.piece)).ok());
      const auto in = static_cast<size_t>(f->size());
      // Whatever was written as it came, the first write past the start ends
      // at most one piece after it; every later one at a boundary.
      if (in > kFillEager + tc.piece) {
        EXPECT_EQ(in % kFillChunk, 0u) << "at " << in;
      }
      std::string got(in, '\0');
      ASSERT_TRUE(f->readAt(0, static_cast<int64_t>(in), got.data()).ok());
      ASSERT_TRUE(got == obj.substr(0, in));
    }
    ASSERT_TRUE(f->flush().ok());
    EXPECT_EQ(f->size(), static_cast<int64_t>(total));
    ASSERT_TRUE(c->finish(*f));
  }
  c.reset();
  auto again = Open(7, 64 << 20);  // read whole and checked again
  for (uint32_t k = 40; k < n; ++k)
    EXPECT_TRUE(Read(*again, "blk/3/" + std::to_string(k), 0, static_cast<int64_t>(total)) == obj);
}

// Room reserved for the declared length is not part of the file: a body
// that ends short of it (the transfer then fails, but a fill may still be
// finished by a caller) leaves a file of its own length, which reads back
// and passes its check.
TEST_F(CacheTest, AFillShorterThanItsDeclaredLengthKeepsItsOwnLength) {
  {
    auto c = Open(7, 64 << 20);
    auto f = c->begin("blk/3/50");
    ASSERT_NE(f, nullptr);
    f->expect(8 << 20);
    f->expect(int64_t{1} << 40);  // past the largest object: ignored
    // Past the start, so that gathering (and the reservation) begins.
    ASSERT_TRUE(f->append(std::string(kFillEager, 'a')).ok());
    ASSERT_TRUE(f->append("only this").ok());
    // The declared length's room is reserved by now.
    for (const auto& e : fs::directory_iterator(Sub(7))) {
      struct stat st;
      ASSERT_EQ(stat(e.path().c_str(), &st), 0);
      EXPECT_GE(st.st_blocks * 512, 8 << 20) << e.path();
    }
    ASSERT_TRUE(c->finish(*f));
  }
  EXPECT_EQ(fs::file_size(File("blk_3_50")), kFillEager + 9u + 4u);
  auto c = Open(7, 64 << 20);
  EXPECT_EQ(Read(*c, "blk/3/50", static_cast<int64_t>(kFillEager) - 1, 10), "aonly this");
}

TEST_F(CacheTest, AFillAbandonedOrRefusedLeavesNoFile) {
  auto c = Open(7, 100);
  auto gone = c->begin("blk/3/19");
  ASSERT_NE(gone, nullptr);
  ASSERT_TRUE(gone->append("half of it").ok());
  c->abandon(*gone);

  LogCapture log;
  auto big = c->begin("blk/3/20");
  ASSERT_NE(big, nullptr);
  ASSERT_TRUE(big->append(std::string(200, 'x')).ok());
  EXPECT_FALSE(c->finish(*big));
  EXPECT_FALSE(c->has("blk/3/20"));
  std::string got(3, '\0');
  ASSERT_TRUE(big->readAt(197, 3, got.data()).ok());
  EXPECT_EQ(got, "xxx");
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(fs::is_empty(Sub(7)));
  EXPECT_EQ(c->status().Bytes, 0);
}

// A file changed on the disk behind the cache's back is dropped on its first
// read after a restart and reported as a miss; it is never served.
TEST_F(CacheTest, DamagedFileIsDroppedNotServed) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* why;
  } cases[] = {
      {"last byte changed",
       [](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-1, std::ios::end);
         f.put('\x55');
       },
       "its checksum does not fit"},
      {"data byte changed",
       [](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0);
         f.put('X');
       },
       "its checksum does not fit"},
      {"tail cut", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 2); },
       "the file is"},
  };
  for (const auto& tc : cases) {
    {
      auto c = Open();
      c->put("seg/1/1", "0123456789");
    }
    // The restart sees the file with its old length; damage it after load.
    auto c = Open();
    tc.damage(File("seg_1_1"));
    if (std::string(tc.name) == "tail cut") {
      // load saw the cut length; grow it back so the recorded length is wrong.
      std::ofstream(File("seg_1_1"), std::ios::app | std::ios::binary) << "zzzz";
    }
    LogCapture log;
    EXPECT_EQ(Read(*c, "seg/1/1", 0, 4), "<miss>") << tc.name;
    ASSERT_EQ(log.lines().size(), 1u) << tc.name;
    EXPECT_NE(log.lines()[0].find("the cache's copy of seg/1/1 is dropped: "), std::string::npos);
    EXPECT_NE(log.lines()[0].find(tc.why), std::string::npos) << log.lines()[0];
    EXPECT_FALSE(c->has("seg/1/1"));
    EXPECT_FALSE(fs::exists(File("seg_1_1"))) << tc.name;
  }
}

// Fills sync nothing, so a power cut can leave a fill's name with only part
// of its bytes (the file system wrote the directory, not the data); such a
// file is dropped on its first read after the restart, never served.
TEST(CacheCrash, TornFillIsDroppedAfterThePowerCut) {
  const std::string bytes = "0123456789abcdef";
  const std::string file = "objects/" + CacheSubdir(7) + "/blk_1_1";
  for (size_t kept : {size_t{0}, size_t{6}, bytes.size()}) {
    vantrel::testing::FaultDisk disk;
    {
      auto base = disk.Root();
      auto c = Cache::Open(*base, "/c", 7, 1 << 20, {});
      ASSERT_TRUE(c.ok()) << c.status().message();
      (*c)->put("blk/1/1", bytes);
      ASSERT_TRUE(disk.Contents(file));
      // Someone else's sync of the directory makes the name durable.
      ASSERT_TRUE(base->SyncDir("objects/" + CacheSubdir(7)).ok());
    }
    disk.Crash(kept);
    auto base = disk.Root();
    auto c = Cache::Open(*base, "/c", 7, 1 << 20, {});
    ASSERT_TRUE(c.ok()) << c.status().message();
    std::string out(4, '\0');
    LogCapture log;
    EXPECT_FALSE((*c)->read("blk/1/1", 0, 4, out.data())) << kept << " bytes kept";
    EXPECT_FALSE((*c)->has("blk/1/1")) << kept;
    EXPECT_FALSE(disk.Contents(file)) << kept;
  }
}

// A file is checked against the key it is read for: files of the same length
// swapped or copied over each other while the mount was down hold valid
// trailers for other keys, and each is dropped rather than served.
TEST_F(CacheTest, FileHoldingAnotherObjectIsDroppedNotServed) {
  struct Case {
    const char* name;
    std::function<void()> move;
    std::vector<const char*> dropped;
  } cases[] = {
      {"two files swapped",
       [this] {
         fs::rename(File("blk_1_1"), File("swap"));
         fs::rename(File("blk_1_2"), File("blk_1_1"));
         fs::rename(File("swap"), File("blk_1_2"));
       },
       {"blk/1/1", "blk/1/2"}},
      {"one copied over the other",
       [this] {
         fs::copy_file(File("blk_1_1"), File("blk_1_2"), fs::copy_options::overwrite_existing);
       },
       {"blk/1/2"}},
  };
  for (const auto& tc : cases) {
    {
      auto c = Open();
      c->put("blk/1/1", "first object");
      c->put("blk/1/2", "other object");
    }
    tc.move();
    auto c = Open();
    LogCapture log;
    for (const char* key : {"blk/1/1", "blk/1/2"}) {
      bool bad = std::find(tc.dropped.begin(), tc.dropped.end(), std::string(key)) != tc.dropped.end();
      std::string want = std::string(key) == "blk/1/1" ? "first object" : "other object";
      EXPECT_EQ(Read(*c, key, 0, 12), bad ? "<miss>" : want) << tc.name << ": " << key;
      EXPECT_EQ(c->has(key), !bad) << tc.name << ": " << key;
    }
    EXPECT_EQ(log.lines().size(), tc.dropped.size()) << tc.name;
    for (const auto& l : log.lines())
      EXPECT_NE(l.find("its checksum does not fit"), std::string::npos) << l;
  }
}

// A cache written in the older format (the bytes' checksum alone, in
// "objects/d<ID>") is removed at start, never read.
TEST_F(CacheTest, CacheOfTheOlderFormatIsClearedAtStart) {
  const std::string old = tmp_.path() + "/objects/d7";
  fs::create_directories(old);
  {
    std::ofstream f(old + "/blk_1_1", std::ios::binary);
    uint32_t crc = Crc32c(std::string_view("old bytes"));
    f << "old bytes" << char(crc) << char(crc >> 8) << char(crc >> 16) << char(crc >> 24);
  }
  auto c = Open(7);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(c->has("blk/1/1"));
  EXPECT_EQ(c->status().Bytes, 0);
}

TEST_F(CacheTest, VerifiedAfterRestartThenServed) {
  { Open()->put("blk/1/1", "abcdef"); }
  auto c = Open();
  EXPECT_EQ(Read(*c, "blk/1/1", 2, 2), "cd");
  EXPECT_EQ(Read(*c, "blk/1/1", 0, 6), "abcdef");
}

// A span is handed out only for a file verified since the start, and only
// for bytes inside the object (never its trailer).
TEST_F(CacheTest, SpansOnlyOfVerifiedFilesAndInsideTheObject) {
  { Open()->put("blk/1/1", "abcdef"); }
  auto c = Open();
  FileSpan s;
  EXPECT_FALSE(c->span("blk/1/1", 0, 6, &s));  // found at start: not verified yet
  EXPECT_EQ(Read(*c, "blk/1/1", 2, 2), "cd");
  ASSERT_TRUE(c->span("blk/1/1", 1, 5, &s));
  std::string got(s.len, '\0');
  ASSERT_EQ(::pread(s.fd, got.data(), got.size(), s.off), 5);
  EXPECT_EQ(got, "bcdef");
  EXPECT_FALSE(c->span("blk/1/1", 2, 5, &s));  // would reach into the trailer
  EXPECT_FALSE(c->span("blk/1/2", 0, 1, &s));
}

TEST_F(CacheTest, StartKeepsOnlyThisDrivesRegularFiles) {
  { Open(5)->put("blk/1/1", "x-obj"); }
  fs::create_directories(Sub(7));
  std::ofstream(tmp_.path() + "/objects/stray") << "s";
  std::ofstream(File("blk_1_2.tmp7")) << "partial";
  std::ofstream(File("blk_1_3")) << "abc";  // shorter than a trailer
  std::ofstream(tmp_.path() + "/outside") << "secret-bytes";
  fs::create_symlink(tmp_.path() + "/outside", File("blk_1_4"));
  auto c = Open(7);
  EXPECT_FALSE(fs::exists(Sub(5)));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/objects/stray"));
  EXPECT_FALSE(fs::exists(File("blk_1_2.tmp7")));
  EXPECT_FALSE(fs::exists(File("blk_1_3")));
  EXPECT_FALSE(fs::is_symlink(File("blk_1_4")));
  EXPECT_TRUE(fs::exists(tmp_.path() + "/outside"));
  EXPECT_FALSE(c->has("blk/1/4"));
  EXPECT_EQ(c->status().Bytes, 0);

  c.reset();
  Open(0);
  EXPECT_FALSE(fs::exists(Sub(7)));
  EXPECT_TRUE(fs::is_empty(Sub(0)));
}

TEST_F(CacheTest, LinkPlacedAfterLoadIsRefused) {
  auto c = Open();
  c->put("blk/1/1", "good bytes");
  std::ofstream(tmp_.path() + "/outside") << "other bytes plus four";
  fs::remove(File("blk_1_1"));
  fs::create_symlink(tmp_.path() + "/outside", File("blk_1_1"));
  LogCapture log;
  EXPECT_EQ(Read(*c, "blk/1/1", 0, 4), "<miss>");
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_FALSE(c->has("blk/1/1"));
}

TEST_F(CacheTest, KeysOfOtherFormsAreNeverFileNames) {
  auto c = Open();
  for (const char* key : {"../../outside", "blk/../x", "blk/1/1/..", "blk/01/2", "a_b", "", "blk/1/x"}) {
    c->put(key, "bytes");
    EXPECT_FALSE(c->has(key)) << key;
  }
  EXPECT_TRUE(fs::is_empty(Sub(7)));
}

TEST_F(CacheTest, EvictsLeastRecentlyUsed) {
  std::string obj(96, 'o');  // 100 bytes with its trailer
  auto c = Open(7, 300);
  c->put("blk/1/1", obj);
  c->put("blk/1/2", obj);
  c->put("blk/1/3", obj);
  EXPECT_NE(Read(*c, "blk/1/1", 0, 1), "<miss>");
  c->put("blk/1/4", obj);
  EXPECT_TRUE(c->has("blk/1/1"));
  EXPECT_FALSE(c->has("blk/1/2"));
  EXPECT_FALSE(fs::exists(File("blk_1_2")));
  EXPECT_TRUE(c->has("blk/1/3"));
  EXPECT_EQ(c->status().Bytes, 300);
}

// Readers on many threads share the cache while other threads add objects
// and so evict: every read answers the object's own bytes or a miss, and the
// accounting ends matching the files on the disk.
TEST_F(CacheTest, ReadersBesideEvictionsGetRightBytesOrAMiss) {
  constexpr int kKeys = 16;
  constexpr int64_t kLen = 4096;
  auto body = [](int k) {
    std::string b(kLen, '\0');
    for (int64_t i = 0; i < kLen; ++i) b[i] = static_cast<char>((k * 131 + i) & 0xff);
    return b;
  };
  auto c = Open(7, 6 * (kLen + 4));  // room for 6 of the 16
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, hits{0};
  std::vector<std::thread> ts;
  for (int r = 0; r < 6; ++r) {
    ts.emplace_back([&, r] {
      std::mt19937 rng(r);
      std::string out(512, '\0');
      while (!stop.load()) {
        int k = static_cast<int>(rng() % kKeys);
        int64_t off = static_cast<int64_t>(rng() % (kLen - 512));
        if (!c->read("blk/1/" + std::to_string(k), off, 512, out.data())) continue;
        ++hits;
        if (out != body(k).substr(off, 512)) ++wrong;
      }
    });
  }
  for (int w = 0; w < 2; ++w) {
    ts.emplace_back([&, w] {
      std::mt19937 rng(100 + w);
      for (int n = 0; n < 400; ++n) {
        int k = static_cast<int>(rng() % kKeys);
        c->put("blk/1/" + std::to_string(k), body(k));
      }
    });
  }
  for (size_t i = 6; i < ts.size(); ++i) ts[i].join();
  stop = true;
  for (int i = 0; i < 6; ++i) ts[i].join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(hits.load(), 0);
  int64_t onDisk = 0;
  for (const auto& e : fs::directory_iterator(Sub(7))) onDisk += static_cast<int64_t>(e.file_size());
  EXPECT_EQ(c->status().Bytes, onDisk);
  EXPECT_LE(onDisk, 6 * (kLen + 4));
}

TEST_F(CacheTest, RefusedObjectIsHeldInMemoryWithOneWarning) {
  auto c = Open(7, 50);
  LogCapture log;
  c->put("blk/1/1", std::string(100, 'a'));
  c->put("blk/1/2", std::string(100, 'b'));
  EXPECT_TRUE(c->has("blk/1/1"));
  EXPECT_EQ(Read(*c, "blk/1/2", 98, 2), "bb");
  EXPECT_FALSE(fs::exists(File("blk_1_1")));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "the cache in " + Sub(7) +
                          " cannot take an object (it holds 0 MiB of the 0 it may, and "
                          "the object is 100 bytes); reads will be slow until it can");
  EXPECT_EQ(c->status().Bytes, 200);
}

TEST_F(CacheTest, LeavesTheDiskReserve) {
  auto c = Open(7, 1 << 20);
  if (c->keep() <= 0) GTEST_SKIP() << "disk size unknown";
  c->setFree([&] { return std::optional<int64_t>(c->keep() + 10); });
  LogCapture log;
  c->put("blk/1/1", std::string(100, 'a'));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("the disk has less free than the cache leaves"), std::string::npos);
  EXPECT_FALSE(fs::exists(File("blk_1_1")));
}

TEST_F(CacheTest, DefaultSizeAndReserveFollowTheDisk) {
  constexpr int64_t GiB = int64_t{1} << 30;
  struct Case {
    int64_t disk, max, keep;
  } cases[] = {
      {100 * GiB, 20 * GiB, 10 * GiB},
      {5 * GiB, 2 * GiB, 512 << 20},
      {200 * GiB, 40 * GiB, 10 * GiB},
  };
  for (const auto& tc : cases) {
    auto os = OpenOsDir(tmp_.path(), false);
    ASSERT_TRUE(os.ok());
    SizedDir base(std::move(*os), static_cast<uint64_t>(tc.disk));
    auto c = Cache::Open(base, tmp_.path(), 7, 0, {});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((*c)->max(), tc.max);
    EXPECT_EQ((*c)->keep(), tc.keep);
  }
}

TEST_F(CacheTest, KeptKeysAreStagedNotEvicted) {
  {
    auto c = Open(7, 1000);
    c->put("blk/1/1", std::string(96, 'a'));
    c->put("blk/1/2", std::string(96, 'b'));
  }
  auto c = Open(7, 1000, {"blk/1/1"});
  auto s = c->status();
  EXPECT_EQ(s.Staged, 100);
  EXPECT_EQ(s.Bytes, 100);
  EXPECT_EQ(Read(*c, "blk/1/1", 0, 1), "a");
}

// Objects the disk refused make room for a new one from those read already,
// the one read longest ago first, before any not read yet goes: a reader's
// block read ahead is still there when the reader gets to it.
TEST_F(CacheTest, HeldObjectsReadAlreadyGoBeforeThoseNotReadYet) {
  auto c = Open(7, int64_t{1} << 30);
  if (c->keep() <= 0) GTEST_SKIP() << "disk size unknown";
  c->setFree([] { return std::optional<int64_t>(0); });  // every object is held
  const std::string obj(kCacheMemMax / 4, 'o');
  c->put("blk/1/1", obj);
  c->put("blk/1/2", obj);
  EXPECT_EQ(Read(*c, "blk/1/2", 0, 1), "o");
  c->put("blk/1/3", obj);
  EXPECT_EQ(Read(*c, "blk/1/3", 0, 1), "o");
  c->put("blk/1/4", obj);
  c->put("blk/1/5", obj);  // full: the one read longest ago goes
  c->put("blk/1/6", obj);  // and then the other one read
  EXPECT_FALSE(c->has("blk/1/2"));
  EXPECT_FALSE(c->has("blk/1/3"));
  for (const char* k : {"blk/1/1", "blk/1/4", "blk/1/5", "blk/1/6"}) EXPECT_TRUE(c->has(k)) << k;
  c->put("blk/1/7", obj);  // none read: the oldest goes
  EXPECT_FALSE(c->has("blk/1/1"));
  EXPECT_TRUE(c->has("blk/1/7"));
  EXPECT_EQ(c->status().Bytes, kCacheMemMax);
}

// Free space as a disk reports it: what is above the reserve less the
// cache's files, those being written included. A fill is judged by the
// space its written file leaves, not charged for its bytes a second time;
// below the reserve with nothing to evict, no fill begins at all.
TEST_F(CacheTest, AFillIsJudgedByTheSpaceItsFileLeaves) {
  auto c = Open(7, 1 << 20);
  if (c->keep() <= 0) GTEST_SKIP() << "disk size unknown";
  int64_t above = 150;
  c->setFree([&] {
    int64_t used = 0;
    for (const auto& e : fs::directory_iterator(Sub(7))) used += static_cast<int64_t>(e.file_size());
    return std::optional<int64_t>(c->keep() + above - used);
  });
  auto f = c->begin("blk/2/1");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->append(std::string(100, 'f')).ok());
  EXPECT_TRUE(c->finish(*f)) << "46 bytes above the reserve once written";
  EXPECT_EQ(Read(*c, "blk/2/1", 99, 1), "f");

  above = 50;  // below the reserve, above it once the cached file goes
  auto g = c->begin("blk/2/2");
  ASSERT_NE(g, nullptr) << "the cached file can still make room";
  c->abandon(*g);
  c.reset();
  fs::remove_all(Sub(7));
  c = Open(7, 1 << 20);
  c->setFree([&] { return std::optional<int64_t>(c->keep() - 1); });
  EXPECT_EQ(c->begin("blk/2/3"), nullptr) << "below the reserve, nothing cached";
  EXPECT_GE(c->room(), kCacheMemMax) << "what is refused is held in memory";
}

}  // namespace
}  // namespace vantrel::client
