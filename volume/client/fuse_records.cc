#include "volume/client/fuse_records.h"

namespace vantrel::client {

FuseTime SplitNs(int64_t ns) {
  constexpr int64_t kSec = 1'000'000'000;
  int64_t sec = ns / kSec;
  int64_t rem = ns % kSec;
  if (rem < 0) {  // floor, not truncation: the nanosecond part stays positive
    rem += kSec;
    sec -= 1;
  }
  return FuseTime{sec, static_cast<uint32_t>(rem)};
}

}  // namespace vantrel::client
