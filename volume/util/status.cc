/*
 * Reads and wraps errors without changing a shared Rep: wrapping builds a new one.
 */
#include "volume/util/status.h"

namespace vantrel {

const std::string& Status::message() const {
  // Static, so the reference returned for success stays valid.
  static const std::string kEmpty;
  return rep_ ? rep_->msg : kEmpty;
}

Status Status::Wrap(std::string_view prefix) const {
  if (ok()) return *this;
  std::string msg(prefix);
  msg += ": ";
  msg += rep_->msg;
  return Status(std::move(msg), rep_->code, rep_->kind);
}

}  // namespace vantrel
