#include "volume/util/crc32c.h"

#include <isa-l/crc.h>

#include <climits>

namespace vantrel {

uint32_t Crc32c(const void* data, size_t n, uint32_t crc) {
  // ISA-L works on the raw register: pre- and post-inversion are ours.
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  uint32_t reg = ~crc;
  while (n > 0) {
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    reg = crc32_iscsi(p, chunk, reg);
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return ~reg;
}

}  // namespace vantrel
