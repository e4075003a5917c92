// The mount's options: the option strings of an activation turned into a
// map, and the values the mount task reads from it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::extension {

using MountOptions = std::map<std::string, std::string>;

// The option strings as a key/value map. A string "-o" is skipped; every
// other string is split at each ","; in a piece, leading "=" are dropped, the
// key runs to the next "=" and the value is everything after it (further "="
// included). A piece without "=" after its key, or with an empty value, is
// ignored; the last occurrence of a key wins. Nothing is trimmed or unescaped.
MountOptions parse(const std::vector<std::string>& taskOptions);

inline constexpr int64_t kDefaultCacheMiB = 2048;
inline constexpr const char* kDefaultMountId = "default";
inline constexpr const char* kDefaultLabel = "mac";

// The `cache` option: an optional "+" or "-", one or more ASCII digits and
// nothing else, within the signed 64-bit range; anything else (or no option)
// gives 2048. Zero and negative values are kept.
int64_t cacheMiB(const MountOptions& opts);

// The `id` option, or "default". Nothing when it cannot name one directory
// below "mounts": empty, ".", "..", or holding "/" or NUL.
std::optional<std::string> mountId(const MountOptions& opts);

// The `label` option; else the computer's name; else "mac".
std::string mountLabel(const MountOptions& opts, const std::optional<std::string>& hostName);

// The error a failed mount answers with: EAUTH when the core's message
// mentions 401 or 403 anywhere, else EIO.
int mountErrorNumber(const std::string& message);

}  // namespace vantrel::extension
