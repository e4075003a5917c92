#include "extension/log.h"

#include "extension/identity.h"

namespace vantrel::extension {

const fskit::Logger& frontLog() {
  // A function-local static: made once, safe under concurrent first uses.
  static const fskit::Logger log(kIdentifier, kLogCategory);
  return log;
}

}  // namespace vantrel::extension
