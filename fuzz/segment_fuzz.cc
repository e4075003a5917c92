// Reads any input as a segment object. What reads must write back to a segment
// with the same data and operations (the base fields cleared, as the writer
// clears them).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "volume/proto/segment.h"

namespace {

std::vector<vantrel::proto::Op> WithoutBase(std::vector<vantrel::proto::Op> ops) {
  for (auto& op : ops) {
    op.HasBase = false;
    op.BaseBlocks.clear();
    op.Strict = false;
  }
  return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::proto;
  auto seg = ReadSegment(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!seg.ok()) return 0;
  std::string again = EncodeSegment(seg->data, seg->ops);
  auto back = ReadSegment(again);
  if (!back.ok() || back->data != seg->data || WithoutBase(back->ops) != WithoutBase(seg->ops))
    __builtin_trap();
  return 0;
}
