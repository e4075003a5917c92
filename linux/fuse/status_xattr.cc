/*
 * Answers extended-attribute requests from an inode number, a name and a buffer size alone,
 * keeping no state. Lookups and refused changes share WhichReserved, so both agree on what is
 * reserved.
 */
#include "linux/fuse/status_xattr.h"

#include <cerrno>

#include "volume/util/identifier.h"

namespace vantrel::fuse {

std::string StatusXattrName() { return std::string("user.") + kIdentifier + ".status"; }
std::string ConflictsXattrName() { return std::string("user.") + kIdentifier + ".conflicts"; }

Reserved WhichReserved(uint64_t ino, std::string_view name) {
  if (ino != 1) return Reserved::kNone;
  if (name == StatusXattrName()) return Reserved::kStatus;
  if (name == ConflictsXattrName()) return Reserved::kConflicts;
  return Reserved::kNone;
}

XattrAnswer AnswerValue(std::string value, size_t size) {
  XattrAnswer a;
  // For a 13-byte value, size 0 yields length 13, size 12 ERANGE and size 13 the bytes.
  if (size == 0) {
    a.length = value.size();
  } else if (size < value.size()) {
    a.err = ERANGE;
  } else {
    a.value = std::move(value);
  }
  return a;
}

int XattrChangeRefusal(uint64_t ino, std::string_view name, bool removal) {
  if (WhichReserved(ino, name) != Reserved::kNone) return EPERM;
  return removal ? ENODATA : EOPNOTSUPP;
}

std::string ListedNames(uint64_t ino) {
  if (ino != 1) return {};
  std::string names = StatusXattrName();
  // Pushed as a char, because appending the literal "\0" would add nothing.
  names.push_back('\0');
  names += ConflictsXattrName();
  names.push_back('\0');
  return names;
}

}  // namespace vantrel::fuse
