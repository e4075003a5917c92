// The fetch machinery of the read path: one shared fetch per object (the fetch
// table `flights` under `fmu`), a second request when a fetch is slow, ranged
// fetches of small blocks held in `pieces`, and background prefetches bounded
// by the download slots `dl`.
//
// A reader waits for a fetch no longer than its request allows (request.h):
// an interrupt or the request's deadline ends the wait, while the fetch goes
// on for the others that share it.
//
// Lock order: `pieces.mu`, then `fmu`; both are leaves otherwise. No store
// request is made with either held. Every request runs as a task of the
// fetcher's own group, on threads that stay for the next one (Workers);
// Stop() ends them all (waiting for store calls in progress) and fails the
// prefetches that never got a slot.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "volume/client/cache.h"
#include "volume/client/fetch_clock.h"
#include "volume/client/fetch_workers.h"
#include "volume/client/node.h"
#include "volume/client/piece.h"
#include "volume/client/request.h"
#include "volume/objstore/store.h"
#include "volume/util/status.h"
#include "volume/util/task.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::client {

inline constexpr int64_t kHedgeFirst = int64_t{5'000'000'000};  // no fetch time measured yet
inline constexpr int64_t kHedgeMin = int64_t{1'000'000'000};
inline constexpr int kDownloads = 16;
inline constexpr size_t kRecentObjects = 4;  // held in memory when there is no cache
inline constexpr size_t kSignQueued = 1024;   // keys waiting to be signed ahead

// How long after `began` (0: not started) a fetch is hedged, seen at `now`:
// twice the smoothed fetch time but at least 1 s, or 5 s while nothing has
// been measured, less the time its requests have already been out.
int64_t HedgeDelay(int64_t flyTime, int64_t began, int64_t now);

// The smoothed fetch time after a new measurement: weight 1/8, truncated.
int64_t Smooth(int64_t flyTime, int64_t elapsed);

// True when an object of `size` bytes holds n bytes at off.
inline bool Holds(int64_t size, int64_t off, int64_t n) {
  return off >= 0 && n >= 0 && off <= size && size - off >= n;
}

// A whole-object fetch shared by all who want the object meanwhile. The
// fields other than data and err are guarded by the fetcher's fmu; data and
// err are written once, before done is set, and read only after it.
//
// With an object cache and a store that streams, the first request of a fetch
// writes the object into the cache as it arrives (`fill`), and a reader takes
// its bytes from there as soon as they are in: it waits neither for the whole
// object nor for a cache write. Such a fetch settles with no data; its fill
// holds the object. A hedge's second request is an ordinary one.
struct flight {
  Signal done;
  std::shared_ptr<const std::string> data;
  Status err;
  std::shared_ptr<Fill> fill;  // fmu; set once, before the streamed request starts
  int64_t began = 0;  // when its first request started; 0 until then
  bool hedged = false;
  int left = 1;  // requests started (or due, for a prefetch) and not finished
  bool settled = false;
};

class Fetcher {
 public:
  // store must outlive the fetcher; cache may be null (nothing is cached).
  // The fetch tasks run in `tasks` (the mount's, so that closing the mount
  // ends them), or in a group of the fetcher's own when it is null.
  Fetcher(objstore::Store* store, Cache* cache, FetchClock* clock, int downloads = kDownloads,
          TaskGroup* tasks = nullptr);
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Ends every fetch task (waiting for the store calls in progress) and fails
  // prefetches still waiting for a slot with "the mount is closing". With
  // the mount's group, stopping that group does the same.
  void Stop();

  // Copies at most `want` bytes of the block b from its position `at` into
  // out, from mem, the object cache, a ranged fetch or the whole object;
  // answers the count, which is less than want (or 0) where the block's
  // stored bytes end. Blocks on the store.
  Result<int64_t> fetchAt(const bref& b, int64_t at, int64_t want, char* out) EXCLUDES(fmu, ps.mu);

  // Where want bytes of the block b from its position `at` lie in a file,
  // all of them within the block's stored bytes: a verified cache file (a
  // cache hit), or the file of a streamed fetch in progress that holds them
  // already (a miss, as fetchAt would count it). False when neither holds
  // them; then fetchAt copies them, waiting for the fetch if need be. Never
  // waits and never starts a fetch.
  bool span(const bref& b, int64_t at, int64_t want, FileSpan* out) EXCLUDES(fmu);

  // The whole object, shared with every concurrent asker and hedged when slow.
  Result<std::shared_ptr<const std::string>> object(const std::string& key) EXCLUDES(fmu);

  // What a reader waiting for the bytes below `end` of an object gets: the
  // fill that holds them (or, once it settled, the whole streamed object),
  // or the whole object in memory.
  struct Arrived {
    std::shared_ptr<Fill> fill;
    std::shared_ptr<const std::string> data;
  };
  Result<Arrived> arrived(const std::string& key, int64_t end) EXCLUDES(fmu);

  struct Piece {
    std::shared_ptr<const std::string> data;  // null: not got, fetch the object
    bool hit = false;                         // served from memory
  };
  // The block (n bytes at off) by ranged fetch when the store can and the
  // block is small; not got otherwise, or when the fetch was slow or failed
  // for another reason than ErrNotFound, which is the only error answered.
  Result<Piece> piece(const std::string& key, int64_t off, int64_t n) EXCLUDES(fmu, ps.mu);

  // Starts background fetches of the objects that are neither cached nor
  // already being fetched; each takes one of the download slots. keys are
  // in the order they will be read; only the first ones that the cache can
  // keep beside the block being read are looked at (Cache::room), so a
  // cache short of disk keeps every block it fetched until it is read.
  void prefetchMissing(const std::vector<std::string>& keys) EXCLUDES(fmu);

  // Has the store sign, in the background, the addresses of the objects that
  // are not cached (a store that signs none ignores it), so that a read
  // soon after finds them signed or being signed, and waits for no Sign
  // call of its own. One signing task runs at a time and takes, per call,
  // all keys handed over meanwhile (at most kSignQueued wait). Never
  // blocks: it may be called under the mount's mu.
  void presign(std::vector<std::string> keys) EXCLUDES(signMu_);

  // How long a whole-object fetch that fails for a reason that may pass
  // (Transient) is tried again, from its first try; 0 (the default): never.
  // Set before the first fetch.
  void retryTransient(int64_t ns) { retryFor_ = ns; }

  int64_t flyTime() EXCLUDES(fmu);
  void setFlyTime(int64_t t) EXCLUDES(fmu);  // for tests

 private:
  std::pair<std::shared_ptr<flight>, bool> makeFlight(const std::string& key) EXCLUDES(fmu);
  // How many of `wanted` objects ahead of the reader the cache can keep.
  size_t aheadObjects(size_t wanted);
  void startFly(const std::string& key, std::shared_ptr<flight> f, bool second = false)
      EXCLUDES(fmu);
  // One request of a fetch; the first streams when it can (see flight).
  // A failure that may pass is tried again as retryTransient allows.
  void fly(const std::string& key, const std::shared_ptr<flight>& f, std::stop_token st,
           bool second = false) EXCLUDES(fmu);
  // The streamed request: false when it could not start (no file) or the
  // file could not take what arrived, so that the caller makes an ordinary
  // one. A failure worth another try (with a
  // retry bound set) is left unsettled in *retry for the caller's tries.
  bool flyStream(const std::string& key, const std::shared_ptr<flight>& f, int64_t start,
                 Status* retry) EXCLUDES(fmu);
  // The span of n bytes at off of the object being streamed under key, when
  // its fill holds them.
  bool fillSpan(const std::string& key, int64_t off, int64_t n, FileSpan* out) EXCLUDES(fmu);
  // The reader's request has been given up or its time is up.
  bool waitOver(const Until& u);
  // streamed: a success whose object is in the flight's fill, not in got.
  void settle(const std::string& key, const std::shared_ptr<flight>& f, Result<std::string> got,
              int64_t elapsed, bool streamed = false) EXCLUDES(fmu);
  // settle's two halves. claim counts a request of f as finished and answers
  // whether its result settles f (the first success, or the last failure);
  // elapsed (< 0: none) goes into the fetch time. release then takes f out
  // of the table and wakes its readers; f's data or err is set between.
  bool claim(flight& f, bool ok, int64_t elapsed) EXCLUDES(fmu);
  void release(const std::string& key, const std::shared_ptr<flight>& f) EXCLUDES(fmu);
  // Settles f with an object that is cached or held already (nothing is put).
  void settleWith(const std::string& key, const std::shared_ptr<flight>& f,
                  std::shared_ptr<const std::string> data, int64_t elapsed) EXCLUDES(fmu);
  // For a flight just made: when the object is in the cache now (the fetch
  // that brought it settled after the caller missed it there and before the
  // flight was made), settles the flight with it instead of fetching the
  // object again; false when it is not there.
  bool settledFromCache(const std::string& key, const std::shared_ptr<flight>& f) EXCLUDES(fmu);
  // Wakes the readers waiting in arrived.
  void moved() EXCLUDES(fmu);
  void hedge(const std::string& key, const std::shared_ptr<flight>& f) EXCLUDES(fmu);
  int64_t hedgeAfter(const flight& f) REQUIRES(fmu);
  void flyPiece(const std::string& key, int64_t off, int64_t n,
                const std::shared_ptr<pieceFlight>& pf) EXCLUDES(ps.mu);
  void prefetch(std::stop_token st, std::vector<std::string> keys,
                std::vector<std::shared_ptr<flight>> flights) EXCLUDES(fmu);
  // The signing task: Presign of what is handed over, until nothing is.
  void signQueued(std::stop_token st) EXCLUDES(signMu_);
  bool takeSlot(std::stop_token st) EXCLUDES(dlMu);
  void giveSlot() EXCLUDES(dlMu);

  // Immutable after construction.
  objstore::Store* const store_;
  objstore::Ranger* const ranger_;  // null when the store cannot read ranges
  objstore::Streamer* const streamer_;  // null when it cannot stream (or nothing is cached)
  objstore::Presigner* const presigner_;  // null when the store signs nothing
  Cache* const cache_;
  FetchClock* const clock_;
  int64_t retryFor_ = 0;

  std::shared_ptr<const std::string> recentObject(const std::string& key) EXCLUDES(fmu);

  std::mutex fmu;  // the fetch table's lock: a leaf, or inside ps.mu
  // On fmu: a streamed fetch got bytes or ended, or a flight settled. Its
  // waits are short real-time slices, so that a test's clock is seen too.
  std::condition_variable_any movedCond;
  std::unordered_map<std::string, std::shared_ptr<flight>> flights GUARDED_BY(fmu);
  int64_t flyTime_ GUARDED_BY(fmu) = 0;
  // Without an object cache, the last few whole objects fetched, newest
  // last, so that a file read in small pieces is not fetched once per piece.
  std::deque<std::pair<std::string, std::shared_ptr<const std::string>>> recent GUARDED_BY(fmu);

  pieces ps;  // its own mu

  std::mutex signMu_;  // the keys to sign ahead; a leaf
  std::vector<std::string> toSign_ GUARDED_BY(signMu_);
  bool signing_ GUARDED_BY(signMu_) = false;  // the signing task runs

  std::mutex dlMu;  // the download slots; a leaf
  std::condition_variable_any slotFreed;
  int dl GUARDED_BY(dlMu);

  TaskGroup own_;
  TaskGroup& tasks_;  // own_ or the mount's
  Workers workers_;   // threads of tasks_ that wait for the next fetch task
};

}  // namespace vantrel::client
