// An object store held in memory: the store of unit tests and benchmarks. It
// keeps the contract (ErrNotFound, ErrExists for other bytes under a key,
// ranges cut exactly) and counts what it served.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "volume/objstore/store.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::objstore {

class MemStore : public Store, public Ranger {
 public:
  // ignoreRanges: answer GetRange with the whole object, as a store that does
  // not know ranges would.
  explicit MemStore(bool ignoreRanges = false) : ignoreRanges_(ignoreRanges) {}

  Result<std::string> Get(const std::string& key) override;
  Status Put(const std::string& key, std::string_view bytes) override;
  // A range past the object's end is cut at the end (the reply is short).
  Result<RangeReply> GetRange(const std::string& key, int64_t offset, int64_t length) override;

  // Test access: sets or removes an object without the Put rules.
  void Set(const std::string& key, std::string bytes);
  void Remove(const std::string& key);
  bool Has(const std::string& key);

  int64_t gets() const { return gets_; }
  int64_t ranges() const { return ranges_; }
  int64_t puts() const { return puts_; }
  int64_t bytesOut() const { return bytesOut_; }

 private:
  std::shared_ptr<const std::string> Find(const std::string& key);

  const bool ignoreRanges_;
  std::mutex mu_;  // leaf: guards objects_
  std::map<std::string, std::shared_ptr<const std::string>> objects_ GUARDED_BY(mu_);
  std::atomic<int64_t> gets_{0}, ranges_{0}, puts_{0}, bytesOut_{0};
};

}  // namespace vantrel::objstore
