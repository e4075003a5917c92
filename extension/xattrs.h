// The extended attributes the front end keeps in memory per item, with the
// set policies of the kit, and the two reserved names of the synthetic root.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace vantrel::extension {

using Xattrs = std::map<std::string, std::string>;

// What an in-memory attribute may hold: any local process can set them, and
// all of them live in the extension's memory.
inline constexpr size_t kMaxXattrName = 255;        // bytes
inline constexpr size_t kMaxXattrValue = 64 << 10;  // bytes
inline constexpr size_t kMaxXattrsPerItem = 256;    // names

// The reserved names: the identifier followed by ".status" or ".conflicts".
std::string statusXattrName();
std::string conflictsXattrName();

// Applies a set with the kit's policy (0 always, 1 must create, 2 must
// replace, 3 delete, others always) and returns 0 or the error: EEXIST,
// ENOATTR, ENAMETOOLONG for a name over 255 bytes, E2BIG for a value over
// 64 KiB or a 257th name. value null: the empty value.
int applySet(Xattrs& xattrs, const std::string& name, const std::string* value, int policy);

// The names in ascending byte order.
std::vector<std::string> sortedNames(const Xattrs& xattrs);

}  // namespace vantrel::extension
