// The buffer a read fills: memory the kernel owns, lent to the volume for the
// one read. The volume writes into it in place (no copy of its own).
#pragma once

#include <cstddef>

namespace vantrel::fskit {

class FSMutableFileDataBuffer {
 public:
  FSMutableFileDataBuffer(void* bytes, size_t length) : bytes_(bytes), length_(length) {}
  // Bytes the buffer can take; 0 when it has no storage.
  size_t length() const { return bytes_ == nullptr ? 0 : length_; }
  // Calls f(start, length) with direct access to the buffer's bytes and
  // returns what f returns.
  template <class F>
  auto withUnsafeMutableBytes(F&& f) {
    return f(bytes_, length());
  }

 private:
  void* bytes_;
  size_t length_;
};

}  // namespace vantrel::fskit
