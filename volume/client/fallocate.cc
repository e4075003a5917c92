// Fallocate: the space requests of a file. The drive allocates nothing ahead
// (a block is stored when it is written), so a request comes down to the
// size it leaves, the quota it needs and the bytes that must read as zeros.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "volume/client/data.h"
#include "volume/client/fs.h"

namespace vantrel::client {

namespace {

// Zeros are written in pieces of this size, so that a large range costs no
// buffer of its size; the write path hands full blocks to write-back as
// usual.
constexpr size_t kZeroPiece = size_t{1} << 20;

}  // namespace

int FS::Fallocate(const Caller& who, uint64_t ino, uint32_t mode, uint64_t offset,
                  uint64_t length) {
  const bool keep = mode & kFallocKeepSize;
  const bool punch = mode & kFallocPunchHole;
  const bool zero = mode & kFallocZeroRange;
  if (mode & ~(kFallocKeepSize | kFallocPunchHole | kFallocZeroRange)) return kENOTSUP;
  // A hole never changes the size; the two ways of zeroing are one request.
  if ((punch && !keep) || (punch && zero)) return kENOTSUP;
  if (length == 0 || offset > static_cast<uint64_t>(INT64_MAX)) return kEINVAL;
  if (offset > static_cast<uint64_t>(kMaxFileSize) ||
      length > static_cast<uint64_t>(kMaxFileSize) - offset)
    return kEFBIG;
  const uint64_t end = offset + length;
  // A change like a truncation: it waits while too much is unsent.
  if (int e = throttle()) return e;

  NodeRef n = pin(ino);
  if (!n) return kESTALE;
  int e = n->isDir() ? kEISDIR : n->typ != kTypeFile ? kEINVAL : kOK;
  if (!e) {
    uint64_t size = 0;
    {
      std::shared_lock<SpreadLock> lk(mu);
      size = n->attr.Size;
    }
    if ((punch || zero) && offset < size) {
      // Room for the whole range first, so that a full drive refuses the
      // request before any of it is zeroed (only a race with other writers
      // can still stop it half-way).
      Room all;
      if (!room(static_cast<int64_t>(std::min(end, size) - offset), &all)) e = kENOSPC;
    }
    if (!e && (punch || zero)) {
      // Past the size everything reads as zeros already.
      const std::string zeros(static_cast<size_t>(std::min<uint64_t>(kZeroPiece, length)), '\0');
      for (uint64_t at = offset; !e && at < std::min(end, size);) {
        const size_t piece =
            static_cast<size_t>(std::min<uint64_t>(kZeroPiece, std::min(end, size) - at));
        Room r;
        e = room(static_cast<int64_t>(piece), &r)
                ? write(n, at, std::string_view(zeros).substr(0, piece), who.uid)
                : kENOSPC;
        at += piece;
      }
    }
    if (!e && end > size) {
      Room r;
      if (!roomFor(*n, end, &r)) {
        e = kENOSPC;
      } else if (!keep) {
        e = truncate(n, end, /*growOnly=*/true);
      }
      // With the size kept, the room checked is all there is to reserve: the
      // drive holds no space for bytes not yet written.
    }
  }
  unpin(*n);
  return e;
}

}  // namespace vantrel::client
