// Shows any record stream as JSON, using only the definitions the stream
// carries: no local record is needed, so it reads what any peer wrote.
//
// Each message becomes one JSON object, in stream order (the lines of
// `vantrel debug decode`):
//
//   {"at":0,"size":44,"define":"#65","kind":"record","name":"HelloReq",
//    "fields":[{"name":"Label","type":"text"},{"name":"Client","type":"uint"}]}
//   {"at":0,"size":16,"define":"#66","kind":"list","name":"[]Block","elem":"#67"}
//   {"at":44,"size":9,"type":"#65","value":{"Label":"mac"}}
//
// "at" is the message's first byte in the stream and "size" its length with
// its count. A type is named by its kind ("bool", "int", "uint", "float",
// "bytes", "text", "complex", "interface") or, when the stream defines it, by
// "#" and its number. The value shows exactly the fields that were sent, in
// the forms json.h gives (byte strings in hex, text that is not UTF-8 as
// {"hex": ...}); maps are arrays of [key, value] pairs and floating-point
// numbers are numbers.
//
// Refuses what the decoder refuses (codec.h) and also a record type naming
// one field twice when the value sends both, which JSON cannot show.
// Cost: linear in the stream; the JSON may be a few hundred times its size.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "volume/proto/json.h"
#include "volume/util/status.h"

namespace vantrel::proto {

// Where and why showing a stream stopped.
struct DumpStop {
  Status status;       // ok when the whole stream was shown
  size_t at = 0;       // the first byte of what could not be read
  size_t message = 0;  // the first byte of the message holding it
  std::string path;    // where in the value ("value.Ops[3].Attr"), "" outside it

  // "at byte 47 (message at byte 44, value.Ops[3].Attr): record stream: truncated"
  std::string Describe() const;
};

// Calls emit with each message of stream that was read whole, in order, and
// says where it stopped. The value message is emitted before the check for
// bytes after it, so a stream with a tail still shows its value.
DumpStop DumpMessages(std::string_view stream, const std::function<void(Json)>& emit);

// One line (or a few) of the byte listing: bytes [at, at + size) and what
// they are, indented by depth.
struct ByteNote {
  size_t at = 0;
  size_t size = 0;
  int depth = 0;
  std::string text;
};

// The stream as an annotated byte listing, for people reading the wire:
//
//       44  08 FF 82                value of #65 HelloReq, 9 bytes
//       47  01 03 6D 61 63            Label (field 0): text "mac"
//       52  00                        end of #65 HelloReq
//
// Offsets are decimal, bytes hex, eight to a line. Each definition shows as
// one note; the value shows every field delta, number, string and end of
// record. Long notes are cut after four lines. On a bad stream the listing
// ends with "stopped: why" at the byte where reading stopped.
DumpStop ListBytes(std::string_view stream, std::string* out);

// The whole stream as one object:
//   {"definitions": [definition messages], "type": "#65", "value": ...}
Result<Json> DumpStream(std::string_view stream);

}  // namespace vantrel::proto
