// An artificial, precise delay before a request, for configurations that ask
// for one (the service calls' and the object requests' delays): sleeps most
// of it and yields the processor for the last few milliseconds, so that the
// delay is neither cut short nor stretched by the scheduler's granularity.
#pragma once

#include <chrono>

namespace vantrel::http {

// Nothing when d <= 0.
void Delay(std::chrono::nanoseconds d);

}  // namespace vantrel::http
