// Shows any record stream as JSON, using only the definitions the stream
// carries: no local record is needed, so it reads what any peer wrote.
//
//   {
//     "definitions": [
//       {"type": "#65", "kind": "record", "name": "HelloReq",
//        "fields": [{"name": "Label", "type": "text"}, {"name": "Client", "type": "uint"}]},
//       {"type": "#66", "kind": "list", "name": "[]Block", "elem": "#67"}, ...
//     ],
//     "type": "#65",
//     "value": {"Label": "mac"}
//   }
//
// A type is named by its kind ("bool", "int", "uint", "float", "bytes",
// "text", "complex") or, when the stream defines it, by "#" and its number.
// The value shows exactly the fields that were sent, in the forms json.h
// gives (byte strings in hex); maps are arrays of [key, value] pairs and
// floating-point numbers are numbers.
//
// Refuses what the decoder refuses (codec.h) and also a record type naming
// one field twice when the value sends both, which JSON cannot show.
// Cost: linear in the stream; the result may be a few hundred times its size.
#pragma once

#include <string_view>

#include "volume/proto/json.h"
#include "volume/util/status.h"

namespace vantrel::proto {

Result<Json> DumpStream(std::string_view stream);

}  // namespace vantrel::proto
