// The object cache directory: objects fetched from the store (and blocks
// staged before upload) kept on the local disk, so that later reads need no
// network.
//
// Layout below the mount's cache directory:
//   objects/                only the current drive's subdirectory
//   objects/d<ID>.v2/       one flat file per object: the key with "/" made "_"
//   objects/d<ID>.v2/<name>.tmp<n>   a file being written, renamed when complete
// <ID> is the drive's identity from Hello and v2 the file format. A file
// holds the object's bytes and a 4-byte little-endian CRC-32C trailer of the
// object's key followed by those bytes (doc/cache_format.md), so a file is
// checked against the key it is read for. Every file access goes through a directory
// handle that no path can leave: names are single components, opened with
// O_NOFOLLOW, so an entry that is a symbolic link is never followed.
//
// The cache is bounded by `max` (bytes of cached, not staged, files) and by
// `keep`, the free space it leaves on its disk; it evicts least recently used
// files; staged blocks (staged.h) may use `keep` down to `floor`. A file
// found at start is verified whole (length and checksum) on its first read;
// a file that fails is dropped and reported as a miss, never served. When
// the disk cannot take an object, objects up to 64 MiB in all are held in
// memory instead (the least recently read goes first) and a warning is
// logged at most once per 60 s; read-ahead asks `room` how much the cache
// can keep at once, so that it never fetches more than that.
//
// Only keys of the two documented forms (block objects and segments) are
// cached; any other key is a miss and is never turned into a file name.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "volume/client/ops.h"
#include "volume/util/clock.h"
#include "volume/util/disk.h"
#include "volume/util/log.h"
#include "volume/util/spread_counter.h"
#include "volume/util/spread_lock.h"
#include "volume/util/status.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::client {

// The cache's part of the mount status.
struct CacheStatus {
  int64_t Bytes = 0;  // cached file bytes, objects held in memory and fills under way
  int64_t Max = 0;
  int64_t Staged = 0;
  int64_t Hits = 0;
  int64_t Misses = 0;
};

inline constexpr int64_t kCacheDefaultMax = int64_t{2} << 30;
inline constexpr int64_t kCacheKeepMax = int64_t{10} << 30;
// The free space staged blocks leave on the disk is a quarter of the
// cache's reserve and never more than this: room for the journal, which
// records what is staged, and for the rest of the machine.
inline constexpr int64_t kStagedFloorMax = int64_t{256} << 20;
inline constexpr int64_t kCacheMemMax = int64_t{64} << 20;
inline constexpr int kCachePutAttempts = 8;
inline constexpr int kCacheEvictPerFailure = 4;
// The format of the cache files. It is part of the subdirectory's name, so a
// cache written in another format is removed at start rather than misread.
inline constexpr int kCacheFormat = 2;

// The subdirectory of "objects" that holds the drive's files: "d<ID>.v2".
std::string CacheSubdir(int64_t drive);

// The file name of a key of one of the two forms ("blk/3/17" → "blk_3_17"),
// or nothing for any other text. Keys of those forms hold only "blk"/"seg",
// digits and "/", so the mapping cannot make two keys one name.
std::optional<std::string> CacheName(std::string_view key);

inline constexpr size_t kCacheOpenFiles = 64;  // cache files kept open for reads

class Cache;

// An object written into the cache as it arrives: the fetcher appends its
// pieces in order while readers read the part already there; Cache::finish
// then makes it a cached file like put's. One appender, any number of readers
// at once; the file stays readable through the Fill even once the cache has
// let it go.
//
// Past its first kFillEager bytes, which go to the file as they come (a
// reader waits for them), a fill gathers what arrives into writes that end
// on the file's kFillChunk boundaries: a file written in the network's small
// pieces, or in large writes at odd offsets, lies in the page cache in small
// pages, which cost more to write and about twice as much to read back as
// the chunk-sized pages that aligned writes get. A piece that reaches a
// boundary with nothing gathered before it goes to the file straight away.
//
// The gathering buffer is a mapping of kFillChunk, taken when gathering
// starts and given back when the transfer ends to the cache's few spare
// ones (FillBuffers), which the next transfer takes: a fill holds one buffer
// while its transfer runs and none after, and the allocator keeps no freed
// buffers in its arenas.
//
// When the reply declares the object's length (expect), the file's room on
// the disk is reserved as gathering starts, so that the gathered writes find
// their blocks allocated instead of reserving them block by block. Not
// before: reserving may read the file system's allocation maps from the
// disk, and a reader waiting for the object's first bytes must not wait for
// that.
inline constexpr size_t kFillEager = 256 << 10;
inline constexpr size_t kFillChunk = 1 << 20;
inline constexpr size_t kFillSpare = 4;  // spare gathering buffers kept

// Gathering buffers (anonymous mappings of kFillChunk) that finished fills
// gave back, for the next ones: a transfer then writes into pages already
// there instead of faulting in a fresh mapping's and unmapping them again.
// At most kFillSpare wait; more are unmapped. Self-synchronised.
class FillBuffers {
 public:
  FillBuffers() = default;
  FillBuffers(const FillBuffers&) = delete;
  FillBuffers& operator=(const FillBuffers&) = delete;
  ~FillBuffers();
  // A spare buffer or a new mapping; null when none can be made.
  char* take() EXCLUDES(mu_);
  void give(char* p) EXCLUDES(mu_);
  static void unmap(char* p);

 private:
  std::mutex mu_;  // a leaf
  std::vector<char*> spare_ GUARDED_BY(mu_);
};

class Fill {
 public:
  // Adds a piece after the last one and extends the checksum; the bytes
  // reach the file now or with the gathered ones (see above).
  Status append(std::string_view piece);
  // The object's length as its reply declares it, before the first piece:
  // the file's room on the disk is reserved as gathering starts (a hint; see
  // above). Lengths past the largest object are ignored.
  void expect(int64_t length);
  // Writes what is gathered and gives the buffer back. The fetcher calls it
  // when the transfer ends.
  Status flush();
  // Bytes in the file so far, readable with readAt.
  int64_t size() const { return size_.load(std::memory_order_acquire); }
  // Copies n bytes at off, which must lie within size(), into out.
  Status readAt(int64_t off, int64_t n, char* out) const;
  // Where n bytes at off lie in the file, when they lie within size():
  // the span holds the file, which stays readable (the bytes below size()
  // never change) even once the fill is finished, abandoned or evicted.
  bool span(int64_t off, int64_t n, FileSpan* out) const;

 private:
  friend class Cache;
  Status put(std::string_view bytes);  // to the file now
  Status write();                      // the gathered bytes to the file
  void reserveRest();                  // the expected bytes' room past size()
  struct Unmap {  // a buffer still held when the Fill goes (the transfer never ended)
    void operator()(char* p) const { FillBuffers::unmap(p); }
  };
  std::string key_;
  std::string name_;  // the cache file's name
  std::string tmp_;   // its name while it is written
  std::shared_ptr<File> file_;
  uint32_t sum_ = 0;  // the trailer's checksum of the key and the bytes so far
  // Appended, not yet written: used_ bytes of buf_ (the appender's alone).
  std::unique_ptr<char, Unmap> buf_;
  size_t used_ = 0;
  int64_t expected_ = 0;  // the declared length, until its room is reserved (the appender's)
  std::atomic<int64_t> size_{0};
  std::atomic<int64_t>* filling_ = nullptr;  // the cache's count of bytes in fills
  FillBuffers* buffers_ = nullptr;           // the cache's, alive while the transfer runs
};

class Cache {
 public:
  // Opens the cache below the mount's cache directory `base` (its path
  // `basePath` is for messages): makes "objects", removes every entry of it
  // except the drive's CacheSubdir (all of it when drive is 0), opens that
  // subdirectory and loads what it holds. max ≤ 0 means the default (a fifth
  // of the disk, at least 2 GiB). keepSet names the objects that must survive
  // as staged blocks. Fails when a directory cannot be made, opened or cleared.
  static Result<std::unique_ptr<Cache>> Open(Dir& base, std::string basePath, int64_t drive,
                                             int64_t max, const std::set<std::string>& keepSet);

  // Adds an object fetched whole or uploaded. Reports nothing: a refusal or a
  // write failure keeps the object in memory (up to 64 MiB) and logs a warning
  // at most once per 60 s. Writes the file without holding mu.
  void put(const std::string& key, std::string_view bytes) EXCLUDES(mu);
  // The same for an object the caller shares: a refused one is held as it
  // is, not copied.
  void put(const std::string& key, std::shared_ptr<const std::string> bytes) EXCLUDES(mu);

  // Begins writing an object as it arrives (see Fill); none when the key has
  // no cache name, the object is cached already, the disk is below `keep`
  // with nothing cached left to evict (the object could not be kept: it is
  // not written to a disk short of space only to be read back), or no file
  // can be made. The caller ends it with finish or abandon.
  std::shared_ptr<Fill> begin(const std::string& key) EXCLUDES(mu);
  // Adds a complete Fill as a cached file, with room made as put makes it;
  // false when the cache cannot take it (the file is removed, its bytes stay
  // readable through the Fill).
  bool finish(Fill& f) EXCLUDES(mu);
  // Removes a Fill that will not be completed.
  void abandon(Fill& f);

  // Holds an object in memory as put holds one the disk refuses (up to 64
  // MiB in all, the objects already read going first), shared, not copied.
  void hold(const std::string& key, std::shared_ptr<const std::string> bytes) EXCLUDES(mu);

  // The object is cached, staged or held in memory.
  bool has(const std::string& key) EXCLUDES(mu);
  // The whole object when it is cached, staged or held in memory (read as
  // read reads it, so a file that fails its check is dropped); null when not.
  std::shared_ptr<const std::string> object(const std::string& key) EXCLUDES(mu);

  // Copies length bytes of the object at offset into out and answers true, or
  // answers false (a miss). A file that fails its check is dropped with the log
  // line "the cache's copy of %s is dropped: %v". Reads the disk without mu.
  bool read(const std::string& key, int64_t offset, int64_t length, char* out) EXCLUDES(mu);

  // Where length bytes of the object at offset lie in a verified cache file:
  // its open file, kept open by the span's hold, and the bytes' place in it.
  // False when the object is not in a verified file (held in memory, not
  // yet verified since the start, being written or not cached): the caller
  // then reads it with read. Takes no lock across I/O but the file's open.
  bool span(const std::string& key, int64_t offset, int64_t length, FileSpan* out) EXCLUDES(mu);

  CacheStatus status() EXCLUDES(mu);

  // The bytes of objects the cache can keep at once now: its files and the
  // disk's free space above `keep` (at most max), or, when that is not room
  // for one whole block object, the memory that holds what the disk refuses
  // (what the disk has, down to 0, while a put or a fill is writing to it:
  // those are kept on the disk, not held). Reads the disk's free space under
  // mu (one statfs).
  int64_t room() EXCLUDES(mu);

  // Counted by the read path, on every read: spread over per-thread words.
  SpreadCounter hits;
  SpreadCounter misses;

  int64_t max() const { return max_; }
  int64_t keep() const { return keep_; }
  // The free space staged blocks leave on the disk (0: not known).
  int64_t floor() const { return floor_; }
  const std::string& dir() const { return dir_; }

  // For tests: the free-space reading that `keep` is judged by.
  void setFree(std::function<std::optional<int64_t>()> f) EXCLUDES(mu);

 private:
  // The staged-block store (staged.h) keeps its files in this directory and
  // in this accounting, under this mu.
  friend class Staged;

  // A time in ns since the epoch that readers holding mu shared may move on;
  // copies take its value.
  struct Ns {
    std::atomic<int64_t> v;
    Ns(int64_t t = 0) : v(t) {}  // NOLINT: a plain time converts
    Ns(const Ns& o) : v(o.get()) {}
    Ns& operator=(const Ns& o) {
      v.store(o.get(), std::memory_order_relaxed);
      return *this;
    }
    int64_t get() const { return v.load(std::memory_order_relaxed); }
    // Moves it to t when t is later; cheap when it is not (no write).
    void advance(int64_t t) {
      if (get() < t) v.store(t, std::memory_order_relaxed);
    }
  };

  struct Kept {
    std::string name;
    int64_t size = 0;    // the file's length, trailer included
    Ns stamp;            // last use written to the disk, refreshed at most hourly
    bool checked = false;
    bool held = false;   // a staged block, never evicted
    // Last use, moved by readers under a shared hold of mu; eviction takes
    // the cached file with the earliest. Set when the file is added.
    Ns lastUse{NowNs()};
  };
  using Elem = std::list<Kept>::iterator;

  Cache(std::unique_ptr<Dir> root, std::string dir, int64_t max, int64_t keep, int64_t floor);
  void load(const std::set<std::string>& keepSet) EXCLUDES(mu);
  // The free bytes the disk would have once extra more bytes and the files
  // being written now are on it; none when the disk cannot tell.
  std::optional<int64_t> freeAfter(int64_t extra) REQUIRES(mu);
  // The disk would then be below keep.
  bool shortOfSpace(int64_t extra) REQUIRES(mu);
  bool evict() REQUIRES(mu);
  void drop(Elem e) REQUIRES(mu);
  // Writes an object's file under its temporary name tmp (removed again
  // when the write fails); install then gives it its name. install is called
  // under mu, as eviction removes files under it, so that the file a name
  // of `have` names is there: a rename made beside an eviction of the same
  // name could otherwise be undone by the eviction's removal.
  Status write(const std::string& key, const std::string& tmp, std::string_view bytes);
  Status install(const std::string& tmp, const std::string& name) REQUIRES(mu);
  static std::string TempName(const std::string& name, uint64_t counter);
  // open: the file when it was found kept open, else none.
  Status readFile(const std::string& key, const Kept& k, int64_t offset, int64_t length,
                  char* out, std::shared_ptr<File> open = nullptr) EXCLUDES(mu);
  // The open file of a checked cache file, opened and kept when it is not
  // (file: the one already found open, if any).
  Result<std::shared_ptr<File>> openFile(const std::string& name, std::shared_ptr<File> file)
      EXCLUDES(mu);
  void keepOpen(const std::string& name, std::shared_ptr<File> f) REQUIRES(mu);
  // Evicts until need more bytes fit, fresh of them still to be written to
  // the disk (a fill's are there already); the refusal when they do not.
  std::string reserve(int64_t need, int64_t fresh, size_t size) REQUIRES(mu);
  // The disk is below keep even with every cached file evicted.
  bool refusing() REQUIRES(mu);
  // shared: the caller's copy when it has one (held without copying).
  void putBytes(const std::string& key, std::string_view bytes,
                std::shared_ptr<const std::string> shared) EXCLUDES(mu);
  void holdInMemory(const std::string& key, std::shared_ptr<const std::string> bytes)
      REQUIRES(mu);

  // Immutable after Open.
  const std::unique_ptr<Dir> root_;
  const std::string dir_;
  const int64_t max_;
  const int64_t keep_;
  const int64_t floor_;

  // The cache's lock: a leaf, taken after the mount mutex when both are held
  // (the status record). Guards everything below; no file I/O happens under it.
  // Reads of cached files hold it shared (its shared holds are spread over
  // per-thread slots, so readers on many cores do not fight over it) and
  // change only the atomic use times; everything else holds it exclusively.
  SpreadLock mu;
  std::function<std::optional<int64_t>()> free_ GUARDED_BY(mu);
  int64_t size_ GUARDED_BY(mu) = 0;     // files in used_ plus reservations of put
  int64_t writing_ GUARDED_BY(mu) = 0;  // bytes of files being written now
  std::unordered_map<std::string, Elem> have_ GUARDED_BY(mu);
  std::list<Kept> used_ GUARDED_BY(mu);  // cached files, most recent first
  std::list<Kept> held_ GUARDED_BY(mu);  // staged files, newest first
  int64_t staged_ GUARDED_BY(mu) = 0;
  uint64_t tmp_ GUARDED_BY(mu) = 0;
  // Objects the disk refused, with their last read (moved under a shared
  // hold of mu, as a file's is). Room is made from the objects read already,
  // the one read longest ago first, and only then from those never read,
  // the oldest first: the blocks read ahead stay until the reader gets to
  // them, the block it reads stays while the next ones come in.
  struct Held {
    std::shared_ptr<const std::string> bytes;
    int64_t added = NowNs();
    Ns lastUse;  // 0: not read yet
  };
  std::unordered_map<std::string, Held> mem_ GUARDED_BY(mu);
  int64_t memSize_ GUARDED_BY(mu) = 0;
  // Bytes written into fills not yet finished or abandoned: on the disk in
  // the cache's directory already, so the status counts them.
  std::atomic<int64_t> filling_{0};
  FillBuffers buffers_;  // the fills' gathering buffers
  // Files kept open for reads (kCacheOpenFiles at most; the least recently
  // used goes first); a removed file's entry goes with it. Readers hold a
  // file while they read it.
  struct KeptOpen {
    std::shared_ptr<File> file;
    Ns lastUse;
  };
  std::unordered_map<std::string, KeptOpen> open_ GUARDED_BY(mu);

  RateLimit warned_{std::chrono::seconds(60)};  // self-synchronised
};

}  // namespace vantrel::client
