// The in-memory record of one item of the drive (`node`) and what the table
// keeps of an evicted one (`ghost`).
//
// Nodes are shared: the table, directory listings, queued operations and
// uploads hold them by NodeRef. Every field is read and changed under the
// mount's `mu` except where its comment says otherwise (the content fields
// under `dmu`, the read-ahead fields under `ramu`, and the atomics). Code that
// releases `mu` and takes it again looks the node up again in the table: it may
// have been dropped, evicted or merged meanwhile, and a stale reference is then
// only good for reading its own fields.
//
// Most nodes are clean files that a listing brought, and a walk of a large
// drive holds very many of them, so a node keeps inline only what every node
// uses. What only a directory needs (dstate), what only a file being written
// needs (wstate and the unsent buffers) and what few nodes have (nodeExtra)
// live in side structures the node points to, null until first needed;
// readers that find one null see an empty one (ds, ws, aka, target).
//
// Points in time are monotonic nanoseconds of the mount's clock (the clock the
// node table was given); 0 means "never".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "volume/client/block_map.h"
#include "volume/proto/records.h"
#include "volume/util/rwlock.h"
#include "volume/util/spin_lock.h"

namespace vantrel::client {

// File type bits of a mode (mode & kTypeMask).
inline constexpr uint32_t kTypeMask = 0170000;
inline constexpr uint32_t kTypeDir = 0040000;
inline constexpr uint32_t kTypeFile = 0100000;
inline constexpr uint32_t kTypeLink = 0120000;

// The root directory's inode number; it is its own parent.
inline constexpr uint64_t kRootIno = 1;

// A content hand-over to write-back; defined by the write-back pipeline.
struct upl;

// Hash for maps keyed by text that can be searched with a string_view without
// making a string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
// A directory's listing: name to inode number.
using EntryMap = std::unordered_map<std::string, uint64_t, NameHash, std::equal_to<>>;

// What a directory keeps of its listing and of the changes pending in it.
// Files have none: the node holds a pointer to it (node::d), null until a
// field is first set, and it lives as long as the node. Under mu.
struct dstate {
  std::unique_ptr<EntryMap> entries;  // the listing; null until first made
  // For each name, pending operations that make, remove or rename it here.
  std::map<std::string, int64_t, std::less<>> pendNames;
  // For each name, the log position of the latest such operation.
  std::map<std::string, uint64_t, std::less<>> nameSeq;
  uint64_t namesSeq = 0;  // log position of the latest name change here
  uint64_t changed = 0;   // the service's change stamp of the snapshot held
  int64_t checkedAt = 0;  // when the service last confirmed the snapshot
  uint64_t notices = 0;   // change notices received; compared around a Watch
  int64_t refreshAt = 0;  // earliest next refresh after a failed or held one
  int64_t spread = 0;     // look-ahead depth already spread from it
  bool known = false;     // `entries` holds the listing, kept current
  bool stale = false;     // the snapshot must be refreshed before use
  // The next Watch asks for the whole listing, not for changes since
  // `changed`: what is held differs from the service's in ways the service
  // would call unchanged (a refused change, another mount's content that
  // won). A Watch takes it when it leaves; set again while one is out, the
  // reply it brings leaves the listing stale for another Watch at once.
  bool whole = false;
  bool watching = false;  // a Watch for it is in flight
  bool wasUsed = false;   // used since its listing was loaded
};
inline const dstate kNoDir{};

// What few nodes have (node::x); under mu.
struct nodeExtra {
  std::vector<uint64_t> aka;  // other numbers of the same item
  std::string target;         // a symbolic link's target
};
inline const nodeExtra kNoExtra{};

// A file's written buffers: block index to its bytes.
using UnsentMap = std::map<uint32_t, std::string>;

// What a file keeps while its changes are on their way to the service: only
// files being written have one, so that the many clean nodes of a walk stay
// small. Under mu. Made on first use and dropped when it is idle again and
// the file has left the write-back set (NodeTable::tidy); code that releases
// mu reaches it again through the node rather than keep a reference.
struct wstate {
  // Block map before unacknowledged changes (block map rules); absent when a
  // fresh map is installed from the service.
  std::optional<std::map<uint32_t, bref>> base;
  std::vector<std::shared_ptr<upl>> up;  // hand-overs in upload
  std::vector<std::string> unnamed;      // staged keys of a file removed while open
  uint64_t truncSize = 0;  // the size a pending truncation cuts to
  uint64_t sentSize = 0;   // the size the queued operations announce
  uint32_t truncFrom = 0;  // first block index it cuts
  bool trunc = false;      // a truncation waits to be handed over
  bool fresh = false;      // changed since the last whole hand-over
  // Nothing left that the next change or the service's answer needs.
  bool idle() const { return !base && up.empty() && unnamed.empty() && !trunc && !fresh; }
};
inline const wstate kNoWrites{};

struct node {
  // ---- identity and namespace (under mu)
  uint64_t ino = 0;
  uint64_t parent = 0;  // the directory that holds `name`
  std::string name;
  proto::Attr attr;  // attr.Mode includes the type bits; times in ns
  uint64_t ver = 0;  // last version seen from the service or given here
  uint32_t typ = 0;  // mode & kTypeMask
  // The flags of the node's life and content share typ's word.
  bool gone = false;    // the item no longer exists; kept while open
  bool broken = false;  // a change of this open file was refused (conflicts)
  bool over = false;    // another mount's content won; the message was logged
  bool loaded = false;  // the block map is complete (content, below)
  // Other numbers of the same item (`nodes` maps them here too) and a
  // symbolic link's target: few nodes have either, so they live apart.
  std::unique_ptr<nodeExtra> x;
  const std::vector<uint64_t>& aka() const { return x ? x->aka : kNoExtra.aka; }
  std::vector<uint64_t>& akaMake() {
    if (!x) x = std::make_unique<nodeExtra>();
    return x->aka;
  }
  const std::string& target() const { return x ? x->target : kNoExtra.target; }
  void setTarget(std::string_view t) {
    if (!t.empty() || x) {
      if (!x) x = std::make_unique<nodeExtra>();
      x->target = t;
    }
  }

  // ---- pending operations (rules set by the pending-operation queue)
  int64_t pend = 0;     // pending operations that involve the node
  uint64_t lastOp = 0;  // log position an operation may be folded into; 0 none
  uint64_t seq = 0;     // log position of the latest operation recorded for it

  // ---- life (the flags are above, beside typ)
  int64_t opens = 0;  // open count
  // Entry replies handed out and not yet forgotten. Atomic so that lookups
  // answered under a shared hold of `mu` can count; changed otherwise only
  // under the exclusive hold.
  std::atomic<uint64_t> kref{0};
  // Requests using the node now; pinned nodes stay. Atomic so that a read
  // can pin under a shared hold of `mu` (eviction, which reads it, holds
  // `mu` exclusively).
  std::atomic<int64_t> pins{0};

  // When a request last used the node. Atomic for the same reason as kref.
  std::atomic<int64_t> usedAt{0};
  // Sets usedAt from a shared hold of mu. Within a millisecond of the last
  // mark nothing is written, so that readers on many threads share the cache
  // line instead of taking it from each other; nothing reads usedAt finer.
  void markUsed(int64_t t) {
    int64_t old = usedAt.load(std::memory_order_relaxed);
    if (t - old >= 1'000'000 || t < old) usedAt.store(t, std::memory_order_relaxed);
  }

  // ---- directories: snapshot state (dstate); null until first set
  std::unique_ptr<dstate> d;
  // The directory state to read: the node's, or an empty one while it has
  // none (a file, or a directory never listed or named in a change).
  const dstate& ds() const { return d ? *d : kNoDir; }
  // The directory state to change, made on first use (under mu exclusively;
  // shared holds only read, so they never see it made).
  dstate& dsMake() {
    if (!d) d = std::make_unique<dstate>();
    return *d;
  }

  // ---- content (block map rules; under mu unless noted)
  uint64_t gen = 0;  // replacements of the block map
  BlockMap blocks;   // the block map (block_map.h)
  // The file's content lock, taken before `mu` (rules of the read and write
  // paths). Writer-preferring: readers hold it shared across network fetches,
  // and a stream of them must not starve writes or the hand-over to write-back.
  RWLock dmu;
  // Written, not handed over; null while nothing is. Made and dropped only
  // with dmu held exclusively, so whoever holds dmu (either way) can use it.
  std::unique_ptr<UnsentMap> unsent;
  std::atomic<int64_t> unsentSize{0};  // bytes in unsent; read without dmu
  uint64_t wrNext = 0;  // where the last write ended: a writer moving on in order
  // The state of a file being written back (wstate); null while clean.
  std::unique_ptr<wstate> w;
  // The write-back state to read: the node's, or an idle one while it has none.
  const wstate& ws() const { return w ? *w : kNoWrites; }
  // The write-back state to change, made on first use (under mu exclusively).
  wstate& wsMake() {
    if (!w) w = std::make_unique<wstate>();
    return *w;
  }
  // The unsent buffers to change, made on first use (dmu held exclusively).
  UnsentMap& unsentMake() {
    if (!unsent) unsent = std::make_unique<UnsentMap>();
    return *unsent;
  }
  // Block idx's unsent bytes, or null (dmu held).
  const std::string* unsentOf(uint32_t idx) const {
    if (!unsent) return nullptr;
    auto it = unsent->find(idx);
    return it == unsent->end() ? nullptr : &it->second;
  }
  bool isUnsent(uint32_t idx) const { return unsentOf(idx) != nullptr; }

  // ---- read-ahead, under ramu (a leaf lock)
  SpinLock ramu;
  bool raOn = false;
  uint32_t raIdx = 0;
  int64_t raWin = 0;

  bool isDir() const { return typ == kTypeDir; }
};

using NodeRef = std::shared_ptr<node>;

// What the table keeps of a node evicted while the front end may still hold
// its number.
struct ghost {
  uint64_t parent = 0;  // the directory to read again to bring it back
  uint64_t kref = 0;    // entry references still held
  uint64_t ver = 0;     // its version when evicted
};

}  // namespace vantrel::client
