#include "volume/client/read.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "volume/client/errno.h"
#include "volume/client/request.h"
#include "volume/util/log.h"

namespace vantrel::client {

std::optional<std::pair<int64_t, raState>> RaWindow(const raState& s, uint32_t first, uint32_t last,
                                                    int64_t limit) {
  int64_t w;
  if (!s.on) {
    w = first == 0 ? std::min<int64_t>(limit, 2) : 0;
  } else if (s.idx >= last && s.idx - last <= 1) {
    return std::nullopt;  // still in the block where the last read ended, or the one before
  } else if (int64_t{first} <= int64_t{s.idx} + 1 && last > s.idx) {
    w = std::min(std::max<int64_t>(2 * s.win, 2), limit);  // it continues the last read
  } else {
    w = 0;
  }
  return std::make_pair(w, raState{true, last, w});
}

void readAhead(ReadHost& h, node& n, uint32_t first, uint32_t last) {
  int64_t limit = h.readAheadLimit();
  if (limit < 1) return;
  int64_t w;
  {
    std::lock_guard<SpinLock> l(n.ramu);
    auto next = RaWindow(raState{n.raOn, n.raIdx, n.raWin}, first, last, limit);
    if (!next) return;
    w = next->first;
    n.raOn = next->second.on;
    n.raIdx = next->second.idx;
    n.raWin = next->second.win;
  }
  if (w == 0) return;
  std::vector<std::string> keys;
  h.readMu([&] {
    std::unordered_set<std::string> seen;
    for (int64_t i = int64_t{last} + 1; i <= int64_t{last} + w && i <= int64_t{UINT32_MAX}; ++i) {
      auto idx = static_cast<uint32_t>(i);
      const BlockEntry* b = n.blocks.find(idx);
      // The caller holds dmu, so the unsent buffers cannot change under us.
      if (!b || !b->hasKey() || b->n() <= 0 || b->inMemory() || n.isUnsent(idx)) continue;
      if (std::string key = b->key(); seen.insert(key).second) keys.push_back(std::move(key));
    }
  });
  if (!keys.empty()) h.fetcher().prefetchMissing(keys);
}

namespace {

// The blocks signed as a file opens: the first, which a first read waits
// for. (Read-ahead signs the blocks of each window before it fetches them;
// signing them here too would only put a Sign call beside the first
// block's download.)
constexpr size_t kSignedAtOpen = 1;

}  // namespace

void signAhead(ReadHost& h, node& n) {
  std::vector<std::string> keys;
  h.readMu([&] {
    if (!n.loaded) return;  // the first read loads the map and signs then
    std::unordered_set<std::string> seen;
    for (const BlockEntry& b : n.blocks) {
      if (keys.size() >= kSignedAtOpen) break;
      if (!b.hasKey() || b.n() <= 0 || b.inMemory()) continue;
      if (std::string key = b.key(); seen.insert(key).second) keys.push_back(std::move(key));
    }
  });
  if (!keys.empty()) h.fetcher().presign(std::move(keys));
}

namespace {

// One block's bytes at `at`, len of them, into dst; what the block does not
// hold (a hole, the end of its stored bytes) reads as zeroes. dst may be a
// caller's buffer with anything in it.
Status readBlock(ReadHost& h, node& n, uint32_t idx, int64_t at, int64_t len, char* dst) {
  if (const std::string* u = n.unsentOf(idx)) {
    int64_t have = std::clamp<int64_t>(static_cast<int64_t>(u->size()) - at, 0, len);
    if (have > 0) std::memcpy(dst, u->data() + at, have);
    std::memset(dst + have, 0, len - have);
    return Status();
  }
  std::optional<bref> b = stored(h, n, idx);
  if (!b) {
    std::memset(dst, 0, len);  // a hole
    return Status();
  }
  Result<int64_t> got = h.fetcher().fetchAt(*b, at, len, dst);
  if (!got.ok() && got.status().Is(objstore::ErrNotFound)) {
    // The object is gone: the file's blocks may have moved.
    if (!relocate(h, n, h.stopping()).ok()) return got.status();
    b = stored(h, n, idx);
    if (!b) {
      std::memset(dst, 0, len);
      return Status();
    }
    got = h.fetcher().fetchAt(*b, at, len, dst);
  }
  if (!got.ok()) return got.status();
  int64_t have = std::clamp<int64_t>(*got, 0, len);
  std::memset(dst + have, 0, len - have);  // past the block's stored bytes
  return Status();
}

}  // namespace

namespace {

// The span of a range inside block idx, when a verified cache file holds it.
bool spanOf(ReadHost& h, node& n, uint32_t idx, int64_t at, int64_t len, FileSpan* span) {
  if (n.isUnsent(idx)) return false;  // dmu is held: the buffers stay as they are
  std::optional<bref> b = stored(h, n, idx);
  return b && h.fetcher().span(*b, at, len, span);
}

}  // namespace

namespace {

// The read itself: into(count) gives the room for the count of bytes the
// read answers, once it is known and before any byte is read.
template <class Into>
int readTo(ReadHost& h, node& n, uint64_t offset, size_t size, FileSpan* span, Into into,
           size_t* count) {
  *count = 0;
  if (span) span->fd = -1;
  for (;;) {
    if (int st = h.gate(n)) return st;
    std::shared_lock<RWLock> content(n.dmu);
    Status loaded = loadBlocks(h, n);
    if (!loaded.ok()) {
      if (loaded.Is(ErrInterrupted)) return kEINTR;  // the caller is gone
      Logf("blocks of {}: {}", n.ino, loaded.message());
      return kEIO;
    }
    bool refresh = false;
    int64_t fileSize = 0;
    int st = 0;
    st = h.recheck(n, &refresh, &fileSize);
    if (refresh) continue;
    if (st) return st;
    // Offsets past the largest file would wrap onto low blocks: nothing there.
    int64_t end = std::min(fileSize, kMaxFileSize);
    if (offset >= static_cast<uint64_t>(end)) return 0;
    auto from = static_cast<int64_t>(offset);
    int64_t want = std::min<int64_t>(end - from, static_cast<int64_t>(size));
    if (want <= 0) return 0;
    if (span && BlockIndex(from) == BlockIndex(from + want - 1) &&
        spanOf(h, n, BlockIndex(from), InBlock(from), want, span)) {
      readAhead(h, n, BlockIndex(from), BlockIndex(from + want - 1));
      return 0;
    }
    char* dst = into(static_cast<size_t>(want));
    for (int64_t pos = from; pos < from + want;) {
      uint32_t idx = BlockIndex(pos);
      int64_t at = InBlock(pos);
      int64_t len = std::min(kBlockSize - at, from + want - pos);
      Status got = readBlock(h, n, idx, at, len, dst + (pos - from));
      if (!got.ok()) {
        if (got.Is(ErrInterrupted)) return kEINTR;
        Logf("read block {} of {}: {}", idx, n.ino, got.message());
        return kEIO;
      }
      pos += len;
    }
    *count = static_cast<size_t>(want);
    // Read-ahead once the reader has its bytes: the block a reader waits for
    // comes before the farther ones, which would share the connection's
    // bandwidth with it.
    readAhead(h, n, BlockIndex(from), BlockIndex(from + want - 1));
    return 0;
  }
}

}  // namespace

int readFile(ReadHost& h, node& n, uint64_t offset, size_t size, std::string* out,
             FileSpan* span) {
  out->clear();
  size_t count = 0;
  int e = readTo(
      h, n, offset, size, span,
      [out](size_t c) {
        out->resize(c);
        return out->data();
      },
      &count);
  if (e != 0) out->clear();
  return e;
}

int readFileInto(ReadHost& h, node& n, uint64_t offset, size_t size, char* buf, size_t* count) {
  return readTo(
      h, n, offset, size, nullptr, [buf](size_t) { return buf; }, count);
}

}  // namespace vantrel::client
