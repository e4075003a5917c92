#include "volume/proto/keys.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace vantrel::proto {
namespace {

// A decimal number without leading zeros that fits max.
bool ParseNumber(std::string_view s, uint64_t max, uint64_t* out) {
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

std::string BlockKey(uint32_t mount, uint64_t number) {
  return KeyText(ParsedKey{false, mount, number});
}

std::string SegKey(uint32_t mount, uint64_t batch) {
  return KeyText(ParsedKey{true, mount, batch});
}

std::string KeyText(const ParsedKey& k) {
  // Made in place, as block maps make key texts on every read of a block:
  // "seg/", up to 10 digits, "/" and up to 20 digits.
  char buf[48];
  char* p = std::copy_n(k.segment ? "seg/" : "blk/", 4, buf);
  p = std::to_chars(p, buf + 16, k.mount).ptr;
  *p++ = '/';
  p = std::to_chars(p, buf + sizeof buf, k.number).ptr;
  return std::string(buf, p);
}

std::optional<ParsedKey> ParseKey(std::string_view key) {
  ParsedKey k;
  if (key.substr(0, 4) == "seg/") {
    k.segment = true;
  } else if (key.substr(0, 4) != "blk/") {
    return std::nullopt;
  }
  std::string_view rest = key.substr(4);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  uint64_t mount;
  if (!ParseNumber(rest.substr(0, slash), std::numeric_limits<uint32_t>::max(), &mount))
    return std::nullopt;
  if (!ParseNumber(rest.substr(slash + 1), std::numeric_limits<uint64_t>::max(), &k.number))
    return std::nullopt;
  k.mount = static_cast<uint32_t>(mount);
  return k;
}

}  // namespace vantrel::proto
