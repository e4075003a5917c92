/*
 * Finds a header's older twin by a case-insensitive table scan and parses decimal instance
 * numbers.
 */
#include "volume/proto/headers.h"

#include <strings.h>

#include <limits>

namespace vantrel::proto {

const char* OldName(std::string_view name) {
  for (const auto& t : oldHeaders) {
    std::string_view n(t.name);
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return t.old;
  }
  return nullptr;
}

uint32_t ParseInstance(std::string_view v) {
  // 4294967295 has ten digits, so longer input is refused and x cannot overflow 64 bits before the
  // range check.
  if (v.empty() || v.size() > 10) return 0;
  uint64_t x = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    x = x * 10 + static_cast<uint64_t>(c - '0');
  }
  return x > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(x);
}

}  // namespace vantrel::proto
