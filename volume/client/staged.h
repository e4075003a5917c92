// Staged blocks: the bytes of a written block kept on the local disk from the
// time write-back takes it until the object store holds it.
//
// Such a block exists only on this machine. Staging it frees its memory and
// keeps it across a crash: a staged file is a cache file (the block's bytes
// and the CRC-32C trailer of its key and bytes, doc/staged_blocks.md) in the
// cache's directory, written through the cache's directory handle (files
// 0600, directories 0700), counted in the cache's `staged` bytes and never
// evicted. Staged files do not count against the cache's maximum size, only
// against the free space left on its disk: they may use the cache's reserve
// down to its floor (cache.h), since a block that is not staged lives in
// memory only.
//
// Durability: stage writes the file and renames it into place without a
// sync; syncStaged then syncs every file staged since its last success, and
// the directory once a new name is in it. A caller that syncs a journal whose
// records may name staged blocks calls syncStaged first and syncs the
// journal only when it answered true, so no durable record names a block
// whose bytes a power cut could still take. A file that is torn or damaged
// anyway (a crash before its sync, a bad disk) fails its length or checksum
// check in stagedBlock; its bytes are never handed out.
//
// A file staged by an earlier mount whose journal still names it is loaded
// as staged by Cache::Open (its keep set); holds and stagedBlock serve it.
// Such files are synced again by the first syncStaged: the earlier mount may
// have ended before it synced them, and the new journal names them at once.
//
// Locks: every method takes the cache's mu for its bookkeeping only; files
// are written, synced and read without it, and every decision made after
// taking mu again looks the entry up again. None may be called with the
// cache's mu held.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "volume/client/cache.h"
#include "volume/util/log.h"
#include "volume/util/status.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::client {

class Staged {
 public:
  // The staged blocks of this cache, including those it loaded as staged;
  // the cache outlives it.
  explicit Staged(Cache& cache);

  // Writes the block as a staged file and answers true when this call staged
  // it. Cached objects are evicted first while the disk is below the cache's
  // reserve; the block may then still use the reserve down to the cache's
  // floor. False when the key is known to the cache already (cached or
  // staged, the file is left as it is), when the disk would fall below the
  // floor, or when writing fails 8 times (evicting one cached object between
  // attempts) or cannot be retried; the block then stays in the caller's
  // memory, and the refusal is logged (at most once per 60 s: "the disk of
  // %s cannot take a block that waits to be stored (%v); it stays in
  // memory"). Writes the file (blocking I/O).
  bool stage(const std::string& key, std::string_view bytes) EXCLUDES(cache_.mu);

  // A staged file of this key exists.
  bool holds(const std::string& key) EXCLUDES(cache_.mu);

  // Makes every staged file, and the directory entry of every new one,
  // durable; true when all of them are. With nothing new it answers true at
  // once without touching the disk. On a failure the names stay for the next
  // call and a warning is logged (at most one disk warning per 60 s). Files
  // unstaged meanwhile are skipped. Syncs files (blocking I/O).
  bool syncStaged() EXCLUDES(cache_.mu);

  // The block's bytes read back whole, with the length and the checksum
  // verified on every call: "it is not on the disk" without a file; "the file
  // is %d bytes, was %d" or "its checksum does not fit" for a damaged one,
  // which the caller treats as a lost block. Reads the file (blocking I/O).
  Result<std::string> stagedBlock(const std::string& key) EXCLUDES(cache_.mu);

  // Once the block is stored (keep true) the staged file becomes an ordinary
  // cached object, the most recently used one, subject to eviction from then
  // on (at once, oldest first, while the cache is over its maximum or the
  // disk below its reserve); when the block is no longer wanted (keep false)
  // the file is removed.
  // Does nothing unless the key is staged.
  void unstage(const std::string& key, bool keep) EXCLUDES(cache_.mu);

  // The staged files of these keys were moved out of the cache's directory
  // (set aside with a journal): the cache forgets them without touching the
  // disk, and counts their bytes no more.
  void forget(const std::set<std::string>& keys) EXCLUDES(cache_.mu);

 private:
  // Logs why a block stays in memory (rate-limited).
  void refused(const std::string& why);

  Cache& cache_;
  // Its own limit, so that the cache's warnings about objects it may drop
  // never hide the line about a block that has no copy on the disk.
  RateLimit refusedWarned_{std::chrono::seconds(60)};
  // Staged files not yet synced: written since the last successful
  // syncStaged, or their sync failed.
  std::vector<std::string> unsynced_ GUARDED_BY(cache_.mu);
  // A staged file was named since the directory was last synced.
  bool unnamed_ GUARDED_BY(cache_.mu) = false;
};

}  // namespace vantrel::client
