// The mount's status record and conflict log as extended attributes of the
// mount's root: "user.<identifier>.status" and "user.<identifier>.conflicts"
// (Linux accepts only prefixed names from users). `getfattr -n NAME
// --only-values DIR` prints them.
//
// These are plain functions of plain values so that the answers the kernel
// needs (size probes, short buffers, unknown names) can be tested without a
// mount. The attachment never answers ENOSYS to getxattr or listxattr: the
// kernel would then switch extended attributes off for the whole mount and
// the status would become unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::fuse {

enum class Reserved { kNone, kStatus, kConflicts };

std::string StatusXattrName();     // "user." + identifier + ".status"
std::string ConflictsXattrName();  // "user." + identifier + ".conflicts"

// Which reserved attribute (ino, name) asks for; they exist only on the root.
Reserved WhichReserved(uint64_t ino, std::string_view name);

// The answer to a getxattr or listxattr with a caller's buffer of size bytes.
struct XattrAnswer {
  int err = 0;          // a Linux error number, or 0
  size_t length = 0;    // size 0: the value's length (a probe)
  std::string value;    // otherwise: the bytes to reply with
};

// For a value that exists: a probe (size 0) gets its length, a buffer that is
// too small ERANGE, else the value.
XattrAnswer AnswerValue(std::string value, size_t size);

// The Linux error number for setting (removal false) or removing the
// attribute `name` of ino. The two reserved attributes are the mount's own
// and cannot be changed (EPERM); no item has attributes of its own, so a
// removal finds nothing (ENODATA) and a setting is not supported
// (EOPNOTSUPP). Never ENOSYS, which the kernel would remember for the mount.
int XattrChangeRefusal(uint64_t ino, std::string_view name, bool removal);

// The NUL-separated name list of ino: the two reserved names on the root,
// nothing elsewhere.
std::string ListedNames(uint64_t ino);

}  // namespace vantrel::fuse
