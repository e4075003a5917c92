// The segment object of a batch: the inline block bytes of the batch followed
// by its operation list and a trailer.
//
//   [data: D bytes][ops: record stream of a list of Op][D: 8 bytes BE]["DRVSEG01"]
//
// The segment's copy of the operations has HasBase, BaseBlocks and Strict
// cleared on every operation whenever any operation carries them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "volume/proto/records.h"
#include "volume/util/status.h"

namespace vantrel::proto {

inline constexpr std::string_view kSegmentMagic = "DRVSEG01";

std::string EncodeSegment(std::string_view data, const std::vector<Op>& ops);

struct Segment {
  std::string_view data;  // points into the bytes given to ReadSegment
  std::vector<Op> ops;
};

// Checks the trailer and the data length and decodes the operation list.
// Fails with "not a segment" for a wrong magic or a data length past the end.
Result<Segment> ReadSegment(std::string_view bytes);

}  // namespace vantrel::proto
