// Import: copies a local tree into the root of a drive. Directories, regular
// files (their content stored as 16 MiB block objects), symbolic links, modes,
// owners and times. Other kinds of files are skipped and counted.
//
// The import is a mount of its own: it takes a mount number labelled "import",
// stores its objects first, and then commits the items in batches through the
// same Commit rules as any mount, so that a name the drive holds already is
// merged (directories into directories) or refused like a mount's create.
// Pollers of a running service see each batch.
//
// An item that cannot be imported (the drive holds another kind of item
// under its name, it cannot be read, the drive is full) is left out with
// everything below it, and the import goes on with the rest; the result
// names each such item by its local path. Directories keep their own times:
// only the drive's root takes the time of the import as its modification
// time, because its listing changes then.
//
// Importing the same tree again stores no object twice: a block whose bytes
// equal the block the drive's file at the same path has at that index is
// not stored anew; the import names the stored object instead.
#pragma once

#include <chrono>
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
  int64_t bytes = 0;          // content of the files imported
  int64_t readItems = 0;      // items read from the tree so far, for progress
  int64_t readBytes = 0;      // content read from the tree so far
  int64_t reusedBytes = 0;    // of bytes, what the drive held already (not stored again)
  int64_t skipped = 0;        // items of other kinds
  // The tree as listed before the copy: items (not counting the top) and
  // the bytes of its regular files. Both grow while the tree is listed.
  bool listed = false;
  int64_t totalItems = 0;
  int64_t totalBytes = 0;
  // Items left out, counting those below a directory left out.
  int64_t notImported = 0;
  // "local path: reason", one for each item left out for a reason of its own.
  std::vector<std::string> refused;

  bool complete() const { return notImported == 0; }
};

// Called while the tree is listed and after every file and batch; may
// be called thousands of times a second, so it should be cheap.
using ImportProgress = std::function<void(const ImportStats&)>;

Result<ImportStats> Import(Service& svc, const std::string& drive, const std::string& dir,
                           const ImportProgress& progress = {});

// One line for a terminal: "listing: 1,204 items" while the tree is listed,
// then "812 of 1,204 items, 1.2 GiB of 3.4 GiB, 85.0 MiB/s".
std::string ImportProgressText(const ImportStats& s, std::chrono::steady_clock::duration elapsed);

// "1,204 items (10 directories, 1,190 files, 4 links), 3.4 GiB": what an
// import copied, for its last line; what of it was stored already, and
// the special files skipped, follow when there are any.
std::string ImportSummary(const ImportStats& s);

}  // namespace vantrel::service
