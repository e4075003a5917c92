#include "volume/util/stop_fan.h"

#include "volume/util/thread_slot.h"

namespace vantrel {

size_t StopFan::ThreadSlot() { return vantrel::ThreadSlot<StopFan, kSlots>(); }

// The flag is set before any slot is taken, and a registration reads it with
// its slot held: either stop() finds the callback in its list, or the
// registration sees the flag and runs the callback itself.
void StopFan::stop() {
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  for (Slot& s : slots_) {
    std::lock_guard<std::mutex> l(s.mu);
    while (Callback* c = s.head) {
      s.head = c->next_;
      if (s.head) s.head->prev_ = nullptr;
      c->linked_ = false;
      c->fn_();
    }
  }
}

StopFan::Callback::Callback(StopFan& fan, std::function<void()> fn)
    : fan_(fan), fn_(std::move(fn)), slot_(ThreadSlot()) {
  Slot& s = fan_.slots_[slot_];
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (!fan_.stopped()) {
      next_ = s.head;
      if (next_) next_->prev_ = this;
      s.head = this;
      linked_ = true;
      return;
    }
  }
  fn_();
}

StopFan::Callback::~Callback() {
  // Taking the slot also waits for stop() to finish running this callback.
  Slot& s = fan_.slots_[slot_];
  std::lock_guard<std::mutex> l(s.mu);
  if (!linked_) return;
  if (prev_) {
    prev_->next_ = next_;
  } else {
    s.head = next_;
  }
  if (next_) next_->prev_ = prev_;
  linked_ = false;
}

}  // namespace vantrel
