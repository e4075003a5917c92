// Paths and the environment as the mount commands use them.
#pragma once

#include <string>

#include "linux/fuse/mount_options.h"

namespace vantrel::cli {

// The process's environment.
fuse::Getenv Env();

// path made absolute against the working directory, normalised, without a
// trailing "/". Symbolic links are left as they are, so that a mount point
// whose daemon has gone can still be named.
std::string AbsolutePath(const std::string& path);

using fuse::CommandName;

}  // namespace vantrel::cli
