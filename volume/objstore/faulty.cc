/*
 * Wraps a store and makes chosen calls fail, stall or come back altered. Get, Put and GetRange
 * take the same path: Take records the call and pops the next fault, Apply serves its delay or
 * hold, and the method then answers an error or asks the inner store. The three share one queue,
 * so a fault hits whichever call arrives next, whatever its key.
 */
#include "volume/objstore/faulty.h"

#include "volume/http/client.h"

#include <fmt/format.h>

#include <thread>

namespace vantrel::objstore {

FaultyStore::~FaultyStore() { Release(); }

void FaultyStore::Queue(Fault f) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(f);
}

void FaultyStore::Queue(Fault::Kind kind, int times) {
  for (int i = 0; i < times; ++i) Queue(Fault{kind, {}});
}

// released_ is not set back, so a kHold taken later passes straight through. cond_ also serves
// WaitCalls, hence notify_all.
void FaultyStore::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  released_ = true;
  cond_.notify_all();
}

std::vector<Call> FaultyStore::calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

size_t FaultyStore::count() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size();
}

// n counts from the wrapper's construction, not from this call: to wait for one more call, pass
// count() + 1.
bool FaultyStore::WaitCalls(size_t n, std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cond_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

// The call is recorded and announced before its fault takes effect, so WaitCalls can return while
// that call is still held or delayed.
Fault FaultyStore::Take(Call call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(call));
  cond_.notify_all();
  if (faults_.empty()) return Fault{};
  Fault f = faults_.front();
  faults_.pop_front();
  return f;
}

// The delay applies to a fault of any kind and comes before a hold. The sleep runs without mu_, so
// other calls go on meanwhile.
void FaultyStore::Apply(const Fault& f) {
  if (f.delay.count() > 0) std::this_thread::sleep_for(f.delay);
  if (f.kind == Fault::kHold) {
    std::unique_lock<std::mutex> lock(mu_);
    cond_.wait(lock, [&] { return released_; });
  }
}

namespace {
Status ServerError(const std::string& key) {
  return Status::Error(fmt::format("fetch {}: 500: Internal Server Error", key), 500);
}
// What the HTTP client reports for a body cut short.
Status CutError() { return Status::Of(http::ErrTransport, "unexpected EOF"); }
}  // namespace

Result<std::string> FaultyStore::Get(const std::string& key) {
  Fault f = Take({"GET", key, 0, 0});
  Apply(f);
  switch (f.kind) {
    case Fault::kNotFound: return NotFound(key);
    case Fault::kServerError: return ServerError(key);
    case Fault::kCut: return CutError();
    default: break;
  }
  auto r = inner_->Get(key);
  // The last byte is dropped without an error: "abc" comes back as "ab", and an empty object stays
  // empty.
  if (r.ok() && f.kind == Fault::kShort && !r->empty()) r->pop_back();
  return r;
}

Status FaultyStore::Put(const std::string& key, std::string_view bytes) {
  Fault f = Take({"PUT", key, 0, static_cast<int64_t>(bytes.size())});
  Apply(f);
  // Both error kinds return before the inner store is asked, so nothing is stored. The remaining
  // kinds, kNotFound among them, forward the write.
  switch (f.kind) {
    case Fault::kServerError: return Status::Error(fmt::format("store {}: 500: ", key), 500);
    case Fault::kCut: return CutError();
    default: return inner_->Put(key, bytes);
  }
}

Result<RangeReply> FaultyStore::GetRange(const std::string& key, int64_t offset, int64_t length) {
  Fault f = Take({"RANGE", key, offset, length});
  Apply(f);
  switch (f.kind) {
    case Fault::kNotFound: return NotFound(key);
    case Fault::kServerError: return ServerError(key);
    case Fault::kCut: return CutError();
    default: break;
  }
  auto* ranger = dynamic_cast<Ranger*>(inner_);
  // The inner store is asked directly, so the record keeps the one RANGE call and shows no GET.
  if (f.kind == Fault::kWhole || ranger == nullptr) {
    ASSIGN_OR_RETURN(std::string all, inner_->Get(key));
    return RangeReply{std::move(all), true};
  }
  auto r = ranger->GetRange(key, offset, length);
  if (r.ok() && f.kind == Fault::kShort && !r->bytes.empty()) r->bytes.pop_back();
  return r;
}

}  // namespace vantrel::objstore
