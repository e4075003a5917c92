// An in-memory disk for tests that can lose power.
//
// FaultDisk implements the Dir/File interfaces over an in-memory tree that
// keeps two states of everything: what a running process sees (live) and what
// would survive a power cut (durable). A file's content becomes durable with
// File::Sync; a directory's entries (files created, removed, renamed) become
// durable with SyncDir, with the sync that Rename does, and when MakeDirs
// makes a directory (as the real disk layer syncs the parent then). Crash()
// throws away everything that was not durable, as a power cut does, and can
// keep a torn prefix of unsynced appends, as a disk that wrote part of them.
//
// Faults: the Nth write, sync, rename, create or removal from now can be made
// to fail, and PowerCutAfter(n) makes every change after the next n fail (the
// disk is gone), so that a test can crash a session at each of its write
// points. A failed write may leave part of its bytes behind, as a full disk
// does. Open handles refer to the file itself, not to its name: a renamed or
// removed file keeps receiving the writes of its open handles.
//
// Thread-safe: one mutex guards the whole tree. Handles made before a Crash()
// refuse every call afterwards (the process that held them is gone).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "volume/util/disk.h"

namespace vantrel::testing {

class FaultDisk {
 public:
  enum class Fault { kWrite, kSync, kRename, kCreate, kRemove };

  FaultDisk();
  ~FaultDisk();

  // A handle on the root of the disk (the cache directory).
  std::unique_ptr<Dir> Root();

  // The nth call of that kind from now (1 = the next one) and the times - 1
  // calls of that kind after it fail with err (an errno value, EIO by
  // default). A failing write leaves the first half of its bytes behind.
  void FailNth(Fault f, int nth, int err = 5, int times = 1);
  // Every change after the next n fails with EIO and changes nothing: the
  // power is cut at that point. Crash() then gives what survived.
  void PowerCutAfter(uint64_t n);
  // Changes made so far (writes, syncs, renames, creates, removals, new
  // directories): the write points of a session.
  uint64_t changes() const;

  // The power cut: everything not durable is lost. Files keep their durable
  // content plus, when they were only appended to since their last sync, up
  // to keepUnsynced bytes of what was appended (a torn tail). Clears all
  // pending faults and the power cut; handles made before stop working.
  void Crash(size_t keepUnsynced = 0);

  // What a process sees at path now (none when there is no such file).
  std::optional<std::string> Contents(const std::string& path) const;
  // Replaces a file's content, durably (to plant a damaged file).
  void Plant(const std::string& path, const std::string& content);
  // Sets the free bytes that FreeBytes reports.
  void SetFreeBytes(uint64_t n);
  // Sets the size that TotalBytes reports; until then (or with 0) the disk
  // cannot tell its size, as some layers cannot.
  void SetTotalBytes(uint64_t n);

  struct Node;
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::testing
