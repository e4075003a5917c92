// Object keys. Only two forms exist, and anything else is refused before it is
// used as a file name or a URL path:
//   block object  "blk/" mount "/" number   (BlockKey)
//   segment       "seg/" mount "/" batch    (SegKey)
// Numbers are decimal without leading zeros.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::proto {

std::string BlockKey(uint32_t mount, uint64_t number);
std::string SegKey(uint32_t mount, uint64_t batch);

struct ParsedKey {
  bool segment = false;  // "seg/..." rather than "blk/..."
  uint32_t mount = 0;
  uint64_t number = 0;   // block object number or batch number
};

// The parts of a key of one of the two forms, or nothing for any other text.
std::optional<ParsedKey> ParseKey(std::string_view key);

inline bool ValidKey(std::string_view key) { return ParseKey(key).has_value(); }

// The text of a parsed key: ParseKey(KeyText(k)) gives k back, and
// KeyText(*ParseKey(s)) gives s back for every key s of the two forms.
std::string KeyText(const ParsedKey& k);

}  // namespace vantrel::proto
