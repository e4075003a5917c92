// The inode numbers a mount holds for the items it makes: ranges the service
// granted (Alloc), taken ahead of their use so that a create never waits for
// the service while the reserve lasts.
//
// The mount's filler task keeps the reserve between half its target and the
// target: it asks for ranges at the mount's start and again whenever takes
// bring it down to half, one Alloc after another (the service grants a fixed
// count per call, so a large reserve takes several). Only when the reserve
// is empty does a take ask the service itself, bounded like any request's
// call. The reserve is kept in memory only: the numbers left in it when the
// mount ends are not used again (the service never grants them twice).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>

#include "volume/util/status.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::client {

// The reserve a mount keeps unless its configuration says otherwise: a burst
// of this many creates (an unpacked archive, a clone) never waits for the
// service, and a mount that creates nothing loses no more than this many
// numbers of the drive's 2^64.
inline constexpr uint64_t kInoReserve = 16384;

class InoReserve {
 public:
  // One grant of the service: the numbers [*start, *start + *n). Called
  // without any lock of the reserve; a take calls it inside its request, the
  // filler outside any (where it is retried for as long as the mount lives).
  using Grant = std::function<Status(uint64_t* start, uint64_t* n)>;

  // target: the numbers the filler keeps at hand (at least 1).
  InoReserve(Grant grant, uint64_t target);
  // Another target, for a mount whose configuration names one; before the
  // filler starts.
  void setTarget(uint64_t target) EXCLUDES(mu_);
  InoReserve(const InoReserve&) = delete;
  InoReserve& operator=(const InoReserve&) = delete;

  // A fresh number, from the reserve when it holds one; otherwise from a
  // grant made now (whose failure is returned: the service granted nothing,
  // or granted numbers no item may have). Wakes the filler when the reserve
  // falls to half its target. Takes mu_ briefly; waits only for its own grant.
  [[nodiscard]] Status take(uint64_t* ino) EXCLUDES(mu_);

  // The filler: tops the reserve up to its target at once and whenever it
  // falls to half, until st stops. After a failed grant it pauses (1 s,
  // doubling to 30 s) before the next, or until a take finds the reserve
  // empty. A refusal is logged ("volume: inode numbers: %v"). For the
  // mount's task group.
  void fill(std::stop_token st) EXCLUDES(mu_);

  // Numbers held now.
  uint64_t available() const EXCLUDES(mu_);
  uint64_t target() const EXCLUDES(mu_);
  // Waits until the reserve holds its target or st stops: for a caller that
  // wants the reserve before it goes on (tests, a mount that goes offline).
  // True when it is full.
  bool waitFull(std::stop_token st) EXCLUDES(mu_);

 private:
  struct Range {
    uint64_t next, end;  // numbers next .. end-1 are free
  };
  // Checks and keeps a grant; false (with *why) for a range no item may use.
  bool keep(Status s, uint64_t start, uint64_t n, Status* why) REQUIRES(mu_);

  const Grant grant_;

  // inoMu: guards the ranges and the filler's state; a leaf (the grants are
  // made without it).
  mutable std::mutex mu_;
  uint64_t target_ GUARDED_BY(mu_);
  uint64_t low_ GUARDED_BY(mu_);  // the filler refills when the reserve falls to this
  // Announces "the reserve changed" (a grant kept, a take made it low, a
  // take found it empty): the filler's wake-up and waitFull's.
  std::condition_variable_any changed_;
  std::deque<Range> ranges_ GUARDED_BY(mu_);
  uint64_t count_ GUARDED_BY(mu_) = 0;     // numbers in ranges_
  bool starved_ GUARDED_BY(mu_) = false;   // a take found it empty: no pause
};

}  // namespace vantrel::client
