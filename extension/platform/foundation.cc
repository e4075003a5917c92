/*
 * Makes random UUIDs, renders them as text and splits the scheme off a URL, the random generator
 * being the only state kept between calls.
 */
#include "extension/platform/foundation.h"

#include <cctype>
#include <cstdio>
#include <random>

namespace vantrel::fskit {

UUID UUID::random() {
  // One generator per thread, so calls need no lock.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  UUID u;
  for (size_t i = 0; i < u.bytes.size(); i += 8) {
    uint64_t r = gen();
    for (size_t j = 0; j < 8; j++) u.bytes[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  // The high nibble becomes 4, the version, and below the top two bits of byte 8 become binary 10,
  // the variant: 0xff turns into 0x4f and 0xbf.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

std::string UUID::string() const {
  std::string out;
  char b[3];
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(b, sizeof b, "%02X", bytes[i]);
    out += b;
  }
  return out;
}

std::optional<std::string> URL::scheme() const {
  size_t colon = text_.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text_[0]))) return std::nullopt;
  for (size_t i = 1; i < colon; i++) {
    unsigned char c = static_cast<unsigned char>(text_[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return text_.substr(0, colon);
}

}  // namespace vantrel::fskit
