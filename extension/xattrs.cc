#include "extension/xattrs.h"

#include "extension/identity.h"
#include "extension/platform/errors.h"
#include "extension/platform/volume.h"

namespace vantrel::extension {

namespace {
constexpr int kE2BIG = 7;  // the same on Darwin and Linux
}  // namespace

std::string statusXattrName() { return std::string(kIdentifier) + ".status"; }
std::string conflictsXattrName() { return std::string(kIdentifier) + ".conflicts"; }

int applySet(Xattrs& xattrs, const std::string& name, const std::string* value, int policy) {
  const bool had = xattrs.count(name) != 0;
  switch (policy) {
    case fskit::kFSSetXattrPolicyMustCreate:
      if (had) return fskit::kEEXIST;
      break;
    case fskit::kFSSetXattrPolicyMustReplace:
      if (!had) return fskit::kENOATTR;
      break;
    case fskit::kFSSetXattrPolicyDelete:
      if (!had) return fskit::kENOATTR;
      xattrs.erase(name);
      return 0;
    default:
      break;
  }
  if (name.size() > kMaxXattrName) return fskit::kENAMETOOLONG;
  if (value != nullptr && value->size() > kMaxXattrValue) return kE2BIG;
  if (!had && xattrs.size() >= kMaxXattrsPerItem) return kE2BIG;
  xattrs[name] = value != nullptr ? *value : std::string();
  return 0;
}

std::vector<std::string> sortedNames(const Xattrs& xattrs) {
  std::vector<std::string> out;
  out.reserve(xattrs.size());
  for (const auto& [k, v] : xattrs) out.push_back(k);  // a map iterates in order
  return out;
}

}  // namespace vantrel::extension
