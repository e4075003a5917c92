#include "volume/client/cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <shared_mutex>
#include <vector>

#include "volume/client/data.h"
#include "volume/objstore/store.h"
#include "volume/proto/keys.h"
#include "volume/util/clock.h"
#include "volume/util/crc32c.h"

namespace vantrel::client {
namespace {

constexpr int64_t kHourNs = int64_t{3600} * 1000000000;
constexpr int64_t kTrailer = 4;
constexpr int64_t kMiB = int64_t{1} << 20;

void PutLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t GetLE32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// The trailer's checksum covers the key before the bytes, so that a file
// holding another object's bytes (two files swapped or copied while the
// mount was down) fails its check like a damaged one.
uint32_t FileSum(std::string_view key, std::string_view bytes) {
  return Crc32c(bytes, Crc32c(key));
}

}  // namespace

std::optional<std::string> CacheName(std::string_view key) {
  if (!proto::ValidKey(key)) return std::nullopt;
  std::string name(key);
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

Cache::Cache(std::unique_ptr<Dir> root, std::string dir, int64_t max, int64_t keep,
             int64_t floor)
    : root_(std::move(root)), dir_(std::move(dir)), max_(max), keep_(keep), floor_(floor) {
  Dir* r = root_.get();
  free_ = [r]() -> std::optional<int64_t> {
    auto f = r->FreeBytes();
    if (!f.ok()) return std::nullopt;
    return static_cast<int64_t>(*f);
  };
}

std::string CacheSubdir(int64_t drive) {
  return "d" + std::to_string(drive) + ".v" + std::to_string(kCacheFormat);
}

Result<std::unique_ptr<Cache>> Cache::Open(Dir& base, std::string basePath, int64_t drive,
                                           int64_t max, const std::set<std::string>& keepSet) {
  const std::string sub = CacheSubdir(drive);
  if (drive == 0) {
    RETURN_IF_ERROR(base.RemoveAll("objects"));
  } else {
    ASSIGN_OR_RETURN(FileInfo info, base.Stat("objects"));
    if (info.exists && !info.dir) RETURN_IF_ERROR(base.RemoveAll("objects"));
  }
  RETURN_IF_ERROR(base.MakeDirs("objects"));
  // One drive's objects only: another drive's, or a stray file, would be
  // served under keys that mean other bytes there. A subdirectory written in
  // an older format has another name and goes too, so it is never misread.
  ASSIGN_OR_RETURN(auto names, base.List("objects"));
  for (const auto& n : names) {
    if (n == sub) {
      ASSIGN_OR_RETURN(FileInfo info, base.Stat("objects/" + n));
      if (info.dir) continue;
    }
    RETURN_IF_ERROR(base.RemoveAll("objects/" + n));
  }
  ASSIGN_OR_RETURN(auto root, base.Sub("objects/" + sub, true));

  int64_t keep = 0;
  auto total = root->TotalBytes();
  if (total.ok()) {
    int64_t t = static_cast<int64_t>(*total);
    keep = std::min(t / 10, kCacheKeepMax);
    if (max < 1) max = std::max(t / 5, kCacheDefaultMax);
  }
  if (max < 1) max = kCacheDefaultMax;
  const int64_t floor = std::min(keep / 4, kStagedFloorMax);
  std::unique_ptr<Cache> c(
      new Cache(std::move(root), basePath + "/objects/" + sub, max, keep, floor));
  c->load(keepSet);
  return c;
}

void Cache::load(const std::set<std::string>& keepSet) {
  std::set<std::string> keepNames;
  for (const auto& k : keepSet)
    if (auto n = CacheName(k)) keepNames.insert(*n);

  std::vector<Kept> found;
  auto names = root_->List("");
  if (names.ok()) {
    for (const auto& n : *names) {
      auto info = root_->Stat(n);
      // Links, directories, devices, half-written files and files too short
      // for their trailer are never cache files.
      if (!info.ok() || !info->exists || !info->regular || n.find(".tmp") != std::string::npos ||
          info->size < static_cast<uint64_t>(kTrailer)) {
        (void)root_->RemoveAll(n);
        continue;
      }
      found.push_back(Kept{n, static_cast<int64_t>(info->size), info->mtime, false, false});
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Kept& a, const Kept& b) { return a.stamp.get() < b.stamp.get(); });

  std::lock_guard<SpreadLock> lock(mu);
  for (auto& k : found) {
    k.lastUse = k.stamp;  // the order of use across the restart
    if (keepNames.count(k.name)) {
      k.held = true;
      staged_ += k.size;
      held_.push_front(k);
      have_[k.name] = held_.begin();
    } else {
      size_ += k.size;
      used_.push_front(k);
      have_[k.name] = used_.begin();
    }
  }
  while (size_ > max_ || shortOfSpace(0)) {
    if (!evict()) break;
  }
}

std::optional<int64_t> Cache::freeAfter(int64_t extra) {
  auto avail = free_ ? free_() : std::nullopt;
  if (!avail) return std::nullopt;
  return *avail - extra - writing_;
}

bool Cache::shortOfSpace(int64_t extra) {
  if (keep_ <= 0) return false;
  std::optional<int64_t> left = freeAfter(extra);
  return left && *left < keep_;
}

bool Cache::evict() {
  if (used_.empty()) return false;
  // Readers mark their use without reordering the list (they hold mu only
  // shared), so the least recently used is found here: one pass over the
  // cached files, made only when an object needs room. Among equal times the
  // one nearer the back (added earlier) goes.
  Elem oldest = std::prev(used_.end());
  for (Elem e = oldest;; --e) {
    if (e->lastUse.get() < oldest->lastUse.get()) oldest = e;
    if (e == used_.begin()) break;
  }
  drop(oldest);
  return true;
}

void Cache::drop(Elem e) {
  if (e->held) {
    staged_ -= e->size;
  } else {
    size_ -= e->size;
  }
  std::string name = e->name;
  have_.erase(name);
  open_.erase(name);
  (e->held ? held_ : used_).erase(e);
  // Removing a file is one short metadata call; eviction has to happen in
  // order with the accounting, so it is made here.
  (void)root_->Remove(name);
}

Status Cache::write(const std::string& key, const std::string& tmp, std::string_view bytes) {
  Status st;
  {
    auto f = root_->Open(tmp, OpenMode::kTruncate);
    if (!f.ok()) return f.status();
    char trailer[4];
    PutLE32(trailer, FileSum(key, bytes));
    st = (*f)->Write(bytes);
    if (st.ok()) st = (*f)->Write(std::string_view(trailer, 4));
    Status closed = (*f)->Close();
    if (st.ok()) st = closed;
  }
  if (!st.ok()) (void)root_->Remove(tmp);
  return st;
}

Status Cache::install(const std::string& tmp, const std::string& name) {
  // Nothing here is synced: a file a crash tore fails its checksum on its
  // first read after the restart, and the object is fetched again.
  Status st = root_->RenameUnsynced(tmp, name);
  if (!st.ok()) (void)root_->Remove(tmp);
  return st;
}

std::string Cache::TempName(const std::string& name, uint64_t counter) {
  return name + ".tmp" + std::to_string(counter);
}

void Cache::holdInMemory(const std::string& key, std::shared_ptr<const std::string> bytes) {
  int64_t n = static_cast<int64_t>(bytes->size());
  if (n > kCacheMemMax || mem_.count(key)) return;
  // At most a few entries (64 MiB of them): a pass finds the one to go (see
  // Held).
  auto before = [](const Held& a, const Held& b) {
    const int64_t ra = a.lastUse.get(), rb = b.lastUse.get();
    if ((ra > 0) != (rb > 0)) return ra > 0;  // read ones go first
    return ra > 0 ? ra < rb : a.added < b.added;
  };
  while (!mem_.empty() && memSize_ + n > kCacheMemMax) {
    auto first = mem_.begin();
    for (auto it = mem_.begin(); it != mem_.end(); ++it)
      if (before(it->second, first->second)) first = it;
    memSize_ -= static_cast<int64_t>(first->second.bytes->size());
    mem_.erase(first);
  }
  mem_.emplace(key, Held{std::move(bytes), NowNs(), Ns(0)});
  memSize_ += n;
}

std::string Cache::reserve(int64_t need, int64_t fresh, size_t size) {
  while (max_ < size_ + need || shortOfSpace(fresh)) {
    if (!evict()) break;
  }
  if (max_ < size_ + need) {
    return fmt::format("it holds {} MiB of the {} it may, and the object is {} bytes",
                       size_ / kMiB, max_ / kMiB, size);
  }
  if (shortOfSpace(fresh)) {
    return fmt::format("the disk has less free than the cache leaves ({} MiB)", keep_ / kMiB);
  }
  return "";
}

bool Cache::refusing() {
  if (keep_ <= 0) return false;
  std::optional<int64_t> left = freeAfter(0);
  return left && *left + (size_ - writing_) < keep_;
}

int64_t Cache::room() {
  std::lock_guard<SpreadLock> lock(mu);
  // The fills' bytes are counted before the disk is asked: what they write
  // meanwhile is then missing from both, not taken as free and as theirs.
  const int64_t filling = filling_.load(std::memory_order_acquire);
  std::optional<int64_t> left = keep_ > 0 ? freeAfter(0) : std::nullopt;
  if (!left) return max_;
  // The cached files can all be evicted; the fills under way are on the
  // disk already and are kept once they finish.
  const int64_t disk = size_ - writing_ + filling + *left - keep_;
  if (disk >= kBlockSize + kTrailer) return std::min(disk, max_);
  // Short of disk: objects fetched now are held in memory, unless bytes are
  // on their way to the disk (a put or a fill), which then still takes
  // objects once those are kept and can be evicted: what is fetched meanwhile
  // would be streamed to the disk and push the reader's block out.
  if (writing_ > 0 || filling > 0) return std::max<int64_t>(disk, 0);
  return kCacheMemMax;
}

void Cache::put(const std::string& key, std::string_view bytes) { putBytes(key, bytes, nullptr); }

void Cache::put(const std::string& key, std::shared_ptr<const std::string> bytes) {
  if (!bytes) return;
  std::string_view view(*bytes);
  putBytes(key, view, std::move(bytes));
}

void Cache::putBytes(const std::string& key, std::string_view bytes,
                     std::shared_ptr<const std::string> shared) {
  auto name = CacheName(key);
  if (!name) return;
  const int64_t need = static_cast<int64_t>(bytes.size()) + kTrailer;
  std::string refusal;
  uint64_t counter;
  {
    std::lock_guard<SpreadLock> lock(mu);
    if (have_.count(*name) || mem_.count(key)) return;
    refusal = reserve(need, need, bytes.size());
    counter = ++tmp_;
    if (refusal.empty()) {
      size_ += need;
      writing_ += need;
    }
  }

  Status st;
  bool written = false;
  const std::string tmp = TempName(*name, counter);
  if (refusal.empty()) {
    for (int attempt = 0; attempt < kCachePutAttempts; ++attempt) {
      st = write(key, tmp, bytes);
      if (st.ok()) {
        written = true;
        break;
      }
      std::lock_guard<SpreadLock> lock(mu);
      int evicted = 0;
      while (evicted < kCacheEvictPerFailure && evict()) ++evicted;
      if (evicted == 0) break;
    }
  }

  std::lock_guard<SpreadLock> lock(mu);
  if (refusal.empty()) writing_ -= need;
  if (written && have_.count(*name)) {
    size_ -= need;  // another task wrote the same object meanwhile
    (void)root_->Remove(tmp);
    return;
  }
  if (written) {
    st = install(tmp, *name);
    written = st.ok();
  }
  if (!written) {
    if (refusal.empty()) size_ -= need;
    if (warned_.Allow()) {
      Logf("the cache in {} cannot take an object ({}); reads will be slow until it can", dir_,
           refusal.empty() ? st.message() : refusal);
    }
    holdInMemory(key, shared ? std::move(shared) : std::make_shared<const std::string>(bytes));
    return;
  }
  used_.push_front(Kept{*name, need, NowNs(), true, false});
  have_[*name] = used_.begin();
}

FillBuffers::~FillBuffers() {
  for (char* p : spare_) unmap(p);
}

void FillBuffers::unmap(char* p) { ::munmap(p, kFillChunk); }

char* FillBuffers::take() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!spare_.empty()) {
      char* p = spare_.back();
      spare_.pop_back();
      return p;
    }
  }
  void* p =
      ::mmap(nullptr, kFillChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void FillBuffers::give(char* p) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (spare_.size() < kFillSpare) {
      spare_.push_back(p);
      return;
    }
  }
  unmap(p);
}

Status Fill::put(std::string_view bytes) {
  RETURN_IF_ERROR(file_->Write(bytes));
  size_.fetch_add(static_cast<int64_t>(bytes.size()), std::memory_order_release);
  filling_->fetch_add(static_cast<int64_t>(bytes.size()), std::memory_order_relaxed);
  return Status();
}

void Fill::expect(int64_t length) {
  if (length <= 0 || length > objstore::kMaxObjectBytes || size() > 0) return;
  expected_ = length;
}

void Fill::reserveRest() {
  const int64_t from = size();
  if (expected_ > from) {
    // A hint: a disk without room says so again, and is judged, at the writes.
    (void)file_->Preallocate(static_cast<uint64_t>(from),
                             static_cast<uint64_t>(expected_ - from + kTrailer));
  }
  expected_ = 0;
}

Status Fill::append(std::string_view piece) {
  sum_ = Crc32c(piece, sum_);
  if (used_ == 0 && static_cast<size_t>(size()) < kFillEager) return put(piece);
  while (!piece.empty()) {
    // The file offset of the piece's first byte, and the bytes from there to
    // the next chunk boundary; what is gathered always starts at size().
    const uint64_t at = static_cast<uint64_t>(size()) + used_;
    const size_t room = kFillChunk - static_cast<size_t>(at % kFillChunk);
    if (used_ == 0 && piece.size() >= room) {
      RETURN_IF_ERROR(put(piece.substr(0, room)));
      piece.remove_prefix(room);
      continue;
    }
    if (!buf_) {
      if (expected_ > 0) reserveRest();
      buf_.reset(buffers_->take());
      if (!buf_) return put(piece);  // no buffer: written as it comes
    }
    const size_t n = std::min(room, piece.size());
    std::memcpy(buf_.get() + used_, piece.data(), n);
    used_ += n;
    piece.remove_prefix(n);
    if (n == room) RETURN_IF_ERROR(write());
  }
  return Status();
}

Status Fill::write() {
  if (used_ == 0) return Status();
  RETURN_IF_ERROR(put(std::string_view(buf_.get(), used_)));
  used_ = 0;
  return Status();
}

Status Fill::flush() {
  Status st = write();
  if (buf_) buffers_->give(buf_.release());
  return st;
}

Status Fill::readAt(int64_t off, int64_t n, char* out) const {
  if (off < 0 || n < 0 || off + n > size())
    return Status::Error(fmt::format("{} bytes at {} of {} written", n, off, size()));
  int64_t got = 0;
  while (got < n) {
    ASSIGN_OR_RETURN(size_t r, file_->ReadInto(static_cast<uint64_t>(off + got), out + got,
                                               static_cast<size_t>(n - got)));
    if (r == 0) return Status::Error(fmt::format("the file of {} ends at {}", key_, off + got));
    got += static_cast<int64_t>(r);
  }
  return Status();
}

bool Fill::span(int64_t off, int64_t n, FileSpan* out) const {
  if (off < 0 || n < 1 || off + n > size() || file_->Fd() < 0) return false;
  out->fd = file_->Fd();
  out->off = off;
  out->len = static_cast<size_t>(n);
  out->hold = file_;
  return true;
}

std::shared_ptr<Fill> Cache::begin(const std::string& key) {
  auto name = CacheName(key);
  if (!name) return nullptr;
  auto f = std::make_shared<Fill>();
  {
    std::lock_guard<SpreadLock> lock(mu);
    if (have_.count(*name) || mem_.count(key) || refusing()) return nullptr;
    f->tmp_ = TempName(*name, ++tmp_);
  }
  auto file = root_->Open(f->tmp_, OpenMode::kTruncate);
  if (!file.ok()) return nullptr;
  f->key_ = key;
  f->name_ = std::move(*name);
  f->file_ = std::move(*file);
  f->sum_ = Crc32c(key);
  f->filling_ = &filling_;
  f->buffers_ = &buffers_;
  return f;
}

bool Cache::finish(Fill& f) {
  Status flushed = f.flush();
  const int64_t size = f.size();
  const int64_t need = size + kTrailer;
  char trailer[4];
  PutLE32(trailer, f.sum_);
  // Nothing is synced, as in put.
  Status st = flushed.ok() ? f.file_->Write(std::string_view(trailer, 4)) : flushed;
  std::lock_guard<SpreadLock> lock(mu);
  // From filling to kept (or gone) in one step under mu: room() and the
  // status count the file once, never twice and never not at all.
  filling_.fetch_sub(size, std::memory_order_relaxed);
  std::string refusal;
  if (st.ok()) {
    if (have_.count(f.name_)) {
      (void)root_->Remove(f.tmp_);  // another task wrote the same object meanwhile
      return true;
    }
    // The file is on the disk already: the free space has counted it.
    refusal = reserve(need, 0, static_cast<size_t>(size));
    if (refusal.empty()) st = install(f.tmp_, f.name_);
  }
  if (!st.ok() || !refusal.empty()) {
    (void)root_->Remove(f.tmp_);
    if (warned_.Allow()) {
      Logf("the cache in {} cannot take an object ({}); reads will be slow until it can", dir_,
           refusal.empty() ? st.message() : refusal);
    }
    return false;
  }
  size_ += need;
  used_.push_front(Kept{f.name_, need, NowNs(), true, false});
  have_[f.name_] = used_.begin();
  keepOpen(f.name_, f.file_);
  return true;
}

void Cache::abandon(Fill& f) {
  filling_.fetch_sub(f.size(), std::memory_order_relaxed);
  (void)root_->Remove(f.tmp_);
}

void Cache::keepOpen(const std::string& name, std::shared_ptr<File> f) {
  if (open_.count(name)) return;
  if (open_.size() >= kCacheOpenFiles) {
    // At most 64 entries: a pass over them finds the least recently used.
    auto oldest = open_.begin();
    for (auto it = open_.begin(); it != open_.end(); ++it)
      if (it->second.lastUse.get() < oldest->second.lastUse.get()) oldest = it;
    open_.erase(oldest);
  }
  open_.emplace(name, KeptOpen{std::move(f), NowNs()});
}

Result<std::shared_ptr<File>> Cache::openFile(const std::string& name,
                                              std::shared_ptr<File> file) {
  if (file) return file;
  ASSIGN_OR_RETURN(auto f, root_->Open(name, OpenMode::kRead));
  std::shared_ptr<File> shared(std::move(f));
  std::lock_guard<SpreadLock> lock(mu);
  // Only a file the cache still has is kept open: one dropped meanwhile
  // would otherwise be read on under its old content.
  if (have_.count(name)) keepOpen(name, shared);
  return shared;
}

bool Cache::has(const std::string& key) {
  auto name = CacheName(key);
  if (!name) return false;
  std::shared_lock<SpreadLock> lock(mu);
  return have_.count(*name) || mem_.count(key);
}

void Cache::hold(const std::string& key, std::shared_ptr<const std::string> bytes) {
  if (!bytes) return;
  std::lock_guard<SpreadLock> lock(mu);
  holdInMemory(key, std::move(bytes));
}

std::shared_ptr<const std::string> Cache::object(const std::string& key) {
  auto name = CacheName(key);
  if (!name) return nullptr;
  int64_t length = 0;
  {
    std::shared_lock<SpreadLock> lock(mu);
    if (auto m = mem_.find(key); m != mem_.end()) return m->second.bytes;
    auto it = have_.find(*name);
    if (it == have_.end()) return nullptr;
    length = it->second->size - kTrailer;
  }
  if (length < 0) return nullptr;
  std::string all(static_cast<size_t>(length), '\0');
  if (!read(key, 0, length, all.data())) return nullptr;
  return std::make_shared<const std::string>(std::move(all));
}

bool Cache::read(const std::string& key, int64_t offset, int64_t length, char* out) {
  auto name = CacheName(key);
  if (!name) return false;
  std::shared_ptr<const std::string> inMem;
  std::optional<Kept> copy;
  std::shared_ptr<File> file;
  bool stale = false;
  {
    // Shared: a read moves only the atomic use times, so readers of the
    // cache run side by side.
    std::shared_lock<SpreadLock> lock(mu);
    auto m = mem_.find(key);
    if (m != mem_.end()) {
      m->second.lastUse.advance(NowNs());
      inMem = m->second.bytes;
    } else {
      auto it = have_.find(*name);
      if (it == have_.end()) return false;
      Elem e = it->second;
      int64_t now = NowNs();
      if (!e->held) e->lastUse.advance(now);
      copy = *e;
      int64_t was = e->stamp.get();
      // One reader of the hour refreshes the file times.
      if (now - was > kHourNs) stale = e->stamp.v.compare_exchange_strong(was, now);
      if (copy->checked) {
        if (auto o = open_.find(*name); o != open_.end()) {
          o->second.lastUse.advance(now);
          file = o->second.file;
        }
      }
    }
  }
  if (inMem) {
    if (offset < 0 || length < 0 || offset + length > static_cast<int64_t>(inMem->size()))
      return false;
    std::memcpy(out, inMem->data() + offset, static_cast<size_t>(length));
    return true;
  }
  // Recency survives a restart through the file times, refreshed hourly.
  if (stale) (void)root_->Touch(copy->name);
  Status st = readFile(key, *copy, offset, length, out, std::move(file));
  if (st.ok() && copy->checked) return true;  // nothing to note: no lock taken again
  std::lock_guard<SpreadLock> lock(mu);
  auto it = have_.find(*name);
  bool same = it != have_.end() && it->second->size == copy->size && it->second->name == copy->name;
  if (st.ok()) {
    if (same) it->second->checked = true;
    return true;
  }
  Logf("the cache's copy of {} is dropped: {}", key, st.message());
  if (same) drop(it->second);
  return false;
}

bool Cache::span(const std::string& key, int64_t offset, int64_t length, FileSpan* out) {
  auto name = CacheName(key);
  if (!name || offset < 0 || length < 0) return false;
  std::shared_ptr<File> file;
  bool stale = false;
  {
    std::shared_lock<SpreadLock> lock(mu);
    if (mem_.count(key)) return false;
    auto it = have_.find(*name);
    if (it == have_.end() || !it->second->checked || it->second->held) return false;
    Elem e = it->second;
    if (offset + length > e->size - kTrailer) return false;
    int64_t now = NowNs();
    e->lastUse.advance(now);
    int64_t was = e->stamp.get();
    if (now - was > kHourNs) stale = e->stamp.v.compare_exchange_strong(was, now);
    if (auto o = open_.find(*name); o != open_.end()) {
      o->second.lastUse.advance(now);
      file = o->second.file;
    }
  }
  if (stale) (void)root_->Touch(*name);  // as read keeps recency across restarts
  if (!file) {
    auto opened = openFile(*name, nullptr);
    if (!opened.ok()) return false;
    file = std::move(*opened);
  }
  if (file->Fd() < 0) return false;
  out->fd = file->Fd();
  out->off = offset;
  out->len = static_cast<size_t>(length);
  out->hold = std::move(file);
  return true;
}

Status Cache::readFile(const std::string& key, const Kept& k, int64_t offset, int64_t length,
                       char* out, std::shared_ptr<File> open) {
  const int64_t objSize = k.size - kTrailer;
  if (offset < 0 || length < 0 || offset + length > objSize)
    return Status::Error(fmt::format("{} bytes at {} of an object of {}", length, offset, objSize));
  if (k.checked) {
    ASSIGN_OR_RETURN(std::shared_ptr<File> f, openFile(k.name, std::move(open)));
    int64_t got = 0;
    while (got < length) {
      ASSIGN_OR_RETURN(size_t n, f->ReadInto(static_cast<uint64_t>(offset + got), out + got,
                                             static_cast<size_t>(length - got)));
      if (n == 0) break;
      got += static_cast<int64_t>(n);
    }
    if (got != length)
      return Status::Error(fmt::format("the file is {} bytes, was {}", offset + got, k.size));
    return Status();
  }
  // First read since the mount started: verify the whole file once. One byte
  // more than expected is asked for so that a grown file is seen too.
  ASSIGN_OR_RETURN(auto f, root_->Open(k.name, OpenMode::kRead));
  ASSIGN_OR_RETURN(std::string all, f->ReadAt(0, static_cast<size_t>(k.size) + 1));
  if (static_cast<int64_t>(all.size()) != k.size) {
    auto actual = f->Size();
    (void)f->Close();
    return Status::Error(fmt::format("the file is {} bytes, was {}",
                                     actual.ok() ? *actual : all.size(), k.size));
  }
  (void)f->Close();
  uint32_t want = GetLE32(all.data() + objSize);
  if (FileSum(key, std::string_view(all.data(), static_cast<size_t>(objSize))) != want)
    return Status::Error("its checksum does not fit");
  std::memcpy(out, all.data() + offset, static_cast<size_t>(length));
  return Status();
}

CacheStatus Cache::status() {
  std::lock_guard<SpreadLock> lock(mu);
  return CacheStatus{size_ + memSize_ + filling_.load(std::memory_order_relaxed), max_, staged_,
                     hits.load(), misses.load()};
}

void Cache::setFree(std::function<std::optional<int64_t>()> f) {
  std::lock_guard<SpreadLock> lock(mu);
  free_ = std::move(f);
}

}  // namespace vantrel::client
