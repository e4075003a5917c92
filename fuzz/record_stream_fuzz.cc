// Decodes any input as each of the records a peer sends in bulk, and as the
// top-level operation list of a segment. Whatever decodes must re-encode to a
// stream that decodes to the same value; nothing may crash, hang or allocate
// far beyond the input.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "volume/proto/codec.h"
#include "volume/proto/records.h"

namespace vantrel::proto {
namespace {

template <class T>
void DecodeAs(std::string_view in) {
  T v;
  if (!Decode(in, &v).ok()) return;
  T back;
  if (!Decode(Encode(v), &back).ok() || !(back == v)) __builtin_trap();
}

}  // namespace
}  // namespace vantrel::proto

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::proto;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  DecodeAs<CommitReq>(in);
  DecodeAs<WatchResp>(in);
  DecodeAs<PollResp>(in);
  DecodeAs<HelloResp>(in);
  DecodeAs<CommitResp>(in);
  DecodeAs<std::vector<Op>>(in);
  return 0;
}
