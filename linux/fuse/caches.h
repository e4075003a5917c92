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
#include <string>
#include <vector>

#include "volume/util/status.h"

namespace vantrel::fuse {

// The mount log of a cache directory.
inline constexpr char kMountLogFile[] = "mount.log";

struct CacheInfo {
  std::string id;
  std::string dir;         // absolute
  int64_t bytes = 0;       // what its files take (their lengths)
  int64_t pid = 0;         // the daemon serving from it; 0 when none runs
  std::string mountpoint;  // that daemon's mount point
  int64_t unsent = 0;      // changes its journal holds that the service has not acknowledged
  int64_t setAside = 0;    // journals moved aside that a person should look at
                           // ("log/journal.broken-*", "log/journal.unsent-*")
  std::string failure;     // the last failed start's message ("mount-error"), if any
};

// Every cache directory below cacheRoot + "/mounts", sorted by id; none when
// the directory does not exist.
std::vector<CacheInfo> ListCaches(const std::string& cacheRoot);

// "2 journals set aside in <dir>/log" ("2 journals in <dir>/log" with
// named false, under a heading that says it), or "" when none is.
std::string SetAsideText(const CacheInfo& c, bool named = true);

// The one cache directory of id, read as ListCaches reads it.
CacheInfo ReadCache(const std::string& cacheRoot, const std::string& id);

// The cache directory whose daemon serves mountpoint (absolute), or none.
Result<CacheInfo> CacheOfMount(const std::string& cacheRoot, const std::string& mountpoint);

// Removes the cache directory of id, or says why it may not: it is in use, it
// holds unsent changes or journals set aside, or it does not exist.
Status ClearCache(const std::string& cacheRoot, const std::string& id);

}  // namespace vantrel::fuse
