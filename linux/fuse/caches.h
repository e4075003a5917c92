// The mounts' cache directories below "<cache root>/mounts", as `vantrel
// cache list|clear` and `vantrel status` see them: one directory per `--id`,
// holding the cached objects, the journal of changes not yet sent, the mount
// log and the daemon's pid record (serve.h).
//
// Clearing is refused for a directory a daemon is serving from and for one
// whose journal still holds changes that have not reached the service, or
// that keeps journals set aside: removing those would lose changes. Clearing
// holds the directory's mount lock, so no mount can start in it meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "volume/util/status.h"

namespace vantrel::fuse {

// The mount log of a cache directory.
inline constexpr char kMountLogFile[] = "mount.log";
// The kernel's table of mounts.
inline constexpr char kProcMounts[] = "/proc/mounts";

// True when the table of mounts (in /proc/mounts form) lists a mount of ours
// at dir (absolute): it stays listed after its daemon has died.
bool VantrelMountAt(const std::string& dir, const std::string& mounts = kProcMounts);

// True for the name (in "log") of a journal set aside: "journal.unsent-*"
// (a mount could not send it) or "journal.broken-*" (moved aside when a
// write to it failed); not for the directories of their blocks or markers.
bool IsSetAsideJournal(const std::string& name);

// Written beside a journal set aside ("<journal>.recovered") once `vantrel
// cache recover` has written its files out: it no longer keeps the cache.
inline constexpr char kRecoveredSuffix[] = ".recovered";

struct CacheInfo {
  std::string id;
  std::string dir;         // absolute
  int64_t bytes = 0;       // what its files take (their lengths)
  int64_t pid = 0;         // the daemon serving from it; 0 when none runs
  std::string mountpoint;  // that daemon's mount point
  int64_t unsent = 0;      // changes its journal holds that the service has not acknowledged
  int64_t setAside = 0;    // journals moved aside that a person should look at
                           // ("log/journal.broken-*", "log/journal.unsent-*"),
                           // but not one recovered, nor a broken one whose
                           // changes the journal after it acknowledges
  std::string failure;     // the last failed start's message ("mount-error"), if any
  // A dead mount: the mount point whose daemon (deadPid) died, killed or
  // crashed, without taking the kernel's mount away. The mount point then
  // answers "Transport endpoint is not connected" until it is detached;
  // `vantrel mount --id ID DIR` detaches it and mounts again.
  std::string dead;
  int64_t deadPid = 0;
};

// Every cache directory below cacheRoot + "/mounts", sorted by id; none when
// the directory does not exist. mounts is the kernel's table of mounts, for
// the dead mounts.
std::vector<CacheInfo> ListCaches(const std::string& cacheRoot,
                                  const std::string& mounts = kProcMounts);

// What a dead mount is and the two commands that mend it, in one line:
// "a dead mount: its daemon (pid 12) has gone, ...".
std::string DeadMountText(const CacheInfo& c);

// The cache whose dead mount is at mountpoint (absolute), or none.
std::optional<CacheInfo> DeadMountAt(const std::string& cacheRoot, const std::string& mountpoint,
                                     const std::string& mounts = kProcMounts);

// "2 journals set aside in <dir>/log" ("2 journals in <dir>/log" with
// named false, under a heading that says it), or "" when none is.
std::string SetAsideText(const CacheInfo& c, bool named = true);

// The one cache directory of id, read as ListCaches reads it.
CacheInfo ReadCache(const std::string& cacheRoot, const std::string& id,
                    const std::string& mounts = kProcMounts);

// The cache directory whose daemon serves mountpoint (absolute), or none.
Result<CacheInfo> CacheOfMount(const std::string& cacheRoot, const std::string& mountpoint);

// Removes the cache directory of id, or says why it may not: it is in use, it
// left a dead mount (its record is what `mount` and `status` know it by), it
// holds unsent changes or journals set aside, or it does not exist.
Status ClearCache(const std::string& cacheRoot, const std::string& id,
                  const std::string& mounts = kProcMounts);

}  // namespace vantrel::fuse
