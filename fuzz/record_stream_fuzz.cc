// Decodes any input as each of the records a peer sends in bulk, as the
// top-level operation list of a segment, and generically (DumpStream and
// the byte listing, which must agree on what is malformed). Whatever
// decodes must re-encode to a stream that decodes to the same value, whose
// dump shows the value's JSON form, which reads back to the value. Nothing may
// crash, hang or allocate far beyond the input.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "volume/proto/codec.h"
#include "volume/proto/dump.h"
#include "volume/proto/json.h"
#include "volume/proto/records.h"

namespace vantrel::proto {
namespace {

template <class T>
void DecodeAs(std::string_view in) {
  T v;
  if (!Decode(in, &v).ok()) return;
  std::string again = Encode(v);
  T back;
  if (!Decode(again, &back).ok() || !(back == v)) __builtin_trap();
  Json j = ToJson(v);
  auto dump = DumpStream(again);
  if (!dump.ok() || (*dump)["value"] != j) __builtin_trap();
  if (!FromJson(j, &back).ok() || !(back == v)) __builtin_trap();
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
  auto dump = DumpStream(in);
  if (dump.ok()) (void)dump->dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string listing;
  if (ListBytes(in, &listing).status.ok() != dump.ok()) __builtin_trap();
  return 0;
}
