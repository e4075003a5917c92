// The directory-entry packer FSKit hands an enumeration, and its cookie and
// verifier. The packer's owner (the kernel, or a host here) gives it a buffer
// of some size; packEntry refuses an entry that no longer fits, and the
// enumeration then stops and replies.
#pragma once

#include <cstdint>

#include "extension/platform/item.h"

namespace vantrel::fskit {

// Where an enumeration continues: 0 is the start of the directory.
using FSDirectoryCookie = uint64_t;
inline constexpr FSDirectoryCookie kFSDirectoryCookieInitial = 0;

// Names the state of a directory between the calls of one enumeration; the
// kernel starts again when it changes.
using FSDirectoryVerifier = uint64_t;
inline constexpr FSDirectoryVerifier kFSDirectoryVerifierInitial = 0;

class FSDirectoryEntryPacker {
 public:
  virtual ~FSDirectoryEntryPacker() = default;
  // Takes one entry; false when there is no room for it (the caller stops
  // packing). attributes is null when the enumeration asked for none.
  virtual bool packEntryWithName(const FSFileName& name, FSItemType type, uint64_t itemID,
                                 FSDirectoryCookie nextCookie,
                                 const FSItemAttributes* attributes) = 0;
};

}  // namespace vantrel::fskit
