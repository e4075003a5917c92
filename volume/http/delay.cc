/*
 * Waits out a delay in two phases, a coarse sleep and then yielding until a fixed deadline on the
 * steady clock.
 */
#include "volume/http/delay.h"

#include <thread>

namespace vantrel::http {

void Delay(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds(0)) return;
  // Taken before the sleep, so a late wakeup shortens the yielding instead of lengthening the
  // delay. For 20 ms it sleeps 15 and yields for the rest; 3 ms is all yielding.
  const auto deadline = std::chrono::steady_clock::now() + d;
  constexpr auto kSpin = std::chrono::milliseconds(5);
  if (d > kSpin) std::this_thread::sleep_for(d - kSpin);
  while (std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

}  // namespace vantrel::http
