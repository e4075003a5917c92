// Import: copies a local tree into the root of a drive. Directories, regular
// files (their content stored as 16 MiB block objects), symbolic links, modes,
// owners and times. Other kinds of files are skipped and counted.
//
// The import is a mount of its own: it takes a mount number labelled "import",
// stores its objects first, and then commits the items in batches through the
// same Commit rules as any mount, so that a name the drive holds already is
// merged (directories into directories) or refused like a mount's create.
// Pollers of a running service see each batch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/server.h"
#include "volume/util/status.h"

namespace vantrel::service {

struct ImportStats {
  int64_t dirs = 0;
  int64_t files = 0;
  int64_t links = 0;
  int64_t bytes = 0;
  int64_t skipped = 0;                // items of other kinds
  std::vector<std::string> refused;   // "path: reason" of items the drive refused
};

using ImportProgress = std::function<void(const ImportStats&)>;

Result<ImportStats> Import(Service& svc, const std::string& drive, const std::string& dir,
                           const ImportProgress& progress = {});

}  // namespace vantrel::service
