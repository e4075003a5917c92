// Writing and truncating files: bytes go into the node's unsent buffers under
// its exclusive content lock, the size and times change at once, and the node
// joins the write-back set; the requests Write, Flush, Fsync and FsyncDir.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "volume/client/data.h"
#include "volume/client/fs.h"
#include "volume/util/clock.h"
#include "volume/util/log.h"

namespace vantrel::client {

namespace {

// A file with this much unsent is handed over whole.
constexpr int64_t kFlushAt = int64_t{64} << 20;
// A file removed while open is never sent, so its content would stay in
// memory until the last close: writes that would keep more than this unsent
// in such a file fail with ENOSPC instead.
constexpr int64_t kGoneMax = kFlushAt;
constexpr uint32_t kSetIds = 06000;

}  // namespace

void FS::markDirty(const NodeRef& n) {
  if (table.dirty.try_emplace(n.get(), n).second) n->wsMake().sentSize = n->attr.Size;
}

int FS::gateNode(node& n) { return doStep([&] { return table.gov(n); }); }

NodeRef FS::pin(uint64_t ino) {
  for (int tries = 0; tries < 2; ++tries) {
    {
      std::unique_lock<SpreadLock> lk(mu);
      NodeRef n = table.ref(ino);
      if (n) {
        n->pins += 1;
        return n;
      }
    }
    // Not in the table: the gate brings it back or answers ESTALE.
    if (doStep([&] { return table.find(ino) ? Step{} : table.lost(ino); })) return nullptr;
  }
  return nullptr;
}

void FS::unpin(node& n) {
  std::unique_lock<SpreadLock> lk(mu);
  n.pins -= 1;
}

int FS::write(const NodeRef& ref, uint64_t offset, std::string_view bytes, uint32_t uid) {
  if (bytes.empty()) return kOK;
  node& n = *ref;
  if (int e = throttle(static_cast<int64_t>(bytes.size()))) return e;
  const int64_t from = static_cast<int64_t>(offset);
  const int64_t end = from + static_cast<int64_t>(bytes.size());
  const uint32_t first = BlockIndex(from), last = BlockIndex(end - 1);
  int64_t unsentNow = 0;
  {
    std::unique_lock<RWLock> content(n.dmu, std::defer_lock);
    for (;;) {
      if (int e = gateNode(n)) return e;
      content.lock();
      Status loaded = loadBlocks(readHost, n);
      if (!loaded.ok()) {
        Logf("blocks of {}: {}", n.ino, loaded.message());
        return kEIO;
      }
      // Stored blocks the write lands inside of are read first, so that the
      // bytes around the write remain.
      std::map<uint32_t, std::string> stored_;
      // 64-bit counters: the last block's index is 2^32 - 1.
      for (uint64_t i = first; i <= last; ++i) {
        const auto idx = static_cast<uint32_t>(i);
        if (n.isUnsent(idx)) continue;
        std::optional<bref> b = stored(readHost, n, idx);
        if (!b || b->n <= 0) continue;
        int64_t at = idx == first ? InBlock(from) : 0;
        int64_t len = std::min(kBlockSize - at, end - (int64_t{idx} << kBlockShift) - at);
        if (at == 0 && len >= b->n) continue;
        std::string buf(static_cast<size_t>(b->n), '\0');
        Result<int64_t> got = fetcher().fetchAt(*b, 0, b->n, buf.data());
        if (!got.ok()) {
          Logf("read block {} of {}: {}", idx, n.ino, got.status().message());
          return kEIO;
        }
        stored_[idx] = std::move(buf);
      }
      std::unique_lock<SpreadLock> lk(mu);
      Step st = table.gov(n);
      if (st.asks()) {
        lk.unlock();
        content.unlock();
        continue;
      }
      if (st.err) return st.err;
      if (n.gone && n.unsentSize.load() + static_cast<int64_t>(bytes.size()) > kGoneMax)
        return kENOSPC;
      markDirty(ref);
      for (uint64_t i = first; i <= last; ++i) {
        const auto idx = static_cast<uint32_t>(i);
        const int64_t blockStart = int64_t{idx} << kBlockShift;
        const int64_t at = std::max(from, blockStart) - blockStart;
        const int64_t len = std::min(end, blockStart + kBlockSize) - blockStart - at;
        auto [it, made] = n.unsentMake().try_emplace(idx);
        std::string& buf = it->second;
        if (made) {
          auto s = stored_.find(idx);
          if (s != stored_.end()) buf = std::move(s->second);
        }
        n.unsentSize -= static_cast<int64_t>(buf.size());
        const size_t need = static_cast<size_t>(at + len);
        if (buf.size() < need) {
          if (buf.capacity() < need) {
            size_t cap = std::max(2 * buf.capacity(), need);
            buf.reserve(std::min(cap, static_cast<size_t>(kBlockSize)));
          }
          buf.resize(need, '\0');
        }
        std::memcpy(buf.data() + at, bytes.data() + (blockStart + at - from), len);
        n.unsentSize += static_cast<int64_t>(buf.size());
      }
      const int64_t now = NowNs();
      if (static_cast<uint64_t>(end) > n.attr.Size) n.attr.Size = static_cast<uint64_t>(end);
      n.attr.Mtime = n.attr.Ctime = now;
      if (uid != 0) n.attr.Mode &= ~kSetIds;
      n.wsMake().fresh = true;
      break;
    }
    // A writer moving on in order hands over the full blocks behind it.
    if (offset == n.wrNext && last != 0) queue(n, false, last);
    n.wrNext = static_cast<uint64_t>(end);
    unsentNow = n.unsentSize.load();
  }
  if (unsentNow >= kFlushAt) flushContent(n);
  return kOK;
}

int FS::truncate(const NodeRef& ref, uint64_t size, bool growOnly) {
  node& n = *ref;
  const int64_t cut = InBlock(static_cast<int64_t>(size));
  const uint32_t c = BlockIndex(static_cast<int64_t>(size));
  std::unique_lock<RWLock> content(n.dmu, std::defer_lock);
  for (;;) {
    if (int e = gateNode(n)) return e;
    content.lock();
    if (!loadBlocks(readHost, n).ok()) return kEIO;
    // The part of block c that stays, when the cut falls inside its bytes.
    std::optional<std::string> keep;
    if (cut > 0 && !growOnly) {
      if (const std::string* u = n.unsentOf(c)) {
        if (static_cast<int64_t>(u->size()) > cut) keep = u->substr(0, cut);
      } else if (std::optional<bref> b = stored(readHost, n, c); b && b->n > cut) {
        std::string buf(static_cast<size_t>(cut), '\0');
        if (!fetcher().fetchAt(*b, 0, cut, buf.data()).ok()) return kEIO;
        keep = std::move(buf);
      }
    }
    std::unique_lock<SpreadLock> lk(mu);
    Step st = table.gov(n);
    if (st.asks()) {
      lk.unlock();
      content.unlock();
      continue;
    }
    if (st.err) return st.err;
    if (growOnly && size <= n.attr.Size) return kOK;
    markDirty(ref);
    if (size < n.attr.Size) {
      const uint32_t d = c + (cut > 0 ? 1 : 0);
      if (n.unsent) {
        for (auto it = n.unsent->lower_bound(d); it != n.unsent->end();) {
          n.unsentSize -= static_cast<int64_t>(it->second.size());
          it = n.unsent->erase(it);
        }
        if (n.unsent->empty()) n.unsent.reset();
      }
      wstate& w = n.wsMake();
      if (!w.base) w.base = BaseOf(n.blocks);
      n.blocks.eraseFrom(d);
      if (keep) {
        std::string& buf = n.unsentMake()[c];
        n.unsentSize += static_cast<int64_t>(keep->size()) - static_cast<int64_t>(buf.size());
        buf = std::move(*keep);
      }
      if (!w.trunc || d < w.truncFrom) w.truncFrom = d;
      if (!w.trunc || size < w.truncSize) w.truncSize = size;
      w.trunc = true;
    }
    n.attr.Size = size;
    n.attr.Mtime = n.attr.Ctime = NowNs();
    n.wsMake().fresh = true;
    return kOK;
  }
}

int FS::Write(const Caller& who, uint64_t ino, uint64_t offset, std::string_view bytes,
              WriteReply* out) {
  // Every wait of the write (write-back's back-pressure, the block map, the
  // blocks it lands inside of) is bound from here, or from the front end's
  // start of the request, and ends when the mount ends its requests.
  InRequest scope(*this);
  out->size = 0;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return kEINVAL;
  if (offset > static_cast<uint64_t>(kMaxFileSize) ||
      bytes.size() > static_cast<uint64_t>(kMaxFileSize) - offset)
    return kEFBIG;
  NodeRef n = pin(ino);
  if (!n) return kESTALE;
  int e = n->isDir() ? kEISDIR : n->typ != kTypeFile ? kEINVAL : kOK;
  if (!e) {
    Room r;
    if (!room(static_cast<int64_t>(bytes.size()), &r)) {
      e = kENOSPC;
    } else {
      e = write(n, offset, bytes, who.uid);
    }
  }
  unpin(*n);
  if (!e) out->size = bytes.size();
  return e;
}

int FS::Flush(uint64_t ino) {
  InRequest scope(*this);  // bound as Write is
  NodeRef n;
  {
    std::unique_lock<SpreadLock> lk(mu);
    n = table.ref(ino);
  }
  if (!n) return kOK;
  flushContent(*n);
  {
    std::unique_lock<SpreadLock> lk(mu);
    if (n->broken) return kEIO;
  }
  // The close returns once the bytes of the blocks the file handed over are
  // on the disk or in the store, and the journal names them: a kill takes
  // neither.
  if (int e = waitStagedOrStored(n)) return e;
  if (int e = waitCommittedUnjournaled(n)) return e;
  std::unique_lock<SpreadLock> lk(mu);
  sealFold(*n);
  return n->broken ? kEIO : kOK;
}

int FS::Fsync(uint64_t ino) {
  // The wait below is bound by the mount's Timeout also where no front end
  // made a request (the C interface, tests).
  InRequest scope(*this);
  NodeRef n;
  {
    std::unique_lock<SpreadLock> lk(mu);
    n = table.ref(ino);
  }
  if (n) flushContent(*n);
  if (int e = waitFlushed(logTail())) return e;
  std::unique_lock<SpreadLock> lk(mu);
  return n && n->broken ? kEIO : kOK;
}

int FS::FsyncDir(uint64_t) {
  // Bound like Fsync where no front end made a request (the C interface).
  InRequest scope(*this);
  flushAllContent();
  return waitFlushed(logTail());
}

}  // namespace vantrel::client
