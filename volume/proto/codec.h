// The record stream encoding: the self-describing binary form of every service
// request and reply, of a segment's operation list and of every journal record.
//
// A stream is zero or more type definition messages followed by one value
// message; definitions never carry over from one stream to another. Encode
// writes a fresh stream; Decode accepts any stream a conforming peer may send,
// matching fields by name, skipping fields the local record lacks and leaving
// unsent fields zero. Malformed input gets an error value, never a crash, a
// hang or an allocation sized by an untrusted count beyond the bytes present.
//
// Cost: Encode and Decode are linear in the bytes; Decode allocates only the
// strings and lists it produces. Neither takes a lock or does I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "volume/proto/codec_impl.h"
#include "volume/proto/record.h"
#include "volume/util/status.h"

namespace vantrel::proto {

// Appends one fresh stream holding v (a record, or a list of records at the
// top level as in a segment) to *out.
template <class T>
void EncodeTo(std::string* out, const T& v) {
  internal::Encoder enc(out);
  enc.Stream(v);
}

template <class T>
std::string Encode(const T& v) {
  std::string out;
  EncodeTo(&out, v);
  return out;
}

// Decodes one whole stream into *out, which is reset first. Fails on any
// malformed input, on kinds that disagree, on integers that do not fit their
// field and on bytes left over after the value.
template <class T>
Status Decode(std::string_view stream, T* out) {
  *out = T{};
  internal::Decoder dec(stream);
  return dec.Stream(out);
}

}  // namespace vantrel::proto
