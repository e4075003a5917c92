// CRC-32C (Castagnoli), the system's one checksum: cache files, block sums and
// journal records. Hardware accelerated through ISA-L (SSE4.2 / PCLMUL, with
// its own table fallback on other processors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantrel {

// Extends crc (the CRC-32C of the bytes before) by n bytes. Crc32c of "" is 0;
// Crc32c("123456789") is 0xE3069283.
uint32_t Crc32c(const void* data, size_t n, uint32_t crc = 0);

inline uint32_t Crc32c(std::string_view s, uint32_t crc = 0) {
  return Crc32c(s.data(), s.size(), crc);
}

}  // namespace vantrel
