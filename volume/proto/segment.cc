/*
 * Packs a batch's inline bytes and its operation list into one object, and unpacks it from the
 * end: the 16-byte trailer gives the data length, and what lies between data and trailer is the
 * operation stream.
 */
#include "volume/proto/segment.h"

#include "volume/proto/codec.h"

namespace vantrel::proto {

std::string EncodeSegment(std::string_view data, const std::vector<Op>& ops) {
  std::string out(data);
  bool base = false;
  for (const auto& op : ops) base = base || op.HasBase || op.Strict;
  if (base) {
    // The caller's list is const, so the clearing works on a copy, made only when some operation
    // needs it.
    std::vector<Op> plain = ops;
    for (auto& op : plain) {
      op.HasBase = false;
      op.BaseBlocks.clear();
      op.Strict = false;
    }
    EncodeTo(&out, plain);
  } else {
    EncodeTo(&out, ops);
  }
  uint64_t d = data.size();
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(d >> (8 * i)));
  out.append(kSegmentMagic);
  return out;
}

Result<Segment> ReadSegment(std::string_view bytes) {
  if (bytes.size() < 16 || bytes.substr(bytes.size() - 8) != kSegmentMagic)
    return Status::Error("not a segment: no trailer");
  uint64_t d = 0;
  for (size_t i = bytes.size() - 16; i < bytes.size() - 8; ++i)
    d = (d << 8) | static_cast<uint8_t>(bytes[i]);
  // bytes.size() - 16 cannot wrap, as shorter input was refused above.
  if (d > bytes.size() - 16) return Status::Error("not a segment: its data length exceeds it");
  Segment seg;
  seg.data = bytes.substr(0, d);
  std::string_view stream = bytes.substr(d, bytes.size() - 16 - d);
  Status st = Decode(stream, &seg.ops);
  if (!st.ok()) return st.Wrap("segment operations");
  return seg;
}

}  // namespace vantrel::proto
