// The collector: removes objects that no block map names, once no mount can
// still need them. `serve` runs it by itself; `gc` runs one pass on demand.
//
// An object that no block map names is one of two kinds, and each is kept
// for a reason of its own:
//
//  - Replaced: a block map named it and a commit took its last name away
//    (the commit notes the key with the time, Txn::NoteReplaced). Mounts may
//    still read it for a while: a URL signed while a map named it works for
//    the URL's lifetime; a mount that listed the file before the change reads
//    through its old map until its next Poll tells it of the change (a held
//    Poll answers within the poll hold), or it stops being live; and a read
//    that began just before a URL expired may stream for as long as a
//    mount's object request lasts. So a replaced object is kept for
//    `ReadWindow` (signed-URL lifetime + poll hold + live time + the longest
//    object request, 1 h 5 min 30 s by default) after its replacement, then
//    removed. A mount that comes back later with an older listing finds the
//    object gone and asks again where the file's blocks are (Blocks): it
//    reads the file as it is now.
//
//  - Not named yet: stored, but no applied commit names it: a block a mount
//    uploaded for an operation that is still queued, a segment whose batch
//    has not been answered, or an upload whose change was cancelled. A mount
//    may still commit a reference to it, and not only within seconds: its
//    journal keeps unsent batches across a crash, and the next mount of that
//    machine sends them, perhaps days later, when its own cache may no longer
//    hold the bytes to store them again. So such an object is kept for the
//    commit window (6 days by default, `gc --age`) after it was stored.
//
// Objects a map names are never removed. Each removal is decided inside the
// write transaction, after the last look at the block maps: a commit either
// named the object before (it is kept) or comes after and finds it missing,
// and then asks the mount to store it again (Again).
//
// Objects replaced before the service noted replacements (older data
// directories) count as not named yet: they go after the commit window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/meta.h"
#include "service/objects.h"
#include "volume/util/status.h"

namespace vantrel::service {

struct CollectRules {
  // Replaced objects are kept this long after their replacement.
  std::chrono::nanoseconds readWindow{0};
  // Objects not named yet are kept this long after they were stored.
  std::chrono::nanoseconds commitWindow{0};
  // Reads every drive's objects, to find those not named yet; without it a
  // pass looks only at the replaced objects that the commits noted, which
  // costs nothing when there are none.
  bool scan = true;
  // Asked between objects: true ends the pass early (the service stops).
  std::function<bool()> stopping;
};

// The longest a mount's request for an object lasts (its whole exchange).
inline constexpr std::chrono::seconds kObjectRequestLimit{300};

// How long a replaced object may still be read, on a service whose signed
// URLs live signFor, whose Poll holds for pollHold and whose mounts stay live
// liveFor after their last call.
std::chrono::nanoseconds ReadWindow(std::chrono::nanoseconds signFor,
                                    std::chrono::nanoseconds pollHold,
                                    std::chrono::nanoseconds liveFor);

// Objects and their bytes.
struct Tally {
  int64_t objects = 0;
  int64_t bytes = 0;
  void Add(int64_t size) {
    objects++;
    bytes += size;
  }
};

// What one pass removed and what it kept, by the reason it kept them. The
// kept tallies are complete only for a pass that scans.
struct GcReport {
  int64_t removed = 0;
  int64_t removedBytes = 0;
  int64_t kept = 0;        // all objects kept
  Tally named;             // a block map names them
  Tally recentlyReplaced;  // replaced within the read window
  Tally notNamedYet;       // never named, stored within the commit window
  CollectRules rules;      // the rules of the pass
};

// One pass over every drive at wall-clock time now (ns since the epoch).
Result<GcReport> Collect(Meta& meta, const ObjectStore& objects, const CollectRules& rules,
                         int64_t now);

// The report for a person, one line per tally that is not empty, each saying
// why those objects were kept.
std::vector<std::string> ReportLines(const GcReport& rep);

// A duration for a person: "6 days", "1h5m30s", "45s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace vantrel::service
