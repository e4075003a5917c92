// Directory enumeration's decisions: the core's packed directory buffer
// decoded into entries, the rows one enumeration yields (dot rows, then the
// entries), and the packing of rows from a cookie on. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension/platform/item.h"
#include "extension/platform/packer.h"
#include "volume/mac/drivecore/drivecore.h"

namespace vantrel::extension {

struct ListEntry {
  std::string name;  // UTF-8; ill-formed bytes replaced
  dc_attr attr{};
};
using Listing = std::vector<ListEntry>;

// The entries of a dc_readdir buffer, in its order. Stops at an entry whose
// header or name does not lie wholly inside the buffer.
Listing decodeEntries(const char* buf, size_t len);

struct Row {
  std::string name;
  uint64_t id = 0;
  fskit::FSItemType type = fskit::FSItemType::unknown;
  std::optional<fskit::FSItemAttributes> attributes;
};

// The rows of an enumeration of directory `ino` (0: the synthetic root),
// last seen in `parent`. Without attributes asked for, "." and ".." come
// first; with them, only the entries, each carrying its attributes. A row is
// made when it is asked for, so that a batch costs the rows it packs, not the
// whole directory.
class Rows {
 public:
  Rows(std::shared_ptr<const Listing> entries, uint64_t ino, uint64_t parent, bool withAttributes);
  size_t size() const { return dots() + entries_->size(); }
  Row at(size_t i) const;

 private:
  size_t dots() const { return withAttributes_ ? 0 : 2; }
  const std::shared_ptr<const Listing> entries_;
  const uint64_t ino_, parent_;
  const bool withAttributes_;
};

// Offers rows from index `cookie` on to the packer, each with next cookie =
// its index + 1, until the packer refuses one. True when nothing is left to
// pack after this batch (the last row was taken, or the cookie was at or past
// the end).
bool packRows(const Rows& rows, fskit::FSDirectoryCookie cookie,
              fskit::FSDirectoryEntryPacker& packer);

// The verifier of a directory: its modification time's bit pattern, or 1
// when it cannot be had.
fskit::FSDirectoryVerifier verifierFor(const std::optional<int64_t>& mtime);

}  // namespace vantrel::extension
