// A wrapper that injects failures into any store, for tests: a slow first
// byte, a request that stalls until released, a cut body, 404, 500, a range
// reply of the wrong length, a range ignored. Faults are queued and taken by
// the next calls in order; once the queue is empty calls pass through.
//
// It also records every call, so a test can wait for the n-th request and
// check what was asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "volume/objstore/store.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::objstore {

struct Fault {
  enum Kind {
    kPass,         // forward the call
    kNotFound,     // answer ErrNotFound without asking the inner store
    kServerError,  // "fetch %s: 500: Internal Server Error"
    kCut,          // the body stops halfway: a read error after half the bytes
    kShort,        // a reply one byte shorter than asked, without an error
    kWhole,        // ignore the range and answer the whole object
    kHold,         // wait until Release() (or the wrapper's destruction), then forward
  };
  Kind kind = kPass;
  // Waited before the call's answer (a slow first byte); real time.
  std::chrono::nanoseconds delay{0};
};

struct Call {
  std::string method;  // "GET", "RANGE", "PUT"
  std::string key;
  int64_t offset = 0;
  int64_t length = 0;
};

class FaultyStore : public Store, public Ranger {
 public:
  // inner must offer Ranger for GetRange to be forwarded as a range; when it
  // does not, a GetRange answers the whole object.
  explicit FaultyStore(Store* inner) : inner_(inner) {}
  ~FaultyStore() override;

  void Queue(Fault f);
  void Queue(Fault::Kind kind, int times = 1);
  // Lets every held call (and every later kHold) go on.
  void Release();

  std::vector<Call> calls();
  size_t count();
  // Waits (real time, at most timeout) until at least n calls have arrived.
  bool WaitCalls(size_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(10));

  Result<std::string> Get(const std::string& key) override;
  Status Put(const std::string& key, std::string_view bytes) override;
  Result<RangeReply> GetRange(const std::string& key, int64_t offset, int64_t length) override;

 private:
  Fault Take(Call call);
  void Apply(const Fault& f);

  Store* const inner_;
  std::mutex mu_;  // leaf: guards every field below
  std::condition_variable cond_;  // a call arrived, or the held calls were released
  std::deque<Fault> faults_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
  bool released_ GUARDED_BY(mu_) = false;
};

}  // namespace vantrel::objstore
