// The bridge's setting of the C allocator for a mount's large buffers.
#include <gtest/gtest.h>

#include <string>

#include "volume/mac/drivecore/mount.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// A sanitizer's allocator stands in for glibc's, and mallopt does not reach it.
#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define VANTREL_OWN_ALLOCATOR 1
#endif
#endif

namespace vantrel::drivecore {
namespace {

#if defined(__GLIBC__) && !defined(VANTREL_OWN_ALLOCATOR)
// Bytes the allocator has mapped for buffers of their own.
size_t Mapped() { return mallinfo2().hblkhd; }

// A block-sized buffer allocated after another was freed is mapped on its
// own, as the first one was, so that freeing it gives the memory back; the
// allocator's default keeps the second in its heap.
TEST(ReturnLargeBuffers, EveryBlockBufferIsMappedOnItsOwn) {
  ReturnLargeBuffers();
  const size_t kBlock = size_t{16} << 20;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t before = Mapped();
    auto* b = new std::string(kBlock, 'b');
    EXPECT_GE(Mapped(), before + kBlock) << "the buffer is in a heap of the allocator";
    delete b;
    EXPECT_LT(Mapped(), before + kBlock) << "freeing it kept it";
  }
}
#endif

}  // namespace
}  // namespace vantrel::drivecore
