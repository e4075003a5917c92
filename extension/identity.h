// The front end's fixed names: the extension's reverse-DNS identifier (the
// logger's subsystem, the prefix of the queue labels and of the two status
// attributes), the display name and the URL scheme it claims.
#pragma once

#include "volume/util/identifier.h"

namespace vantrel::extension {

// The system's one identifier, shared with the core and the Linux mount.
inline constexpr const char* kIdentifier = vantrel::kIdentifier;
inline constexpr const char* kDisplayName = "Vantrel Volume";
inline constexpr const char* kScheme = "vantvolume";
inline constexpr const char* kFileSystemTypeName = "vantvolume";
inline constexpr const char* kLogCategory = "fs";
// The one entry of the synthetic root: the drive's root directory.
inline constexpr const char* kDriveEntry = "drive";
// The file of the cache directory that keeps the last failed mount's message.
inline constexpr const char* kMountErrorFile = "mount-error";

}  // namespace vantrel::extension
