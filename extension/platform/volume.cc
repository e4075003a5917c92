/*
 * Keeps the host's kernel cache and forwards cache-state changes to it, copying the pointer under
 * the lock and calling outside it, so the cache outlives a concurrent replacement.
 */
#include "extension/platform/volume.h"

namespace vantrel::fskit {

// Passing null uninstalls the cache; later changes then get kENOTSUP.
void FSVolume::setKernelCache(std::shared_ptr<FSKernelCache> k) {
  std::lock_guard<std::mutex> l(kernelMu_);
  kernel_ = std::move(k);
}

FSErrorRef FSVolume::setCacheStateForItem(const FSItemRef& item, FSItemCacheMode mode,
                                          FSKernelCacheCoherency coherency,
                                          FSKernelCacheAction action) {
  std::shared_ptr<FSKernelCache> k;
  {
    std::lock_guard<std::mutex> l(kernelMu_);
    k = kernel_;
  }
  if (!k) return fs_errorForPOSIXError(kENOTSUP);
  return k->setCacheState(item, mode, coherency, action);
}

}  // namespace vantrel::fskit
