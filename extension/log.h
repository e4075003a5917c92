// The front end's process-wide logger: subsystem the identifier, category
// "fs", made once on first use.
#pragma once

#include "extension/platform/logger.h"

namespace vantrel::extension {

const fskit::Logger& frontLog();

}  // namespace vantrel::extension
