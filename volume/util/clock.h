// Clocks. Records and the wire carry wall-clock times as signed 64-bit
// nanoseconds since the Unix epoch; intervals are measured on the monotonic
// clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace vantrel {

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline int64_t MonoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

}  // namespace vantrel
