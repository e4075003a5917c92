// The node table of a mount and everything done to it under the mount's `mu`
// without calling the service: the nodes by inode number (with aliases and
// ghosts), directory freshness and walk detection, the merge of directory
// snapshots, the application of a Poll reply, and the read-only request steps.
//
// The table has no lock of its own. Every member function requires the owner's
// `mu` held exclusively, except the probes marked "shared", which need only a
// shared hold and change nothing but atomics. The service calls that feed it
// (Watch, Poll) are made by the mount object between two holds of `mu`.
//
// A request step returns a Step: a status, or the inode numbers whose listings
// must be refreshed before the step can answer; the mount runs the step again
// after refreshing them (FS::doStep).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "volume/client/ahead_queue.h"
#include "volume/client/errno.h"
#include "volume/client/fuse_records.h"
#include "volume/client/node.h"
#include "volume/client/notices.h"
#include "volume/proto/records.h"

namespace vantrel::client {

// Freshness and look-ahead constants (nanoseconds where they are times).
inline constexpr int64_t kFreshFor = 30'000'000'000;      // a snapshot counts as fresh
inline constexpr int64_t kFailedPause = 2'000'000'000;    // after a failed refresh
inline constexpr int64_t kHeldPause = 200'000'000;        // after a held-back refresh
inline constexpr int64_t kWalkDirs = 8;                   // first uses that mean a walk
inline constexpr int64_t kWalkWindow = 2'000'000'000;
inline constexpr int64_t kWalkFor = 10'000'000'000;
inline constexpr int kAheadLevels = 1;                     // look-ahead depth normally
inline constexpr int kWalkLevels = 3;                      // and while walking
inline constexpr int kAheadPerDir = 128;                   // per directory per pass
inline constexpr size_t kAheadCap = 4096;                  // queue capacity
inline constexpr size_t kAheadBatch = 32;                  // directories per Watch
inline constexpr int kAheadFlights = 4;                    // batches in flight
inline constexpr size_t kNameMax = 255;
inline constexpr uint32_t kBlockSizeReply = 4096;          // block size of FUSE replies
inline constexpr size_t kSignedPerListing = 64;            // files' first blocks signed per listing

// The result of a request step.
struct Step {
  int err = 0;
  std::vector<uint64_t> want;  // refresh these, then run the step again
  static Step Err(int e) { return Step{e, {}}; }
  static Step Ask(uint64_t ino) { return Step{0, {ino}}; }
  bool asks() const { return !want.empty(); }
};

// One entry of a directory handle's listing.
struct dirent {
  std::string name;
  uint64_t ino = 0;
  uint32_t typ = 0;
};

// What the table needs from the rest of the mount.
struct TableEnv {
  std::function<int64_t()> now;  // monotonic nanoseconds; MonoNs when unset
  bool notify = false;           // a Notify function is configured
  int64_t ttl = 1'000'000'000;   // validity of entry and attribute replies
  bool mapOwner = true;          // show every item as owned by localUid/localGid
  uint32_t localUid = 0;
  uint32_t localGid = 0;
  // Stops the content work of a file that leaves the namespace (write-back).
  std::function<void(node&)> kill;
  // Where look-ahead is queued; none means no look-ahead.
  AheadQueue* aheads = nullptr;
  // Has the objects of the first blocks of files a listing brought signed in
  // the background, so that opening and reading one of them waits for no
  // Sign call. Called under mu: it only hands the keys over.
  std::function<void(std::vector<std::string>)> signAhead;
};

class NodeTable {
 public:
  NodeTable() : NodeTable(TableEnv{}, nullptr) {}
  NodeTable(TableEnv env, Notices* notices);
  // Sets what the table needs (before first use).
  void configure(TableEnv env, Notices* notices);

  int64_t now() const { return env_.now(); }
  const TableEnv& env() const { return env_; }

  // ---- the table
  // The node of a number (any of its numbers), or null. Shared.
  node* find(uint64_t ino) const {
    auto it = nodes.find(ino);
    return it == nodes.end() ? nullptr : it->second.get();
  }
  NodeRef ref(uint64_t ino) const {
    auto it = nodes.find(ino);
    return it == nodes.end() ? nullptr : it->second;
  }
  // Makes the root: inode 1, a directory, its own parent.
  node& makeRoot();
  // The answer of a step that did not find ino: ask for it when it is a ghost
  // or an alias of one (so that it is brought back), else ESTALE.
  Step lost(uint64_t ino) const;
  // Takes a removed item out of the namespace. The root never leaves.
  void drop(node& n);
  // The item's path for messages: "/a/b", "/" for the root, "<inode N>" for
  // a missing ancestor.
  std::string path(uint64_t ino) const;
  // Gives back count entry references of ino (the FUSE forget).
  void forget(uint64_t ino, uint64_t count);
  // Distinct nodes (each counted once whatever its numbers).
  size_t distinct() const;
  // A new version for a change made here: vers += 1; num * 2^32 + vers.
  uint64_t newVersion(uint32_t num) { return (uint64_t(num) << 32) + ++vers; }

  // ---- freshness and look-ahead
  // The directory's listing must be refreshed before use. Records the use.
  bool wants(node& dir);
  // Shared probe: true when wants(dir) would be false and would change
  // nothing but usedAt, which it sets. False means "take the exclusive path".
  bool freshShared(node& dir) const;
  void used(node& dir);
  void spread(node& dir, int levels);

  // ---- snapshots
  // Applies one snapshot of dir taken with the write-back position flushed
  // and dir's notice count notices when the Watch was sent. Returns a status:
  // ENOENT when the directory is gone, EIO for a reply that cannot be used.
  int took(node& dir, const proto::DirSnap& snap, uint64_t flushed, uint64_t notices);
  // After took: a directory whose whole listing is still wanted (`whole`)
  // stays stale and may be refreshed at once.
  void askWholeAtOnce(node& dir);
  // Merges a listing; returns the number of names held back by local changes.
  int merge(node& dir, const proto::DirSnap& snap, uint64_t flushed);
  // A Poll reply: usage, position, Resync and the changed directories. The
  // listings held that the reply made stale are added to *refresh when it is
  // given (see Config::RefreshChanged).
  void applyPoll(const proto::PollResp& resp, std::vector<uint64_t>* refresh = nullptr);

  // ---- eviction (unit evict)
  // Drops the listings and child nodes of directories not used after cutoff,
  // oldest use first, until at most maxNodes - maxNodes / 10 numbers remain
  // or no directory can go. A child the kernel still holds (kref) leaves a
  // ghost from which a lookup brings it back; nothing with unsent or
  // unacknowledged changes, open or in use goes. Answers the nodes dropped.
  uint64_t evict(int64_t maxNodes, int64_t cutoff, uint64_t flushed);
  // One directory's listing, its subdirectories' first; false when something
  // in it must stay (then nothing more of it goes).
  bool evictDir(node& dir, int64_t cutoff, int depth, uint64_t flushed);

  // ---- request steps
  // The directory node for a directory request, or a refresh/status in *st.
  node* dir(uint64_t ino, Step* st);
  // Whether a node may be answered from the table.
  Step gov(node& n);
  // Shared probe of gov: true when gov(n) would answer 0 with nothing to
  // change but usedAt.
  bool govShared(node& n) const;
  Step lookupStep(uint64_t parent, std::string_view name, EntryReply* out);
  Step getAttrStep(uint64_t ino, AttrReply* out);
  // The bytes of a symbolic link's target as the drive holds them.
  Step readlinkStep(uint64_t ino, std::string* out);
  Step entriesStep(uint64_t ino, std::vector<Entry>* out);
  Step dirListStep(uint64_t ino, std::vector<dirent>* out);

  // Shared fast paths of Lookup and GetAttr: answer from a fresh table or
  // return false (then the caller takes the exclusive path). They change
  // only kref and usedAt.
  // lookupShared answers -1 when it cannot tell, else the request's status.
  int lookupShared(uint64_t parent, std::string_view name, EntryReply* out) const;
  bool getAttrShared(uint64_t ino, AttrReply* out) const;

  // ---- replies
  FuseAttr fillAttr(const node& n) const;
  void fillEntry(node& n, EntryReply* out) const;
  FuseTime ttl() const { return SplitNs(env_.ttl); }

  // ---- state (under mu)
  std::unordered_map<uint64_t, NodeRef> nodes;  // every number of every node
  std::unordered_map<uint64_t, ghost> ghosts;   // evicted nodes that may come back
  uint64_t dropped = 0;                         // nodes evicted so far
  std::unordered_map<uint64_t, uint64_t> aliases;  // alias of an evicted node -> its ghost
  uint32_t vers = 0;                            // the mount's change counter
  // The write-back set: files whose content is not yet handed over or whose
  // uploads still run, held by reference so that they outlive the table.
  std::unordered_map<const node*, NodeRef> dirty;
  // Frees the file's write-back state once it is idle and the file has left
  // the write-back set. Called where either may have just become true.
  void tidy(node& n) const {
    if (n.w && n.w->idle() && !dirty.count(&n)) n.w.reset();
  }
  proto::Pos pos;       // change-log position of the last Poll reply
  proto::Usage usage;   // drive usage of the last Poll or Commit reply
  int64_t dirWaits = 0;  // requests that waited for a listing
  int64_t aheadN = 0;    // look-ahead directories queued or in flight
  int64_t walkN = 0;     // directories first used since walkFrom
  int64_t walkFrom = 0;
  int64_t walkUntil = 0;

 private:
  bool busy(const node& n, uint64_t flushed) const;
  bool held(const node& dir, const std::string& name, uint64_t flushed) const;
  // Why a snapshot entry cannot be taken, or null when it can.
  const char* badEntry(const node& dir, const proto::Entry& e) const;
  NodeRef adopt(const proto::Entry& e, bool* announce);
  void installBlocks(node& n, const std::vector<proto::Block>& list);
  int levelsNow() const;

  TableEnv env_;
  Notices* notices_;
};

// True when a name may be an entry of a listing: not empty, ".", "..", and
// without "/" or NUL, at most 255 bytes.
bool GoodName(std::string_view name);

// Volume statistics from the drive's usage: a quota sets the size; without
// one the size is the bytes in use plus the service's free space (Usage.Free),
// or 1 TiB when the service does not tell it. Free blocks never exceed what
// the quota leaves nor what the service has. Never more free than total.
StatFsReply StatFsOf(const proto::Usage& u);

}  // namespace vantrel::client
