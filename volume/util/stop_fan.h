// A one-way "stop" that runs the callbacks registered with it, for stops that
// every request registers with while it runs (the mount's end of calls and of
// waiting requests). std::stop_source keeps its callbacks behind one lock word
// that every registration and every deregistration takes, so requests on many
// cores queue on it; here a callback goes into one of kSlots lists, the slot
// fixed per thread, so registrations on different threads take different locks.
//
// Like std::stop_callback: a callback registered after stop() runs at once in
// the registering thread; a Callback's destruction waits for its callback if
// stop() is running it on another thread. stop() runs each callback once, on
// the thread that calls it, holding its slot's lock: a callback must not
// register or drop a Callback of the same StopFan.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>

namespace vantrel {

class StopFan {
 public:
  static constexpr size_t kSlots = 8;

  StopFan() = default;
  StopFan(const StopFan&) = delete;
  StopFan& operator=(const StopFan&) = delete;

  // Runs every registered callback. Irreversible; later calls do nothing more.
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  class Callback {
   public:
    Callback(StopFan& fan, std::function<void()> fn);
    ~Callback();
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

   private:
    friend class StopFan;
    StopFan& fan_;
    std::function<void()> fn_;
    size_t slot_;
    Callback* prev_ = nullptr;
    Callback* next_ = nullptr;
    bool linked_ = false;
  };

 private:
  static size_t ThreadSlot();

  struct alignas(64) Slot {
    std::mutex mu;  // guards the list; a leaf but for the callbacks run under it
    Callback* head = nullptr;
  };
  std::atomic<bool> stopped_{false};
  std::array<Slot, kSlots> slots_;
};

}  // namespace vantrel
