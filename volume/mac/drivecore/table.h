// The bridge's table of live mounts.
//
// Handles are issued from 1 upward and never reused in a process; a handle
// whose mount failed to start is consumed all the same. A call looks its
// mount up with Get and holds the returned Lease for as long as it uses the
// mount: the lease keeps the mount alive and counts the call as in flight.
// Take removes a handle and then waits until every lease on it is gone, so
// the mount is closed only after the calls that found it have returned, and
// their late changes are recorded before Close hands the content to
// write-back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "volume/util/thread_annotations.h"

namespace vantrel::drivecore {

template <class T>
class MountTable {
  struct Slot {
    explicit Slot(std::shared_ptr<T> m) : mount(std::move(m)) {}
    const std::shared_ptr<T> mount;
    std::mutex mu;  // leaf: guards inFlight
    std::condition_variable idle;  // announces inFlight == 0
    int64_t inFlight GUARDED_BY(mu) = 0;
  };

 public:
  // A call in flight on a live mount; empty when the handle was not live.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : slot_(std::move(o.slot_)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease() {
      if (!slot_) return;
      std::lock_guard<std::mutex> l(slot_->mu);
      if (--slot_->inFlight == 0) slot_->idle.notify_all();
    }
    explicit operator bool() const { return slot_ != nullptr; }
    T* operator->() const { return slot_->mount.get(); }
    T& operator*() const { return *slot_->mount; }

   private:
    friend class MountTable;
    explicit Lease(std::shared_ptr<Slot> s) : slot_(std::move(s)) {}
    std::shared_ptr<Slot> slot_;
  };

  // The next handle; counts even when the mount then fails to start.
  uint64_t Reserve() {
    std::lock_guard<std::mutex> l(mu_);
    return ++next_;
  }

  // Makes the mount live under a handle from Reserve.
  void Put(uint64_t handle, std::shared_ptr<T> mount) {
    auto slot = std::make_shared<Slot>(std::move(mount));
    std::lock_guard<std::mutex> l(mu_);
    mounts_[handle] = std::move(slot);
  }

  // The live mount of a handle, leased for the caller's call.
  Lease Get(uint64_t handle) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = mounts_.find(handle);
      if (it == mounts_.end()) return Lease();
      slot = it->second;
      // Counted before mu_ is released, so Take cannot miss this call.
      std::lock_guard<std::mutex> sl(slot->mu);
      slot->inFlight++;
    }
    return Lease(std::move(slot));
  }

  // Removes the handle and waits until no call holds a lease on it, then hands
  // the mount to the caller (null when the handle was not live). `ending`,
  // when given, runs on the mount once it is out of the table and before the
  // wait, with no lock held: it ends what the calls in flight wait for, so
  // that the wait is not theirs to prolong. Blocks; must not be called by a
  // holder of a lease on the same handle.
  std::shared_ptr<T> Take(uint64_t handle, const std::function<void(T&)>& ending = nullptr) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = mounts_.find(handle);
      if (it == mounts_.end()) return nullptr;
      slot = std::move(it->second);
      mounts_.erase(it);
    }
    if (ending) ending(*slot->mount);
    std::unique_lock<std::mutex> sl(slot->mu);
    while (slot->inFlight != 0) slot->idle.wait(sl);
    return slot->mount;
  }

 private:
  // Guards mounts_ and next_. Held only for the table access itself, never
  // across a call into the core; a slot's mu is taken inside it.
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Slot>> mounts_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
};

}  // namespace vantrel::drivecore
