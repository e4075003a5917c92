// The few Foundation values the front end handles: UUIDs, URLs and byte
// buffers. On a Mac the adapter builds these from NSUUID, NSURL and NSData.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::fskit {

// A 128-bit identifier. random() gives a version-4 UUID.
struct UUID {
  std::array<uint8_t, 16> bytes{};
  static UUID random();
  std::string string() const;  // 8-4-4-4-12 upper-case hexadecimal
  bool operator==(const UUID&) const = default;
};

// A URL kept as the text it was made from. Only the scheme is ever read apart
// (RFC 3986: a letter, then letters, digits, "+", "-" or ".", then ":").
class URL {
 public:
  explicit URL(std::string text) : text_(std::move(text)) {}
  // The scheme as written, or nothing when the text has none.
  std::optional<std::string> scheme() const;
  const std::string& absoluteString() const { return text_; }

 private:
  std::string text_;
};

// Immutable bytes (the data of a write, an extended attribute's value).
using Data = std::string;

}  // namespace vantrel::fskit
