/*
 * Holds what the stores share: the two error identities with their texts, the range header, and
 * BodyReader, which collects a reply under a size limit. A reader is used in the order Start, Add
 * for each piece, Finish.
 */
#include "volume/objstore/store.h"

#include <fmt/format.h>

namespace vantrel::objstore {

const ErrorKind ErrNotFound{"object not found"};
const ErrorKind ErrExists{"object exists with other content"};

Status NotFound(std::string_view key) {
  return Status::Of(ErrNotFound, fmt::format("{}: {}", key, ErrNotFound.text));
}

Status Exists(std::string_view key) {
  return Status::Of(ErrExists, fmt::format("{}: {}", key, ErrExists.text));
}

// The last position is inclusive: offset 6 and length 5 give "bytes=6-10". length must be at least
// 1.
std::string RangeHeader(int64_t offset, int64_t length) {
  return fmt::format("bytes={}-{}", offset, offset + length - 1);
}

std::string TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Without this return, substr would throw on text that is all white space.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

Status BodyTooLarge(int64_t cap) {
  return Status::Error(fmt::format("the reply body is larger than {} bytes", cap));
}

Status BodyReader::Start(int64_t declared) {
  declared_ = declared;
  if (declared > cap_) return BodyTooLarge(cap_);
  // Larger declared bodies get no buffer up front and grow as bytes arrive.
  if (declared >= 0 && declared <= kExactBodyBytes) body_.reserve(static_cast<size_t>(declared));
  return Status();
}

Status BodyReader::Add(std::string_view piece) {
  // Checked before appending, so the body never passes the cap; reaching it exactly is accepted.
  if (static_cast<int64_t>(body_.size() + piece.size()) > cap_) return BodyTooLarge(cap_);
  // A body longer than it declared is refused too: the reply is not the
  // object it claims to be.
  if (declared_ >= 0 && static_cast<int64_t>(body_.size() + piece.size()) > declared_)
    return Status::Error(fmt::format("the reply body is longer than its declared {} bytes",
                                     declared_));
  body_.append(piece);
  return Status();
}

// Moves the body out, so the reader is spent afterwards.
Result<std::string> BodyReader::Finish() && {
  if (declared_ >= 0 && static_cast<int64_t>(body_.size()) < declared_)
    return Status::Error(
        fmt::format("unexpected EOF: {} of {} declared bytes", body_.size(), declared_));
  return std::move(body_);
}

}  // namespace vantrel::objstore
