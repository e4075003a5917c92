#include "volume/client/fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "volume/client/data.h"
#include "volume/client/request.h"
#include "volume/util/log.h"

namespace vantrel::client {

int64_t HedgeDelay(int64_t flyTime, int64_t began, int64_t now) {
  int64_t d = flyTime > 0 ? std::max(2 * flyTime, kHedgeMin) : std::max(kHedgeFirst, kHedgeMin);
  if (began > 0) d = std::max<int64_t>(0, d - (now - began));
  return d;
}

int64_t Smooth(int64_t flyTime, int64_t elapsed) {
  if (flyTime == 0) return elapsed;
  return flyTime + (elapsed - flyTime) / 8;  // C++ division truncates toward zero
}

namespace {

Status ShortObject(const std::string& key, size_t size, int64_t n, int64_t off) {
  return Status::Error(
      fmt::format("object {} is {} bytes, block wants {} at {}", key, size, n, off));
}

Status Closing() { return Status::Error("the mount is closing"); }

// The deadline of a wait that also ends at the reader's own deadline.
int64_t Sooner(int64_t deadline, const Until& u) {
  return u.deadline > 0 ? std::min(deadline, u.deadline) : deadline;
}

constexpr int64_t kRetryFirst = 100'000'000;   // 100 ms
constexpr int64_t kRetryMost = 5'000'000'000;  // 5 s

// Fetch threads: a few wait from the start; as many as the read-ahead
// keeps busy wait while the file is read, and end a while after.
constexpr int kWarmWorkers = 2;
constexpr int kWaitingWorkers = 4;
constexpr std::chrono::seconds kWorkerLinger{30};

}  // namespace

Fetcher::Fetcher(objstore::Store* store, Cache* cache, FetchClock* clock, int downloads,
                 TaskGroup* tasks)
    : store_(store),
      ranger_(dynamic_cast<objstore::Ranger*>(store)),
      streamer_(cache ? dynamic_cast<objstore::Streamer*>(store) : nullptr),
      presigner_(objstore::Offers<objstore::Presigner>(store)),
      cache_(cache),
      clock_(clock),
      dl(std::max(downloads, 1)),
      tasks_(tasks ? *tasks : own_),
      workers_(tasks_, kWaitingWorkers, kWorkerLinger) {
  // A reader's first fetch of a new mount starts on a thread that waits.
  workers_.Warm(kWarmWorkers);
}

// The mount's group is stopped by the mount, which may already have
// destroyed it by now.
Fetcher::~Fetcher() { own_.Stop(); }

void Fetcher::Stop() { tasks_.Stop(); }

int64_t Fetcher::flyTime() {
  std::lock_guard<std::mutex> l(fmu);
  return flyTime_;
}

void Fetcher::setFlyTime(int64_t t) {
  std::lock_guard<std::mutex> l(fmu);
  flyTime_ = t;
}

Result<int64_t> Fetcher::fetchAt(const bref& b, int64_t at, int64_t want, char* out) {
  // Maps installed from a listing come here unchecked too: never copy out of
  // a block's range for a record that no service should send.
  if (b.n < 0 || b.n > (int64_t{1} << 24) || b.off < 0 || b.off > objstore::kMaxObjectBytes ||
      at < 0)
    return Status::Error(
        fmt::format("block of {} is out of range ({} bytes at {})", b.key, b.n, b.off));
  int64_t m = std::min<int64_t>(b.n - at, want);
  if (m < 1) return int64_t{0};
  if (b.mem) {
    int64_t have = std::min<int64_t>(m, static_cast<int64_t>(b.mem->size()) - at);
    if (have < 1) return int64_t{0};
    std::memcpy(out, b.mem->data() + at, have);
    return have;
  }
  if (cache_ && cache_->read(b.key, b.off + at, m, out)) {
    ++cache_->hits;
    return m;
  }
  ASSIGN_OR_RETURN(Piece p, piece(b.key, b.off, b.n));
  if (cache_) ++(p.hit ? cache_->hits : cache_->misses);
  if (p.data) {
    std::memcpy(out, p.data->data() + at, m);
    return m;
  }
  std::shared_ptr<const std::string> obj = cache_ ? nullptr : recentObject(b.key);
  if (!obj && streamer_) {
    ASSIGN_OR_RETURN(Arrived a, arrived(b.key, b.off + at + m));
    if (a.fill) {
      // Complete once settled; before that it holds at least the range.
      if (a.fill->size() < b.off + at + m)
        return ShortObject(b.key, static_cast<size_t>(a.fill->size()), b.n, b.off);
      RETURN_IF_ERROR(a.fill->readAt(b.off + at, m, out));
      return m;
    }
    obj = std::move(a.data);
  }
  if (!obj) {
    ASSIGN_OR_RETURN(obj, object(b.key));
  }
  if (!Holds(static_cast<int64_t>(obj->size()), b.off, b.n))
    return ShortObject(b.key, obj->size(), b.n, b.off);
  std::memcpy(out, obj->data() + b.off + at, m);
  return m;
}

bool Fetcher::span(const bref& b, int64_t at, int64_t want, FileSpan* out) {
  if (!cache_ || b.mem || b.key.empty() || at < 0 || want < 1 || b.n > (int64_t{1} << 24) ||
      b.off < 0 || b.n - at < want)
    return false;
  if (cache_->span(b.key, b.off + at, want, out)) {
    ++cache_->hits;
    return true;
  }
  if (!fillSpan(b.key, b.off + at, want, out)) return false;
  ++cache_->misses;  // as the copy would count it: the bytes came from the store
  return true;
}

bool Fetcher::fillSpan(const std::string& key, int64_t off, int64_t n, FileSpan* out) {
  std::shared_ptr<Fill> fill;
  {
    std::lock_guard<std::mutex> l(fmu);
    auto it = flights.find(key);
    if (it == flights.end() || !it->second->fill) return false;
    fill = it->second->fill;
  }
  return fill->span(off, n, out);
}

Result<Fetcher::Arrived> Fetcher::arrived(const std::string& key, int64_t end) {
  auto [f, made] = makeFlight(key);
  if (made && !settledFromCache(key, f)) startFly(key, f);
  // The reader waits until its own request ends; the fetch goes on for
  // whoever else waits for it.
  const Until u = CurrentUntil();
  std::unique_lock<std::mutex> l(fmu);
  const int64_t deadline = clock_->now() + hedgeAfter(*f);
  bool hedged = false;
  for (;;) {
    // Settled first: everything appended before the fetch settled is seen
    // below, so bytes that arrived are served even when the rest failed.
    const bool settled = f->done.isSet();
    if (f->fill && f->fill->size() >= end) return Arrived{f->fill, nullptr};
    if (settled) break;
    if (waitOver(u)) return WaitEnded(CurrentRequest(), "fetch " + key);
    if (!hedged && clock_->now() >= deadline) {
      hedged = true;
      l.unlock();
      hedge(key, f);
      l.lock();
      continue;
    }
    movedCond.wait_for(l, std::chrono::milliseconds(10));
  }
  l.unlock();
  if (!f->err.ok()) return f->err;
  if (f->data) return Arrived{nullptr, f->data};
  return Arrived{f->fill, nullptr};
}

void Fetcher::moved() {
  { std::lock_guard<std::mutex> l(fmu); }  // a reader is before its check or in its wait
  movedCond.notify_all();
}

std::shared_ptr<const std::string> Fetcher::recentObject(const std::string& key) {
  std::lock_guard<std::mutex> l(fmu);
  for (const auto& [k, data] : recent)
    if (k == key) return data;
  return nullptr;
}

std::pair<std::shared_ptr<flight>, bool> Fetcher::makeFlight(const std::string& key) {
  std::lock_guard<std::mutex> l(fmu);
  auto it = flights.find(key);
  if (it != flights.end()) return {it->second, false};
  auto f = std::make_shared<flight>();
  flights.emplace(key, f);
  return {f, true};
}

bool Fetcher::settledFromCache(const std::string& key, const std::shared_ptr<flight>& f) {
  std::shared_ptr<const std::string> obj = cache_ ? cache_->object(key) : nullptr;
  if (!obj) return false;
  settleWith(key, f, std::move(obj), -1);  // nothing was fetched: no fetch time
  return true;
}

void Fetcher::startFly(const std::string& key, std::shared_ptr<flight> f, bool second) {
  bool started =
      workers_.Go([this, key, f, second](std::stop_token st) { fly(key, f, st, second); });
  if (!started) settle(key, f, Closing(), 0);
}

bool Fetcher::waitOver(const Until& u) {
  return u.stop.stop_requested() || (u.deadline > 0 && clock_->now() >= u.deadline);
}

Result<std::shared_ptr<const std::string>> Fetcher::object(const std::string& key) {
  auto [f, made] = makeFlight(key);
  if (made && !settledFromCache(key, f)) startFly(key, f);
  // The reader waits for the shared fetch until its own request ends; the
  // fetch itself goes on for whoever else waits for it.
  const Until u = CurrentUntil();
  int64_t deadline;
  {
    std::lock_guard<std::mutex> l(fmu);
    deadline = clock_->now() + hedgeAfter(*f);
  }
  bool done = clock_->waitUntil(f->done, Sooner(deadline, u), u.stop);
  if (!done && !waitOver(u)) {
    hedge(key, f);
    done = clock_->waitUntil(f->done, Sooner(INT64_MAX, u), u.stop);
  }
  if (!done) return WaitEnded(CurrentRequest(), "fetch " + key);
  if (!f->err.ok()) return f->err;
  if (!f->data && f->fill) {
    // Streamed into the cache: the whole object from its file.
    std::string all(static_cast<size_t>(f->fill->size()), '\0');
    RETURN_IF_ERROR(f->fill->readAt(0, f->fill->size(), all.data()));
    return std::make_shared<const std::string>(std::move(all));
  }
  return f->data;
}

int64_t Fetcher::hedgeAfter(const flight& f) {
  return HedgeDelay(flyTime_, f.began, clock_->now());
}

void Fetcher::hedge(const std::string& key, const std::shared_ptr<flight>& f) {
  {
    std::lock_guard<std::mutex> l(fmu);
    if (f->hedged || f->settled) return;
    f->hedged = true;
    ++f->left;
  }
  startFly(key, f, true);
}

void Fetcher::fly(const std::string& key, const std::shared_ptr<flight>& f, std::stop_token st,
                  bool second) {
  const int64_t start = clock_->now();
  {
    std::lock_guard<std::mutex> l(fmu);
    if (f->began == 0) f->began = start;
  }
  Status again;
  if (!second && streamer_ && flyStream(key, f, start, &again) && again.ok()) return;
  int64_t tried = start;
  Result<std::string> got = again.ok() ? store_->Get(key) : Result<std::string>(again);
  // A store that is unreachable, overloaded or cuts the body is asked again,
  // 100 ms later and doubling up to 5 s, until retryFor has passed since the
  // first try; readers wait no longer than their own requests allow anyway.
  int64_t pause = kRetryFirst;
  for (int n = 0; !got.ok() && retryFor_ > 0 && Transient(got.status()); ++n) {
    int64_t left = start + retryFor_ - clock_->now();
    if (left <= 0) break;
    if (n % 10 == 0) Logf("fetch {}: {}; retrying", key, got.status().message());
    Signal never;
    clock_->waitUntil(never, clock_->now() + std::min(pause, left), st);
    if (st.stop_requested()) break;
    pause = std::min(2 * pause, kRetryMost);
    tried = clock_->now();
    got = store_->Get(key);
  }
  settle(key, f, std::move(got), clock_->now() - tried);
}

namespace {

// Appends what arrives to a fill and wakes its readers.
class FillSink : public objstore::Sink {
 public:
  FillSink(Fill* fill, std::function<void()> moved) : fill_(fill), moved_(std::move(moved)) {}
  Status Add(std::string_view piece) override {
    Status st = fill_->append(piece);
    if (!st.ok()) {
      diskFailed_ = true;
      return st;
    }
    moved_();
    return Status();
  }
  void Expect(int64_t length) override { fill_->expect(length); }
  // The transfer ended because the fill's file could not take a piece (a
  // full disk), not because of the store.
  bool diskFailed() const { return diskFailed_; }

 private:
  Fill* fill_;
  std::function<void()> moved_;
  bool diskFailed_ = false;
};

}  // namespace

bool Fetcher::flyStream(const std::string& key, const std::shared_ptr<flight>& f, int64_t start,
                        Status* retry) {
  std::shared_ptr<Fill> fill = cache_->begin(key);
  if (!fill) return false;
  {
    std::lock_guard<std::mutex> l(fmu);
    f->fill = fill;
  }
  FillSink sink(fill.get(), [this] { moved(); });
  Status st = streamer_->GetTo(key, sink);
  const int64_t elapsed = clock_->now() - start;
  if (!st.ok()) {
    // What did arrive is still served to the readers waiting for it.
    (void)fill->flush();
    moved();
    cache_->abandon(*fill);
    // The cache's disk, not the store, failed: the object is fetched again
    // whole (and held in memory if the disk still cannot take it) rather
    // than the read failing. The fill's bytes stay readable meanwhile.
    if (sink.diskFailed()) return false;
    if (retryFor_ > 0 && Transient(st)) {
      *retry = st;  // the caller tries again, unsettled meanwhile
      return true;
    }
    settle(key, f, st, elapsed);
  } else if (cache_->finish(*fill)) {
    settle(key, f, std::string(), elapsed, true);
  } else {
    // The cache could not keep the file: the object from it, held in memory
    // as put holds what it cannot write. Not put again: a put now would make
    // its room by evicting what finished meanwhile, which is what the
    // readers read next.
    std::string all(static_cast<size_t>(fill->size()), '\0');
    Status read = fill->readAt(0, fill->size(), all.data());
    if (!read.ok()) {
      settle(key, f, read, elapsed);
    } else {
      auto data = std::make_shared<const std::string>(std::move(all));
      cache_->hold(key, data);
      settleWith(key, f, std::move(data), elapsed);
    }
  }
  return true;
}

bool Fetcher::claim(flight& f, bool ok, int64_t elapsed) {
  std::lock_guard<std::mutex> l(fmu);
  --f.left;
  if (f.settled) return false;         // a late result
  if (!ok && f.left > 0) return false;  // the other request may still succeed
  f.settled = true;
  if (ok && elapsed >= 0) flyTime_ = Smooth(flyTime_, elapsed);
  return true;
}

void Fetcher::release(const std::string& key, const std::shared_ptr<flight>& f) {
  {
    std::lock_guard<std::mutex> l(fmu);
    auto it = flights.find(key);
    if (it != flights.end() && it->second == f) flights.erase(it);
  }
  f->done.set();
  moved();
}

void Fetcher::settleWith(const std::string& key, const std::shared_ptr<flight>& f,
                         std::shared_ptr<const std::string> data, int64_t elapsed) {
  if (!claim(*f, true, elapsed)) return;
  f->data = std::move(data);
  release(key, f);
}

void Fetcher::settle(const std::string& key, const std::shared_ptr<flight>& f,
                     Result<std::string> got, int64_t elapsed, bool streamed) {
  if (!claim(*f, got.ok(), elapsed)) return;
  if (got.ok() && !streamed) {
    // An object received whole (no stream, or a hedge's request) is cached
    // before anyone can see it; a streamed one is cached already.
    auto data = std::make_shared<const std::string>(std::move(got).value());
    if (cache_) {
      cache_->put(key, data);
    } else {
      std::lock_guard<std::mutex> l(fmu);
      recent.emplace_back(key, data);
      if (recent.size() > kRecentObjects) recent.pop_front();
    }
    f->data = std::move(data);
  } else if (!got.ok()) {
    f->err = got.status();
  }
  release(key, f);
}

Result<Fetcher::Piece> Fetcher::piece(const std::string& key, int64_t off, int64_t n) {
  if (!ranger_ || n < 1 || n > kPieceMax) return Piece{};
  std::shared_ptr<pieceFlight> pf;
  {
    std::lock_guard<std::mutex> l(ps.mu);
    if (auto held = ps.find(key, off)) {
      if (static_cast<int64_t>(held->size()) == n) return Piece{std::move(held), true};
      return Piece{};
    }
    auto fl = ps.flying.find(pieceKey{key, off});
    if (fl != ps.flying.end()) {
      pf = fl->second;
    } else {
      auto a = ps.asked.find(key);
      if (a != ps.asked.end() && a->second != off) return Piece{};  // another block: fetch it all
      {
        std::lock_guard<std::mutex> fl2(fmu);
        if (flights.count(key)) return Piece{};  // join the whole-object fetch
      }
      if (ps.asked.size() >= kAskedBound) ps.asked.clear();
      ps.asked[key] = off;
      pf = std::make_shared<pieceFlight>();
      ps.flying[pieceKey{key, off}] = pf;
      bool started =
          workers_.Go([this, key, off, n, pf](std::stop_token) { flyPiece(key, off, n, pf); });
      if (!started) {
        ps.flying.erase(pieceKey{key, off});
        return Piece{};
      }
    }
  }
  int64_t deadline;
  {
    std::lock_guard<std::mutex> l(fmu);
    deadline = clock_->now() + HedgeDelay(flyTime_, 0, clock_->now());
  }
  const Until u = CurrentUntil();
  if (!clock_->waitUntil(pf->done, Sooner(deadline, u), u.stop)) {
    if (waitOver(u)) return WaitEnded(CurrentRequest(), "fetch " + key);
    return Piece{};  // slow: the fetch goes on
  }
  if (!pf->err.ok()) {
    if (pf->err.Is(objstore::ErrNotFound)) return pf->err;
    return Piece{};
  }
  return Piece{pf->data, false};
}

void Fetcher::flyPiece(const std::string& key, int64_t off, int64_t n,
                       const std::shared_ptr<pieceFlight>& pf) {
  Result<objstore::RangeReply> r = ranger_->GetRange(key, off, n);
  Status err;
  std::shared_ptr<const std::string> data;
  bool ranged = false;
  if (!r.ok()) {
    err = r.status();
  } else if (r->whole) {
    const std::string& all = r->bytes;
    if (cache_) cache_->put(key, all);
    if (!Holds(static_cast<int64_t>(all.size()), off, n))
      err = ShortObject(key, all.size(), n, off);
    else
      data = std::make_shared<const std::string>(all.substr(off, n));
  } else {
    ranged = true;
    data = std::make_shared<const std::string>(std::move(r->bytes));
  }
  if (data && static_cast<int64_t>(data->size()) != n) {
    err = Status::Error(fmt::format("{} bytes for {} at {} of {}", data->size(), n, off, key));
    data.reset();
  }
  {
    std::lock_guard<std::mutex> l(ps.mu);
    if (err.ok() && ranged) ps.put(key, off, data);
    ps.flying.erase(pieceKey{key, off});
  }
  pf->data = std::move(data);
  pf->err = std::move(err);
  pf->done.set();
}

size_t Fetcher::aheadObjects(size_t wanted) {
  if (!cache_ || wanted == 0) return wanted;
  // The reader's own block is kept too; fetching more than the rest would
  // push blocks out before they are read, and they would be fetched again.
  const int64_t kept = cache_->room() / kBlockSize;
  return static_cast<size_t>(std::clamp<int64_t>(kept - 1, 0, static_cast<int64_t>(wanted)));
}

void Fetcher::prefetchMissing(const std::vector<std::string>& keys) {
  std::vector<std::string> kept;
  std::vector<std::shared_ptr<flight>> flights;
  const size_t most = aheadObjects(keys.size());
  for (size_t i = 0; i < most; ++i) {
    const std::string& key = keys[i];
    if (cache_ && cache_->has(key)) continue;
    auto [f, made] = makeFlight(key);
    if (!made || settledFromCache(key, f)) continue;  // already being fetched, or just cached
    kept.push_back(key);
    flights.push_back(std::move(f));
  }
  if (kept.empty()) return;
  auto run = [this, kept, flights](std::stop_token st) { prefetch(st, kept, flights); };
  if (!workers_.Go(run)) {
    for (size_t i = 0; i < kept.size(); ++i) settle(kept[i], flights[i], Closing(), 0);
  }
}

void Fetcher::presign(std::vector<std::string> keys) {
  if (!presigner_ || keys.empty()) return;
  {
    std::lock_guard<std::mutex> l(signMu_);
    for (auto& k : keys) {
      if (toSign_.size() >= kSignQueued) break;  // the reads sign what is dropped
      toSign_.push_back(std::move(k));
    }
    if (signing_) return;  // the running task takes them
    signing_ = true;
  }
  if (!workers_.Go([this](std::stop_token st) { signQueued(st); })) {
    std::lock_guard<std::mutex> l(signMu_);
    signing_ = false;
    toSign_.clear();
  }
}

void Fetcher::signQueued(std::stop_token st) {
  for (;;) {
    std::vector<std::string> keys;
    {
      std::lock_guard<std::mutex> l(signMu_);
      if (toSign_.empty() || st.stop_requested()) {
        toSign_.clear();
        signing_ = false;
        return;
      }
      keys.swap(toSign_);
    }
    if (cache_) std::erase_if(keys, [&](const std::string& k) { return cache_->has(k); });
    if (!keys.empty()) presigner_->Presign(keys);
  }
}

void Fetcher::prefetch(std::stop_token st, std::vector<std::string> keys,
                       std::vector<std::shared_ptr<flight>> fs) {
  if (presigner_) presigner_->Presign(keys);
  for (size_t i = 0; i < keys.size(); ++i) {
    bool started = takeSlot(st) && workers_.Go([this, key = keys[i], f = fs[i]](std::stop_token t) {
      fly(key, f, t);
      giveSlot();
    });
    if (!started) {
      // Closing: nobody will start these, so settle them for whoever joined.
      for (size_t j = i; j < keys.size(); ++j) settle(keys[j], fs[j], Closing(), 0);
      return;
    }
  }
}

bool Fetcher::takeSlot(std::stop_token st) {
  std::unique_lock<std::mutex> l(dlMu);
  if (!slotFreed.wait(l, st, [&] { return dl > 0; })) return false;
  --dl;
  return true;
}

void Fetcher::giveSlot() {
  std::lock_guard<std::mutex> l(dlMu);
  ++dl;
  slotFreed.notify_one();
}

}  // namespace vantrel::client
