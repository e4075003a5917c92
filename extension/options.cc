/*
 * Splits activation strings into a key/value map and reads typed values from it. parse() runs
 * first and never stores an empty key or value; the readers take any map, so they handle an empty
 * value themselves where it matters. They fall back to a default, except that mountId() returns
 * nothing for an unusable id.
 */
#include "extension/options.h"

#include <charconv>

#include "extension/platform/errors.h"

namespace vantrel::extension {

MountOptions parse(const std::vector<std::string>& taskOptions) {
  MountOptions m;
  for (const std::string& s : taskOptions) {
    if (s == "-o") continue;
    size_t at = 0;
    // The bound is inclusive: after a trailing comma at equals the size, giving one empty piece,
    // and the next step ends the loop.
    while (at <= s.size()) {
      size_t comma = s.find(',', at);
      if (comma == std::string::npos) comma = s.size();
      std::string_view piece(s.data() + at, comma - at);
      at = comma + 1;
      while (!piece.empty() && piece.front() == '=') piece.remove_prefix(1);
      size_t eq = piece.find('=');
      // Skipping an empty value here means "server=a,server=" keeps "a".
      if (eq == std::string_view::npos || eq + 1 == piece.size()) continue;
      m[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
  }
  return m;
}

int64_t cacheMiB(const MountOptions& opts) {
  auto it = opts.find("cache");
  if (it == opts.end()) return kDefaultCacheMiB;
  std::string_view v = it->second;
  // from_chars takes a "-" but not a "+"; a "+" may not precede a "-".
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    // Without this, "+-5" would lose its plus and parse as -5.
    if (!v.empty() && v.front() == '-') return kDefaultCacheMiB;
  }
  if (v.empty() || v == "-") return kDefaultCacheMiB;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  // from_chars stops quietly at the first non-digit, so "4k" yields 4 with no error; only the end
  // pointer shows the leftover.
  if (ec != std::errc() || end != v.data() + v.size()) return kDefaultCacheMiB;
  return n;
}

std::optional<std::string> mountId(const MountOptions& opts) {
  auto it = opts.find("id");
  if (it == opts.end()) return std::string(kDefaultMountId);
  const std::string& id = it->second;
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return id;
}

std::string mountLabel(const MountOptions& opts, const std::optional<std::string>& hostName) {
  if (auto it = opts.find("label"); it != opts.end()) return it->second;
  if (hostName && !hostName->empty()) return *hostName;
  return kDefaultLabel;
}

int mountErrorNumber(const std::string& message) {
  // A plain substring search, so "x4031" counts as well.
  if (message.find("401") != std::string::npos || message.find("403") != std::string::npos) {
    return fskit::kEAUTH;
  }
  return fskit::kEIO;
}

}  // namespace vantrel::extension
